/*
 * Defines the rules a procedural render graph must satisfy and computes how many vertices each
 * pass draws. The parse and make functions check single descriptor values, while validate_graph
 * judges the assembled program: limits, parameters, target memory, then the passes in list order.
 * It calls draw_count with the current values and again with extreme ones, so a graph that passes
 * stays drawable for later values within bounds. The functions keep no mutable shared state and
 * report the first failure as an InvalidEffect error.
 */
#include "effects/procedural.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tdr::effects {

namespace {

CoreError invalid(const char* detail) { return CoreError::make(ErrorKind::InvalidEffect, detail); }

// Infinity equals its own truncation and would pass, so callers test isfinite first.
bool is_integral(float v) { return v == std::trunc(v); }
bool is_bit(float v) { return v == 0.0f || v == 1.0f; }

// A value a parameter may hold: finite, within its bounds and of its kind.
// NaN fails every comparison, so the finiteness test covers it too.
bool value_fits(float v, float min, float max, ParamKind kind) {
  if (!std::isfinite(v) || !(min <= v) || !(v <= max)) return false;
  if (kind == ParamKind::Integer) return is_integral(v);
  if (kind == ParamKind::Boolean) return is_bit(v);
  return true;
}

// Accepts ASCII letters, digits and underscore through explicit ranges, which keeps the result
// independent of the locale. A leading digit is allowed.
bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Judges entry i together with the value proposed for it, which may differ from the one stored in
// the parameter.
bool schema_entry_valid(const std::vector<ProgramParameter>& params, std::size_t i, float value) {
  const ProgramParameter& p = params[i];
  if (!valid_name(p.name)) return false;
  // Comparing with earlier entries is enough: the caller visits every index, so a duplicate is
  // caught at its second occurrence.
  for (std::size_t j = 0; j < i; ++j) {
    if (params[j].name == p.name) return false;
  }
  // Equal bounds are allowed and pin the parameter to one value. The negated comparison has the
  // same form as in value_fits.
  if (!std::isfinite(p.min) || !std::isfinite(p.max) || !(p.min <= p.max)) return false;
  if (p.kind == ParamKind::Integer && (!is_integral(p.min) || !is_integral(p.max))) return false;
  if (p.kind == ParamKind::Boolean && (!is_bit(p.min) || !is_bit(p.max))) return false;
  return value_fits(p.default_value, p.min, p.max, p.kind) && value_fits(value, p.min, p.max, p.kind);
}

}  // namespace

const char* param_kind_name(ParamKind k) {
  switch (k) {
    case ParamKind::Float:
      return "float";
    case ParamKind::Integer:
      return "integer";
    case ParamKind::Boolean:
      return "boolean";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "float";
}

const char* topology_name(Topology t) {
  switch (t) {
    case Topology::Triangles:
      return "triangles";
    case Topology::TriangleStrip:
      return "triangle-strip";
    case Topology::Lines:
      return "lines";
  }
  return "triangles";
}

const char* blend_name(Blend b) {
  switch (b) {
    case Blend::Over:
      return "over";
    case Blend::Add:
      return "add";
    case Blend::Replace:
      return "replace";
  }
  return "over";
}

CoreResult<ParamKind> parse_param_kind(std::string_view text) {
  if (text == "float") return ParamKind::Float;
  if (text == "integer") return ParamKind::Integer;
  if (text == "boolean") return ParamKind::Boolean;
  return fail(invalid("parameter kind must be float, integer or boolean"));
}

CoreResult<EffectParameterDesc> make_parameter(std::string name, float default_value, float min, float max,
                                               ParamKind kind) {
  // The name is not looked at here: a schema is judged as a whole when it is
  // compiled, so descriptors can be built in any order.
  if (!std::isfinite(min) || !std::isfinite(max) || !value_fits(default_value, min, max, kind)) {
    return fail(invalid("invalid parameter bounds or default"));
  }
  return EffectParameterDesc{std::move(name), default_value, min, max, kind};
}

// Checks one target alone; the memory budget over all targets is left to validate_graph.
CoreResult<RenderTargetDesc> make_target(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || width > 8192 || height < 1 || height > 8192) {
    return fail(invalid("target axes must be in 1..8192"));
  }
  return RenderTargetDesc{width, height};
}

CoreResult<Topology> parse_topology(std::string_view text) {
  if (text == "triangles") return Topology::Triangles;
  if (text == "triangle-strip") return Topology::TriangleStrip;
  if (text == "lines") return Topology::Lines;
  return fail(invalid("unknown topology or blend mode"));
}

CoreResult<Blend> parse_blend(std::string_view text) {
  if (text == "over") return Blend::Over;
  if (text == "add") return Blend::Add;
  if (text == "replace") return Blend::Replace;
  return fail(invalid("unknown topology or blend mode"));
}

// Stops at 16 entries because callers evaluate this before validate_graph has had the chance to
// refuse a longer list.
std::array<float, 16> ProceduralProgram::values() const {
  std::array<float, 16> out{};
  for (std::size_t i = 0; i < parameters.size() && i < out.size(); ++i) out[i] = parameters[i].value;
  return out;
}

// The count is vertices, plus parameter * multiplier when a count parameter is set. With 24
// vertices, multiplier 1536 and a value of 8 that is 12288 + 24 = 12312, a multiple of 3 and so
// valid for triangles.
CoreResult<std::uint32_t> draw_count(const CompiledPass& pass, const std::array<float, 16>& values) {
  std::uint32_t count = pass.vertices;
  if (pass.count_parameter) {
    const std::uint32_t i = *pass.count_parameter;
    // The index is tested against the fixed array, not the number of declared parameters, which
    // this function does not know; validate_graph does that check.
    if (i > 15) return fail(invalid("draw parameter is missing"));
    const float x = values[i];
    // -0.0 compares equal to 0 and passes, as it should.
    if (!std::isfinite(x) || x < 0.0f || x > 65536.0f || !is_integral(x)) {
      return fail(invalid("draw parameter must be a bounded nonnegative integer"));
    }
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // The value is at most 65536 and the multiplier is below 2^32, so the product stays below 2^48
    // and cannot wrap in 64 bits. The range test above also makes the cast from float well
    // defined.
    const std::uint64_t product = static_cast<std::uint64_t>(x) * pass.multiplier;
    if (product > kU32Max) return fail(invalid("draw overflow"));
    const std::uint64_t sum = product + pass.vertices;
    if (sum > kU32Max) return fail(invalid("draw overflow"));
    count = static_cast<std::uint32_t>(sum);
  }
  // A count of zero is an error, not an empty draw. For triangles the largest usable count is
  // 65535, since 65536 is not a multiple of 3.
  bool fits = count >= 1 && count <= kMaxDrawVertices;
  if (fits) {
    switch (pass.topology) {
      case Topology::Triangles:
        fits = count % 3 == 0;
        break;
      case Topology::TriangleStrip:
        fits = count >= 3;
        break;
      case Topology::Lines:
        fits = count % 2 == 0;
        break;
    }
  }
  if (!fits) return fail(invalid("invalid topology or vertex count (limit 65536)"));
  return count;
}

// The values are passed separately from the program so that a caller can test a set other than the
// stored one. Bytecode must already be in place in every pass.
CoreResult<Unit> validate_graph(const ProceduralProgram& program, const std::array<float, 16>& values) {
  // Lets a program with a null pass list go through the same emptiness test as one with an empty
  // list.
  static const std::vector<CompiledPass> kNoPasses;
  const std::vector<CompiledPass>& passes = program.passes ? *program.passes : kNoPasses;
  const auto& params = program.parameters;
  const auto& targets = program.targets;

  // These limits must be tested first: the code below indexes 16-entry value arrays and a 4-entry
  // target array by position, and calls passes.back().
  if (params.size() > kMaxParameters || targets.size() > kMaxTargets || passes.empty() ||
      passes.size() > kMaxPasses) {
    return fail(invalid("procedural limits: 16 parameters, 4 targets, 1..8 passes"));
  }

  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!schema_entry_valid(params, i, values[i])) return fail(invalid("invalid parameter schema or value"));
  }

  std::uint64_t target_bytes = 0;
  for (const RenderTargetDesc& t : targets) {
    if (t.width < 1 || t.width > 8192 || t.height < 1 || t.height > 8192) {
      return fail(invalid("intermediate targets exceed dimensions or 64 MiB budget"));
    }
    // Four bytes are counted per pixel. One 4096 x 4096 target takes exactly 64 MiB and still
    // fits; an 8192 x 8192 one takes 256 MiB and fails.
    target_bytes += std::uint64_t{t.width} * t.height * 4;
  }
  if (target_bytes > kMaxTargetBytes) {
    return fail(invalid("intermediate targets exceed dimensions or 64 MiB budget"));
  }

  // The draw count re-checks run with every other parameter at its default,
  // so a pass stays drawable whatever an effect later sets within bounds.
  std::array<float, 16> defaults{};
  for (std::size_t i = 0; i < params.size(); ++i) defaults[i] = params[i].default_value;

  // Records which targets earlier passes have written. List order is execution order for this
  // check, so a pass can read only what precedes it and cycles are ruled out.
  std::array<bool, kMaxTargets> produced{};
  // The size test comes first, so an out-of-range index counts as not produced and never reaches
  // the array.
  const auto is_produced = [&](std::uint32_t t) { return t < targets.size() && produced[t]; };
  for (std::size_t p = 0; p < passes.size(); ++p) {
    const CompiledPass& pass = passes[p];
    bool inputs_ok = pass.vertex && !pass.vertex->empty() && pass.pixel && !pass.pixel->empty() &&
                     pass.inputs.size() <= kMaxPassInputs;
    for (std::uint32_t in : pass.inputs) inputs_ok = inputs_ok && is_produced(in);
    if (!inputs_ok) return fail(invalid("empty stages or input target has no preceding producer"));

    if (pass.count_parameter) {
      const std::uint32_t i = *pass.count_parameter;
      // Checked before params[i] is read, and stricter than the limit of 15 in draw_count: a slot
      // with no declared parameter holds 0 and would otherwise be used silently.
      if (i >= params.size()) return fail(invalid("unknown draw parameter"));
      if (params[i].kind != ParamKind::Integer || !(params[i].min >= 0.0f)) {
        return fail(invalid("draw counts require a nonnegative integer parameter"));
      }
    }

    if (auto r = draw_count(pass, values); !r) return fail(std::move(r).error());
    if (pass.count_parameter) {
      const std::uint32_t i = *pass.count_parameter;
      const ProgramParameter& cp = params[i];
      std::array<float, 16> probe = defaults;
      // The count grows linearly with the parameter, so the maximum covers the upper limit and the
      // minimum the lower one. Two neighbouring values settle divisibility for the rest: with
      // triangles, no fixed vertices, multiplier 1 and bounds 3..6, both ends pass but 4 fails.
      const float extremes[3] = {cp.max, cp.min, cp.min + 1.0f};
      // With equal bounds, min + 1 would lie outside the range and is left out.
      const int probes = cp.max > cp.min ? 3 : 2;
      for (int k = 0; k < probes; ++k) {
        probe[i] = extremes[k];
        if (auto r = draw_count(pass, probe); !r) return fail(std::move(r).error());
      }
    }

    if (pass.output) {
      const std::uint32_t out = *pass.output;
      bool read_while_written = false;
      for (std::uint32_t in : pass.inputs) read_while_written = read_while_written || in == out;
      // The range test must stay first because produced[out] is read last in the same condition.
      if (out >= targets.size() || read_while_written || produced[out]) {
        return fail(invalid("target must have one producer and cannot be read while written"));
      }
      // Set only after this pass's inputs were checked, so its own output cannot satisfy them.
      produced[out] = true;
    } else if (p + 1 != passes.size()) {
      return fail(invalid("only the last pass may composite to the scene"));
    }
  }

  // The last pass must have no output, meaning it draws to the scene. A declared target that no
  // pass writes is an error, but one that is written and never read is accepted.
  bool all_produced = !passes.back().output;
  for (std::size_t t = 0; t < targets.size(); ++t) all_produced = all_produced && produced[t];
  if (!all_produced) return fail(invalid("graph must end at the scene and produce every declared target"));
  return Unit{};
}

}  // namespace tdr::effects
