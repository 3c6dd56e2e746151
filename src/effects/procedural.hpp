#pragma once
// Procedural render graphs: up to 8 passes sharing up to 16 typed parameters
// and up to 4 intermediate targets, the compiled program, the graph check and
// the per-pass draw count.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tdr::effects {

using Bytecode = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class ParamKind : std::uint8_t { Float, Integer, Boolean };
enum class Topology : std::uint8_t { Triangles, TriangleStrip, Lines };
enum class Blend : std::uint8_t { Over, Add, Replace };

const char* param_kind_name(ParamKind k);  // "float", "integer", "boolean"
const char* topology_name(Topology t);     // "triangles", "triangle-strip", "lines"
const char* blend_name(Blend b);           // "over", "add", "replace"

inline constexpr std::size_t kMaxParameters = 16;
inline constexpr std::size_t kMaxTargets = 4;
inline constexpr std::size_t kMaxPasses = 8;
inline constexpr std::size_t kMaxPassInputs = 4;
inline constexpr std::uint32_t kMaxDrawVertices = 65536;
inline constexpr std::uint64_t kMaxTargetBytes = 64ull << 20;
inline constexpr std::size_t kMaxPassSourceBytes = 1u << 20;

// ---- descriptors (what Python builds) --------------------------------------

struct EffectParameterDesc {
  std::string name;
  float default_value = 0;
  float min = 0;
  float max = 0;
  ParamKind kind = ParamKind::Float;
};

struct RenderTargetDesc {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

struct RenderPassDesc {
  std::optional<std::string> vertex;
  std::optional<std::string> pixel;
  std::uint32_t vertices = 6;
  std::optional<std::string> count_parameter;
  std::uint32_t multiplier = 0;
  Topology topology = Topology::Triangles;
  std::vector<std::uint32_t> inputs;
  std::optional<std::uint32_t> output;
  Blend blend = Blend::Over;
};

struct ProceduralSourceDesc {
  std::vector<RenderPassDesc> passes;
  std::vector<EffectParameterDesc> parameters;
  std::vector<RenderTargetDesc> targets;
  bool body_artwork = false;
  bool label_artwork = false;
};

// Constructor checks, each an InvalidEffect error with the fixed detail.
// "parameter kind must be float, integer or boolean"
CoreResult<ParamKind> parse_param_kind(std::string_view text);
// "invalid parameter bounds or default"
CoreResult<EffectParameterDesc> make_parameter(std::string name, float default_value, float min, float max,
                                               ParamKind kind);
// "target axes must be in 1..8192"
CoreResult<RenderTargetDesc> make_target(std::uint32_t width, std::uint32_t height);
// "unknown topology or blend mode"
CoreResult<Topology> parse_topology(std::string_view text);
CoreResult<Blend> parse_blend(std::string_view text);

// ---- compiled program -------------------------------------------------------

struct ProgramParameter {
  std::string name;
  ParamKind kind = ParamKind::Float;
  float default_value = 0;
  float min = 0;
  float max = 0;
  float value = 0;  // the default in a shader's program; an effect's own value in its copy
};

struct CompiledPass {
  Bytecode vertex;
  Bytecode pixel;
  std::optional<std::uint32_t> count_parameter;  // parameter index
  std::uint32_t vertices = 6;
  std::uint32_t multiplier = 0;
  Topology topology = Topology::Triangles;
  std::vector<std::uint32_t> inputs;
  std::optional<std::uint32_t> output;
  Blend blend = Blend::Over;
};

// Immutable once built. An effect with named parameters copies this record
// (its parameter list) and keeps sharing `passes`.
struct ProceduralProgram {
  std::vector<ProgramParameter> parameters;
  std::vector<RenderTargetDesc> targets;
  bool body_artwork = false;
  bool label_artwork = false;
  std::shared_ptr<const std::vector<CompiledPass>> passes;

  // value i for parameter i, unused entries 0.
  std::array<float, 16> values() const;
};

// The graph check; the first failure is returned.
CoreResult<Unit> validate_graph(const ProceduralProgram& program, const std::array<float, 16>& values);

// The vertex count of one draw of `pass`.
CoreResult<std::uint32_t> draw_count(const CompiledPass& pass, const std::array<float, 16>& values);

}  // namespace tdr::effects
