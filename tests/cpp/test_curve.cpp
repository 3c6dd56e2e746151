/*
 * Checks curves that map a float time to a float value: built-in easings, cubic Béziers and
 * keyframe tables. Béziers and tables go through a builder that returns either a value or a
 * CurveError, so the tests take the value before calling eval, or read the error after confirming
 * failure. Expected values are compared exactly where the float arithmetic allows it, and with a
 * tolerance where rounding or an iterative solver comes in. Harder cases are checked against
 * slower, independent references: a bisection for Béziers and a linear count for the keyframe
 * search. Error messages and repr strings are compared as whole text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "motion/curve.hpp"

using namespace tdr::motion;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The thirteen easings that must start at 0 and end at exactly 1. An easing added here is also
// held to the saturation and NaN rules of the first test.
const Easing kClosedForm[] = {
    Easing::Linear,     Easing::EaseIn,    Easing::EaseOut,    Easing::EaseInOut,
    Easing::QuadIn,     Easing::QuadOut,   Easing::QuadInOut,  Easing::CubicIn,
    Easing::CubicOut,   Easing::CubicInOut, Easing::SineIn,    Easing::SineOut,
    Easing::SineInOut,
};

// Callers must pass keys that validate. EXPECT is used because gtest's ASSERT macros need a
// function returning void. The streamed r.error() is evaluated only when the check fails, so it is
// not read on a good result.
KeyframeCurve keys_or_die(std::vector<Keyframe> keys, KeyframeInterp m = KeyframeInterp::Linear) {
  auto r = build_keyframe_curve(std::move(keys), m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

}  // namespace

// ---------------------------------------------------------------------------
// Builtin easings

TEST(CurveEasing, EndpointsAndSaturation) {
  for (Easing e : kClosedForm) {
    const Curve c = Curve::easing(e);
    SCOPED_TRACE(easing_name(e));
    // Float equality treats -0 and +0 as equal, so an easing that yields -0 passes here; the next
    // test looks at the sign bit.
    EXPECT_EQ(c.eval(0.0f), 0.0f);
    EXPECT_EQ(c.eval(1.0f), 1.0f);  // exactly, including the sine forms
    EXPECT_EQ(c.eval(-3.0f), 0.0f);
    EXPECT_EQ(c.eval(7.0f), 1.0f);
    EXPECT_EQ(c.eval(-kInf), 0.0f);
    EXPECT_EQ(c.eval(kInf), 1.0f);
    EXPECT_TRUE(std::isnan(c.eval(kNaN)));
  }
}

// Pins the sign of zero, which shows up in printed output and in division although it compares
// equal to 0. Rewriting the formula in an algebraically equal form can flip it.
TEST(CurveEasing, SineInOutAtZeroIsNegativeZero) {
  const float v = Curve::easing(Easing::SineInOut).eval(0.0f);
  EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(std::signbit(v));
  // The other forms give +0 at t = 0.
  EXPECT_FALSE(std::signbit(Curve::easing(Easing::SineIn).eval(0.0f)));
  // A time below the range is saturated to 0 first, so the result must be the same +0 as at t = 0.
  EXPECT_FALSE(std::signbit(Curve::easing(Easing::CubicOut).eval(-1.0f)));
}

TEST(CurveEasing, InteriorValuesMatchTheClosedForms) {
  // Reference values worked out by hand (or in double precision) from the
  // textbook shapes, so a swapped branch or wrong constant shows up.
  struct Case {
    Easing e;
    float t;
    double want;
  };
  const double pi = 3.14159265358979323846;
  // The InOut shapes are sampled on both sides of 0.5 to cover both branches. For CubicInOut, 0.25
  // gives 4 * 0.25^3 = 0.0625 and 0.75 gives 1 - 4 * 0.25^3 = 0.9375.
  const Case cases[] = {
      {Easing::Linear, 0.3f, 0.3},
      {Easing::EaseIn, 0.3f, 0.09},
      {Easing::EaseOut, 0.3f, 0.51},
      {Easing::EaseInOut, 0.25f, 0.125},
      {Easing::EaseInOut, 0.5f, 0.5},
      {Easing::EaseInOut, 0.75f, 0.875},
      {Easing::CubicIn, 0.5f, 0.125},
      {Easing::CubicOut, 0.5f, 0.875},
      {Easing::CubicInOut, 0.25f, 0.0625},
      {Easing::CubicInOut, 0.75f, 0.9375},
      {Easing::SineIn, 0.5f, 1.0 - std::cos(pi / 4)},
      {Easing::SineOut, 0.5f, std::sin(pi / 4)},
      {Easing::SineInOut, 0.25f, (1.0 - std::cos(pi / 4)) / 2},
      {Easing::SineInOut, 0.5f, 0.5},
  };
  // Floats just below 1 are about 6e-8 apart, so 2e-7 leaves room for roughly three rounding steps
  // there and still rejects a wrong constant.
  for (const auto& c : cases) {
    EXPECT_NEAR(Curve::easing(c.e).eval(c.t), c.want, 2e-7) << easing_name(c.e) << " at " << c.t;
  }
  // EaseInOut at 0.5 takes the second branch: 1 - 0.5*1*1, exactly 0.5.
  EXPECT_EQ(Curve::easing(Easing::EaseInOut).eval(0.5f), 0.5f);
}

TEST(CurveEasing, QuadAliasesComputeTheSameValues) {
  const std::pair<Easing, Easing> pairs[] = {{Easing::EaseIn, Easing::QuadIn},
                                             {Easing::EaseOut, Easing::QuadOut},
                                             {Easing::EaseInOut, Easing::QuadInOut}};
  for (auto [a, b] : pairs) {
    for (int i = 0; i <= 1000; ++i) {
      const float t = static_cast<float>(i) / 1000.0f;
      // Exact equality is intended: the two names of a pair must agree to the last bit, not just
      // closely. ASSERT stops at the first mismatch instead of printing up to 1001 of them.
      ASSERT_EQ(Curve::easing(a).eval(t), Curve::easing(b).eval(t)) << easing_name(a) << " " << t;
    }
  }
}

TEST(CurveEasing, EvalEasingAgreesWithCurve) {
  // The range includes 13, one past the thirteen closed forms, so both entry points must also
  // agree on that code. EXPECT_EQ fails on NaN, so agreement means an ordinary number.
  for (int code = 0; code <= 13; ++code) {
    const auto e = static_cast<Easing>(code);
    for (float t : {-0.5f, 0.1f, 0.37f, 0.5f, 0.81f, 1.0f}) {
      EXPECT_EQ(eval_easing(e, t), Curve::easing(e).eval(t)) << easing_name(e) << " " << t;
    }
  }
}

// ---------------------------------------------------------------------------
// Cubic Bézier

namespace {

// y(x) on the same Bézier in long double: bisection on the monotone x(u)
// to far below float resolution, independent of the float solver.
double bezier_reference(double c1x, double c1y, double c2x, double c2y, double x) {
  // One coordinate of a Bézier whose end points are fixed at 0 and 1; the first point's term drops
  // out and the last leaves u^3. With c1 = 1, c2 = 0 and u = 0.5 it gives 0.375 + 0 + 0.125 = 0.5.
  auto coord = [](long double c1, long double c2, long double u) {
    const long double v = 1 - u;
    return 3 * v * v * u * c1 + 3 * v * u * u * c2 + u * u * u;
  };
  long double lo = 0, hi = 1;
  // For 0 < x < 1 the loop keeps coord(lo) < x <= coord(hi). This needs x(u) to be monotone, which
  // holds when c1x and c2x are in [0, 1]. Once lo and hi are neighbouring values, further rounds
  // change nothing, so 200 is a generous bound.
  for (int i = 0; i < 200; ++i) {
    const long double mid = (lo + hi) / 2;
    if (coord(c1x, c2x, mid) < x) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return static_cast<double>(coord(c1y, c2y, (lo + hi) / 2));
}

}  // namespace

// Here x(u) and y(u) are both 3u^2 - 2u^3, so y equals x although u does not. Skipping the solve
// and using u = x would give 0.27 - 0.054 = 0.216 at 0.3.
TEST(CurveBezier, LinearControlPointsGiveIdentity) {
  const Curve c = cubic_bezier(0.0f, 0.0f, 1.0f, 1.0f).value();
  EXPECT_NEAR(c.eval(0.3f), 0.3f, 1e-7);
  for (int i = 0; i <= 100; ++i) {
    const float x = static_cast<float>(i) / 100.0f;
    EXPECT_NEAR(c.eval(x), x, 1e-6) << x;
  }
}

TEST(CurveBezier, SolverIsAccurateAcrossTypicalAndAwkwardShapes) {
  struct Shape {
    const char* name;
    float c1x, c1y, c2x, c2y;
  };
  const Shape shapes[] = {
      {"ease", 0.25f, 0.1f, 0.25f, 1.0f},
      {"ease-in", 0.42f, 0.0f, 1.0f, 1.0f},
      {"ease-out", 0.0f, 0.0f, 0.58f, 1.0f},
      {"ease-in-out", 0.42f, 0.0f, 0.58f, 1.0f},
      {"back", 0.68f, -0.55f, 0.265f, 1.55f},
      {"y overshoot", 0.5f, 7.0f, 0.5f, -3.0f},
      // x'(0.5) = 0: Newton's derivative vanishes in the middle.
      {"flat middle", 1.0f, 0.0f, 0.0f, 1.0f},
      // x'(0) = 0 and x'(1) = 0.
      {"flat ends", 0.0f, 0.3f, 1.0f, 0.7f},
  };
  for (const auto& s : shapes) {
    const Curve c = cubic_bezier(s.c1x, s.c1y, s.c2x, s.c2y).value();
    double worst = 0;
    // The ends 0 and 1 are left out because they have their own exact test.
    for (int i = 1; i < 1000; ++i) {
      const float x = static_cast<float>(i) / 1000.0f;
      const float got = c.eval(x);
      // This must come before the maximum is updated: std::max(worst, NaN) returns worst, so a NaN
      // result would otherwise vanish from the error measure.
      ASSERT_TRUE(std::isfinite(got)) << s.name << " at " << x;
      const double want = bezier_reference(s.c1x, s.c1y, s.c2x, s.c2y, x);
      worst = std::max(worst, std::fabs(got - want));
    }
    // A few float ulps of y; a solver that stops early or mis-steps is off
    // by orders of magnitude more.
    EXPECT_LT(worst, 1e-5) << s.name;
  }
}

TEST(CurveBezier, EndsAreExactAndNaNPropagates) {
  // Y(1) in float is not exactly 1 for these points; the solver must not be
  // reached at the ends.
  const Curve c = cubic_bezier(0.68f, -0.55f, 0.265f, 1.55f).value();
  EXPECT_EQ(c.eval(0.0f), 0.0f);
  EXPECT_EQ(c.eval(-2.0f), 0.0f);
  EXPECT_EQ(c.eval(1.0f), 1.0f);
  EXPECT_EQ(c.eval(5.0f), 1.0f);
  // A NaN time must pass through the end checks and come out as NaN. Keyframe curves differ: they
  // return their first value.
  EXPECT_TRUE(std::isnan(c.eval(kNaN)));
  // The y range is not limited to [0, 1].
  EXPECT_LT(c.eval(0.1f), 0.0f);
  EXPECT_GT(c.eval(0.9f), 1.0f);
}

TEST(CurveBezier, Validation) {
  struct Case {
    float c1x, c1y, c2x, c2y;
    bool ok;
  };
  // Only the x coordinates are restricted, which keeps x(u) invertible. The bounds are inclusive
  // with no tolerance: 1.0 passes and the next float above it fails. The last row shows that even
  // NaN and infinite y values are accepted.
  const Case cases[] = {
      {0.5f, 7.0f, 0.5f, -3.0f, true},  // y is unrestricted
      {0.0f, 0.0f, 1.0f, 1.0f, true},
      {-0.0f, 0.0f, 1.0f, 1.0f, true},
      {1.2f, 0.0f, 0.5f, 1.0f, false},
      {0.5f, 0.0f, -0.01f, 1.0f, false},
      {0.5f, 0.0f, std::nextafter(1.0f, 2.0f), 1.0f, false},
      {kNaN, 0.0f, 0.5f, 1.0f, false},
      {0.5f, 0.0f, kInf, 1.0f, false},
      {0.5f, kNaN, 0.5f, kInf, true},
  };
  for (const auto& c : cases) {
    auto r = cubic_bezier(c.c1x, c.c1y, c.c2x, c.c2y);
    // ASSERT rather than EXPECT, so that error() below is not read from a result that unexpectedly
    // succeeded.
    ASSERT_EQ(r.ok(), c.ok) << c.c1x << " " << c.c2x;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, CurveError::Kind::InvalidBezier);
      // NaN is unequal to itself, so a NaN control point must be matched with isnan. The error has
      // to carry the rejected coordinates unchanged.
      EXPECT_TRUE(std::isnan(r.error().c1x) ? std::isnan(c.c1x) : r.error().c1x == c.c1x);
      EXPECT_TRUE(std::isnan(r.error().c2x) ? std::isnan(c.c2x) : r.error().c2x == c.c2x);
    }
  }
}

// ---------------------------------------------------------------------------
// Keyframe evaluation

TEST(CurveKeyframes, StepHoldsUntilTheNextKeyTime) {
  const Curve c(keys_or_die({{0, 0}, {0.5f, 10}, {1, 0}}, KeyframeInterp::Step));
  struct Case {
    float t, want;
  };
  // A key's value takes effect at its own time, not just after it: the float just below 0.5 still
  // gives 0, while 0.5 gives 10. Times outside the keys take the nearest end value.
  const Case cases[] = {{-1, 0},     {0, 0},      {0.25f, 0}, {std::nextafter(0.5f, 0.0f), 0},
                        {0.5f, 10}, {0.75f, 10}, {0.999f, 10}, {1, 0}, {2, 0}};
  for (auto c2 : cases) EXPECT_EQ(c.eval(c2.t), c2.want) << c2.t;
}

TEST(CurveKeyframes, LinearAndSmoothStep) {
  const Curve lin(keys_or_die({{0, 0}, {0.5f, 10}, {1, 0}}));
  EXPECT_EQ(lin.eval(0.25f), 5.0f);
  EXPECT_EQ(lin.eval(0.5f), 10.0f);
  EXPECT_EQ(lin.eval(0.75f), 5.0f);
  EXPECT_EQ(lin.eval(-4.0f), 0.0f);
  EXPECT_EQ(lin.eval(9.0f), 0.0f);

  const Curve smooth(keys_or_die({{0, 0}, {1, 1}}, KeyframeInterp::SmoothStep));
  EXPECT_EQ(smooth.eval(0.5f), 0.5f);
  // SmoothStep is 3t^2 - 2t^3: at 0.25 this is 0.1875 - 0.03125 = 0.15625. These inputs and
  // results are exact in binary, so no tolerance is needed.
  EXPECT_EQ(smooth.eval(0.25f), 0.15625f);
  EXPECT_EQ(smooth.eval(0.75f), 0.84375f);
  EXPECT_EQ(smooth.eval(1.0f), 1.0f);

  // Values far outside [0, 1] are interpolated, not clamped.
  const Curve wide(keys_or_die({{0, -50}, {1, 50}}));
  EXPECT_EQ(wide.eval(0.5f), 0.0f);
  EXPECT_EQ(wide.eval(0.75f), 25.0f);
}

TEST(CurveKeyframes, NaNTimeReturnsTheFirstValue) {
  // No key satisfies t <= NaN, so the search count is 0.
  for (auto m : {KeyframeInterp::Linear, KeyframeInterp::Step, KeyframeInterp::SmoothStep}) {
    const Curve c(keys_or_die({{0, 3}, {0.5f, 10}, {1, 7}}, m));
    // The first value is 3 rather than 0, so a result that merely defaulted to zero would not
    // pass.
    EXPECT_EQ(c.eval(kNaN), 3.0f) << interp_name(m);
  }
}

TEST(CurveKeyframes, SearchFindsTheRightSegmentForEveryTableSize) {
  // In Step mode eval returns k[a-1].v, so with v = index the result is the
  // count of keys with t <= x minus one: the search is observed directly.
  for (int n = 2; n <= 70; ++n) {
    std::vector<Keyframe> keys;
    for (int i = 0; i < n; ++i) {
      // The last time must be exactly 1 or the builder rejects the table. With at most 70 keys the
      // spacing is at least 1/69, far too wide for the narrow-segment rule to interfere.
      const float t = i == n - 1 ? 1.0f : static_cast<float>(i) / static_cast<float>(n - 1);
      keys.push_back({t, static_cast<float>(i)});
    }
    const Curve c(keys_or_die(keys, KeyframeInterp::Step));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(c.eval(keys[i].t), static_cast<float>(i)) << "n=" << n << " i=" << i;
      // With n = 3 the times are 0, 0.5 and 1: eval(0.5) must give 1 and the float just below it
      // 0. Index 0 is skipped because there is no earlier key to fall back to.
      if (i > 0) {
        const float before = std::nextafter(keys[i].t, 0.0f);
        ASSERT_EQ(c.eval(before), static_cast<float>(i - 1)) << "n=" << n << " i=" << i;
      }
    }
  }
}

TEST(CurveKeyframes, SearchMatchesALinearCountOnIrregularTables) {
  // Keys crowded into a few buckets, tables larger than the bucket count, and
  // neighbours one ulp apart: the indexed search must still count exactly
  // the keys with t <= x.
  std::uint32_t seed = 12345;
  // The fixed seed makes a failure repeatable. Unsigned overflow wraps by definition, and the top
  // 24 bits convert to float exactly, so the largest result is 1 - 2^-24, still below 1. The state
  // carries over from one layout to the next.
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;  // [0, 1)
  };
  struct Layout { int n; float lo, hi; };
  for (const Layout& layout : {Layout{5, 0.0f, 0.001f}, Layout{300, 0.49f, 0.51f}, Layout{200, 0.0f, 1.0f},
                               Layout{9000, 0.0f, 1.0f}, Layout{64, 0.999f, 1.0f}}) {
    std::vector<float> times;
    for (int i = 0; i < layout.n; ++i) times.push_back(layout.lo + (layout.hi - layout.lo) * rnd());
    // Puts a pair of keys 2^-24 apart into each layout, so the narrow-segment rule is exercised
    // whatever the random times are.
    times.push_back(std::nextafter(0.5f, 1.0f));
    times.push_back(0.5f);
    std::sort(times.begin(), times.end());
    // unique removes only adjacent duplicates, hence the sort first. Repeated times would make the
    // builder fail with InvalidKeyOrder.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    // Times 0 and 1 are added by hand and filtered out of the random ones, which keeps the ends
    // exact and unrepeated. Each value is the table size before the push, so it equals the key's
    // index.
    std::vector<Keyframe> keys{{0.0f, 0.0f}};
    for (float t : times)
      if (t > 0.0f && t < 1.0f) keys.push_back({t, static_cast<float>(keys.size())});
    keys.push_back({1.0f, static_cast<float>(keys.size())});
    const Curve c(keys_or_die(keys, KeyframeInterp::Step));
    std::vector<float> probes{0.0f, 1.0f, 0.5f, std::nextafter(0.5f, 0.0f)};
    for (const Keyframe& k : keys) {
      probes.push_back(k.t);
      probes.push_back(std::nextafter(k.t, 0.0f));
      probes.push_back(std::nextafter(k.t, 1.0f));
    }
    for (int i = 0; i < 2000; ++i) probes.push_back(rnd());
    for (float x : probes) {
      const float clamped = std::min(std::max(x, 0.0f), 1.0f);
      // The first key is at 0 and the clamped time is not below it, so count ends at 1 or more and
      // keys[count - 1] is valid.
      std::size_t count = 0;
      while (count < keys.size() && keys[count].t <= clamped) ++count;
      float expected = keys.back().v;
      if (count < keys.size()) {
        // Even in Step mode a segment this narrow yields its end value. At x = 0.5 the next key is
        // about 6e-8 away, so the expected value is that neighbour's index, one more than the
        // plain count would give.
        const bool narrow = keys[count].t - keys[count - 1].t <= 1.1920929e-7f;
        expected = narrow ? keys[count].v : keys[count - 1].v;
      }
      ASSERT_EQ(c.eval(x), expected) << "n=" << keys.size() << " x=" << x;
    }
  }
}

TEST(CurveKeyframes, SegmentsNarrowerThanEpsilonJumpToTheirEndValue) {
  const float a = 0.5f;
  const float b = std::nextafter(a, 1.0f);  // 2^-24 apart
  const Curve c(keys_or_die({{0, 0}, {a, 1}, {b, 5}, {1, 5}}));
  // At x = a the segment is [a, b]; it is too narrow to divide by, so its
  // end value is used rather than k0.v.
  EXPECT_EQ(c.eval(a), 5.0f);
  // The segment before the narrow one still interpolates normally: halfway from 0 to 1 over [0,
  // 0.5].
  EXPECT_EQ(c.eval(0.25f), 0.5f);
}

// ---------------------------------------------------------------------------
// Keyframe validation

TEST(CurveKeyframes, ValidationReportsTheFirstFaultInOrder) {
  using K = CurveError::Kind;
  // index_or_got holds the key count for TooFewKeys and the key index for order and value faults.
  // For the two end-time kinds it is not compared.
  struct Case {
    const char* what;
    std::vector<Keyframe> keys;
    K kind;
    std::uint64_t index_or_got;
    float t, v;
  };
  // The rows pin the order of checks: key count, first time, last time, then key by key, with a
  // key's time tested before its value. "interior above one" must blame index 1 for leaving the
  // range, although plain ascending order would first break at index 2.
  const Case cases[] = {
      {"empty", {}, K::TooFewKeys, 0, 0, 0},
      {"one key", {{0, kNaN}}, K::TooFewKeys, 1, 0, 0},
      {"first before last", {{0.1f, 0}, {0.9f, 1}}, K::FirstKeyNotZero, 0, 0.1f, 0},
      {"first NaN", {{kNaN, 0}, {1, 1}}, K::FirstKeyNotZero, 0, kNaN, 0},
      {"last", {{0, kNaN}, {0.9f, 1}}, K::LastKeyNotOne, 0, 0.9f, 0},
      {"last above one", {{0, 0}, {0.5f, 0}, {1.5f, 1}}, K::LastKeyNotOne, 0, 1.5f, 0},
      {"value before order", {{0, kInf}, {0, 1}, {1, 1}}, K::NonFiniteValue, 0, 0, kInf},
      {"order before next value", {{0, 0}, {0, kNaN}, {1, 1}}, K::InvalidKeyOrder, 1, 0, 0},
      {"value then later order", {{0, 0}, {0.5f, -kInf}, {0.4f, 0}, {1, 1}},
       K::NonFiniteValue, 1, 0.5f, -kInf},
      {"duplicate time", {{0, 0}, {0.5f, 1}, {0.5f, 2}, {1, 1}}, K::InvalidKeyOrder, 2, 0.5f, 0},
      {"interior above one", {{0, 0}, {1.5f, 0}, {1, 1}}, K::InvalidKeyOrder, 1, 1.5f, 0},
      {"interior NaN time", {{0, 0}, {kNaN, 0}, {1, 1}}, K::InvalidKeyOrder, 1, kNaN, 0},
      {"interior infinite time", {{0, 0}, {kInf, 0}, {1, 1}}, K::InvalidKeyOrder, 1, kInf, 0},
      {"last value", {{0, 0}, {1, kNaN}}, K::NonFiniteValue, 1, 1, kNaN},
  };
  auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build_keyframe_curve(c.keys, KeyframeInterp::Linear);
    ASSERT_FALSE(r.ok());
    const CurveError& e = r.error();
    EXPECT_EQ(e.kind, c.kind);
    // Compares just the fields that carry meaning for the kind. A row with a kind not handled here
    // fails instead of passing unchecked.
    switch (c.kind) {
      case K::TooFewKeys:
        EXPECT_EQ(e.got, c.index_or_got);
        break;
      case K::FirstKeyNotZero:
      case K::LastKeyNotOne:
        EXPECT_TRUE(same(e.t, c.t)) << e.t;
        break;
      case K::InvalidKeyOrder:
        EXPECT_EQ(e.index, c.index_or_got);
        EXPECT_TRUE(same(e.t, c.t)) << e.t;
        break;
      case K::NonFiniteValue:
        EXPECT_EQ(e.index, c.index_or_got);
        EXPECT_TRUE(same(e.t, c.t)) << e.t;
        EXPECT_TRUE(same(e.v, c.v)) << e.v;
        break;
      default:
        ADD_FAILURE();
    }
  }
}

TEST(CurveKeyframes, AcceptsNegativeZeroFirstTimeAndExtremeValues) {
  // Negative zero compares equal to 0, so it counts as a valid first time. Values need only be
  // finite, whatever their size.
  auto r = build_keyframe_curve({{-0.0f, -1e30f}, {1, 1e30f}}, KeyframeInterp::Linear);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->keys().size(), 2u);
}

TEST(CurveError, MessageTexts) {
  using K = CurveError::Kind;
  // Errors are filled in by hand, so texts can be checked without provoking the fault, including
  // the two sampling kinds that the other tests do not trigger.
  auto err = [](K k) { return CurveError{k}; };
  CurveError too_few = err(K::TooFewKeys);
  too_few.got = 1;
  CurveError order = err(K::InvalidKeyOrder);
  order.index = 2;
  order.t = 0.5f;
  CurveError first = err(K::FirstKeyNotZero);
  first.t = kNaN;
  CurveError last = err(K::LastKeyNotOne);
  last.t = 0.9f;
  CurveError value = err(K::NonFiniteValue);
  value.index = 1;
  value.t = 1.0f;
  value.v = -kInf;
  CurveError sampled = err(K::SampledValueInvalid);
  sampled.t = 0.0f;
  sampled.v = 500.0f;
  CurveError count = err(K::InvalidSampleCount);
  count.got = 4097;
  CurveError bez = err(K::InvalidBezier);
  bez.c1x = 1.2f;
  bez.c2x = 0.5f;

  // Numbers in messages use the shortest form that identifies the float: 0.9f prints as 0.9, and
  // whole values have no decimal part, as in "t = 1".
  const std::pair<CurveError, std::string> cases[] = {
      {too_few, "keyframe curve must contain at least 2 keys, got 1"},
      {order, "keyframe times must be strictly ascending in [0, 1] (bad key at index 2: t = 0.5)"},
      {first, "first keyframe must have t = 0.0, got t = NaN"},
      {last, "last keyframe must have t = 1.0, got t = 0.9"},
      {value, "keyframe value is not finite (index 1, t = 1, v = -inf)"},
      {sampled, "sampled function returned an out-of-range or non-finite value at t = 0: v = 500"},
      {count, "sample count out of bounds: got 4097, expected 2..=4096"},
      {bez, "invalid cubic-B\u00e9zier control points: c1x = 1.2, c2x = 0.5 (both must lie in [0, 1])"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.message(), want);
}

// ---------------------------------------------------------------------------
// repr

TEST(CurveRepr, BuiltinAndKeyframeForms) {
  // Listed in order of the enum's numeric values, since the loop uses the code as the index.
  // Reordering the enum breaks this test.
  const char* names[] = {"Linear",   "EaseIn",    "EaseOut",    "EaseInOut", "QuadIn",
                         "QuadOut",  "QuadInOut", "CubicIn",    "CubicOut",  "CubicInOut",
                         "SineIn",   "SineOut",   "SineInOut"};
  for (int code = 0; code < 13; ++code) {
    EXPECT_EQ(Curve::easing(static_cast<Easing>(code)).repr(), std::string("Curve(") + names[code] + ")");
  }
  // Unlike the error messages, repr keeps ".0" on whole numbers. Small values switch to an
  // exponent without padding, as in 1e-5.
  EXPECT_EQ(cubic_bezier(0.25f, 0.1f, 0.25f, 1.0f)->repr(),
            "Curve(CubicBezier { c1x: 0.25, c1y: 0.1, c2x: 0.25, c2y: 1.0 })");
  EXPECT_EQ(cubic_bezier(0.0f, -2.0f, 1.0f, 1e-5f)->repr(),
            "Curve(CubicBezier { c1x: 0.0, c1y: -2.0, c2x: 1.0, c2y: 1e-5 })");

  // Keyframe curves show their key count and interpolation mode, not the keys themselves, so the
  // text stays short for large tables.
  EXPECT_EQ(Curve(keys_or_die({{0, 0}, {0.5f, 2}, {1, 1}})).repr(),
            "Curve(keyframe, keys=3, interp=Linear)");
  EXPECT_EQ(Curve(keys_or_die({{0, 0}, {1, 1}}, KeyframeInterp::Step)).repr(),
            "Curve(keyframe, keys=2, interp=Step)");
  EXPECT_EQ(Curve(keys_or_die({{0, 0}, {1, 1}}, KeyframeInterp::SmoothStep)).repr(),
            "Curve(keyframe, keys=2, interp=SmoothStep)");
}
