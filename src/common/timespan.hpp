#pragma once
// TimeSpan: a non-negative length of time held as whole seconds plus
// nanoseconds, the form every duration takes inside the engine.

#include <cstdint>
#include <optional>
#include <string>

namespace tdr {

struct TimeSpan {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 ..= 999'999'999

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000u;

  static constexpr TimeSpan from_millis(std::uint64_t ms) {
    return TimeSpan{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000u)};
  }
  static constexpr TimeSpan from_nanos(std::uint64_t ns) {
    return TimeSpan{ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }

  // Exact conversion from seconds: the binary value is rounded to the nearest
  // nanosecond, ties to even. Empty for NaN, negative values and results of
  // 2^64 seconds or more. Negative zero converts to zero.
  static std::optional<TimeSpan> from_secs(double seconds);
  static std::optional<TimeSpan> from_secs(float seconds) {
    return from_secs(static_cast<double>(seconds));  // exact widening
  }

  bool is_zero() const { return secs == 0 && nanos == 0; }
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  // Saturates at UINT64_MAX nanoseconds (about 584 years).
  std::uint64_t as_nanos_saturating() const;

  friend constexpr bool operator==(const TimeSpan&, const TimeSpan&) = default;
  friend constexpr auto operator<=>(const TimeSpan&, const TimeSpan&) = default;

  // Compact unit form: "1.5s", "150ms", "20µs", "5ns", "0ns".
  std::string compact() const;
};

// The name of the length-of-time type, as it appears in conversion messages.
inline constexpr const char* kTimeSpanTypeName = "TimeSpan";

}  // namespace tdr
