#include "common/timespan.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/u128.hpp"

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
  if (e >= 0) {
    // A normal number: m >= 2^52, so m * 2^e reaches 2^64 seconds from e = 12.
    if (e >= 12) return std::nullopt;
    return TimeSpan{m << e, 0};
  }
  // m / 2^s: whole seconds, and the fraction f / 2^s rounded to the nearest
  // nanosecond, ties to even. The whole seconds times 10^9 are even, so the
  // tie goes the same way as it would for the whole count of nanoseconds.
  const int shift = -e;
  std::uint64_t secs = 0;
  std::uint64_t frac = m;  // < 2^53
  if (shift < 64) {
    secs = m >> shift;
    frac = m & ((std::uint64_t{1} << shift) - 1);
  }
  std::uint64_t nanos = 0;
  if (shift < 128) {
    const U128 scaled = U128::product(frac, kNanosPerSec);  // < 2^83
    U128 q = scaled >> shift;
    const U128 rem = scaled - (q << shift);
    const U128 half = U128{1} << (shift - 1);
    if (rem > half || (rem == half && (q.lo & 1))) q = q + 1;
    nanos = q.lo;  // at most 10^9
  }
  if (nanos == kNanosPerSec) {
    ++secs;  // < 2^53: no overflow
    nanos = 0;
  }
  return TimeSpan{secs, static_cast<std::uint32_t>(nanos)};
}

std::uint64_t TimeSpan::as_nanos_saturating() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > (kMax - nanos) / kNanosPerSec) return kMax;
  return secs * kNanosPerSec + nanos;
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
