#include "motion/preset.hpp"

#include <string>
#include <vector>

namespace tdr::motion {

namespace {

// The tables below are fixed and valid, so building them cannot fail.
Curve fixed_keyframes(std::vector<Keyframe> keys, KeyframeInterp interp) {
  return Curve(build_keyframe_curve(std::move(keys), interp).value());
}

Duration fixed_seconds(std::uint64_t s) { return Duration::fixed(TimeSpan{s, 0}); }

}  // namespace

Curve standard_fade_envelope() {
  return fixed_keyframes({{0.0f, 0.0f}, {0.15f, 1.0f}, {0.85f, 1.0f}, {1.0f, 0.0f}},
                         KeyframeInterp::SmoothStep);
}

Curve constant_envelope() {
  return fixed_keyframes({{0.0f, 1.0f}, {1.0f, 1.0f}}, KeyframeInterp::Linear);
}

AnimationPreset default_preset() {
  return {Curve::easing(Easing::EaseInOut), standard_fade_envelope(), fixed_seconds(2)};
}

CoreResult<AnimationPreset> builtin_preset(std::string_view name) {
  const Curve ease = Curve::easing(Easing::EaseInOut);
  if (name == "identity") return AnimationPreset{ease, standard_fade_envelope(), fixed_seconds(2)};
  if (name == "glitch") {
    // Holds at the origin for the first 15 percent and at the target for the
    // last 15 percent.
    return AnimationPreset{
        fixed_keyframes({{0.0f, 0.0f}, {0.15f, 0.0f}, {0.85f, 1.0f}, {1.0f, 1.0f}},
                        KeyframeInterp::SmoothStep),
        standard_fade_envelope(), fixed_seconds(2)};
  }
  if (name == "particle-vortex") {
    return AnimationPreset{ease, standard_fade_envelope(), fixed_seconds(4)};
  }
  if (name == "dust-transfer") return AnimationPreset{ease, constant_envelope(), fixed_seconds(4)};
  if (name == "silk-flow") return AnimationPreset{ease, constant_envelope(), fixed_seconds(5)};
  return fail(CoreError::make(ErrorKind::InvalidEffect,
                              "unknown built-in shader: " + std::string(name)));
}

}  // namespace tdr::motion
