#pragma once
// Effect descriptors: shader sources, compiled shaders and effects, with the
// per-pipeline defaults and the validation an effect must pass.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "effects/assembly.hpp"
#include "effects/procedural.hpp"
#include "motion/curve.hpp"
#include "platform/hlsl_compiler.hpp"

namespace tdr::effects {

struct ShaderSourceDesc {
  std::optional<std::string> pixel;
  std::optional<std::string> vertex;
  ShaderPipeline pipeline = ShaderPipeline::Sprite;
  std::optional<ProceduralSourceDesc> execution;
};

struct Shader {
  Bytecode vertex;
  Bytecode pixel;
  ShaderPipeline pipeline = ShaderPipeline::Sprite;
  std::shared_ptr<const ProceduralProgram> program;  // present exactly for procedural shaders

  std::size_t bytecode_size() const;
};

// Compiles a source: the main program, and for the procedural pipeline the
// graph (its passes, limits and validation).
CoreResult<Shader> compile_shader(const ShaderSourceDesc& source, platform::HlslCompiler& compiler);

struct Effect {
  motion::Curve envelope;
  Bytecode vertex;
  Bytecode pixel;
  std::shared_ptr<const ProceduralProgram> program;
  ShaderPipeline pipeline = ShaderPipeline::Sprite;
  std::array<float, 4> params{};
  std::uint32_t padding_px = 16;
  float seed = 0;

  // Every declared parameter with this effect's value, in ascending name order.
  std::vector<std::pair<std::string, float>> parameters() const;
};

struct EffectArgs {
  std::optional<std::array<float, 4>> params;
  // Named values as given (doubles); visited in ascending byte order of name.
  std::optional<std::vector<std::pair<std::string, double>>> parameters;
  std::optional<motion::Curve> envelope;
  std::uint32_t padding_px = 16;
  float seed = 0;
};

CoreResult<Effect> make_effect(const Shader& shader, EffectArgs args);

// Run at construction, at planning and when a renderer prepares its session.
CoreResult<Unit> validate(const Effect& effect);

}  // namespace tdr::effects
