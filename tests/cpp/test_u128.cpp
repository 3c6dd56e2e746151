// The 128-bit value type against the compiler's own 128-bit integer, which
// this build has: the product from 32-bit halves is what compilers without
// one (MSVC) use, so it must give exactly the built-in product.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/u128.hpp"

namespace {

using tdr::U128;

#if defined(__SIZEOF_INT128__)
using Builtin = unsigned __int128;

Builtin builtin(U128 v) { return (Builtin{v.hi} << 64) | v.lo; }

std::vector<std::uint64_t> operands() {
  std::vector<std::uint64_t> v = {0,           1,           2,           0xffff'ffffu, 0x1'0000'0000u,
                                  0x1'0000'0001u, 0xffff'ffff'ffff'ffffu, 0x8000'0000'0000'0000u,
                                  0xffff'ffff'0000'0000u, 1'000'000'000u};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Mixed widths, so that every column of the long multiplication carries.
    v.push_back(rng() >> (rng() % 64));
  }
  return v;
}

TEST(U128, ProductsEqualTheBuiltInProduct) {
  const auto ops = operands();
  for (std::uint64_t a : ops) {
    for (std::uint64_t b : ops) {
      const Builtin want = Builtin{a} * b;
      ASSERT_TRUE(builtin(U128::product_by_halves(a, b)) == want) << a << " * " << b;
      ASSERT_TRUE(builtin(U128::product(a, b)) == want) << a << " * " << b;
    }
  }
}

TEST(U128, ArithmeticAndOrderEqualTheBuiltIns) {
  const auto ops = operands();
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const U128 a{ops[rng() % ops.size()], ops[rng() % ops.size()]};
    const U128 b{ops[rng() % ops.size()], ops[rng() % ops.size()]};
    // Sums and differences wrap modulo 2^128.
    ASSERT_TRUE(builtin(a + b) == builtin(a) + builtin(b));
    ASSERT_TRUE(builtin(a - b) == builtin(a) - builtin(b));
    ASSERT_EQ(a < b, builtin(a) < builtin(b));
    ASSERT_EQ(a == b, builtin(a) == builtin(b));
    const int n = static_cast<int>(rng() % 128);
    ASSERT_TRUE(builtin(a << n) == builtin(a) << n) << "<< " << n;
    ASSERT_TRUE(builtin(a >> n) == builtin(a) >> n) << ">> " << n;
  }
}
#else
TEST(U128, ProductsEqualTheBuiltInProduct) { GTEST_SKIP() << "no built-in 128-bit integer to compare with"; }
#endif

}  // namespace
