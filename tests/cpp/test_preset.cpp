/*
 * Pins the envelope curves and the movement, envelope and length of the motion presets, and checks
 * that built-in names are matched exactly. Curves are sampled with eval() and also compared by
 * repr(), which shows the interpolation and key count that a few samples could miss.
 */
#include <gtest/gtest.h>

#include <string>

#include "motion/preset.hpp"

using namespace tdr;
using namespace tdr::motion;

namespace {

// A wrong form is recorded by the EXPECT, and std::get then throws, which ends the test.
TimeSpan fixed_length(const Duration& d) {
  EXPECT_TRUE(d.is_fixed());
  return std::get<FixedDuration>(d.form).length;
}

}  // namespace

TEST(PresetEnvelope, StandardFadeRampsOverFifteenPercent) {
  const Curve fade = standard_fade_envelope();
  struct Case {
    float t, want;
  };
  // Halfway up the ramp, at 0.075 of 0.15, SmoothStep gives 3 * 0.25 - 2 * 0.125 = 0.5, the same
  // as a straight line, so these points alone cannot tell the two apart.
  const Case cases[] = {{0, 0},     {0.075f, 0.5f}, {0.15f, 1}, {0.5f, 1},
                        {0.85f, 1}, {0.925f, 0.5f}, {1, 0}};
  for (auto c : cases) EXPECT_NEAR(fade.eval(c.t), c.want, 1e-6) << c.t;
  // SmoothStep, not a straight ramp: a quarter of the way in is 0.15625.
  EXPECT_NEAR(fade.eval(0.0375f), 0.15625f, 1e-6);
  EXPECT_EQ(fade.repr(), "Curve(keyframe, keys=4, interp=SmoothStep)");

  const Curve constant = constant_envelope();
  for (float t : {0.0f, 0.3f, 1.0f}) EXPECT_EQ(constant.eval(t), 1.0f);
  EXPECT_EQ(constant.repr(), "Curve(keyframe, keys=2, interp=Linear)");
}

TEST(PresetDefault, EaseInOutFadeTwoSeconds) {
  const AnimationPreset p = default_preset();
  EXPECT_EQ(p.movement.repr(), "Curve(EaseInOut)");
  EXPECT_EQ(p.envelope.eval(0.5f), 1.0f);
  EXPECT_EQ(p.envelope.eval(0.0f), 0.0f);
  EXPECT_EQ(fixed_length(p.duration), (TimeSpan{2, 0}));
}

TEST(PresetBuiltin, Table) {
  struct Case {
    const char* name;
    const char* movement;
    bool fade;  // standard fade, else constant
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {"identity", "Curve(EaseInOut)", true, 2},
      {"glitch", "Curve(keyframe, keys=4, interp=SmoothStep)", true, 2},
      {"particle-vortex", "Curve(EaseInOut)", true, 4},
      {"dust-transfer", "Curve(EaseInOut)", false, 4},
      {"silk-flow", "Curve(EaseInOut)", false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = builtin_preset(c.name);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->movement.repr(), c.movement);
    // Only the start separates the envelopes: 0 for the fade, 1 for the constant. In the middle
    // both are 1.
    EXPECT_EQ(r->envelope.eval(0.0f), c.fade ? 0.0f : 1.0f);
    EXPECT_EQ(r->envelope.eval(0.5f), 1.0f);
    EXPECT_EQ(fixed_length(r->duration), (TimeSpan{c.seconds, 0}));
  }
}

TEST(PresetBuiltin, GlitchHoldsAtBothEnds) {
  const Curve m = builtin_preset("glitch")->movement;
  for (float t : {0.0f, 0.1f, 0.15f}) EXPECT_EQ(m.eval(t), 0.0f) << t;
  EXPECT_NEAR(m.eval(0.5f), 0.5f, 1e-6);
  for (float t : {0.85f, 0.9f, 1.0f}) EXPECT_EQ(m.eval(t), 1.0f) << t;
}

TEST(PresetBuiltin, UnknownNamesAreInvalidEffect) {
  // No case folding, no trimming and no partial match: "vortex" is only the tail of a known name.
  for (const char* name : {"Glitch", "", "silk-flow ", "SILK-FLOW", "vortex"}) {
    auto r = builtin_preset(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidEffect);
    EXPECT_EQ(r.error().detail, std::string("unknown built-in shader: ") + name);
  }
}
