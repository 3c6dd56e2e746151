// Effect descriptors as a program hands them in: a procedural source (its
// parameters, targets and passes, from text names and numbers), compiled
// with a compiler that accepts every text at once, then effects made from it
// with arbitrary arguments, validated, and each pass's draw count taken.
// Whatever is refused is refused with an error; what is accepted stays
// inside the limits.

#include <cmath>
#include <string>
#include <vector>

#include "effects/effect.hpp"
#include "fuzz_input.hpp"

using namespace tdr;
using namespace tdr::effects;

namespace {

// Compiles nothing: every text becomes a few bytes of code, so that the
// fuzzing stays on the descriptors.
class AcceptingCompiler final : public platform::HlslCompiler {
 public:
  platform::CompileBlobs D3DCompile(std::string_view source, const char*, const char*, const char*, std::uint32_t,
                                    std::uint32_t) override {
    platform::CompileBlobs b;
    b.hr = platform::kS_OK;
    b.has_code = true;
    b.code.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(source.size(), 8)));
    b.code.push_back(0);
    return b;
  }
  std::string describe(platform::HRESULT) override { return "failed"; }
};

std::string name_of(fuzz::Input& in) {
  static const char* const kNames[] = {"a", "b", "count", "speed", "", "x y", "\xff", "count"};
  return in.flag() ? std::string(kNames[in.below(8)]) : in.text(12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static AcceptingCompiler compiler;

  ShaderSourceDesc src;
  src.pipeline = ShaderPipeline::Procedural;
  if (in.flag()) src.pixel = in.text(64);
  ProceduralSourceDesc desc;
  for (std::uint32_t i = 0, n = in.below(20); i < n; ++i) {
    auto kind = parse_param_kind(in.flag() ? std::string("integer") : in.text(10));
    const std::string name = name_of(in);
    const float def = in.take<float>(), lo = in.take<float>(), hi = in.take<float>();
    if (!kind) continue;
    if (auto p = make_parameter(name, def, lo, hi, *kind)) desc.parameters.push_back(*p);
  }
  for (std::uint32_t i = 0, n = in.below(6); i < n; ++i) {
    if (auto t = make_target(in.take<std::uint32_t>(), in.take<std::uint32_t>())) desc.targets.push_back(*t);
  }
  for (std::uint32_t i = 0, n = in.below(10); i < n; ++i) {
    RenderPassDesc pass;
    if (in.flag()) pass.vertex = in.text(32);
    if (in.flag()) pass.pixel = in.text(32);
    pass.vertices = in.take<std::uint32_t>();
    if (in.flag()) pass.count_parameter = name_of(in);
    pass.multiplier = in.take<std::uint32_t>();
    auto topology = parse_topology(in.text(16));
    if (topology) pass.topology = *topology;
    for (std::uint32_t j = 0, m = in.below(6); j < m; ++j) pass.inputs.push_back(in.below(8));
    if (in.flag()) pass.output = in.below(8);
    if (auto blend = parse_blend(in.text(8))) pass.blend = *blend;
    desc.passes.push_back(std::move(pass));
  }
  desc.body_artwork = in.flag();
  desc.label_artwork = in.flag();
  src.execution = std::move(desc);

  auto shader = compile_shader(src, compiler);
  if (!shader) return 0;
  if (!shader->program) fuzz::broken("procedural shader without a program");
  if (shader->program->parameters.size() > kMaxParameters) fuzz::broken("too many parameters accepted");
  if (shader->program->targets.size() > kMaxTargets) fuzz::broken("too many targets accepted");

  for (int round = 0; round < 3 && !in.empty(); ++round) {
    EffectArgs args;
    if (in.flag()) args.params = std::array<float, 4>{in.take<float>(), in.take<float>(), in.take<float>(), in.take<float>()};
    if (in.flag()) {
      std::vector<std::pair<std::string, double>> named;
      for (std::uint32_t i = 0, n = in.below(5); i < n; ++i) named.emplace_back(name_of(in), in.take<double>());
      args.parameters = std::move(named);
    }
    args.padding_px = in.take<std::uint32_t>();
    args.seed = in.take<float>();
    auto effect = make_effect(*shader, args);
    if (!effect) continue;
    (void)validate(*effect);
    if (!effect->program || !effect->program->passes) continue;
    const auto values = effect->program->values();
    for (const CompiledPass& pass : *effect->program->passes) {
      if (auto count = draw_count(pass, values); count && *count > kMaxDrawVertices) {
        fuzz::broken("draw count beyond the limit");
      }
    }
  }
  return 0;
}
