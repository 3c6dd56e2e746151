/*
 * Exercises the route from a double in seconds to a TimeSpan, then from numbers to a Duration
 * policy, then from a policy and two points to one length. The make_* functions convert and check
 * their input and answer with an error string, while the static Duration factories build a policy
 * unchecked, so the tests for resolve use them to hand it values that make_* refuses. Error texts
 * are compared whole, so their wording and number formatting count as behaviour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "motion/duration.hpp"

using namespace tdr;
using namespace tdr::motion;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TimeSpan ms(std::uint64_t n) { return TimeSpan::from_millis(n); }

}  // namespace

TEST(DurationSeconds, ConversionAndMessages) {
  struct Case {
    double seconds;
    std::optional<TimeSpan> want;  // empty: fails with `message`
    const char* message;
  };
  // The last row below keeps only a pointer into this string, so it has to outlive the table.
  const std::string too_big =
      "seconds could not be represented as a TimeSpan: cannot convert float seconds to Duration: "
      "value is either too big or NaN";
  // The largest double below 2^64 is 2^64 - 2048, which still fits the whole-second count; 2^64
  // itself does not and gets the overflow text. Infinity and NaN fail the finite check instead and
  // get its message. 1e-12 s is far under half a nanosecond and becomes zero.
  const Case cases[] = {
      {1.5, ms(1500), nullptr},
      {0.0, TimeSpan{}, nullptr},
      {-0.0, TimeSpan{}, nullptr},
      {1e-12, TimeSpan{}, nullptr},
      {0.15, ms(150), nullptr},
      {std::nextafter(18446744073709551616.0, 0.0), TimeSpan{18446744073709549568ull, 0}, nullptr},
      {-1.0, std::nullopt, "seconds must be a non-negative finite number, got -1"},
      {-0.0005, std::nullopt, "seconds must be a non-negative finite number, got -0.0005"},
      {kNaN, std::nullopt, "seconds must be a non-negative finite number, got NaN"},
      {kInf, std::nullopt, "seconds must be a non-negative finite number, got inf"},
      {-kInf, std::nullopt, "seconds must be a non-negative finite number, got -inf"},
      {18446744073709551616.0, std::nullopt, too_big.c_str()},
  };
  for (const auto& c : cases) {
    auto r = seconds_to_span(c.seconds, "seconds");
    // Stops at the first mismatch, since the lines after it read the value or the error according
    // to `want`.
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.seconds;
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.seconds;
    } else {
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // The second argument supplies the name that leads the message.
  EXPECT_EQ(seconds_to_span(-2.5, "min_seconds").error(),
            "min_seconds must be a non-negative finite number, got -2.5");
}

TEST(DurationFixed, Construction) {
  const char* zero = "Duration.fixed(seconds=...) must be strictly greater than zero";
  EXPECT_EQ(make_fixed(0.0).error(), zero);
  EXPECT_EQ(make_fixed(1e-12).error(), zero);  // rounds to zero
  EXPECT_EQ(make_fixed(-1).error(), "seconds must be a non-negative finite number, got -1");
  auto d = make_fixed(1.23456);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->is_fixed());
  // The stored length keeps its nanoseconds; only the printed form is rounded to three decimals,
  // so 1.23456 shows as 1.235.
  EXPECT_EQ(std::get<FixedDuration>(d->form).length, (TimeSpan{1, 234'560'000}));
  EXPECT_EQ(d->repr(), "Duration.fixed(seconds=1.235)");
  EXPECT_EQ(make_fixed(1.0)->repr(), "Duration.fixed(seconds=1.000)");
  // 0.6 ns rounds up to 1 ns, so the length passes the non-zero check although it prints as 0.000.
  EXPECT_EQ(make_fixed(6e-10)->repr(), "Duration.fixed(seconds=0.000)");  // 1 ns
}

TEST(DurationDistance, SpeedValidation) {
  struct Case {
    double speed;
    const char* got;  // nullptr: accepted
  };
  // `got` is the speed after narrowing to float, since that is the value being judged: 1e39 lies
  // above the largest float, about 3.4e38, and reads as inf.
  const Case cases[] = {
      {0.0, "0"},     {-0.0, "-0"},      {-5.0, "-5"},   {kInf, "inf"},
      {kNaN, "NaN"},  {1e-50, "0"},      // underflows to zero in single precision
      {1e39, "inf"},  // overflows
      {12.5, nullptr}, {1e-40, nullptr},  // a subnormal float is still positive
  };
  for (const auto& c : cases) {
    auto plain = make_distance(c.speed);
    // Valid bounds leave the speed as the only possible cause of failure.
    auto clamped = make_distance_clamped(c.speed, 0.1, 0.2);
    if (!c.got) {
      EXPECT_TRUE(plain.ok() && clamped.ok()) << c.speed;
      continue;
    }
    EXPECT_EQ(plain.error(), std::string("Duration.distance requires a positive finite speed, got ") + c.got);
    EXPECT_EQ(clamped.error(),
              std::string("Duration.distance_clamped requires a positive finite speed, got ") + c.got);
  }
  auto d = make_distance(12.5);
  EXPECT_FALSE(d->is_fixed());
  EXPECT_EQ(d->repr(), "Duration.distance(speed_px_per_sec=12.5)");
  // Printed with the digits of a double, 0.1f would read 0.10000000149011612.
  EXPECT_EQ(make_distance(0.1)->repr(), "Duration.distance(speed_px_per_sec=0.1)");  // float shortest
}

TEST(DurationDistance, ClampedBounds) {
  struct Case {
    double speed, lo, hi;
    const char* error;  // nullptr: accepted
  };
  // Rows with several bad values show which one is reported: the speed before the minimum, and a
  // negative minimum before the comparison of the two. The bounds are compared as whole
  // nanoseconds: 1.000000001 is one nanosecond above 1 and fails, and the message prints the
  // seconds as they were passed.
  const Case cases[] = {
      {250, 2.0, 1.0, "Duration.distance_clamped: min_seconds (2) must be <= max_seconds (1)"},
      {250, 0.15, 0.15, nullptr},
      {250, 0.0, 0.0, nullptr},
      {250, 1e-12, 0.0, nullptr},  // both round to zero length
      {250, 1.0000000001, 1.0, nullptr},  // 0.1 ns apart: the same length
      {250, 1.000000001, 1.0, "Duration.distance_clamped: min_seconds (1.000000001) must be <= max_seconds (1)"},
      {250, -1.0, -2.0, "min_seconds must be a non-negative finite number, got -1"},
      {250, 1.0, kNaN, "max_seconds must be a non-negative finite number, got NaN"},
      {0, -1.0, 1.0, "Duration.distance_clamped requires a positive finite speed, got 0"},
      {250, 1.0, 1e20,
       "max_seconds could not be represented as a TimeSpan: cannot convert float seconds to "
       "Duration: value is either too big or NaN"},
  };
  for (const auto& c : cases) {
    auto r = make_distance_clamped(c.speed, c.lo, c.hi);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.lo << " " << c.hi;
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(make_distance_clamped(250, 0.15, 1.5)->repr(),
            "Duration.distance_clamped(speed_px_per_sec=250, min_seconds=0.150, max_seconds=1.500)");
}

TEST(DurationResolve, LengthsFromDistanceAndBounds) {
  const Duration distance = make_distance(250).value();
  const Duration clamped = make_distance_clamped(250, 0.15, 1.5).value();
  struct Case {
    const char* what;
    // Rows with a single bound fill DistanceDuration directly, because the clamped factory is
    // given both.
    Duration d;
    Point from, to;
    TimeSpan want;
  };
  // At 250 px/s the 3-4-5 move covers 500 px in 2 s, and a 125 px move takes 0.5 s. A 5 px move
  // takes 20 ms and is raised to the 700 ms minimum. For the y offset, MIN - MAX wraps to +1,
  // which at 2 px/s is 500 ms.
  const Case cases[] = {
      {"3-4-5", distance, {0, 0}, {300, 400}, TimeSpan{2, 0}},
      {"no move", distance, {10, 10}, {10, 10}, ms(1)},
      {"clamped to max", clamped, {0, 0}, {300, 400}, ms(1500)},
      {"clamped to min", clamped, {10, 10}, {10, 10}, ms(150)},
      {"inside bounds", clamped, {0, 0}, {0, -125}, ms(500)},
      {"zero minimum still floors at 1 ms", Duration::distance_clamped(250, {}, ms(10)), {5, 5}, {5, 5}, ms(1)},
      {"min only", Duration{DistanceDuration{250, ms(700), std::nullopt}}, {0, 0}, {300, 400}, TimeSpan{2, 0}},
      {"min only, short move", Duration{DistanceDuration{250, ms(700), std::nullopt}}, {0, 0}, {3, 4}, ms(700)},
      {"max only", Duration{DistanceDuration{250, std::nullopt, ms(300)}}, {0, 0}, {300, 400}, ms(300)},
      {"fixed", Duration::fixed(ms(2500)), {0, 0}, {9999, 9999}, ms(2500)},
      // The offsets wrap as 32-bit differences: MAX - MIN is -1, one pixel.
      {"wrapping offset", Duration::distance(1.0f), {kMin, 0}, {kMax, 0}, TimeSpan{1, 0}},
      {"wrapping offset y", Duration::distance(2.0f), {0, kMax}, {0, kMin}, ms(500)},
      // 5e32 seconds cannot be held: zero, then the 1 ms floor or the minimum.
      {"too long", Duration::distance(1e-30f), {0, 0}, {300, 400}, ms(1)},
      {"too long, min", Duration::distance_clamped(1e-30f, ms(40), ms(90)), {0, 0}, {300, 400}, ms(40)},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.d, c.from, c.to);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.what << ": got " << r->compact();
  }
}

TEST(DurationResolve, RefusesInvalidPolicies) {
  struct Case {
    Duration d;
    const char* detail;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The row with infinite speed also has its bounds reversed, which shows that the speed is
  // checked first. Lengths in the details change unit with their size, so 1500 ms reads 1.5s and
  // 20,000 ns reads 20µs.
  const Case cases[] = {
      {Duration::fixed(TimeSpan{}), "fixed duration must be non-zero"},
      {Duration::distance(0.0f), "distance duration requires positive finite speed, got 0"},
      {Duration::distance(-2.5f), "distance duration requires positive finite speed, got -2.5"},
      {Duration::distance(nan), "distance duration requires positive finite speed, got NaN"},
      {Duration::distance_clamped(std::numeric_limits<float>::infinity(), ms(1500), ms(150)),
       "distance duration requires positive finite speed, got inf"},
      {Duration::distance_clamped(250, ms(1500), ms(150)),
       "distance duration min (1.5s) is greater than max (150ms)"},
      {Duration::distance_clamped(250, TimeSpan{0, 20'000}, TimeSpan{0, 5}),
       "distance duration min (20\u00b5s) is greater than max (5ns)"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.d, {0, 0}, {300, 400});
    ASSERT_FALSE(r.ok()) << c.detail;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidDuration);
    EXPECT_EQ(r.error().detail, c.detail);
  }
  // message() puts the text for the error kind in front of the bare detail.
  EXPECT_EQ(resolve(Duration::fixed(TimeSpan{}), {}, {}).error().message(),
            "invalid duration: fixed duration must be non-zero");
}
