#include "common/bgra.hpp"

#include <algorithm>

namespace tdr {

void composite_shield(BgraView picture, ConstBgraView shield) {
  const std::uint32_t w = picture.width, h = picture.height, sw = shield.width, sh = shield.height;
  if (w == 0 || h == 0 || sw == 0 || sh == 0) return;
  const std::uint32_t side = std::min(w, w < 34 ? 16u : w / 2);
  if (h < side) return;
  const std::uint32_t x0 = w - side, y0 = h - side;
  for (std::uint32_t r = 0; r < side; ++r) {
    const auto sy = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r} * sh / side, sh - 1));
    for (std::uint32_t c = 0; c < side; ++c) {
      const auto sx = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{c} * sw / side, sw - 1));
      const std::uint8_t* src = shield.bytes + std::size_t{sy} * shield.stride + std::size_t{sx} * 4;
      std::uint8_t* dst = picture.bytes + std::size_t{y0 + r} * picture.stride + std::size_t{x0 + c} * 4;
      const unsigned keep = 255u - src[3];
      for (int k = 0; k < 4; ++k) {
        dst[k] = static_cast<std::uint8_t>(std::min(255u, src[k] + (dst[k] * keep + 127) / 255));
      }
    }
  }
}

}  // namespace tdr
