#pragma once
// Reading premultiplied BGRA pixels in tests.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace tdr::test {

struct Bgra {
  int b = 0, g = 0, r = 0, a = 0;
  friend bool operator==(const Bgra&, const Bgra&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Bgra& c) {
  return os << "(b " << c.b << ", g " << c.g << ", r " << c.r << ", a " << c.a << ")";
}

// A tightly packed image; `height` is for callers that check bounds.
struct Pixels {
  const std::vector<std::uint8_t>& px;
  std::uint32_t width;
  std::uint32_t height = 0;
  Bgra at(std::int64_t x, std::int64_t y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
};

// Within one step per channel: rounding may differ between the drawing
// library and the arithmetic a test does.
inline void expect_near(Bgra got, Bgra want, const char* where) {
  SCOPED_TRACE(where);
  EXPECT_NEAR(got.b, want.b, 1);
  EXPECT_NEAR(got.g, want.g, 1);
  EXPECT_NEAR(got.r, want.r, 1);
  EXPECT_NEAR(got.a, want.a, 1);
}

}  // namespace tdr::test
