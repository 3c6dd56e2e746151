#include "motion/curve.hpp"

#include <cmath>
#include <utility>

#include "common/format.hpp"

namespace tdr::motion {

// The only door into KeyframeCurve's private constructor.
struct KeyframeCurveAccess {
  static KeyframeCurve make(std::vector<Keyframe> keys, KeyframeInterp interp) {
    auto table = std::make_shared<KeyframeCurve::Table>();
    // About one key per bucket, at most 4096 buckets.
    std::uint32_t shift = 0;
    while (shift < 12 && (std::size_t{1} << shift) < keys.size()) ++shift;
    const std::uint32_t buckets = std::uint32_t{1} << shift;
    // Saturated times fall in buckets 0 ..= buckets (1.0 has its own).
    // bucket_start[b] = number of keys whose bucket is below b.
    table->bucket_start.assign(buckets + 2, 0);
    for (const Keyframe& key : keys) ++table->bucket_start[detail::key_bucket(key.t, shift) + 1];
    for (std::uint32_t b = 1; b < buckets + 2; ++b) table->bucket_start[b] += table->bucket_start[b - 1];
    table->bucket_shift = shift;
    table->keys = std::move(keys);
    return KeyframeCurve(std::move(table), interp);
  }
};

namespace {

// max that ignores a NaN operand (std::fmax semantics), so a NaN argument
// settles on the lower limit.
float max_ignoring_nan(float a, float b) { return std::fmax(a, b); }

// clamp that keeps NaN: followed by a max, the NaN settles on the max's bound;
// otherwise it poisons the samples and fails validation.
float clamp_keeping_nan(float v, float lo, float hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

using detail::kPi;
constexpr float kTwoPi = 6.2831855f;
constexpr float kThreePi = 9.424778f;

}  // namespace

const char* easing_name(Easing e) {
  switch (e) {
    case Easing::Linear: return "Linear";
    case Easing::EaseIn: return "EaseIn";
    case Easing::EaseOut: return "EaseOut";
    case Easing::EaseInOut: return "EaseInOut";
    case Easing::QuadIn: return "QuadIn";
    case Easing::QuadOut: return "QuadOut";
    case Easing::QuadInOut: return "QuadInOut";
    case Easing::CubicIn: return "CubicIn";
    case Easing::CubicOut: return "CubicOut";
    case Easing::CubicInOut: return "CubicInOut";
    case Easing::SineIn: return "SineIn";
    case Easing::SineOut: return "SineOut";
    case Easing::SineInOut: return "SineInOut";
    case Easing::CubicBezier: return "CubicBezier";
  }
  return "?";
}

const char* interp_name(KeyframeInterp m) {
  switch (m) {
    case KeyframeInterp::Linear: return "Linear";
    case KeyframeInterp::Step: return "Step";
    case KeyframeInterp::SmoothStep: return "SmoothStep";
  }
  return "?";
}

// Out of line: the solver dominates its own cost (several dependent
// divisions), and keeping it out of Curve::eval keeps that small enough to
// inline at every call site.
float eval_bezier(const Bezier& b, float x) {
  if (x <= 0.0f) return 0.0f;
  if (x >= 1.0f) return 1.0f;
  const float cx = 3.0f * b.c1x;
  const float bx = 3.0f * (b.c2x - b.c1x) - cx;
  const float ax = 1.0f - cx - bx;
  const float cy = 3.0f * b.c1y;
  const float by = 3.0f * (b.c2y - b.c1y) - cy;
  const float ay = 1.0f - cy - by;
  auto sample_x = [&](float u) { return ((ax * u + bx) * u + cx) * u; };
  auto slope_x = [&](float u) { return (3.0f * ax * u + 2.0f * bx) * u + cx; };

  // Newton from u = x. The eighth step is only taken when it is already
  // below tolerance; otherwise bisection starts over from x.
  float u = x;
  bool solved = false;
  for (int round = 1; round <= 8; ++round) {
    const float d = slope_x(u);
    if (std::fabs(d) < 1e-6f) break;
    const float step = (sample_x(u) - x) / d;
    if (round < 8) {
      u -= step;
      if (std::fabs(step) < 1e-6f) {
        solved = true;
        break;
      }
    } else if (std::fabs(step) < 1e-6f) {
      u -= step;
      solved = true;
    }
  }
  if (!solved) {
    float lo = 0.0f, hi = 1.0f;
    u = x;  // first probe is x itself, not the midpoint
    for (int i = 0; i < 32; ++i) {
      const float sx = sample_x(u);
      if (std::fabs(sx - x) < 1e-7f) break;
      if (x > sx) {
        lo = u;
      } else {
        hi = u;
      }
      u = (lo + hi) / 2.0f;
    }
  }
  u = detail::saturate(u);
  return ((ay * u + by) * u + cy) * u;
}

std::string CurveError::message() const {
  switch (kind) {
    case Kind::TooFewKeys:
      return "keyframe curve must contain at least 2 keys, got " + std::to_string(got);
    case Kind::InvalidKeyOrder:
      return "keyframe times must be strictly ascending in [0, 1] (bad key at index " +
             std::to_string(index) + ": t = " + fmt_shortest(t) + ")";
    case Kind::FirstKeyNotZero:
      return "first keyframe must have t = 0.0, got t = " + fmt_shortest(t);
    case Kind::LastKeyNotOne:
      return "last keyframe must have t = 1.0, got t = " + fmt_shortest(t);
    case Kind::NonFiniteValue:
      return "keyframe value is not finite (index " + std::to_string(index) +
             ", t = " + fmt_shortest(t) + ", v = " + fmt_shortest(v) + ")";
    case Kind::SampledValueInvalid:
      return "sampled function returned an out-of-range or non-finite value at t = " +
             fmt_shortest(t) + ": v = " + fmt_shortest(v);
    case Kind::InvalidSampleCount:
      return "sample count out of bounds: got " + std::to_string(got) + ", expected 2..=4096";
    case Kind::InvalidBezier:
      return "invalid cubic-B\u00e9zier control points: c1x = " + fmt_shortest(c1x) +
             ", c2x = " + fmt_shortest(c2x) + " (both must lie in [0, 1])";
  }
  return "invalid curve";
}

std::string Curve::repr() const {
  if (const Builtin* b = builtin()) {
    if (b->easing == Easing::CubicBezier) {
      const Bezier& z = b->bezier;
      return "Curve(CubicBezier { c1x: " + fmt_debug(z.c1x) + ", c1y: " + fmt_debug(z.c1y) +
             ", c2x: " + fmt_debug(z.c2x) + ", c2y: " + fmt_debug(z.c2y) + " })";
    }
    return std::string("Curve(") + easing_name(b->easing) + ")";
  }
  const KeyframeCurve& k = *keyframes();
  return "Curve(keyframe, keys=" + std::to_string(k.keys().size()) +
         ", interp=" + interp_name(k.interp()) + ")";
}

CurveResult<Curve> cubic_bezier(float c1x, float c1y, float c2x, float c2y) {
  // Written so that NaN fails too.
  auto in_unit = [](float c) { return c >= 0.0f && c <= 1.0f; };
  if (!in_unit(c1x) || !in_unit(c2x)) {
    CurveError e{CurveError::Kind::InvalidBezier};
    e.c1x = c1x;
    e.c2x = c2x;
    return fail(e);
  }
  return Curve(Builtin{Easing::CubicBezier, Bezier{c1x, c1y, c2x, c2y}});
}

CurveResult<KeyframeCurve> build_keyframe_curve(std::vector<Keyframe> keys, KeyframeInterp interp) {
  const std::size_t n = keys.size();
  if (n < 2) {
    CurveError e{CurveError::Kind::TooFewKeys};
    e.got = n;
    return fail(e);
  }
  if (!(keys[0].t == 0.0f)) {
    CurveError e{CurveError::Kind::FirstKeyNotZero};
    e.t = keys[0].t;
    return fail(e);
  }
  if (!(keys[n - 1].t == 1.0f)) {
    CurveError e{CurveError::Kind::LastKeyNotOne};
    e.t = keys[n - 1].t;
    return fail(e);
  }
  // Each key's value is checked before the next key's time, so the first
  // fault in reading order is the one reported.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(keys[i].v)) {
      CurveError e{CurveError::Kind::NonFiniteValue};
      e.index = i;
      e.t = keys[i].t;
      e.v = keys[i].v;
      return fail(e);
    }
    if (i + 1 < n) {
      const float next = keys[i + 1].t;
      if (next <= keys[i].t || !std::isfinite(next) || next > 1.0f) {
        CurveError e{CurveError::Kind::InvalidKeyOrder};
        e.index = i + 1;
        e.t = next;
        return fail(e);
      }
    }
  }
  return KeyframeCurveAccess::make(std::move(keys), interp);
}

CurveResult<KeyframeCurve> sample_curve(std::uint32_t n, KeyframeInterp interp,
                                        const std::function<float(float)>& f) {
  if (n < 2 || n > 4096) {
    CurveError e{CurveError::Kind::InvalidSampleCount};
    e.got = n;
    return fail(e);
  }
  std::vector<Keyframe> raw;
  raw.reserve(n);
  const float last = static_cast<float>(n - 1);
  for (std::uint32_t j = 0; j < n; ++j) {
    // The ends are pinned so validation never sees a rounded 1.
    const float t = j == 0 ? 0.0f : j == n - 1 ? 1.0f : static_cast<float>(j) / last;
    const float v = f(t);
    const float mag = std::fabs(v);
    if (!std::isfinite(mag) || mag > 100.0f) {
      CurveError e{CurveError::Kind::SampledValueInvalid};
      e.t = t;
      e.v = v;
      return fail(e);
    }
    raw.push_back({t, v});
  }
  // Drop interior samples on a plateau, judged against the unsimplified
  // neighbours, so a run of equal values keeps exactly its two end points.
  std::vector<Keyframe> keys;
  keys.reserve(n);
  keys.push_back(raw[0]);
  for (std::uint32_t i = 1; i + 1 < n; ++i) {
    if (raw[i].v == raw[i - 1].v && raw[i].v == raw[i + 1].v) continue;
    keys.push_back(raw[i]);
  }
  keys.push_back(raw[n - 1]);
  return build_keyframe_curve(std::move(keys), interp);
}

CurveResult<KeyframeCurve> bounce(std::uint32_t bounces, float decay) {
  const float w = max_ignoring_nan(static_cast<float>(bounces), 1.0f) * kPi;
  const float e = max_ignoring_nan(clamp_keeping_nan(decay, 0.0f, 1.0f), 0.01f) * 2.0f + 0.5f;
  return sample_curve(128, KeyframeInterp::Linear, [w, e](float t) {
    return 1.0f - std::fabs(std::cos(w * t)) * std::pow(max_ignoring_nan(1.0f - t, 0.0f), e);
  });
}

CurveResult<KeyframeCurve> spring(float damping, float stiffness, float mass) {
  const float k = max_ignoring_nan(stiffness, 0.001f);
  const float m = max_ignoring_nan(mass, 0.001f);
  const float omega = std::sqrt(k / m);
  const float zeta = clamp_keeping_nan(damping, 0.0f, 1.0f);
  const float rate = -zeta * omega;
  const float omega_d = std::sqrt(max_ignoring_nan(1.0f - zeta * zeta, 0.0f)) * omega;
  return sample_curve(128, KeyframeInterp::Linear, [rate, omega_d](float t) {
    const float s = t * kThreePi;
    return 1.0f - std::cos(s * omega_d) * std::exp(rate * s);
  });
}

CurveResult<KeyframeCurve> elastic(float period, float amplitude) {
  const float p = max_ignoring_nan(period, 0.05f);
  const float a = max_ignoring_nan(amplitude, 1.0f);
  const float shift = (p / kTwoPi) * std::asin(1.0f / a);
  return sample_curve(128, KeyframeInterp::Linear, [p, a, shift](float t) {
    if (t == 0.0f) return 0.0f;
    if (t == 1.0f) return 1.0f;
    return std::sin(((t - shift) * 2.0f) * kPi / p) * (std::exp2(-10.0f * t) * a) + 1.0f;
  });
}

CurveResult<KeyframeCurve> overshoot(float strength) {
  const float s = max_ignoring_nan(strength, 0.0f);
  const float c = 1.0f + s;
  return sample_curve(96, KeyframeInterp::Linear, [s, c](float t) {
    const float u = t - 1.0f;
    return (c * u + s) * (u * u) + 1.0f;
  });
}

}  // namespace tdr::motion
