/*
 * Turns shader source into compiled shaders, then shaders plus caller arguments into effects that
 * have passed validation. compile_shader runs first, and its result feeds make_effect, which ends
 * by calling validate. Bytecode and compiled passes are held through shared pointers to const
 * data, so effects made from one shader share them, and only an effect with named parameters gets
 * its own program record. Failures come back as error results, with the first one found ending the
 * call.
 */
#include "effects/effect.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "motion/preset.hpp"

namespace tdr::effects {

namespace {

CoreError invalid(std::string detail) { return CoreError::make(ErrorKind::InvalidEffect, std::move(detail)); }

// A null pointer and a zero-length buffer count as the same thing, so validate needs one test per
// stage.
bool is_empty(const Bytecode& b) { return !b || b->empty(); }

// The descriptor turned into a program without bytecode yet: parameters with
// their defaults as values, count parameters as indices.
CoreResult<ProceduralProgram> convert(const ProceduralSourceDesc& desc, std::vector<CompiledPass>& passes) {
  ProceduralProgram program;
  program.parameters.reserve(desc.parameters.size());
  // Declaration order is kept, because count parameters and the four shader constants refer to
  // parameters by position.
  for (const EffectParameterDesc& p : desc.parameters) {
    program.parameters.push_back({p.name, p.kind, p.default_value, p.min, p.max, p.default_value});
  }
  program.targets = desc.targets;
  program.body_artwork = desc.body_artwork;
  program.label_artwork = desc.label_artwork;

  // The passes stay in the caller's mutable vector, since the program holds its passes as const
  // and their bytecode is not known yet.
  passes.clear();
  passes.reserve(desc.passes.size());
  for (const RenderPassDesc& d : desc.passes) {
    CompiledPass pass;
    if (d.count_parameter) {
      const auto& params = desc.parameters;
      const auto it = std::find_if(params.begin(), params.end(),
                                   [&](const EffectParameterDesc& p) { return p.name == *d.count_parameter; });
      if (it == params.end()) return fail(invalid("unknown count parameter"));
      // The name becomes a position in the parameter list: with parameters "size" and "count", a
      // pass counting by "count" stores 1. If a name is declared twice, the first one is used.
      pass.count_parameter = static_cast<std::uint32_t>(it - params.begin());
    }
    pass.vertices = d.vertices;
    pass.multiplier = d.multiplier;
    pass.topology = d.topology;
    pass.inputs = d.inputs;
    pass.output = d.output;
    pass.blend = d.blend;
    passes.push_back(std::move(pass));
  }
  return program;
}

// A pass's compiler error says which pass it is, on every line: each pass
// has texts of its own, all named pixel.hlsl and vertex.hlsl.
CoreError in_pass(std::size_t index, CoreError error) {
  const std::string prefix = "pass " + std::to_string(index) + ", ";
  std::string detail = prefix;
  // The prefix goes after each newline except a final one, so no empty prefixed line is added at
  // the end: for index 2, "a\nb\n" becomes "pass 2, a\npass 2, b\n".
  for (std::size_t i = 0; i < error.detail.size(); ++i) {
    detail += error.detail[i];
    if (error.detail[i] == '\n' && i + 1 < error.detail.size()) detail += prefix;
  }
  error.detail = std::move(detail);
  return error;
}

// The order of steps decides which error is reported: an unknown count parameter comes before a
// compile error in the main program, and that before the limits. The main program is compiled even
// when every pass brings its own texts, because the returned shader carries its bytecode too.
CoreResult<Shader> compile_procedural(const ShaderSourceDesc& source, platform::HlslCompiler& compiler) {
  // Without an execution the source draws as one plain pass.
  const ProceduralSourceDesc default_graph{{RenderPassDesc{}}, {}, {}, false, false};
  const ProceduralSourceDesc& desc = source.execution ? *source.execution : default_graph;

  std::vector<CompiledPass> passes;
  auto converted = convert(desc, passes);
  if (!converted) return fail(std::move(converted).error());
  ProceduralProgram program = std::move(converted).value();

  auto main = compile_program(ShaderPipeline::Procedural, source.vertex, source.pixel, compiler);
  if (!main) return fail(std::move(main).error());

  // Exactly 16 parameters and 4 targets are still accepted. The values array passed to the graph
  // check below has 16 entries, so the count is bounded before it is filled.
  if (desc.parameters.size() > kMaxParameters || desc.targets.size() > kMaxTargets) {
    return fail(invalid("procedural descriptor exceeds limits"));
  }

  // Only texts that belong to passes are counted; the main vertex and pixel sources are not. A
  // total of exactly 1048576 bytes is accepted, and the sum is checked before any pass is
  // compiled.
  std::uint64_t pass_text = 0;
  for (const RenderPassDesc& d : desc.passes) {
    if (d.vertex) pass_text += d.vertex->size();
    if (d.pixel) pass_text += d.pixel->size();
  }
  if (pass_text > kMaxPassSourceBytes) return fail(invalid("pass sources exceed 1 MiB"));

  for (std::size_t i = 0; i < desc.passes.size(); ++i) {
    const RenderPassDesc& d = desc.passes[i];
    // A pass without texts of its own shares the main bytecode by pointer, so it costs no further
    // compilation.
    if (!d.vertex && !d.pixel) {
      passes[i].vertex = main->vertex;
      passes[i].pixel = main->pixel;
      continue;
    }
    // A pass that overrides one stage takes the other from the main source, and the two are
    // compiled together as a pair.
    auto compiled = compile_program(ShaderPipeline::Procedural, d.vertex ? d.vertex : source.vertex,
                                    d.pixel ? d.pixel : source.pixel, compiler);
    if (!compiled) return fail(in_pass(i, std::move(compiled).error()));
    passes[i].vertex = std::move(compiled->vertex);
    passes[i].pixel = std::move(compiled->pixel);
  }
  // From here on the passes are const. This must follow the loop that fills in the bytecode, and
  // precede the graph check, which reads the program.
  program.passes = std::make_shared<const std::vector<CompiledPass>>(std::move(passes));

  if (auto r = validate_graph(program, program.values()); !r) return fail(std::move(r).error());

  return Shader{std::move(main->vertex), std::move(main->pixel), ShaderPipeline::Procedural,
                std::make_shared<const ProceduralProgram>(std::move(program))};
}

// Double to single precision with IEEE round-to-nearest, also for values
// beyond the float range (a plain cast of those is undefined in C++).
float to_single(double d) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The bound lies halfway between the largest float, 0x1.fffffep127, and 2^128. Round-to-nearest
  // sends that tie to infinity, hence >= rather than >. NaN fails the comparison and passes
  // through the cast as NaN.
  if (std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? kInf : -kInf;
  return static_cast<float>(d);
}

// Looks at the name only, so a stable sort leaves entries of equal name in their declared order.
bool by_name(const std::pair<std::string, float>& a, const std::pair<std::string, float>& b) {
  return a.first < b.first;
}

}  // namespace

std::size_t Shader::bytecode_size() const {
  return (vertex ? vertex->size() : 0) + (pixel ? pixel->size() : 0);
}

// Non-procedural shaders are returned with a null program, and a source that pairs them with an
// execution is refused before anything is compiled.
CoreResult<Shader> compile_shader(const ShaderSourceDesc& source, platform::HlslCompiler& compiler) {
  if (source.pipeline == ShaderPipeline::Procedural) return compile_procedural(source, compiler);
  if (source.execution) return fail(invalid("execution requires procedural pipeline"));
  auto main = compile_program(source.pipeline, source.vertex, source.pixel, compiler);
  if (!main) return fail(std::move(main).error());
  return Shader{std::move(main->vertex), std::move(main->pixel), source.pipeline, nullptr};
}

std::vector<std::pair<std::string, float>> Effect::parameters() const {
  std::vector<std::pair<std::string, float>> out;
  if (!program) return out;
  out.reserve(program->parameters.size());
  for (const ProgramParameter& p : program->parameters) out.emplace_back(p.name, p.value);
  // std::string compares its bytes as unsigned char, which is UTF-8 code
  // point order.
  std::stable_sort(out.begin(), out.end(), by_name);
  return out;
}

CoreResult<Effect> make_effect(const Shader& shader, EffectArgs args) {
  if (args.params && args.parameters) return fail(invalid("use params or parameters, not both"));

  std::shared_ptr<const ProceduralProgram> program = shader.program;
  if (args.parameters) {
    if (!shader.program) return fail(invalid("named parameters require a procedural definition"));
    // A private parameter list; the compiled passes stay shared.
    ProceduralProgram own = *shader.program;
    auto named = std::move(*args.parameters);
    // Sorting makes the first reported error independent of the order given. Being stable, it
    // keeps duplicates in the caller's order: each is checked, and the last one's value stays.
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, given] : named) {
      // A structured binding is named through a reference: Clang 14 (the
      // fuzzing build) cannot capture one.
      const std::string& wanted = name;
      const auto it = std::find_if(own.parameters.begin(), own.parameters.end(),
                                   [&](const ProgramParameter& p) { return p.name == wanted; });
      if (it == own.parameters.end()) return fail(invalid("unknown parameter: " + name));
      // Checks apply to the rounded value, the one the effect stores: 1.00000001 with a maximum of
      // 1 rounds to 1.0f and is accepted. Infinity and NaN fail isfinite.
      const float v = to_single(given);
      bool ok = std::isfinite(v) && it->min <= v && v <= it->max;
      if (ok && it->kind == ParamKind::Integer) ok = v == std::trunc(v);
      if (ok && it->kind == ParamKind::Boolean) ok = v == 0.0f || v == 1.0f;
      if (!ok) return fail(invalid("invalid parameter: " + name));
      it->value = v;
    }
    // The compiled shader's graph was checked with default values; the new values need a check of
    // their own.
    if (auto r = validate_graph(own, own.values()); !r) return fail(std::move(r).error());
    program = std::make_shared<const ProceduralProgram>(std::move(own));
  }

  Effect effect;
  if (args.envelope) {
    effect.envelope = std::move(*args.envelope);
  } else {
    effect.envelope = shader.pipeline == ShaderPipeline::Procedural ? motion::constant_envelope()
                                                                    : motion::standard_fade_envelope();
  }
  effect.vertex = shader.vertex;
  effect.pixel = shader.pixel;
  effect.program = std::move(program);
  effect.pipeline = shader.pipeline;

  // Explicit constants are stored as given and leave the program's parameter values untouched.
  if (args.params) {
    effect.params = *args.params;
  } else {
    switch (shader.pipeline) {
      case ShaderPipeline::Sprite:
        effect.params = {8.0f, 3.0f, 6.0f, 30.0f};
        break;
      case ShaderPipeline::Particles:
        // In the order validate unpacks them: cell_px 3, radius 1.5, turns 2, dust_size 0.65.
        effect.params = {3.0f, 1.5f, 2.0f, 0.65f};
        break;
      case ShaderPipeline::Procedural:
        // The effect's own values, so named parameters reach the four
        // constants too.
        effect.params = {};
        if (effect.program) {
          const auto& ps = effect.program->parameters;
          // Takes the first four parameters in declaration order, not name order. Two parameters
          // valued 0.5 and 3 give {0.5, 3, 0, 0}; a fifth is not copied.
          for (std::size_t i = 0; i < ps.size() && i < effect.params.size(); ++i) effect.params[i] = ps[i].value;
        }
        break;
    }
  }
  effect.padding_px = args.padding_px;
  effect.seed = args.seed;

  if (auto r = validate(effect); !r) return fail(std::move(r).error());
  return effect;
}

// Works from the effect's fields alone, so it can be repeated on an effect whose public fields
// were changed after make_effect.
CoreResult<Unit> validate(const Effect& effect) {
  bool sound = !is_empty(effect.vertex) && !is_empty(effect.pixel) && effect.padding_px <= 256 &&
               std::isfinite(effect.seed);
  for (float p : effect.params) sound = sound && std::isfinite(p);
  if (!sound) return fail(invalid("empty shader, non-finite constants or padding > 256"));

  if (effect.pipeline == ShaderPipeline::Procedural) {
    if (!effect.program) return fail(invalid("missing procedural execution"));
    if (auto r = validate_graph(*effect.program, effect.program->values()); !r) return fail(std::move(r).error());
    // Procedural and particle effects limit the seed to 65535 either way; for sprites it only has
    // to be finite.
    if (std::fabs(effect.seed) > 65535.0f) return fail(invalid("abs(seed) exceeds 65535"));
    return Unit{};
  }

  if (effect.pipeline == ShaderPipeline::Particles) {
    const auto [cell_px, radius, turns, dust_size] = effect.params;
    const bool ok = cell_px >= 1.0f && cell_px <= 32.0f && radius >= 0.0f && radius <= 3.0f &&
                    std::fabs(turns) <= 8.0f && std::fabs(effect.seed) <= 65535.0f && dust_size >= 0.1f &&
                    dust_size <= 2.0f;
    if (!ok) {
      return fail(invalid(
          "particle pipeline requires cell_px in [1,32], radius in [0,3], turns in [-8,8], dust_size in "
          "[0.1,2], and abs(seed) <= 65535"));
    }
  }

  // Reached by sprites and particles alike, so a particle effect with out-of-range constants
  // reports those first.
  if (effect.program) return fail(invalid("execution requires procedural pipeline"));
  return Unit{};
}

}  // namespace tdr::effects
