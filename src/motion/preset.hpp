#pragma once
// Animation presets: a recommended movement curve, strength envelope and
// duration, as plain data.

#include <string_view>

#include "common/error.hpp"
#include "motion/curve.hpp"
#include "motion/duration.hpp"

namespace tdr::motion {

struct AnimationPreset {
  Curve movement;
  Curve envelope;
  Duration duration;
};

// [(0, 0), (0.15, 1), (0.85, 1), (1, 0)], SmoothStep.
Curve standard_fade_envelope();
// [(0, 1), (1, 1)], Linear.
Curve constant_envelope();
// EaseInOut movement, standard fade, fixed 2 s.
AnimationPreset default_preset();

// The preset recommended for a built-in shader; InvalidEffect
// "unknown built-in shader: <name>" for any other name (case-sensitive).
CoreResult<AnimationPreset> builtin_preset(std::string_view name);

}  // namespace tdr::motion
