#include "motion/duration.hpp"

#include <cmath>
#include <limits>

#include "common/format.hpp"

namespace tdr::motion {

// Speeds arrive as doubles and are narrowed; IEEE narrowing turns values
// beyond the float range into infinity, which the speed check then refuses.
static_assert(std::numeric_limits<float>::is_iec559);

namespace {

bool positive_finite(float v) { return v > 0.0f && std::isfinite(v); }

std::string secs3(TimeSpan s) { return fmt_fixed(s.as_secs_f64(), 3); }

}  // namespace

std::string Duration::repr() const {
  if (const auto* f = std::get_if<FixedDuration>(&form)) {
    return "Duration.fixed(seconds=" + secs3(f->length) + ")";
  }
  const auto& d = std::get<DistanceDuration>(form);
  if (d.min && d.max) {
    return "Duration.distance_clamped(speed_px_per_sec=" + fmt_shortest(d.speed_px_per_sec) +
           ", min_seconds=" + secs3(*d.min) + ", max_seconds=" + secs3(*d.max) + ")";
  }
  return "Duration.distance(speed_px_per_sec=" + fmt_shortest(d.speed_px_per_sec) + ")";
}

CoreResult<TimeSpan> resolve(const Duration& d, Point origin, Point target) {
  if (const auto* f = std::get_if<FixedDuration>(&d.form)) {
    if (f->length.is_zero()) {
      return fail(CoreError::make(ErrorKind::InvalidDuration, "fixed duration must be non-zero"));
    }
    return f->length;
  }
  const auto& p = std::get<DistanceDuration>(d.form);
  if (!positive_finite(p.speed_px_per_sec)) {
    return fail(CoreError::make(ErrorKind::InvalidDuration,
                                "distance duration requires positive finite speed, got " +
                                    fmt_shortest(p.speed_px_per_sec)));
  }
  if (p.min && p.max && *p.min > *p.max) {
    return fail(CoreError::make(ErrorKind::InvalidDuration,
                                "distance duration min (" + p.min->compact() +
                                    ") is greater than max (" + p.max->compact() + ")"));
  }
  // The offsets are 32-bit differences that wrap, as 32-bit subtraction does;
  // computed in 64 bits and truncated so the wrap is defined behaviour.
  const auto dx = static_cast<std::int32_t>(static_cast<std::int64_t>(target.x) - origin.x);
  const auto dy = static_cast<std::int32_t>(static_cast<std::int64_t>(target.y) - origin.y);
  const float fx = static_cast<float>(dx);
  const float fy = static_cast<float>(dy);
  const float seconds = std::sqrt(fy * fy + fx * fx) / p.speed_px_per_sec;
  // NaN and lengths too large to hold fall back to zero, then the bounds and
  // the 1 ms floor below decide.
  TimeSpan length = TimeSpan::from_secs(seconds).value_or(TimeSpan{});
  if (p.min && length < *p.min) length = *p.min;
  if (p.max && length > *p.max) length = *p.max;
  if (length.is_zero()) length = TimeSpan::from_millis(1);
  return length;
}

Result<TimeSpan, std::string> seconds_to_span(double seconds, const char* name) {
  if (!(std::isfinite(seconds) && seconds >= 0.0)) {
    return fail(std::string(name) + " must be a non-negative finite number, got " +
                fmt_shortest(seconds));
  }
  auto span = TimeSpan::from_secs(seconds);
  if (!span) {
    return fail(std::string(name) + " could not be represented as a " + kTimeSpanTypeName +
                ": cannot convert float seconds to Duration: value is either too big or NaN");
  }
  return *span;
}

Result<Duration, std::string> make_fixed(double seconds) {
  auto span = seconds_to_span(seconds, "seconds");
  if (!span) return fail(std::move(span).error());
  if (span->is_zero()) {
    return fail(std::string("Duration.fixed(seconds=...) must be strictly greater than zero"));
  }
  return Duration::fixed(*span);
}

Result<Duration, std::string> make_distance(double speed_px_per_sec) {
  const float speed = static_cast<float>(speed_px_per_sec);
  if (!positive_finite(speed)) {
    return fail("Duration.distance requires a positive finite speed, got " + fmt_shortest(speed));
  }
  return Duration::distance(speed);
}

Result<Duration, std::string> make_distance_clamped(double speed_px_per_sec, double min_seconds,
                                                    double max_seconds) {
  const float speed = static_cast<float>(speed_px_per_sec);
  if (!positive_finite(speed)) {
    return fail("Duration.distance_clamped requires a positive finite speed, got " +
                fmt_shortest(speed));
  }
  auto lo = seconds_to_span(min_seconds, "min_seconds");
  if (!lo) return fail(std::move(lo).error());
  auto hi = seconds_to_span(max_seconds, "max_seconds");
  if (!hi) return fail(std::move(hi).error());
  // Compared as lengths, so bounds that round to the same nanosecond pass;
  // the message quotes the arguments as given.
  if (*lo > *hi) {
    return fail("Duration.distance_clamped: min_seconds (" + fmt_shortest(min_seconds) +
                ") must be <= max_seconds (" + fmt_shortest(max_seconds) + ")");
  }
  return Duration::distance_clamped(speed, *lo, *hi);
}

}  // namespace tdr::motion
