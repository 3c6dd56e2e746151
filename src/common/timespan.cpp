/*
 * Converts floating-point seconds into whole seconds plus nanoseconds, and turns such a pair into
 * a nanosecond count or a short text. The conversion takes the double apart and works in 128-bit
 * integers, so its only rounding is the explicit one to the nanosecond. The text form loses no
 * digits.
 */
#include "common/timespan.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace tdr {

std::optional<TimeSpan> TimeSpan::from_secs(double seconds) {
  if (std::isnan(seconds) || seconds < 0) return std::nullopt;
  if (seconds == 0) return TimeSpan{};
  // seconds = m * 2^e exactly, m a 53-bit integer.
  std::uint64_t bits;
  std::memcpy(&bits, &seconds, sizeof bits);
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) return std::nullopt;  // infinity
  int e;
  if (biased == 0) {
    e = -1074;
  } else {
    m |= std::uint64_t{1} << 52;
    e = biased - 1075;
  }
  using u128 = unsigned __int128;
  const u128 limit = (u128{1} << 64) * kNanosPerSec;  // 2^64 s in nanoseconds
  u128 total;
  if (e >= 0) {
    if (e >= 64) return std::nullopt;
    u128 whole = u128{m} << e;  // < 2^117
    if (whole >= (u128{1} << 64)) return std::nullopt;
    total = whole * kNanosPerSec;
  } else {
    u128 scaled = u128{m} * kNanosPerSec;  // < 2^83
    int shift = -e;
    // Shifting a 128-bit value by 128 or more is undefined; scaled is below 2^83, so such a result
    // rounds to zero anyway.
    if (shift >= 128) {
      total = 0;
    } else {
      u128 q = scaled >> shift;
      u128 rem = scaled - (q << shift);
      u128 half = u128{1} << (shift - 1);
      // Ties go to the even neighbour: 2^-10 s is 976562.5 ns and stays at 976562, while 3 * 2^-10
      // s is 2929687.5 ns and becomes 2929688.
      if (rem > half || (rem == half && (q & 1))) ++q;
      total = q;
    }
  }
  if (total >= limit) return std::nullopt;
  // Splitting after rounding lets a carry reach the seconds: 0.9999999999 rounds to 10^9 ns, hence
  // 1 s and 0 ns.
  return TimeSpan{static_cast<std::uint64_t>(total / kNanosPerSec),
                  static_cast<std::uint32_t>(total % kNanosPerSec)};
}

std::uint64_t TimeSpan::as_nanos_saturating() const {
  using u128 = unsigned __int128;
  u128 t = u128{secs} * kNanosPerSec + nanos;
  if (t > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

namespace {

// integer part, then the fractional digits of frac/divisor with trailing zeros
// dropped, then the unit.
std::string decimal_unit(std::uint64_t integer, std::uint64_t frac, std::uint64_t divisor,
                         const char* unit) {
  std::string out = std::to_string(integer);
  if (frac != 0) {
    std::string digits;
    // Starting at divisor / 10 keeps leading zeros: 50'000 of 1'000'000 yields 050000, trimmed to
    // 05, so 1'050'000 ns reads 1.05ms.
    for (std::uint64_t d = divisor / 10; d > 0; d /= 10) {
      digits.push_back(static_cast<char>('0' + (frac / d) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + unit;
}

}  // namespace

std::string TimeSpan::compact() const {
  if (secs > 0) return decimal_unit(secs, nanos, kNanosPerSec, "s");
  if (nanos >= 1'000'000) return decimal_unit(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
  if (nanos >= 1'000) return decimal_unit(nanos / 1'000, nanos % 1'000, 1'000, "\xC2\xB5s");
  return std::to_string(nanos) + "ns";
}

}  // namespace tdr
