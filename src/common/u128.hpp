#pragma once
// Unsigned 128-bit integers for the few exact computations that outgrow 64
// bits (squared distances across the whole coordinate space, seconds in
// nanoseconds before rounding). Not every compiler has a 128-bit integer
// (MSVC has none), so this is a small value type of its own: a 64 x 64-bit
// product, addition, subtraction, shifts and ordering, which is all those
// computations need. Where the compiler has one, the product uses it.

#include <compare>
#include <cstdint>

namespace tdr {

struct U128 {
  // hi first, so that the defaulted ordering compares hi, then lo.
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  constexpr U128() = default;
  constexpr U128(std::uint64_t value) : lo(value) {}  // NOLINT: widening, as for built-in integers
  constexpr U128(std::uint64_t high, std::uint64_t low) : hi(high), lo(low) {}

  // a * b in full, from 32-bit halves: what every compiler can do.
  static constexpr U128 product_by_halves(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a_lo = a & 0xffff'ffffu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xffff'ffffu, b_hi = b >> 32;
    const std::uint64_t ll = a_lo * b_lo;
    const std::uint64_t lh = a_lo * b_hi;
    const std::uint64_t hl = a_hi * b_lo;
    const std::uint64_t hh = a_hi * b_hi;
    // The middle column: ll's high half plus the low halves of lh and hl,
    // at most 3 * (2^32 - 1), which fits in 64 bits.
    const std::uint64_t mid = (ll >> 32) + (lh & 0xffff'ffffu) + (hl & 0xffff'ffffu);
    return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xffff'ffffu)};
  }

  static constexpr U128 product(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#else
    return product_by_halves(a, b);
#endif
  }

  // Wraps modulo 2^128, as built-in unsigned integers do.
  friend constexpr U128 operator+(U128 a, U128 b) {
    const std::uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo ? 1u : 0u), lo};
  }
  friend constexpr U128 operator-(U128 a, U128 b) {
    return {a.hi - b.hi - (a.lo < b.lo ? 1u : 0u), a.lo - b.lo};
  }
  // Shifts by 0 to 127 bits.
  friend constexpr U128 operator<<(U128 a, int n) {
    if (n == 0) return a;
    if (n >= 64) return {a.lo << (n - 64), 0};
    return {(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
  }
  friend constexpr U128 operator>>(U128 a, int n) {
    if (n == 0) return a;
    if (n >= 64) return {0, a.hi >> (n - 64)};
    return {a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
  }

  friend constexpr bool operator==(const U128&, const U128&) = default;
  friend constexpr std::strong_ordering operator<=>(const U128&, const U128&) = default;
};

}  // namespace tdr
