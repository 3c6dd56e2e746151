#pragma once
// Duration policies: how long one icon's animation lasts, fixed or derived
// from the distance travelled at a constant speed.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/timespan.hpp"
#include "motion/geometry.hpp"

namespace tdr::motion {

struct FixedDuration {
  TimeSpan length;
};

struct DistanceDuration {
  float speed_px_per_sec = 0;
  std::optional<TimeSpan> min;
  std::optional<TimeSpan> max;
};

struct Duration {
  std::variant<FixedDuration, DistanceDuration> form;

  static Duration fixed(TimeSpan length) { return Duration{FixedDuration{length}}; }
  static Duration distance(float speed) { return Duration{DistanceDuration{speed, {}, {}}}; }
  static Duration distance_clamped(float speed, TimeSpan min, TimeSpan max) {
    return Duration{DistanceDuration{speed, min, max}};
  }

  bool is_fixed() const { return form.index() == 0; }

  // "Duration.fixed(seconds=1.000)", "Duration.distance(speed_px_per_sec=250)",
  // "Duration.distance_clamped(speed_px_per_sec=250, min_seconds=0.150, max_seconds=1.500)".
  std::string repr() const;
};

// The length of one icon's animation from `origin` to `target`.
// Fails with InvalidDuration for policies the Python constructors refuse.
CoreResult<TimeSpan> resolve(const Duration& d, Point origin, Point target);

// Python-facing validation, shared by the binding. Each returns the
// ValueError message on failure.
//   seconds_to_span: "<name> must be a non-negative finite number, got -1", ...
Result<TimeSpan, std::string> seconds_to_span(double seconds, const char* name);
Result<Duration, std::string> make_fixed(double seconds);
Result<Duration, std::string> make_distance(double speed_px_per_sec);
Result<Duration, std::string> make_distance_clamped(double speed_px_per_sec, double min_seconds,
                                                    double max_seconds);

}  // namespace tdr::motion
