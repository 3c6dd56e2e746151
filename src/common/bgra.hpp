#pragma once
// Premultiplied BGRA pixel arithmetic shared by the backend and the
// simulated Shell, which draw the same badges the same way.

#include <cstddef>
#include <cstdint>

namespace tdr {

struct BgraView {
  std::uint8_t* bytes;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;  // bytes per row
};

struct ConstBgraView {
  const std::uint8_t* bytes;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;
};

// The administrator shield over a picture's lower-right corner: a square of
// half the picture's width (16 pixels for pictures under 34), at most the
// width, nothing when the picture is shorter than that; the shield scaled by
// nearest neighbour and laid "over" in premultiplied alpha.
void composite_shield(BgraView picture, ConstBgraView shield);

}  // namespace tdr
