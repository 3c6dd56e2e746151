#pragma once
// Shader text assembly: the prelude of a pipeline, a forward declaration, the
// user's text behind a #line directive naming "vertex.hlsl" or "pixel.hlsl",
// then the entry wrapper behind one naming "tdr_wrapper.hlsl". And the
// compilation of both programs, vertex first.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "effects/procedural.hpp"
#include "platform/hlsl_compiler.hpp"

namespace tdr::effects {

enum class ShaderPipeline : std::uint8_t { Sprite, Particles, Procedural };

const char* pipeline_name(ShaderPipeline p);  // "sprite", "particles", "procedural"
// InvalidEffect "unknown shader pipeline: <name>; expected sprite, particles or procedural"
CoreResult<ShaderPipeline> parse_pipeline(std::string_view name);

enum class Stage : std::uint8_t { Vertex, Pixel };

inline constexpr std::size_t kMaxShaderSourceBytes = 1u << 20;

// The whole program text for one stage. `user` absent means the pipeline's
// default function text.
std::string assemble(ShaderPipeline pipeline, Stage stage, const std::optional<std::string>& user);

struct ProgramBytecode {
  Bytecode vertex;
  Bytecode pixel;
};

// Size check ("shader source exceeds 1 MiB"), then the vertex program, then
// the pixel program. Compiler failures come back as InvalidEffect with the
// compiler's message text.
CoreResult<ProgramBytecode> compile_program(ShaderPipeline pipeline, const std::optional<std::string>& vertex,
                                            const std::optional<std::string>& pixel,
                                            platform::HlslCompiler& compiler);

}  // namespace tdr::effects
