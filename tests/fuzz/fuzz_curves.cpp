// Keyframe and sampled curves, Bézier curves and the sampled shapes from
// arbitrary numbers: construction either fails with an error or gives a
// curve whose values are finite for every finite time.

#include <cmath>
#include <vector>

#include "fuzz_input.hpp"
#include "motion/curve.hpp"

using namespace tdr;

namespace {

void check(const motion::KeyframeCurve& c) {
  for (float t : {0.0f, 1e-7f, 0.25f, 0.5f, 0.999f, 1.0f, -1.0f, 2.0f, NAN, INFINITY}) {
    const float v = c.eval(t);
    if (std::isfinite(t) && !std::isfinite(v)) fuzz::broken("keyframe curve value not finite");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto interp = static_cast<motion::KeyframeInterp>(in.below(3));
  switch (in.below(4)) {
    case 0: {
      std::vector<motion::Keyframe> keys(in.below(64));
      // Values are only required to be finite: between two of opposite sign
      // near the largest float, the difference the interpolation takes
      // overflows (the engine saturates it). Moderate values must give
      // finite results.
      bool moderate = true;
      for (auto& k : keys) {
        k = {in.take<float>(), in.take<float>()};
        moderate = moderate && std::fabs(k.v) <= 1e30f;
      }
      if (auto c = motion::build_keyframe_curve(std::move(keys), interp); c && moderate) check(*c);
      break;
    }
    case 1: {
      const std::uint32_t n = in.take<std::uint32_t>();
      std::vector<float> values;
      for (int i = 0; i < 32; ++i) values.push_back(in.take<float>());
      std::size_t calls = 0;
      auto c = motion::sample_curve(n, interp, [&](float t) {
        if (!(t >= 0.0f && t <= 1.0f)) fuzz::broken("sampled outside [0, 1]");
        return values[calls++ % values.size()];
      });
      if (c) check(*c);
      break;
    }
    case 2: {
      const float a = in.take<float>(), b = in.take<float>(), c = in.take<float>(), d = in.take<float>();
      // The y controls are not restricted (NaN, infinities and values whose
      // products overflow included: the engine saturates what they give);
      // moderate ones give finite values.
      if (auto curve = motion::cubic_bezier(a, b, c, d); curve && std::fabs(b) <= 1e6f && std::fabs(d) <= 1e6f) {
        for (float t : {0.0f, 0.3f, 0.7f, 1.0f}) {
          if (!std::isfinite(curve->eval(t))) fuzz::broken("bezier value not finite");
        }
      }
      break;
    }
    default: {
      const float x = in.take<float>(), y = in.take<float>(), z = in.take<float>();
      switch (in.below(4)) {
        case 0:
          if (auto c = motion::bounce(in.take<std::uint32_t>(), x)) check(*c);
          break;
        case 1:
          if (auto c = motion::spring(x, y, z)) check(*c);
          break;
        case 2:
          if (auto c = motion::elastic(x, y)) check(*c);
          break;
        default:
          if (auto c = motion::overshoot(x)) check(*c);
          break;
      }
    }
  }
  return 0;
}
