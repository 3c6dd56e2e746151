// Author mistakes through the platform's own HLSL compiler, D3DCompile: the
// message the author sees, with the compiler's message as the mapping's
// input. Where the compiler blames our wrapper, the message is ours and the
// same as with glslang; where it names the user's line, its own wording
// stays. Wine's compiler stops in our prelude for every program (it does not
// call user-defined functions yet): there the author must get that message
// as it is, not a mistake of theirs made up from it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "effects/assembly.hpp"
#include "native_rig.hpp"
#include "platform/hlsl_compiler.hpp"

namespace tdr::test {
namespace {

using effects::ShaderPipeline;

constexpr const char* kGood = "float4 pixel(VertexOutput input) : SV_Target { return default_pixel(input).bgra; }\n";
constexpr const char* kNoPixel =
    "pixel.hlsl: error: the shader defines no `pixel` function; write `float4 pixel(VertexOutput input) : SV_Target`";

TEST(NativeAuthoring, MistakesAreToldInTheAuthorsTerms) {
  struct Case {
    const char* name;
    std::optional<std::string> vertex;
    std::string pixel;
    // The whole message where it is ours; else what the compiler's starts with.
    std::string exact;
    std::string starts;
  };
  const Case cases[] = {
      {"byte-order mark", std::nullopt, std::string("\xEF\xBB\xBF") + kGood, "", ""},
      {"error on line 3, CR LF", std::nullopt,
       "\xEF\xBB\xBF" "float4 pixel(VertexOutput input) : SV_Target\r\n{\r\n    return oops;\r\n}\r\n", "",
       "pixel.hlsl(3,"},
      {"unterminated #if", std::nullopt, std::string("#if 1\n") + kGood + "// the end\n",
       "pixel.hlsl:3: error: unterminated #if: the block opened on line 1 has no #endif", ""},
      {"unterminated block", std::nullopt, "float4 pixel(VertexOutput input) : SV_Target\n{\n    return 1;\n",
       "pixel.hlsl:3: error: unterminated block: the '{' on line 2 is never closed", ""},
      {"a macro clashing with the wrapper", std::nullopt, std::string("// alpha\n#define a 0.5\n") + kGood,
       "pixel.hlsl:2: error: the macro 'a' redefines a name the shader's entry wrapper uses; give the macro "
       "another name",
       ""},
      {"no pixel function", std::nullopt, "float4 colour(VertexOutput input) { return 1; }\n", kNoPixel, ""},
      {"main instead of pixel", std::nullopt, "float4 main(VertexOutput input) : SV_Target { return 1; }\n",
       std::string(kNoPixel) + " (rename `main` to `pixel`)", ""},
      {"vertex text error on line 2",
       "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)\n{ return nope; }\n", kGood, "",
       "vertex.hlsl(2,"},
  };
  auto compiler = platform::default_hlsl_compiler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = effects::compile_program(ShaderPipeline::Sprite, c.vertex, c.pixel, *compiler);
    const std::string message = program ? "" : program.error().detail;
    if (under_wine()) {
      // The vertex program fails first, in the prelude, whatever the pixel text.
      ASSERT_FALSE(program);
      const platform::CompileBlobs raw =
          compiler->D3DCompile(effects::assemble(ShaderPipeline::Sprite, effects::Stage::Vertex, c.vertex),
                               "tdr.hlsl", "tdr_vertex", "vs_5_0", platform::kCompileStrictOptimized, 0);
      EXPECT_EQ(message.substr(0, 9), "tdr.hlsl:") << message;
      EXPECT_EQ(message, raw.errors);
      continue;
    }
    if (!c.exact.empty()) {
      EXPECT_EQ(message, c.exact);
    } else if (c.starts.empty()) {
      EXPECT_TRUE(program) << message;
    } else {
      EXPECT_EQ(message.substr(0, c.starts.size()), c.starts) << message;
      EXPECT_EQ(message.find("tdr_wrapper.hlsl"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace tdr::test
