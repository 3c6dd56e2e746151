// The built-in effects: the catalog, the descriptor each name yields, and that
// every built-in text compiles for real against the preludes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "effects/catalog.hpp"
#include "effects/effect.hpp"
#include "effects/hlsl_texts.hpp"
#include "platform/hlsl_compiler.hpp"

namespace tdr::effects {
namespace {

// Comparing whole vectors fixes the number, the order and both spellings of the entries, so a new
// effect has to be added here too.
TEST(BuiltinCatalog, ListsTheFiveEffectsInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Identity", "identity"},
      {"Glitch", "glitch"},
      {"ParticleVortex", "particle-vortex"},
      {"DustTransfer", "dust-transfer"},
      {"SilkFlow", "silk-flow"},
  };
  std::vector<std::pair<std::string, std::string>> actual;
  // The texts are copied into strings, so the comparison is by content whatever type the catalog
  // stores.
  for (const BuiltinShaderInfo& info : builtin_catalog()) actual.emplace_back(info.member, info.name);
  EXPECT_EQ(actual, expected);
}

// An absent vertex or pixel text means that the stage uses the prelude's default function. The
// execution flag says only whether a graph is present; the silk test below checks its content.
struct DescriptorCase {
  const char* name;
  ShaderPipeline pipeline;
  std::optional<std::string_view> vertex;
  std::optional<std::string_view> pixel;
  bool execution;
};

// Converts an expected view into the type the descriptor is compared as. Absent stays absent and
// does not become an empty string, which would count as a supplied text.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

TEST(BuiltinCatalog, EachNameYieldsItsDescriptor) {
  // Both particle effects share one pixel text and differ in the vertex text. Silk hands the same
  // text to both stages and is the one case with a graph.
  const DescriptorCase cases[] = {
      {"identity", ShaderPipeline::Sprite, std::nullopt, std::nullopt, false},
      {"glitch", ShaderPipeline::Sprite, std::nullopt, hlsl::glitch_pixel, false},
      {"particle-vortex", ShaderPipeline::Particles, hlsl::vortex_vertex, hlsl::particle_pixel, false},
      {"dust-transfer", ShaderPipeline::Particles, hlsl::dust_vertex, hlsl::particle_pixel, false},
      {"silk-flow", ShaderPipeline::Procedural, hlsl::silk, hlsl::silk, true},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = builtin_source(c.name);
    ASSERT_TRUE(source.ok()) << source.error().detail;
    EXPECT_EQ(source->pipeline, c.pipeline);
    EXPECT_EQ(source->vertex, owned(c.vertex));
    EXPECT_EQ(source->pixel, owned(c.pixel));
    EXPECT_EQ(source->execution.has_value(), c.execution);
  }
}

TEST(BuiltinCatalog, SilkGraphDeclaresItsParametersAndOnePass) {
  auto source = builtin_source("silk-flow");
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source->execution.has_value());
  const ProceduralSourceDesc& graph = *source->execution;

  struct Param {
    const char* name;
    ParamKind kind;
    float default_value, min, max;
  };
  const Param expected[] = {
      {"strands", ParamKind::Integer, 8.0f, 2.0f, 16.0f},
      {"spread", ParamKind::Float, 1.0f, 0.0f, 3.0f},
      {"folds", ParamKind::Float, 2.0f, 0.25f, 6.0f},
      {"density", ParamKind::Float, 0.8f, 0.1f, 1.0f},
  };
  // Has to hold before the loop, which indexes the actual parameters by the expected count.
  ASSERT_EQ(graph.parameters.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const EffectParameterDesc& p = graph.parameters[i];
    EXPECT_EQ(p.name, expected[i].name);
    EXPECT_EQ(p.kind, expected[i].kind);
    EXPECT_EQ(p.default_value, expected[i].default_value);
    EXPECT_EQ(p.min, expected[i].min);
    EXPECT_EQ(p.max, expected[i].max);
  }
  EXPECT_TRUE(graph.targets.empty());
  EXPECT_TRUE(graph.body_artwork);
  EXPECT_TRUE(graph.label_artwork);

  ASSERT_EQ(graph.passes.size(), 1u);
  const RenderPassDesc& pass = graph.passes[0];
  // The pass names no texts of its own; the silk text sits on the source, as the descriptor test
  // above checks.
  EXPECT_FALSE(pass.vertex.has_value());
  EXPECT_FALSE(pass.pixel.has_value());
  // These three values make the draw size, 24 + 1536 * strands. The range 2 to 16 of strands
  // therefore gives 3096 to 24600 vertices.
  EXPECT_EQ(pass.vertices, 24u);
  EXPECT_EQ(pass.count_parameter, std::optional<std::string>("strands"));
  EXPECT_EQ(pass.multiplier, 1536u);
  EXPECT_EQ(pass.topology, Topology::Triangles);
  EXPECT_TRUE(pass.inputs.empty());
  EXPECT_FALSE(pass.output.has_value());
  EXPECT_EQ(pass.blend, Blend::Over);
}

TEST(BuiltinCatalog, UnknownNamesAreInvalidEffects) {
  // Matching is exact: no case folding, no '_' for '-', no trimming.
  for (const char* name : {"Glitch", "silk_flow", "", "identity ", "SilkFlow", "particle vortex"}) {
    SCOPED_TRACE(name);
    auto source = builtin_source(name);
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().kind, ErrorKind::InvalidEffect);
    // Starts from a std::string because two character pointers can't be joined with +.
    EXPECT_EQ(source.error().detail, std::string("unknown built-in shader: ") + name);
  }
}

// ---- compilation through the platform compiler -------------------------------

// The silk text is also compiled as the vertex program, where its pixel
// function's derivative would be illegal if it were reachable; a failure here
// shows up as a compile error (the SPIR-V validator rejects it).

class BuiltinShaderCompile : public ::testing::TestWithParam<BuiltinShaderInfo> {};

// Runs once for each catalog entry, so an effect added to the catalog is compiled here without a
// new test.
TEST_P(BuiltinShaderCompile, CompilesWithThePlatformCompiler) {
  auto source = builtin_source(GetParam().name);
  ASSERT_TRUE(source.ok());
  auto compiler = platform::default_hlsl_compiler();
  ASSERT_TRUE(compiler);

  auto program = compile_program(source->pipeline, source->vertex, source->pixel, *compiler);
  ASSERT_TRUE(program.ok()) << program.error().detail;
  // Each stage's code is held through a pointer, which must be checked before empty() is called on
  // it.
  ASSERT_TRUE(program->vertex);
  ASSERT_TRUE(program->pixel);
  EXPECT_FALSE(program->vertex->empty());
  EXPECT_FALSE(program->pixel->empty());
}

INSTANTIATE_TEST_SUITE_P(Builtin, BuiltinShaderCompile,
                         ::testing::ValuesIn(builtin_catalog()),
                         [](const ::testing::TestParamInfo<BuiltinShaderInfo>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the member spelling ParticleVortex serves where
                           // particle-vortex would be refused.
                           return std::string(info.param.member);
                         });

// The parameterised tests run under the prefix Builtin/, so this plain test forms a suite of its
// own although the name matches. It takes the path through compile_shader, which also turns the
// graph into a ProceduralProgram.
TEST(BuiltinShaderCompile, SilkFlowCompilesIntoItsProceduralProgram) {
  auto source = builtin_source("silk-flow");
  ASSERT_TRUE(source.ok());
  auto compiler = platform::default_hlsl_compiler();
  auto shader = compile_shader(*source, *compiler);
  ASSERT_TRUE(shader.ok()) << shader.error().detail;
  EXPECT_EQ(shader->pipeline, ShaderPipeline::Procedural);
  ASSERT_TRUE(shader->program);
  const ProceduralProgram& program = *shader->program;
  EXPECT_EQ(program.parameters.size(), 4u);
  EXPECT_TRUE(program.targets.empty());
  // The pass list is held through a pointer, so it is checked before size() and the index below.
  ASSERT_TRUE(program.passes);
  ASSERT_EQ(program.passes->size(), 1u);

  // Four artwork quads, then 128 halo and 128 core quads per strand.
  auto count = draw_count((*program.passes)[0], program.values());
  ASSERT_TRUE(count.ok()) << count.error().detail;
  // 8 is the default of strands. The 256 quads of a strand have 6 vertices each, 1536 in all, so
  // the result is 24 + 12288 = 12312.
  EXPECT_EQ(*count, 24u + 1536u * 8u);
}

}  // namespace
}  // namespace tdr::effects
