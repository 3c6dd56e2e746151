/*
 * Checks keyframe curves built by sampling a function over t from 0 to 1, first through
 * sample_curve itself and then through the shapes bounce, spring, elastic and overshoot. The
 * sampling tests feed it a Recorder that hands out listed values in call order, so the times asked
 * for and the keys kept can be matched to sample indices. The shape tests compare keys with
 * formulas in double precision, then push arguments past their limits and expect the curve found
 * at the limit. Results arrive as CurveResult, so ok() is generally asserted before the keys or
 * the error are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "motion/curve.hpp"

using namespace tdr::motion;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kPi = 3.14159265358979323846;

// Runs sample_curve over a list of values, one per sample, recording the
// times it was asked for.
struct Recorder {
  explicit Recorder(std::vector<float> v) : values(std::move(v)) {}
  std::vector<float> values;
  std::vector<float> times;
  float operator()(float t) {
    // The time is stored before the value is looked up, so times.size() - 1 is the index of the
    // current call and the first call returns values[0]. With more calls than values, at() throws
    // instead of reading past the end.
    times.push_back(t);
    return values.at(times.size() - 1);
  }
};

CurveResult<KeyframeCurve> sample_values(Recorder& rec, KeyframeInterp m = KeyframeInterp::Linear) {
  // The sample count is the number of values, so a full run uses up the list exactly. std::ref
  // matters: with a copy of the recorder, rec.times would stay empty in the test.
  return sample_curve(static_cast<std::uint32_t>(rec.values.size()), m, std::ref(rec));
}

bool same_keys(const KeyframeCurve& a, const KeyframeCurve& b) {
  const auto& x = a.keys();
  const auto& y = b.keys();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Exact comparison on purpose: two curves that differ in the last bit are not the same. The
    // interpolation mode is not compared.
    if (x[i].t != y[i].t || x[i].v != y[i].v) return false;
  }
  return true;
}

float max_value(const KeyframeCurve& c) {
  // Starting from minus infinity lets a curve with only negative values report its true maximum,
  // where 0 would win wrongly.
  float m = -kInf;
  for (const auto& k : c.keys()) m = std::max(m, k.v);
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sampled construction

TEST(SampledCurve, SampleCountBounds) {
  // Both sides of the allowed range 2..=4096, plus the largest 32-bit count, which would turn into
  // -1 if it passed through a signed int.
  for (std::uint32_t n : {0u, 1u, 4097u, 0xFFFFFFFFu}) {
    int calls = 0;
    // The comma operator counts the call and then yields the sample value.
    auto r = sample_curve(n, KeyframeInterp::Linear, [&](float) { return ++calls, 0.0f; });
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().kind, CurveError::Kind::InvalidSampleCount);
    EXPECT_EQ(r.error().got, n);
    EXPECT_EQ(calls, 0) << "the function must not run for a bad count";
  }
  EXPECT_EQ(sample_curve(1, KeyframeInterp::Linear, [](float) { return 0.0f; }).error().message(),
            "sample count out of bounds: got 1, expected 2..=4096");
  // Both limits are themselves valid, and the function runs exactly once per sample.
  for (std::uint32_t n : {2u, 4096u}) {
    int calls = 0;
    auto r = sample_curve(n, KeyframeInterp::Linear, [&](float t) { return ++calls, t; });
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(calls, static_cast<int>(n));
  }
}

TEST(SampledCurve, SampleTimesAreEvenlySpacedWithExactEnds) {
  Recorder five{{0, 0, 0, 0, 0}};
  ASSERT_TRUE(sample_values(five).ok());
  // Sample j of n is taken at j / (n - 1), here j / 4. Those quarters are exact in binary, so
  // plain equality works. All five calls are recorded although the equal values leave fewer keys.
  EXPECT_EQ(five.times, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));

  std::vector<float> times;
  ASSERT_TRUE(sample_curve(64, KeyframeInterp::Linear, [&](float t) {
                times.push_back(t);
                return t;  // distinct values: nothing is simplified away
              }).ok());
  ASSERT_EQ(times.size(), 64u);
  // The float nearest to 1/63, widened to double without loss, so a different way of rounding the
  // grid would show here.
  EXPECT_EQ(static_cast<double>(times[1]), 0.01587301678955555);
  EXPECT_EQ(times.front(), 0.0f);
  EXPECT_EQ(times.back(), 1.0f);
  for (std::size_t j = 1; j < times.size(); ++j) EXPECT_LT(times[j - 1], times[j]);
}

TEST(SampledCurve, StopsAtTheFirstInvalidValue) {
  struct Case {
    const char* what;
    std::vector<float> values;
    // The same number tells how many calls are expected: bad + 1, since sampling ends with the
    // failing one.
    std::size_t bad;  // index of the first bad sample, or values.size() when none
  };
  // The smallest float greater than 100; the second argument only gives the direction.
  const float above = std::nextafter(100.0f, 200.0f);
  const Case cases[] = {
      {"too large first", {500, 0, 0}, 0},
      {"NaN in the middle", {0, 0.1f, 0.2f, kNaN, 0.4f, 9, 1}, 3},
      {"-inf", {0, -kInf, 1}, 1},
      {"just above 100", {0, -above, 1}, 1},
      {"exactly 100 is allowed", {0, 100, -100, 1}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec{c.values};
    auto r = sample_values(rec);
    // An index one past the end marks a row that must succeed.
    if (c.bad == c.values.size()) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CurveError::Kind::SampledValueInvalid);
    EXPECT_EQ(rec.times.size(), c.bad + 1) << "no call after the failing sample";
    // The error carries the time of the failing call, which is the last one recorded.
    EXPECT_EQ(r.error().t, rec.times.back());
    const float want_v = c.values[c.bad];
    // NaN is not equal to itself, so the NaN row needs isnan() where the others compare values.
    EXPECT_TRUE(std::isnan(want_v) ? std::isnan(r.error().v) : r.error().v == want_v);
  }
  Recorder first{{500, 0}};
  EXPECT_EQ(sample_values(first).error().message(),
            "sampled function returned an out-of-range or non-finite value at t = 0: v = 500");
}

TEST(SampledCurve, SimplificationDropsInteriorPlateauSamples) {
  struct Case {
    const char* what;
    std::vector<float> values;
    std::vector<std::size_t> kept;  // sample indices that survive
  };
  // A sample goes when both of its neighbours have the same value; the first and last stay. In {0,
  // 0, 1, 1, 1} only index 3 lies between equals. Indices 1 and 2 hold the two sides of the jump
  // and must stay, or the step would become a ramp.
  const Case cases[] = {
      {"step function", {0, 0, 1, 1, 1}, {0, 1, 2, 4}},
      {"two samples", {3, 3}, {0, 1}},
      {"plateau in the middle", {0, 0, 0, 1, 0, 0, 0}, {0, 2, 3, 4, 6}},
      {"alternating keeps all", {1, 2, 1, 2}, {0, 1, 2, 3}},
      {"pairs are not runs", {0, 0, 1, 1, 0, 0}, {0, 1, 2, 3, 4, 5}},
      {"negative zero equals zero", {1, 0, -0.0f, 0, 1}, {0, 1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec{c.values};
    auto r = sample_values(rec);
    ASSERT_TRUE(r.ok());
    const auto& keys = r->keys();
    ASSERT_EQ(keys.size(), c.kept.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The kept index leads back to the recorded time, so a key must keep its original time as
      // well as its value after its neighbours are dropped.
      EXPECT_EQ(keys[i].t, rec.times[c.kept[i]]);
      EXPECT_EQ(keys[i].v, c.values[c.kept[i]]);
    }
  }

  auto constant = sample_curve(64, KeyframeInterp::Linear, [](float) { return 0.25f; });
  ASSERT_TRUE(constant.ok());
  // 64 equal samples shrink to the two ends, so even a constant curve has two keys.
  ASSERT_EQ(constant->keys().size(), 2u);
  EXPECT_EQ(constant->keys()[1].t, 1.0f);
}

TEST(SampledCurve, KeepsTheRequestedMode) {
  for (auto m : {KeyframeInterp::Linear, KeyframeInterp::Step, KeyframeInterp::SmoothStep}) {
    // A new recorder for each mode: times keeps growing across calls, so a reused one would run
    // off the end of values.
    Recorder rec{{0, 0.5f, 1}};
    auto r = sample_values(rec, m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->interp(), m);
  }
}

// ---------------------------------------------------------------------------
// The sampled builtin shapes

TEST(SampledShapes, FollowTheirFormulasOnTheSampleGrid) {
  // Each shape against its formula in double precision, at every key. The
  // keys must also sit on the j/(n-1) grid of the shape's sample count.
  struct Shape {
    const char* name;
    // A function rather than a finished curve, so the shape is built inside the loop, under its
    // SCOPED_TRACE.
    std::function<CurveResult<KeyframeCurve>()> make;
    int samples;
    std::function<double(double)> formula;
  };
  // The formulas have the arguments worked in as numbers. For bounce the exponents 1.5 and 0.9 are
  // both 0.5 + 2 * decay, for decay 0.5 and 0.2.
  const Shape shapes[] = {
      {"bounce()", [] { return bounce(3, 0.5f); }, 128,
       [](double t) { return 1 - std::fabs(std::cos(3 * kPi * t)) * std::pow(1 - t, 1.5); }},
      {"bounce(5, 0.2)", [] { return bounce(5, 0.2f); }, 128,
       [](double t) { return 1 - std::fabs(std::cos(5 * kPi * t)) * std::pow(1 - t, 0.9); }},
      {"spring()", [] { return spring(0.5f, 180.0f, 1.0f); }, 128,
       [](double t) {
         // w is sqrt(stiffness / mass) and s stretches t to 0..3 pi. The 0.75 under the root is 1
         // - 0.5 * 0.5, from the damping.
         const double w = std::sqrt(180.0), s = 3 * kPi * t;
         return 1 - std::cos(s * w * std::sqrt(0.75)) * std::exp(-0.5 * w * s);
       }},
      {"spring(0.1, 20, 2)", [] { return spring(0.1f, 20.0f, 2.0f); }, 128,
       [](double t) {
         // Stiffness 20 over mass 2 gives 10, and 0.99 is 1 - 0.1 * 0.1.
         const double w = std::sqrt(10.0), s = 3 * kPi * t;
         return 1 - std::cos(s * w * std::sqrt(0.99)) * std::exp(-0.1 * w * s);
       }},
      {"elastic()", [] { return elastic(0.3f, 1.0f); }, 128,
       [](double t) {
         if (t == 0 || t == 1) return t;
         // A quarter of the period, 0.075, because asin(1) is pi / 2.
         const double shift = 0.3 / (2 * kPi) * std::asin(1.0);
         return std::sin((t - shift) * 2 * kPi / 0.3) * std::pow(2.0, -10 * t) + 1;
       }},
      {"elastic(0.5, 3)", [] { return elastic(0.5f, 3.0f); }, 128,
       [](double t) {
         if (t == 0 || t == 1) return t;
         // With amplitude 3 the shift makes the sine -1/3 at t = 0, and -1/3 * 3 + 1 is 0, so the
         // curve still starts at 0.
         const double shift = 0.5 / (2 * kPi) * std::asin(1.0 / 3);
         return std::sin((t - shift) * 2 * kPi / 0.5) * std::pow(2.0, -10 * t) * 3 + 1;
       }},
      {"overshoot()", [] { return overshoot(1.7f); }, 96,
       [](double t) {
         // u runs from -1 to 0. At t = 0 the result is (-2.7 + 1.7) * 1 + 1 = 0, and at t = 1 it
         // is 1.
         const double s = 1.7, u = t - 1;
         return ((1 + s) * u + s) * u * u + 1;
       }},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    auto r = s.make();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->interp(), KeyframeInterp::Linear);
    const auto& keys = r->keys();
    ASSERT_GE(keys.size(), 2u);
    // Fewer keys than samples are fine, since plateau samples may be dropped.
    ASSERT_LE(keys.size(), static_cast<std::size_t>(s.samples));
    EXPECT_EQ(keys.front().t, 0.0f);
    EXPECT_EQ(keys.back().t, 1.0f);
    for (const auto& k : keys) {
      // Recovers the sample index from the key's time. Rounding removes the float error, and
      // repeating the division then has to give exactly the same time.
      const float j = std::round(k.t * static_cast<float>(s.samples - 1));
      EXPECT_EQ(k.t, j / static_cast<float>(s.samples - 1)) << "off the sample grid: " << k.t;
      EXPECT_NEAR(k.v, s.formula(k.t), 2e-6) << "t = " << k.t;
    }
  }
}

TEST(SampledShapes, OutOfRangeArgumentsSettleOnTheirBounds) {
  // `max` ignores NaN, `clamp` passes it through to the sample check.
  struct Same {
    const char* what;
    CurveResult<KeyframeCurve> a, b;
  };
  // Each row pairs an argument beyond a limit, or NaN, with an accepted one that must give
  // identical keys: a period of 0.001 has to behave as 0.05.
  const Same cases[] = {
      {"bounces 0 is 1", bounce(0, 0.5f), bounce(1, 0.5f)},
      {"decay below 0", bounce(3, -1.0f), bounce(3, 0.0f)},
      {"decay above 1", bounce(3, 5.0f), bounce(3, 1.0f)},
      {"decay NaN is the 0.01 floor", bounce(3, kNaN), bounce(3, 0.0f)},
      {"damping above 1", spring(2.0f, 180.0f, 1.0f), spring(1.0f, 180.0f, 1.0f)},
      {"stiffness floor", spring(0.5f, -5.0f, 1.0f), spring(0.5f, 0.001f, 1.0f)},
      {"stiffness NaN", spring(0.5f, kNaN, 1.0f), spring(0.5f, 0.001f, 1.0f)},
      {"mass NaN", spring(0.5f, 180.0f, kNaN), spring(0.5f, 180.0f, 0.001f)},
      {"period floor", elastic(0.001f, 1.0f), elastic(0.05f, 1.0f)},
      {"period NaN", elastic(kNaN, 1.0f), elastic(0.05f, 1.0f)},
      {"amplitude below 1", elastic(0.3f, 0.5f), elastic(0.3f, 1.0f)},
      {"amplitude NaN", elastic(0.3f, kNaN), elastic(0.3f, 1.0f)},
      {"strength below 0", overshoot(-1.0f), overshoot(0.0f)},
      {"strength NaN", overshoot(kNaN), overshoot(0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.a.ok()) << c.a.error().message();
    ASSERT_TRUE(c.b.ok()) << c.b.error().message();
    EXPECT_TRUE(same_keys(*c.a, *c.b));
  }

  // These poison the very first sample.
  const CurveResult<KeyframeCurve> poisoned[] = {
      spring(kNaN, 180.0f, 1.0f),  // zeta NaN: exp(NaN * 0)
      spring(0.5f, kInf, 1.0f),    // omega inf: cos(0 * inf)
  };
  for (const auto& r : poisoned) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CurveError::Kind::SampledValueInvalid);
    EXPECT_EQ(r.error().t, 0.0f);
    EXPECT_TRUE(std::isnan(r.error().v));
  }
}

TEST(SampledShapes, BounceAndOvershootEnds) {
  for (auto r : {bounce(3, 0.5f), bounce(7, 1.0f), overshoot(1.7f), overshoot(0.0f)}) {
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(r->keys().front().v, 0.0f, 1e-6);
    // Exact at the end, because the factor (1 - t) or u is 0 there, while the start is a
    // difference of rounded terms and gets a tolerance.
    EXPECT_EQ(r->keys().back().v, 1.0f);
  }
  // Overshoot rises past 1, by more for a larger strength; none without it.
  const float mild = max_value(*overshoot(1.7f));
  const float strong = max_value(*overshoot(3.0f));
  // By the formula, strength 1.7 peaks at about 1.10 near t = 0.58, so 1.05 leaves room for the
  // grid.
  EXPECT_GT(mild, 1.05f);
  EXPECT_GT(strong, mild);
  // At strength 0 the formula is 1 + u * u * u with u at most 0, which cannot pass 1.
  EXPECT_LE(max_value(*overshoot(0.0f)), 1.0f);
}

TEST(SampledShapes, SpringEnds) {
  auto critical = spring(1.0f, 180.0f, 1.0f);
  ASSERT_TRUE(critical.ok());
  // Exactly 1: the remaining term is about exp(-126), far too small to change a float near 1.
  EXPECT_EQ(critical->keys().back().v, 1.0f);

  // Undamped: 1 - cos(6 pi) at the end, and still a valid curve.
  auto undamped = spring(0.0f, 4.0f, 1.0f);
  ASSERT_TRUE(undamped.ok()) << undamped.error().message();
  EXPECT_NEAR(undamped->keys().back().v, 0.0f, 1e-6);
  // The true peak is 2, but a key may miss it. Steps of 6 pi / 127 put some key within 0.075 rad
  // of it, where the value is still above 1.99.
  EXPECT_GT(max_value(*undamped), 1.99f);
}

TEST(SampledShapes, ElasticAmplitudeLimit) {
  auto too_big = elastic(0.3f, 200.0f);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind, CurveError::Kind::SampledValueInvalid);
  // By the formula sample 4 gives about 98.9 and sample 5 about 112, so this is the first one over
  // 100.
  EXPECT_EQ(too_big.error().t, 5.0f / 127.0f);  // the sixth sample
  EXPECT_GT(too_big.error().v, 100.0f);
  const std::string prefix = "sampled function returned an out-of-range or non-finite value at t = ";
  // rfind() with position 0 only tries the start of the string, so this is a prefix test that
  // leaves the printed numbers open.
  EXPECT_EQ(too_big.error().message().rfind(prefix, 0), 0u) << too_big.error().message();

  // The formula itself gives -1.2e-7 at t = 0 here; the ends are pinned.
  auto pinned = elastic(0.3f, 1.5f);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->keys().front().v, 0.0f);
  EXPECT_EQ(pinned->keys().back().v, 1.0f);

  auto large = elastic(0.3f, 150.0f);
  ASSERT_TRUE(large.ok()) << large.error().message();
  // The samples reach roughly 95: a large swing, yet within the limit of 100.
  EXPECT_GT(max_value(*large), 50.0f);
  EXPECT_EQ(large->keys().front().v, 0.0f);
  EXPECT_EQ(large->keys().back().v, 1.0f);
}

TEST(SampledShapes, AreKeyframeCurves) {
  const Curve c(bounce(3, 0.5f).value());
  EXPECT_FALSE(c.is_builtin());
  const std::string r = c.repr();
  // The key count is left open here, as it depends on how many samples simplification drops.
  EXPECT_EQ(r.rfind("Curve(keyframe, keys=", 0), 0u) << r;
  // 16 is the length of the expected ending.
  EXPECT_EQ(r.substr(r.size() - 16), ", interp=Linear)") << r;
}
