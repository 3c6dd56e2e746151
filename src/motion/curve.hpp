#pragma once
// Curves: immutable maps from normalized time to progress, evaluated in
// single precision. A curve is either a closed-form easing or a validated
// keyframe table; both evaluate without allocating.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace tdr::motion {

// The numeric codes are part of the interface (0..13, also the repr order).
enum class Easing : std::uint8_t {
  Linear,
  EaseIn,
  EaseOut,
  EaseInOut,
  QuadIn,
  QuadOut,
  QuadInOut,
  CubicIn,
  CubicOut,
  CubicInOut,
  SineIn,
  SineOut,
  SineInOut,
  CubicBezier,
};

const char* easing_name(Easing e);  // "EaseInOut", ...

struct Bezier {
  float c1x = 0, c1y = 0, c2x = 1, c2y = 1;
};

struct Builtin {
  Easing easing = Easing::Linear;
  Bezier bezier{};  // used by CubicBezier only
};

enum class KeyframeInterp : std::uint8_t { Linear, Step, SmoothStep };

const char* interp_name(KeyframeInterp m);  // "Linear", "Step", "SmoothStep"

struct Keyframe {
  float t = 0;
  float v = 0;
};

// A validated keyframe table: at least two keys, first t exactly 0, last t
// exactly 1, t strictly ascending and finite, every v finite. Only
// build_keyframe_curve and sample_curve make one. The keys are shared, never
// mutated.
class KeyframeCurve {
 public:
  const std::vector<Keyframe>& keys() const { return *keys_; }
  KeyframeInterp interp() const { return interp_; }
  float eval(float t) const;

 private:
  friend struct KeyframeCurveAccess;
  KeyframeCurve(std::shared_ptr<const std::vector<Keyframe>> keys, KeyframeInterp interp)
      : keys_(std::move(keys)), interp_(interp) {}
  std::shared_ptr<const std::vector<Keyframe>> keys_;
  KeyframeInterp interp_;
};

struct CurveError {
  enum class Kind : std::uint8_t {
    TooFewKeys,
    InvalidKeyOrder,
    FirstKeyNotZero,
    LastKeyNotOne,
    NonFiniteValue,
    SampledValueInvalid,
    InvalidSampleCount,
    InvalidBezier,
  };
  Kind kind;
  std::uint64_t index = 0;  // InvalidKeyOrder, NonFiniteValue
  std::uint64_t got = 0;    // TooFewKeys, InvalidSampleCount
  float t = 0, v = 0;       // key or sample time/value
  float c1x = 0, c2x = 0;   // InvalidBezier

  // e.g. "keyframe curve must contain at least 2 keys, got 1"
  std::string message() const;
};

template <class T>
using CurveResult = Result<T, CurveError>;

class Curve {
 public:
  Curve() : form_(Builtin{}) {}
  Curve(Builtin b) : form_(b) {}
  Curve(KeyframeCurve k) : form_(std::move(k)) {}
  static Curve easing(Easing e) { return Curve(Builtin{e, {}}); }

  bool is_builtin() const { return form_.index() == 0; }
  const Builtin* builtin() const { return std::get_if<Builtin>(&form_); }
  const KeyframeCurve* keyframes() const { return std::get_if<KeyframeCurve>(&form_); }

  float eval(float t) const;

  // "Curve(EaseInOut)", "Curve(CubicBezier { c1x: 0.25, ... })",
  // "Curve(keyframe, keys=3, interp=Linear)".
  std::string repr() const;

 private:
  std::variant<Builtin, KeyframeCurve> form_;
};

float eval_easing(Easing e, float t);
float eval_bezier(const Bezier& b, float x);

// Validates c1x and c2x (finite, in [0, 1]).
CurveResult<Curve> cubic_bezier(float c1x, float c1y, float c2x, float c2y);

// Validates and builds a keyframe curve (no simplification).
CurveResult<KeyframeCurve> build_keyframe_curve(std::vector<Keyframe> keys, KeyframeInterp interp);

// Sampled construction: n samples of f at t = j/(n-1), simplified, then
// validated. f is called in order and never again after a sample fails.
CurveResult<KeyframeCurve> sample_curve(std::uint32_t n, KeyframeInterp interp,
                                        const std::function<float(float)>& f);

// The sampled builtin shapes. Arguments are already single precision.
// `max` ignores a NaN operand and `clamp` keeps it, so non-finite arguments
// either settle on a bound or make a sample fail validation.
CurveResult<KeyframeCurve> bounce(std::uint32_t bounces, float decay);
CurveResult<KeyframeCurve> spring(float damping, float stiffness, float mass);
CurveResult<KeyframeCurve> elastic(float period, float amplitude);
CurveResult<KeyframeCurve> overshoot(float strength);

}  // namespace tdr::motion
