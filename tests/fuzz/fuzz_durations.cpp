// Durations from arbitrary numbers, resolved between arbitrary points: a
// duration is refused or resolves to a length, never to a crash.

#include "fuzz_input.hpp"
#include "motion/duration.hpp"

using namespace tdr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const double a = in.take<double>(), b = in.take<double>(), c = in.take<double>();
  Result<motion::Duration, std::string> made = [&] {
    switch (in.below(3)) {
      case 0: return motion::make_fixed(a);
      case 1: return motion::make_distance(a);
      default: return motion::make_distance_clamped(a, b, c);
    }
  }();
  (void)motion::seconds_to_span(b, "seconds");
  if (!made) return 0;
  const motion::Point from{in.take<std::int32_t>(), in.take<std::int32_t>()};
  const motion::Point to{in.take<std::int32_t>(), in.take<std::int32_t>()};
  (void)motion::resolve(*made, from, to);
  return 0;
}
