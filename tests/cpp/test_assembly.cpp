// Program text assembly and the compile sequence, against a scripted
// compiler so every outcome of the platform call can be produced.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "effects/assembly.hpp"
#include "effects/hlsl_texts.hpp"

namespace tdr::effects {
namespace {

using platform::CompileBlobs;
using platform::HRESULT;

struct Call {
  std::string source;
  std::string source_name;
  std::string entry;
  std::string target;
  std::uint32_t flags1;
  std::uint32_t flags2;
};

// Answers each call with the next scripted result (or a one-byte success
// once the script runs out) and records what it was asked.
class ScriptedCompiler final : public platform::HlslCompiler {
 public:
  std::deque<CompileBlobs> script;
  std::vector<Call> calls;

  CompileBlobs D3DCompile(std::string_view source, const char* source_name, const char* entry, const char* target,
                          std::uint32_t flags1, std::uint32_t flags2) override {
    calls.push_back({std::string(source), source_name, entry, target, flags1, flags2});
    if (script.empty()) return success({0x44});
    CompileBlobs next = std::move(script.front());
    script.pop_front();
    return next;
  }
  std::string describe(HRESULT hr) override { return "described " + std::to_string(static_cast<std::uint32_t>(hr)); }

  static CompileBlobs success(std::vector<std::uint8_t> code) {
    CompileBlobs b;
    b.hr = platform::kS_OK;
    b.has_code = true;
    b.code = std::move(code);
    return b;
  }
  static CompileBlobs no_bytecode() {
    CompileBlobs b;
    b.hr = platform::kS_OK;
    return b;
  }
  static CompileBlobs failure(HRESULT hr, std::optional<std::string> message) {
    CompileBlobs b;
    b.hr = hr;
    b.has_errors = message.has_value();
    b.errors = message.value_or("");
    return b;
  }
};

constexpr ShaderPipeline kPipelines[] = {ShaderPipeline::Sprite, ShaderPipeline::Particles,
                                         ShaderPipeline::Procedural};

std::string_view prelude_of(ShaderPipeline p) {
  switch (p) {
    case ShaderPipeline::Sprite:
      return hlsl::prelude_sprite;
    case ShaderPipeline::Particles:
      return hlsl::prelude_particles;
    case ShaderPipeline::Procedural:
      return hlsl::prelude_procedural;
  }
  return {};
}

// ---- pipeline names ---------------------------------------------------------

TEST(AssemblyPipeline, NamesRoundTripAndOnlyExactNamesParse) {
  for (ShaderPipeline p : kPipelines) {
    auto parsed = parse_pipeline(pipeline_name(p));
    ASSERT_TRUE(parsed.ok()) << pipeline_name(p);
    EXPECT_EQ(*parsed, p);
  }
  for (std::string_view bad : {"Sprite", "", "sprite ", "particle", "PROCEDURAL"}) {
    auto parsed = parse_pipeline(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidEffect);
    EXPECT_EQ(parsed.error().detail,
              "unknown shader pipeline: " + std::string(bad) + "; expected sprite, particles or procedural");
  }
}

// ---- text assembly ----------------------------------------------------------

TEST(AssemblyText, PartsComeInOrderWithLineDirectivesAroundTheUserText) {
  const std::string user = "// first user line\nfloat4 helper() { return 1; }\n";
  for (ShaderPipeline p : kPipelines) {
    for (Stage stage : {Stage::Vertex, Stage::Pixel}) {
      const bool vertex = stage == Stage::Vertex;
      SCOPED_TRACE(std::string(pipeline_name(p)) + (vertex ? " vertex" : " pixel"));
      const std::string text = assemble(p, stage, user);

      // 1-3: common declarations, the pipeline's prelude, a line break.
      const std::string head = std::string(hlsl::common) + std::string(prelude_of(p)) + "\n";
      ASSERT_EQ(text.substr(0, head.size()), head);
      std::string_view rest = std::string_view(text).substr(head.size());

      // 4-5: the forward declaration on its own line, then the directive.
      const std::string declaration = vertex
                                          ? "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID);"
                                          : "float4 pixel(VertexOutput input) : SV_Target;";
      const std::string directive = vertex ? "\n#line 1 \"vertex.hlsl\"\n" : "\n#line 1 \"pixel.hlsl\"\n";
      ASSERT_EQ(rest.substr(0, declaration.size() + directive.size()), declaration + directive);
      rest.remove_prefix(declaration.size() + directive.size());

      // 6-7: the user's text verbatim, a line break and the wrapper directive.
      const std::string wrapper_directive = "\n#line 1 \"tdr_wrapper.hlsl\"\n";
      ASSERT_EQ(rest.substr(0, user.size() + wrapper_directive.size()), user + wrapper_directive);
      rest.remove_prefix(user.size() + wrapper_directive.size());

      // 8: the entry wrapper, and nothing from the other stage.
      const std::string entry =
          vertex ? "VertexOutput tdr_vertex(Instance tdr_instance, uint tdr_vertex_id : SV_VertexID)"
                 : "float4 tdr_pixel(VertexOutput tdr_input) : SV_Target";
      EXPECT_EQ(rest.substr(0, entry.size()), entry);
      EXPECT_EQ(rest.find(vertex ? "tdr_pixel" : "tdr_vertex"), std::string_view::npos);
      EXPECT_NE(rest.find(vertex ? "return vertex(tdr_instance, tdr_vertex_id);" : "pixel(tdr_input)"),
                std::string_view::npos);

      // A leading byte-order mark is not part of the text.
      EXPECT_EQ(assemble(p, stage, "\xEF\xBB\xBF" + user), text);
    }
  }
}

TEST(AssemblyText, AbsentUserTextIsTheDefaultFunction) {
  struct Case {
    Stage stage;
    const char* directive;
    const char* definition;
    const char* body;
  };
  const Case cases[] = {
      {Stage::Vertex, "#line 1 \"vertex.hlsl\"\n", "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)",
       "return default_vertex(instance, vertex_id);"},
      {Stage::Pixel, "#line 1 \"pixel.hlsl\"\n", "float4 pixel(VertexOutput input) : SV_Target",
       "return default_pixel(input);"},
  };
  for (ShaderPipeline p : kPipelines) {
    for (const Case& c : cases) {
      const std::string text = assemble(p, c.stage, std::nullopt);
      const std::size_t start = text.find(c.directive);
      const std::size_t end = text.find("#line 1 \"tdr_wrapper.hlsl\"");
      ASSERT_NE(start, std::string::npos);
      ASSERT_NE(end, std::string::npos);
      const std::string user = text.substr(start + std::strlen(c.directive), end - start - std::strlen(c.directive));
      EXPECT_EQ(user.rfind(c.definition, 0), 0u) << user;
      EXPECT_NE(user.find(c.body), std::string::npos) << user;
    }
  }
}

TEST(AssemblyText, OnlyTheSpritePixelWrapperBlendsWithThePlainIcon) {
  for (ShaderPipeline p : kPipelines) {
    const std::string text = assemble(p, Stage::Pixel, std::nullopt);
    const std::string wrapper = text.substr(text.find("#line 1 \"tdr_wrapper.hlsl\""));
    const bool blends = wrapper.find("default_pixel") != std::string::npos &&
                        wrapper.find("timing.z") != std::string::npos;
    EXPECT_EQ(blends, p == ShaderPipeline::Sprite) << pipeline_name(p);
  }
}

TEST(AssemblyText, PreludesUseCrLfAndOurOwnPartsUseLf) {
  const std::pair<const char*, std::string_view> preludes[] = {
      {"common", hlsl::common},
      {"prelude_sprite", hlsl::prelude_sprite},
      {"prelude_particles", hlsl::prelude_particles},
      {"prelude_procedural", hlsl::prelude_procedural},
  };
  for (const auto& [name, text] : preludes) {
    SCOPED_TRACE(name);
    ASSERT_NE(text.find("\r\n"), std::string_view::npos);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
      }
      if (text[i] == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
      }
    }
  }
  for (ShaderPipeline p : kPipelines) {
    for (Stage stage : {Stage::Vertex, Stage::Pixel}) {
      const std::string text = assemble(p, stage, std::nullopt);
      const std::size_t ours = hlsl::common.size() + prelude_of(p).size();
      EXPECT_EQ(text.find('\r', ours), std::string::npos) << pipeline_name(p);
    }
  }
}

TEST(AssemblyText, EachPreludeDeclaresItsPipelinesResourcesAndInstancePrefix) {
  struct Case {
    ShaderPipeline pipeline;
    const char* last_field;      // the last instance field the pipeline reads
    const char* first_unread;    // the next field of the record, absent from this prelude
    bool procedural_resources;
  };
  const Case cases[] = {
      {ShaderPipeline::Sprite, "float4 params : TEXCOORD2;", "TEXCOORD3;", false},
      {ShaderPipeline::Particles, "float4 travel : TEXCOORD4;", "TEXCOORD5;", false},
      {ShaderPipeline::Procedural, "float4 label : TEXCOORD6;", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pipeline_name(c.pipeline));
    const std::string_view prelude = prelude_of(c.pipeline);
    const std::string_view instance = prelude.substr(prelude.find("struct Instance"));
    const std::string_view record = instance.substr(0, instance.find("};"));
    EXPECT_NE(record.find(c.last_field), std::string_view::npos);
    if (c.first_unread) {
      EXPECT_EQ(record.find(c.first_unread), std::string_view::npos);
    }
    EXPECT_EQ(prelude.find("register(t1)") != std::string_view::npos, c.procedural_resources);
    EXPECT_EQ(prelude.find("register(b1)") != std::string_view::npos, c.procedural_resources);
  }
}

// ---- compile sequence -------------------------------------------------------

TEST(AssemblyCompile, VertexThenPixelWithTheFixedArguments) {
  ScriptedCompiler compiler;
  compiler.script.push_back(ScriptedCompiler::success({1, 2, 3}));
  compiler.script.push_back(ScriptedCompiler::success({4, 5}));
  const std::optional<std::string> vertex = std::string("// v\n");
  const std::optional<std::string> pixel = std::string("// p\n");

  auto program = compile_program(ShaderPipeline::Particles, vertex, pixel, compiler);
  ASSERT_TRUE(program.ok()) << program.error().detail;
  EXPECT_EQ(*program->vertex, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(*program->pixel, (std::vector<std::uint8_t>{4, 5}));

  ASSERT_EQ(compiler.calls.size(), 2u);
  const Call& vs = compiler.calls[0];
  EXPECT_EQ(vs.source, assemble(ShaderPipeline::Particles, Stage::Vertex, vertex));
  EXPECT_EQ(vs.source_name, "tdr.hlsl");
  EXPECT_EQ(vs.entry, "tdr_vertex");
  EXPECT_EQ(vs.target, "vs_5_0");
  EXPECT_EQ(vs.flags1, 0x8800u);
  EXPECT_EQ(vs.flags2, 0u);
  const Call& ps = compiler.calls[1];
  EXPECT_EQ(ps.source, assemble(ShaderPipeline::Particles, Stage::Pixel, pixel));
  EXPECT_EQ(ps.source_name, "tdr.hlsl");
  EXPECT_EQ(ps.entry, "tdr_pixel");
  EXPECT_EQ(ps.target, "ps_5_0");
  EXPECT_EQ(ps.flags1, 0x8800u);
  EXPECT_EQ(ps.flags2, 0u);
}

TEST(AssemblyCompile, SizeLimitCountsOnlySuppliedTextsAndCompilesNothingWhenExceeded) {
  constexpr std::size_t kLimit = 1048576;
  struct Case {
    std::optional<std::size_t> vertex;
    std::optional<std::size_t> pixel;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, kLimit, true},
      {std::nullopt, kLimit + 1, false},
      {kLimit + 1, std::nullopt, false},
      {kLimit / 2, kLimit / 2, true},
      {kLimit / 2, kLimit / 2 + 1, false},
      {std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "vertex " << c.vertex.value_or(0) << " pixel " << c.pixel.value_or(0));
    std::optional<std::string> vertex, pixel;
    if (c.vertex) vertex = std::string(*c.vertex, ' ');
    if (c.pixel) pixel = std::string(*c.pixel, ' ');
    ScriptedCompiler compiler;
    auto program = compile_program(ShaderPipeline::Sprite, vertex, pixel, compiler);
    if (c.accepted) {
      EXPECT_TRUE(program.ok());
      EXPECT_EQ(compiler.calls.size(), 2u);
    } else {
      ASSERT_FALSE(program.ok());
      EXPECT_EQ(program.error().kind, ErrorKind::InvalidEffect);
      EXPECT_EQ(program.error().detail, "shader source exceeds 1 MiB");
      EXPECT_TRUE(compiler.calls.empty());
    }
  }
}

TEST(AssemblyCompile, FailuresBecomeInvalidEffectAndAVertexFailureSkipsThePixelProgram) {
  constexpr HRESULT kFail = platform::kE_FAIL;
  struct Case {
    const char* name;
    std::vector<CompileBlobs> script;
    std::string detail;
    std::size_t calls;
  };
  const Case cases[] = {
      {"vertex message", {ScriptedCompiler::failure(kFail, "vertex.hlsl(2,1): error X3000: oops\n")},
       "vertex.hlsl(2,1): error X3000: oops\n", 1},
      {"pixel message",
       {ScriptedCompiler::success({1}), ScriptedCompiler::failure(kFail, "pixel.hlsl(3,5): error X3004\n")},
       "pixel.hlsl(3,5): error X3004\n", 2},
      {"no message blob", {ScriptedCompiler::failure(kFail, std::nullopt)}, "described 2147500037", 1},
      {"empty message blob", {ScriptedCompiler::failure(kFail, "")}, "described 2147500037", 1},
      {"pixel without message",
       {ScriptedCompiler::success({1}), ScriptedCompiler::failure(static_cast<HRESULT>(0x8007000Eu), std::nullopt)},
       "described 2147942414", 2},
      {"vertex without bytecode", {ScriptedCompiler::no_bytecode()}, "compiler returned no bytecode", 1},
      {"pixel without bytecode", {ScriptedCompiler::success({1}), ScriptedCompiler::no_bytecode()},
       "compiler returned no bytecode", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCompiler compiler;
    compiler.script.assign(c.script.begin(), c.script.end());
    auto program = compile_program(ShaderPipeline::Sprite, std::nullopt, std::nullopt, compiler);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error().kind, ErrorKind::InvalidEffect);
    EXPECT_EQ(program.error().detail, c.detail);
    ASSERT_EQ(compiler.calls.size(), c.calls);
    EXPECT_EQ(compiler.calls[0].entry, "tdr_vertex");
  }
}

TEST(AssemblyCompile, MessageBytesAreDecodedAsUtf8WithReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"x\xE2\x82", "x" + fffd},                              // cut short at the end
      {"\xF0\x9F\x98" "A", fffd + "A"},                        // cut short before ASCII
      {"\xED\xA0\x80", fffd + fffd + fffd},                    // a surrogate
      {"\xC0\xAF", fffd + fffd},                               // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},         // above U+10FFFF
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [raw, decoded] : cases) {
    ScriptedCompiler compiler;
    compiler.script.push_back(ScriptedCompiler::failure(platform::kE_FAIL, raw));
    auto program = compile_program(ShaderPipeline::Sprite, std::nullopt, std::nullopt, compiler);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error().detail, decoded) << ::testing::PrintToString(raw);
  }
}

}  // namespace
}  // namespace tdr::effects
