// Cost of one Curve::eval per curve kind, next to a plain hand-written loop
// that computes the same formula in the same run.
//
// Each case sums f(t) over 4096 varying t values in [0, 1] (four independent
// accumulators, so the add chain does not hide the evaluation cost), repeated
// enough to take a few milliseconds; the median of the repetitions is
// reported. The curve is passed through an optimisation barrier so the
// compiler cannot specialise on its kind at build time, only hoist what it
// can prove loop-invariant, as in a real caller.
//
// "call" is the same evaluation behind a non-inlined function, i.e. what a
// caller would pay if Curve::eval lived in curve.cpp.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "motion/curve.hpp"

using namespace tdr::motion;

namespace {

constexpr int kValues = 4096;
// Each repetition makes 4096 * 64 = 262144 evaluations, so the two clock reads add next to nothing
// to the per-evaluation figure.
constexpr int kPasses = 64;
// Odd, so that index kReps / 2 is the true median: of 21 samples, index 10 has ten on either side.
constexpr int kReps = 21;

// The volatile store of the sums makes them observable; without it the compiler could drop the
// timed loops as dead code.
volatile float g_sink;

template <class T>
const T* opaque(const T* p) {
#if defined(__GNUC__)
  // The empty asm claims to read and rewrite p, so the compiler must forget which object it points
  // to, at the cost of no instruction.
  asm volatile("" : "+r"(p));
  return p;
#else
  // Elsewhere a store to and reload from a volatile pointer has the same effect, for the price of
  // two memory accesses.
  static const T* volatile slot;
  slot = p;
  return slot;
#endif
}

#if defined(_MSC_VER)
#define TDR_NOINLINE __declspec(noinline)
#else
#define TDR_NOINLINE __attribute__((noinline))
#endif

TDR_NOINLINE float eval_call(const Curve& c, float t) { return c.eval(t); }

// Returns the median nanoseconds per call of f. F is a template parameter, so each lambda can be
// inlined into the loop. ts must hold at least kValues elements.
template <class F>
double ns_per_eval(const std::vector<float>& ts, F f) {
  std::vector<double> samples;
  for (int rep = 0; rep < kReps; ++rep) {
    // Hiding the pointer anew in each repetition keeps the compiler from reusing sums it worked
    // out in an earlier one.
    const float* t = opaque(ts.data());
    const auto start = std::chrono::steady_clock::now();
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
      // The step of four reads up to t[i + 3], so kValues has to stay a multiple of 4.
      for (int i = 0; i < kValues; i += 4) {
        a0 += f(t[i]);
        a1 += f(t[i + 1]);
        a2 += f(t[i + 2]);
        a3 += f(t[i + 3]);
      }
    }
    const auto stop = std::chrono::steady_clock::now();
    // Stored after the stop time is taken, so the final additions and the volatile write are not
    // meant to count.
    g_sink = a0 + a1 + a2 + a3;
    samples.push_back(std::chrono::duration<double, std::nano>(stop - start).count() /
                      (double{kValues} * kPasses));
  }
  // A partial sort is enough: only the middle element has to be in its sorted place.
  std::nth_element(samples.begin(), samples.begin() + kReps / 2, samples.end());
  return samples[kReps / 2];
}

// The three timings are in nanoseconds per evaluation.
struct Row {
  std::string name;
  double ours, call, plain;
};

template <class Plain>
Row measure(std::string name, const Curve& curve, const std::vector<float>& ts, Plain plain) {
  // Both lambdas below evaluate through this hidden pointer, so neither sees which curve was
  // built.
  const Curve* c = opaque(&curve);
  Row r{std::move(name), 0, 0, 0};
  r.ours = ns_per_eval(ts, [c](float t) { return c->eval(t); });
  r.call = ns_per_eval(ts, [c](float t) { return eval_call(*c, t); });
  r.plain = ns_per_eval(ts, plain);
  return r;
}

// ---- plain formulas ---------------------------------------------------------

inline float sat(float t) {
  if (t < 0.0f) t = 0.0f;
  if (t > 1.0f) t = 1.0f;
  return t;
}

constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;

// Power-basis form of a Bezier from (0,0) to (1,1). For (.25,.1,.25,1), x gets cx = 0.75, bx =
// -0.75, ax = 1; the three always sum to 1, up to rounding, so u = 1 lands on the end point.
struct PlainBezier {
  float ax, bx, cx, ay, by, cy;
  PlainBezier(float c1x, float c1y, float c2x, float c2y) {
    cx = 3 * c1x;
    bx = 3 * (c2x - c1x) - cx;
    ax = 1 - cx - bx;
    cy = 3 * c1y;
    by = 3 * (c2y - c1y) - cy;
    ay = 1 - cy - by;
  }
  // Solves x(u) = x for u, then returns y(u). Newton's method runs first, bisection when it does
  // not converge.
  float operator()(float x) const {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    float u = x;
    bool done = false;
    for (int r = 1; r <= 8 && !done; ++r) {
      float d = (3 * ax * u + 2 * bx) * u + cx;
      // A nearly flat slope would make the Newton step explode; leaving with done still false
      // hands over to bisection.
      if (std::fabs(d) < 1e-6f) break;
      float s = (((ax * u + bx) * u + cx) * u - x) / d;
      // On the eighth round a step that is still large is not applied, as the bisection restarts
      // from u = x anyway.
      if (r < 8 || std::fabs(s) < 1e-6f) u -= s;
      done = std::fabs(s) < 1e-6f;
    }
    if (!done) {
      float lo = 0, hi = 1;
      u = x;
      for (int i = 0; i < 32; ++i) {
        float px = ((ax * u + bx) * u + cx) * u;
        if (std::fabs(px - x) < 1e-7f) break;
        (x > px ? lo : hi) = u;
        u = (lo + hi) / 2;
      }
    }
    u = sat(u);
    return ((ay * u + by) * u + cy) * u;
  }
};

// Copies the keys into separate time and value arrays, so the search touches times only. Needs at
// least one key, sorted by time.
struct PlainTable {
  std::vector<float> t, v;
  explicit PlainTable(const KeyframeCurve& k) {
    for (const auto& key : k.keys()) {
      t.push_back(key.t);
      v.push_back(key.v);
    }
  }
  float operator()(float x) const {
    x = sat(x);
    const int n = static_cast<int>(t.size());
    // a is the first key later than x, so t[a - 1] <= x < t[a] and the division below cannot be by
    // zero, even with duplicate times.
    const int a = static_cast<int>(std::upper_bound(t.data(), t.data() + n, x) - t.data());
    if (a == 0) return v[0];
    if (a >= n) return v[n - 1];
    const float u = (x - t[a - 1]) / (t[a] - t[a - 1]);
    return v[a - 1] + (v[a] - v[a - 1]) * u;
  }
};

}  // namespace

int main() {
  // A fixed pseudo-random set of times, so the table lookups and branches
  // see no pattern.
  std::vector<float> ts(kValues);
  std::uint32_t s = 0x9E3779B9u;
  for (float& t : ts) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, so the times lie in [0, 1) and never round up to 1.
    t = static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
  }

  std::vector<Row> rows;
  // plain is generic because each lambda has its own type, giving measure a separate instantiation
  // per formula.
  auto easing = [&](Easing e, auto plain) {
    rows.push_back(measure(easing_name(e), Curve::easing(e), ts, plain));
  };
  easing(Easing::Linear, [](float t) { return sat(t); });
  easing(Easing::EaseIn, [](float t) { float x = sat(t); return x * x; });
  easing(Easing::EaseOut, [](float t) { float x = sat(t); return (2 - x) * x; });
  easing(Easing::EaseInOut, [](float t) {
    float x = sat(t);
    // The halves meet at 0.5: x = 0.25 gives 0.125, and x = 0.75 gives a = 0.5 and 0.875.
    if (x < 0.5f) return x * (x + x);
    float a = 2 - (x + x);
    return 1 - 0.5f * a * a;
  });
  easing(Easing::QuadIn, [](float t) { float x = sat(t); return x * x; });
  easing(Easing::QuadOut, [](float t) { float x = sat(t); return (2 - x) * x; });
  easing(Easing::QuadInOut, [](float t) {
    float x = sat(t);
    if (x < 0.5f) return x * (x + x);
    float a = 2 - (x + x);
    return 1 - 0.5f * a * a;
  });
  easing(Easing::CubicIn, [](float t) { float x = sat(t); return x * x * x; });
  easing(Easing::CubicOut, [](float t) { float x = sat(t); return 1 - (1 - x) * (1 - x) * (1 - x); });
  easing(Easing::CubicInOut, [](float t) {
    float x = sat(t);
    if (x < 0.5f) return 4 * x * x * x;
    float a = 2 - (x + x);
    return 1 - 0.5f * a * a * a;
  });
  easing(Easing::SineIn, [](float t) { return 1 - std::cos(sat(t) * kHalfPi); });
  easing(Easing::SineOut, [](float t) { return std::sin(sat(t) * kHalfPi); });
  easing(Easing::SineInOut, [](float t) { return (std::cos(sat(t) * kPi) - 1) * -0.5f; });

  const PlainBezier ease(0.25f, 0.1f, 0.25f, 1.0f);
  rows.push_back(measure("CubicBezier(.25,.1,.25,1)", cubic_bezier(0.25f, 0.1f, 0.25f, 1.0f).value(),
                         ts, [&ease](float t) { return ease(t); }));
  const PlainBezier in_out(0.42f, 0.0f, 0.58f, 1.0f);
  rows.push_back(measure("CubicBezier(.42,0,.58,1)", cubic_bezier(0.42f, 0.0f, 0.58f, 1.0f).value(),
                         ts, [&in_out](float t) { return in_out(t); }));

  const KeyframeCurve bounced = bounce(3, 0.5f).value();
  const PlainTable bounce_table(bounced);
  rows.push_back(measure("bounce() " + std::to_string(bounced.keys().size()) + " keys",
                         Curve(bounced), ts, [&bounce_table](float t) { return bounce_table(t); }));

  std::vector<Keyframe> keys(128);
  for (int i = 0; i < 128; ++i) {
    // Keys are 1/127 apart with the last pinned to exactly 1; the sine of whole radians makes
    // neighbouring values rise and fall.
    keys[i] = {i == 127 ? 1.0f : static_cast<float>(i) / 127.0f, std::sin(static_cast<float>(i))};
  }
  const KeyframeCurve table = build_keyframe_curve(keys, KeyframeInterp::Linear).value();
  const PlainTable plain_table(table);
  rows.push_back(measure("keyframe 128 keys Linear", Curve(table), ts,
                         [&plain_table](float t) { return plain_table(t); }));

  std::printf("%-28s %12s %12s %12s %8s\n", "curve", "ours ns", "call ns", "plain ns", "ratio");
  for (const Row& r : rows) {
    // A ratio above 1 means Curve::eval is slower than the plain loop: 3 ns against 2 ns prints
    // 1.50.
    std::printf("%-28s %12.2f %12.2f %12.2f %8.2f\n", r.name.c_str(), r.ours, r.call, r.plain,
                r.ours / r.plain);
  }
  std::printf("(ratio = ours / plain; call = Curve::eval behind a non-inlined call)\n");
  return 0;
}
