#pragma once
// Textures the Direct3D tests draw into, sample and read back through.

#include <gtest/gtest.h>

#include "windows/painter.hpp"

namespace tdr::test {

// A BGRA texture the GPU draws into and samples (the renderers' kind), or
// with `usage` staging one the CPU reads back through.
inline platform::Com<platform::ID3D11Texture2D> make_texture(platform::ID3D11Device& device, platform::UINT usage,
                                                            platform::UINT width, platform::UINT height) {
  platform::D3D11_TEXTURE2D_DESC d = windows::drawable_texture_desc(width, height);
  if (usage == platform::kD3D11_USAGE_STAGING) {
    d.Usage = usage;
    d.BindFlags = 0;
    d.CPUAccessFlags = platform::kD3D11_CPU_ACCESS_READ;
  }
  platform::Com<platform::ID3D11Texture2D> t;
  EXPECT_EQ(device.CreateTexture2D(&d, nullptr, &t), platform::kS_OK);
  return t;
}

}  // namespace tdr::test
