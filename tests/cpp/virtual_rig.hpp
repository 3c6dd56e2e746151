#pragma once
// A WindowsBackend on a fresh virtual desktop, called from the test thread.

#include <memory>
#include <string>

#include "capture_sink.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::test {

using platform::virtual_desktop::DesktopSpec;
using platform::virtual_desktop::Fault;
using platform::virtual_desktop::VirtualDesktop;

struct VirtualRig {
  explicit VirtualRig(DesktopSpec spec = platform::virtual_desktop::sample_desktop())
      : desk(VirtualDesktop::create(std::move(spec))), backend(std::make_unique<windows::WindowsBackend>(desk)) {
    CaptureSink::get().take();
  }
  void fail(std::string call, platform::HRESULT hr, std::uint32_t skip = 0,
            std::optional<std::uint32_t> times = std::nullopt) {
    ASSERT_TRUE(desk->fail(Fault{std::move(call), hr, skip, times, std::nullopt}));
  }

  std::shared_ptr<VirtualDesktop> desk;
  std::unique_ptr<windows::WindowsBackend> backend;
};

}  // namespace tdr::test
