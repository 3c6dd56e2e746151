#pragma once
// Curves: immutable maps from normalized time to progress, evaluated in
// single precision. A curve is either a closed-form easing or a validated
// keyframe table; both evaluate without allocating.

#include <cmath>
#include <cstddef>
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
  const std::vector<Keyframe>& keys() const { return table_->keys; }
  KeyframeInterp interp() const { return interp_; }
  float eval(float t) const;

  // The keys plus a bucket index over [0, 1] that finds the segment of any
  // time in a step or two. Built once with the curve.
  struct Table {
    std::vector<Keyframe> keys;
    std::uint32_t bucket_shift = 0;          // buckets = 2^bucket_shift
    std::vector<std::uint32_t> bucket_start;  // keys in earlier buckets; buckets + 2 entries
  };

 private:
  friend struct KeyframeCurveAccess;
  KeyframeCurve(std::shared_ptr<const Table> table, KeyframeInterp interp)
      : table_(std::move(table)), interp_(interp) {}
  std::shared_ptr<const Table> table_;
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

// ---------------------------------------------------------------------------
// Evaluation runs for every icon and axis on every tick, so the dispatch, the
// closed forms and the keyframe search are inline here: an out-of-line call
// adds 1-2 ns, as much as the cheap forms themselves cost (bench/bench_curves
// shows both). Only the Bezier solver, whose own cost dwarfs a call, is in
// curve.cpp.

namespace detail {

// Saturate to [0, 1], lower bound first; NaN fails both tests and stays NaN.
inline float saturate(float t) {
  if (t < 0.0f) t = 0.0f;
  if (t > 1.0f) t = 1.0f;
  return t;
}

inline constexpr float kPi = 3.1415927f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kKeyEpsilon = 1.1920929e-7f;  // 2^-23

}  // namespace detail

// For CubicBezier this evaluates the default control points (a Builtin made
// by Curve::easing), so eval_easing(e, t) == Curve::easing(e).eval(t).
inline float eval_easing(Easing e, float t) {
  const float x = detail::saturate(t);
  switch (e) {
    case Easing::Linear:
      return x;
    case Easing::EaseIn:
    case Easing::QuadIn:
      return x * x;
    case Easing::EaseOut:
    case Easing::QuadOut:
      return (2.0f - x) * x;
    case Easing::EaseInOut:
    case Easing::QuadInOut: {
      // Both halves are computed and one is picked by index: a branch on
      // x < 0.5 mispredicts whenever t arrives in no particular order, and
      // GCC keeps a ?: here as a branch.
      const float a = 2.0f - (x + x);
      const float halves[2] = {1.0f - 0.5f * a * a, x * (x + x)};
      return halves[x < 0.5f];
    }
    case Easing::CubicIn:
      return x * x * x;
    case Easing::CubicOut:
      return 1.0f - (1.0f - x) * (1.0f - x) * (1.0f - x);
    case Easing::CubicInOut: {
      const float a = 2.0f - (x + x);
      const float halves[2] = {1.0f - 0.5f * a * a * a, (4.0f * x) * x * x};
      return halves[x < 0.5f];
    }
    case Easing::SineIn:
      return 1.0f - std::cos(x * detail::kHalfPi);
    case Easing::SineOut:
      return std::sin(x * detail::kHalfPi);
    case Easing::SineInOut:
      return (std::cos(x * detail::kPi) - 1.0f) * -0.5f;
    case Easing::CubicBezier:
      return eval_bezier(Bezier{}, x);
  }
  return x;
}

namespace detail {

// The bucket of a saturated, non-NaN time: floor(x * 2^shift). Scaling by a
// power of two is exact, so the bucket never decreases as x grows, and every
// key in an earlier bucket has a smaller time than anything in a later one.
inline std::uint32_t key_bucket(float x, std::uint32_t shift) {
  return static_cast<std::uint32_t>(x * static_cast<float>(std::uint32_t{1} << shift));
}

}  // namespace detail

inline float KeyframeCurve::eval(float t) const {
  const float x = detail::saturate(t);
  const Table& table = *table_;
  const Keyframe* k = table.keys.data();
  const std::size_t n = table.keys.size();
  // a = number of keys with k.t <= x. Keys of earlier buckets all count and
  // keys of later buckets do not; only the keys sharing x's bucket are
  // compared, by branch-free halving over that (usually tiny) range.
  if (!(x >= 0.0f)) return k[0].v;  // NaN: no key time compares <= it
  const std::uint32_t b = detail::key_bucket(x, table.bucket_shift);
  const Keyframe* base = k + table.bucket_start[b];
  std::size_t len = table.bucket_start[b + 1] - table.bucket_start[b];
  std::size_t a = static_cast<std::size_t>(base - k);
  if (len > 0) {
    while (len > 1) {
      const std::size_t half = len / 2;
      base = (base[half].t <= x) ? base + half : base;
      len -= half;
    }
    a = static_cast<std::size_t>(base - k) + (base->t <= x ? 1 : 0);
  }
  if (a == 0) return k[0].v;
  if (a >= n) return k[n - 1].v;
  const Keyframe k0 = k[a - 1];
  const Keyframe k1 = k[a];
  const float dt = k1.t - k0.t;
  if (dt <= detail::kKeyEpsilon) return k1.v;
  const float u = (x - k0.t) / dt;
  switch (interp_) {
    case KeyframeInterp::Step:
      return k0.v;
    case KeyframeInterp::SmoothStep:
      return k0.v + (k1.v - k0.v) * (u * u * (3.0f - 2.0f * u));
    case KeyframeInterp::Linear:
      break;
  }
  return k0.v + (k1.v - k0.v) * u;
}

inline float Curve::eval(float t) const {
  if (const Builtin* b = std::get_if<Builtin>(&form_)) {
    if (b->easing == Easing::CubicBezier) return eval_bezier(b->bezier, t);
    return eval_easing(b->easing, t);
  }
  return std::get_if<KeyframeCurve>(&form_)->eval(t);
}

}  // namespace tdr::motion
