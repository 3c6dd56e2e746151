/*
 * Checks how shader descriptions become compiled shaders and how those become effects, down to the
 * exact text of each refusal. Small builders assemble the descriptors, and a fake compiler records
 * what it is asked to compile. The path runs from compile_shader to make_effect and on to
 * validate, which is also called directly on an effect altered by hand. Several rules can be
 * broken at once, so many cases pin down which one is reported: the order of the checks is part of
 * the expected behaviour. A FakeCompiler serves one compile_shader call, because its recorded
 * calls pile up over its lifetime.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "effects/effect.hpp"

using namespace tdr;
using namespace tdr::effects;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Passes only for a failure of kind InvalidEffect whose detail equals the expected text in full,
// so changing one word of a message breaks its tests. error() is read only after ok() has been
// ruled out.
template <class T>
testing::AssertionResult fails_with(const CoreResult<T>& r, std::string_view detail) {
  if (r.ok()) return testing::AssertionFailure() << "succeeded; expected \"" << detail << '"';
  if (r.error().kind != ErrorKind::InvalidEffect) return testing::AssertionFailure() << "not InvalidEffect";
  if (r.error().detail != detail) {
    return testing::AssertionFailure() << "got \"" << r.error().detail << "\"; expected \"" << detail << '"';
  }
  return testing::AssertionSuccess();
}

// Puts the error's detail into the test output, which a plain check of ok() would not show.
template <class T>
testing::AssertionResult succeeds(const CoreResult<T>& r) {
  if (r.ok()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "failed: \"" << r.error().detail << '"';
}

// Stands in for the platform compiler: every call succeeds with a small blob
// (12 bytes for vertex programs, 20 for pixel programs, the first byte
// numbering the call) unless the program text contains "FAIL_HERE".
class FakeCompiler : public platform::HlslCompiler {
 public:
  // Owned strings, because the source arrives as a view and the names as raw pointers, while the
  // tests read them after compile_shader has returned.
  struct Call {
    std::string source, entry, target;
  };
  std::vector<Call> calls;

  platform::CompileBlobs D3DCompile(std::string_view source, const char*, const char* entry, const char* target,
                                    std::uint32_t, std::uint32_t) override {
    // Recorded before the failure test, so a failing call counts too: a good vertex program
    // followed by a failing pixel program gives "vp".
    calls.push_back({std::string(source), entry, target});
    platform::CompileBlobs out;
    if (source.find("FAIL_HERE") != std::string_view::npos) {
      out.hr = platform::kE_FAIL;
      out.has_errors = true;
      // Naming the entry lets a test tell from the error alone which stage failed.
      out.errors = "fake failure in " + std::string(entry);
      return out;
    }
    out.hr = platform::kS_OK;
    out.has_code = true;
    // The two lengths let size checks tell the stages apart: a plain shader comes to 12 + 20 = 32
    // bytes.
    out.code.assign(std::string_view(target) == "vs_5_0" ? 12 : 20, 0xAB);
    // The current call is already in the list, so numbering starts at 1. Without the number, two
    // blobs of the same stage would have equal content.
    out.code[0] = static_cast<std::uint8_t>(calls.size());
    return out;
  }
  std::string describe(platform::HRESULT) override { return "fake failure"; }

  // "v"/"p" per call, e.g. "vpvp".
  std::string stages() const {
    // A call whose entry and target do not belong together shows as '?', so comparing with a
    // string of v and p also checks both names of each call.
    std::string s;
    for (const Call& c : calls) {
      if (c.entry == "tdr_vertex" && c.target == "vs_5_0") {
        s += 'v';
      } else if (c.entry == "tdr_pixel" && c.target == "ps_5_0") {
        s += 'p';
      } else {
        s += '?';
      }
    }
    return s;
  }
};

// Takes the vertex text before the pixel text, while the descriptor is filled pixel first; with
// two arguments of the same type a swap would compile silently.
ShaderSourceDesc procedural(ProceduralSourceDesc execution, std::optional<std::string> vertex = std::nullopt,
                            std::optional<std::string> pixel = std::nullopt) {
  return ShaderSourceDesc{std::move(pixel), std::move(vertex), ShaderPipeline::Procedural, std::move(execution)};
}

// Only the three lists are set; the descriptor's other fields keep their defaults.
ProceduralSourceDesc graph_of(std::vector<RenderPassDesc> passes, std::vector<EffectParameterDesc> params = {},
                              std::vector<RenderTargetDesc> targets = {}) {
  ProceduralSourceDesc g;
  g.passes = std::move(passes);
  g.parameters = std::move(params);
  g.targets = std::move(targets);
  return g;
}

ShaderSourceDesc plain(ShaderPipeline pipeline, std::optional<std::string> pixel = std::nullopt) {
  ShaderSourceDesc s;
  s.pipeline = pipeline;
  s.pixel = std::move(pixel);
  return s;
}

// The numbers are default, minimum, maximum: param("a", 1.5f, 0, 2) starts at 1.5 within [0, 2].
EffectParameterDesc param(std::string name, float def, float min, float max, ParamKind kind = ParamKind::Float) {
  return EffectParameterDesc{std::move(name), def, min, max, kind};
}

// Writes to the declared target with this index. A pass that leaves the output unset draws to the
// scene instead.
RenderPassDesc pass_to(std::uint32_t output, std::vector<std::uint32_t> inputs = {}) {
  RenderPassDesc p;
  p.output = output;
  p.inputs = std::move(inputs);
  return p;
}

// Leaves the output unset, so this builds a pass to the scene; a valid graph has to end with one.
RenderPassDesc reads(std::vector<std::uint32_t> inputs) {
  RenderPassDesc p;
  p.inputs = std::move(inputs);
  return p;
}

// The strands pass of a silk-like effect: 24 + 1536 per strand.
ProceduralSourceDesc strands_graph(float max_strands) {
  RenderPassDesc p;
  p.vertices = 24;
  p.count_parameter = "strands";
  // The draw count is vertices + multiplier * value of the named parameter, so the maximum given
  // to strands decides how large a draw can become.
  p.multiplier = 1536;
  return ProceduralSourceDesc{{p},
                              {param("strands", 3, 2, max_strands, ParamKind::Integer), param("spread", 0.5f, 0, 1),
                               param("folds", 2, 0, 8, ParamKind::Integer), param("density", 0.75f, 0, 1),
                               param("glow", 1, 0, 1, ParamKind::Boolean)},
                              {},
                              true,
                              false};
}

// A failed compile is recorded as a test failure, but the caller carries on with an empty Shader,
// because the ASSERT macros cannot be used in a function that returns a value. The fake is local,
// so this suits only tests that do not look at the calls.
Shader compiled(const ShaderSourceDesc& source) {
  FakeCompiler compiler;
  auto r = compile_shader(source, compiler);
  EXPECT_TRUE(succeeds(r));
  return r.ok() ? std::move(r).value() : Shader{};
}

// With n = 0 this is a valid pointer to an empty buffer, which is a different case from the null
// Bytecode{}.
Bytecode blob(std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{1}); }

// Gives the list its full type, so that named({}) passes a list that is present but empty; a bare
// {} assigned to an optional would clear it instead.
std::vector<std::pair<std::string, double>> named(std::vector<std::pair<std::string, double>> v) { return v; }

}  // namespace

// ---- Shader compilation -----------------------------------------------------

TEST(EffectShaderCompile, PlainPipelinesCompileVertexThenPixel) {
  for (ShaderPipeline pipeline : {ShaderPipeline::Sprite, ShaderPipeline::Particles}) {
    SCOPED_TRACE(pipeline_name(pipeline));
    FakeCompiler compiler;
    auto r = compile_shader(ShaderSourceDesc{"return 1; // PIXEL_TEXT", std::nullopt, pipeline, std::nullopt},
                            compiler);
    ASSERT_TRUE(succeeds(r));
    ASSERT_EQ(compiler.calls.size(), 2u);
    EXPECT_EQ(compiler.calls[0].entry, "tdr_vertex");
    EXPECT_EQ(compiler.calls[0].target, "vs_5_0");
    EXPECT_EQ(compiler.calls[1].entry, "tdr_pixel");
    EXPECT_EQ(compiler.calls[1].target, "ps_5_0");
    // A search and not a comparison: the entry points tdr_vertex and tdr_pixel do not occur in the
    // given text, so the compiled source holds more than that text.
    EXPECT_NE(compiler.calls[1].source.find("PIXEL_TEXT"), std::string::npos);
    EXPECT_EQ(r->pipeline, pipeline);
    EXPECT_EQ(r->program, nullptr);
    EXPECT_EQ(r->vertex->size(), 12u);
    EXPECT_EQ(r->pixel->size(), 20u);
    EXPECT_EQ(r->bytecode_size(), 32u);
  }
}

TEST(EffectShaderCompile, ExecutionOnPlainPipelineCompilesNothing) {
  for (ShaderPipeline pipeline : {ShaderPipeline::Sprite, ShaderPipeline::Particles}) {
    FakeCompiler compiler;
    // A single default pass is a valid graph on the procedural pipeline, so only the pipeline can
    // be the reason for the refusal.
    ShaderSourceDesc source{std::nullopt, std::nullopt, pipeline, graph_of({RenderPassDesc{}})};
    EXPECT_TRUE(fails_with(compile_shader(source, compiler), "execution requires procedural pipeline"));
    EXPECT_TRUE(compiler.calls.empty());
  }
}

TEST(EffectShaderCompile, CompilerFailureIsReturned) {
  FakeCompiler compiler;
  auto r = compile_shader(ShaderSourceDesc{"FAIL_HERE", std::nullopt, ShaderPipeline::Sprite, std::nullopt},
                          compiler);
  // The main program's error comes back exactly as the compiler worded it; errors from a pass get
  // the pass number in front.
  EXPECT_TRUE(fails_with(r, "fake failure in tdr_pixel"));
  EXPECT_EQ(compiler.stages(), "vp");
}

TEST(EffectShaderCompile, ProceduralWithoutExecutionIsOnePlainPass) {
  FakeCompiler compiler;
  auto r = compile_shader(ShaderSourceDesc{std::nullopt, std::nullopt, ShaderPipeline::Procedural, std::nullopt},
                          compiler);
  ASSERT_TRUE(succeeds(r));
  EXPECT_EQ(compiler.stages(), "vp");
  ASSERT_NE(r->program, nullptr);
  const ProceduralProgram& prog = *r->program;
  EXPECT_TRUE(prog.parameters.empty());
  EXPECT_TRUE(prog.targets.empty());
  EXPECT_FALSE(prog.body_artwork);
  EXPECT_FALSE(prog.label_artwork);
  ASSERT_EQ(prog.passes->size(), 1u);
  const CompiledPass& pass = prog.passes->front();
  EXPECT_EQ(pass.vertex, r->vertex);  // the same buffers, not copies
  EXPECT_EQ(pass.pixel, r->pixel);
  // Six vertices drawn as separate triangles make two triangles.
  EXPECT_EQ(pass.vertices, 6u);
  EXPECT_EQ(pass.topology, Topology::Triangles);
  // Here and for the output, "none" has to be an empty optional, because 0 is a real index: the
  // strands pass counts by parameter 0, and pass_to(0) writes target 0.
  EXPECT_FALSE(pass.count_parameter);
  EXPECT_FALSE(pass.output);
  EXPECT_TRUE(pass.inputs.empty());
  EXPECT_EQ(pass.blend, Blend::Over);
}

TEST(EffectShaderCompile, ProceduralProgramRecord) {
  ProceduralSourceDesc graph = strands_graph(16);
  // Differs from the Over that a default pass gets, so a blend lost during conversion would show.
  graph.passes.front().blend = Blend::Add;
  graph.passes.front().topology = Topology::Triangles;
  auto shader = compiled(procedural(graph));
  ASSERT_NE(shader.program, nullptr);
  const ProceduralProgram& prog = *shader.program;
  ASSERT_EQ(prog.parameters.size(), 5u);
  // Parameters keep their declared order, and the current value starts at the default. The order
  // matters, since a pass refers to its count parameter by index and the first four values become
  // the effect's constants.
  for (std::size_t i = 0; i < prog.parameters.size(); ++i) {
    const EffectParameterDesc& d = graph.parameters[i];
    const ProgramParameter& p = prog.parameters[i];
    EXPECT_EQ(p.name, d.name);
    EXPECT_EQ(p.kind, d.kind);
    EXPECT_EQ(p.default_value, d.default_value);
    EXPECT_EQ(p.min, d.min);
    EXPECT_EQ(p.max, d.max);
    EXPECT_EQ(p.value, d.default_value);
  }
  EXPECT_TRUE(prog.body_artwork);
  EXPECT_FALSE(prog.label_artwork);
  const CompiledPass& pass = prog.passes->front();
  EXPECT_EQ(pass.count_parameter, 0u);
  EXPECT_EQ(pass.vertices, 24u);
  EXPECT_EQ(pass.multiplier, 1536u);
  EXPECT_EQ(pass.blend, Blend::Add);
  // Index 0 picks strands, whose value is still the default 3: 24 + 1536 * 3 = 4632.
  auto count = draw_count(pass, prog.values());
  ASSERT_TRUE(succeeds(count));
  EXPECT_EQ(*count, 4632u);
}

TEST(EffectShaderCompile, CountParameterMatchesExactName) {
  ProceduralSourceDesc graph = strands_graph(16);
  // Point the pass at the third parameter to see that the index is found by name.
  graph.passes.front().count_parameter = "folds";
  auto shader = compiled(procedural(graph));
  ASSERT_NE(shader.program, nullptr);
  EXPECT_EQ(shader.program->passes->front().count_parameter, 2u);

  // Another case, a trailing space, an empty name and a mere prefix are all unknown, so the whole
  // name must match byte for byte. An empty name is not read as "no count parameter".
  for (const char* name : {"Strands", "strands ", "", "strand"}) {
    FakeCompiler compiler;
    graph.passes.front().count_parameter = name;
    EXPECT_TRUE(fails_with(compile_shader(procedural(graph), compiler), "unknown count parameter")) << name;
    EXPECT_TRUE(compiler.calls.empty()) << "nothing is compiled before the descriptor converts";
  }
}

TEST(EffectShaderCompile, DescriptorLimitsAfterMainProgram) {
  // Each descriptor breaks one limit: 17 parameters with a single pass, or five targets that each
  // have a producer. Otherwise both graphs are well formed, so the limits alone explain the
  // refusal.
  ProceduralSourceDesc many_params = graph_of({RenderPassDesc{}});
  for (int i = 0; i < 17; ++i) many_params.parameters.push_back(param("p" + std::to_string(i), 0, 0, 1));
  ProceduralSourceDesc five_targets =
      graph_of({pass_to(0), pass_to(1), pass_to(2), pass_to(3), pass_to(4), RenderPassDesc{}}, {},
               std::vector<RenderTargetDesc>(5, RenderTargetDesc{8, 8}));
  five_targets.passes[0].pixel = "own pixel";  // would be compiled if the limits let it
  for (const ProceduralSourceDesc& graph : {many_params, five_targets}) {
    FakeCompiler compiler;
    EXPECT_TRUE(fails_with(compile_shader(procedural(graph), compiler), "procedural descriptor exceeds limits"));
    EXPECT_EQ(compiler.stages(), "vp");  // the main program only
  }

  // The main program is compiled first, so its failure wins over the limits.
  FakeCompiler compiler;
  // The second argument of procedural is the vertex text, so compilation ends at the very first
  // call.
  EXPECT_TRUE(fails_with(compile_shader(procedural(many_params, "FAIL_HERE"), compiler),
                         "fake failure in tdr_vertex"));
  EXPECT_EQ(compiler.stages(), "v");

  // Sixteen parameters and four targets are within the limits.
  ProceduralSourceDesc at_limits = graph_of({pass_to(0), pass_to(1), pass_to(2), pass_to(3), reads({0, 1, 2, 3})},
                                            {}, std::vector<RenderTargetDesc>(4, RenderTargetDesc{8, 8}));
  for (int i = 0; i < 16; ++i) at_limits.parameters.push_back(param("p" + std::to_string(i), 0, 0, 1));
  // The check is inside compiled(), which records a failure if the descriptor is refused; the
  // shader itself is not needed.
  compiled(procedural(at_limits));
}

TEST(EffectShaderCompile, PassSourceBudget) {
  // Two halves add up to exactly the budget, which is still accepted. They sit in different passes
  // and different stages, so the budget is a sum over all pass texts and not a limit for each one.
  const std::string half(kMaxPassSourceBytes / 2, ' ');
  ProceduralSourceDesc graph = graph_of({pass_to(0), reads({0})}, {}, {{16, 16}});
  graph.passes[0].vertex = half;
  graph.passes[1].pixel = half;
  {
    FakeCompiler compiler;
    EXPECT_TRUE(succeeds(compile_shader(procedural(graph), compiler)));
    // The main pair, then one pair per pass: a pass with just one text of its own is still
    // compiled for both stages.
    EXPECT_EQ(compiler.stages(), "vpvpvp");
  }
  // One byte over the budget. The refusal comes after the main program but before any pass is
  // compiled, so the calls stop at "vp".
  graph.passes[1].pixel = half + " ";
  FakeCompiler compiler;
  EXPECT_TRUE(fails_with(compile_shader(procedural(graph), compiler), "pass sources exceed 1 MiB"));
  EXPECT_EQ(compiler.stages(), "vp");
}

TEST(EffectShaderCompile, PassesFallBackToSourceTexts) {
  ProceduralSourceDesc graph = graph_of({pass_to(0), pass_to(1, {0}), pass_to(2, {1}), reads({2})}, {},
                                       std::vector<RenderTargetDesc>(3, RenderTargetDesc{16, 16}));
  // The four passes cover the four combinations: pass 0 has only a pixel text, pass 1 only a
  // vertex text, pass 2 neither and pass 3 both.
  graph.passes[0].pixel = "PASS0_PIXEL";
  graph.passes[1].vertex = "PASS1_VERTEX";
  graph.passes[3].vertex = "PASS3_VERTEX";
  graph.passes[3].pixel = "PASS3_PIXEL";
  FakeCompiler compiler;
  auto r = compile_shader(procedural(graph, "SOURCE_VERTEX", "SOURCE_PIXEL"), compiler);
  ASSERT_TRUE(succeeds(r));
  // main, pass 0, pass 1, pass 3; pass 2 has no text of its own.
  ASSERT_EQ(compiler.stages(), "vpvpvpvp");
  // Calls come in pairs, an even index for the vertex program and the next odd one for the pixel
  // program. Pass 3 is at 6 and 7, not 8 and 9, because pass 2 added no calls.
  const auto has = [&](std::size_t call, const char* text) {
    return compiler.calls[call].source.find(text) != std::string::npos;
  };
  EXPECT_TRUE(has(0, "SOURCE_VERTEX") && has(1, "SOURCE_PIXEL"));
  // The negative checks show that a pass's own text replaces the source's text and is not added to
  // it.
  EXPECT_TRUE(has(2, "SOURCE_VERTEX") && has(3, "PASS0_PIXEL") && !has(3, "SOURCE_PIXEL"));
  EXPECT_TRUE(has(4, "PASS1_VERTEX") && !has(4, "SOURCE_VERTEX") && has(5, "SOURCE_PIXEL"));
  EXPECT_TRUE(has(6, "PASS3_VERTEX") && has(7, "PASS3_PIXEL"));

  const auto& passes = *r->program->passes;
  // A pass without any text shares the main program's buffers; this compares pointers, not bytes.
  EXPECT_EQ(passes[2].vertex, r->vertex);
  EXPECT_EQ(passes[2].pixel, r->pixel);
  for (std::size_t i : {0u, 1u, 3u}) {
    // Pass 0 uses the same vertex text as the main program and still gets a blob of its own: once
    // a pass has one text, both of its stages are compiled anew.
    EXPECT_NE(passes[i].vertex, r->vertex) << i;
    EXPECT_NE(passes[i].pixel, r->pixel) << i;
  }
  // Each compiled pass holds the blobs of its own two calls.
  EXPECT_EQ((*passes[1].vertex)[0], 5);
  // The main program took calls 1 and 2 and pass 0 took 3 and 4, so pass 1 holds 5 for its vertex
  // program and 6 for its pixel program.
  EXPECT_EQ((*passes[1].pixel)[0], 6);
}

TEST(EffectShaderCompile, FailingPassStopsCompilation) {
  ProceduralSourceDesc graph = graph_of({pass_to(0), pass_to(1, {0}), reads({1})}, {},
                                       std::vector<RenderTargetDesc>(2, RenderTargetDesc{16, 16}));
  graph.passes[0].pixel = "fine";
  // This is the fifth call, after two for the main program and two for pass 0. The pixel text of
  // the same pass and everything in pass 2 must stay uncompiled.
  graph.passes[1].vertex = "FAIL_HERE";
  graph.passes[1].pixel = "never compiled";
  graph.passes[2].pixel = "never compiled either";
  FakeCompiler compiler;
  // The pass number in the message counts from zero and leaves the main program out.
  EXPECT_TRUE(fails_with(compile_shader(procedural(graph), compiler), "pass 1, fake failure in tdr_vertex"));
  EXPECT_EQ(compiler.stages(), "vpvpv");
}

TEST(EffectShaderCompile, GraphIsValidatedWithDefaults) {
  struct Case {
    const char* what;
    ProceduralSourceDesc graph;
    const char* error;
  };
  // Counts have to suit the topology: 7 does not divide into separate triangles, 8 does divide
  // into lines, and 2 vertices are too few for a strip's first triangle.
  RenderPassDesc seven;
  seven.vertices = 7;
  RenderPassDesc eight_lines;
  eight_lines.vertices = 8;
  eight_lines.topology = Topology::Lines;
  RenderPassDesc two_strip;
  two_strip.vertices = 2;
  two_strip.topology = Topology::TriangleStrip;
  // A null error marks a graph that must be accepted. The strands rows show that the parameter's
  // maximum is what counts, not its default: up to 16 gives at most 24 + 1536 * 16 = 24600
  // vertices, while up to 43 could reach 66072, past 65536, although the default of 3 draws only
  // 4632.
  const Case cases[] = {
      {"my-param", graph_of({RenderPassDesc{}}, {param("my-param", 0, 0, 1)}), "invalid parameter schema or value"},
      {"7 triangles", graph_of({seven}), "invalid topology or vertex count (limit 65536)"},
      {"8 lines", graph_of({eight_lines}), nullptr},
      {"2 strip", graph_of({two_strip}), "invalid topology or vertex count (limit 65536)"},
      {"strands up to 16", strands_graph(16), nullptr},
      {"strands up to 43", strands_graph(43), "invalid topology or vertex count (limit 65536)"},
      {"8192 square target", graph_of({pass_to(0), reads({0})}, {}, {{8192, 8192}}),
       "intermediate targets exceed dimensions or 64 MiB budget"},
      {"two 2048 square targets", graph_of({pass_to(0), pass_to(1), reads({0, 1})}, {}, {{2048, 2048}, {2048, 2048}}),
       nullptr},
      {"producer then consumer", graph_of({pass_to(0), reads({0})}, {}, {{64, 64}}), nullptr},
      {"consumer then producer", graph_of({reads({0}), pass_to(0)}, {}, {{64, 64}}),
       "empty stages or input target has no preceding producer"},
      {"first pass to the scene", graph_of({RenderPassDesc{}, pass_to(0)}, {}, {{64, 64}}),
       "only the last pass may composite to the scene"},
      {"target nobody writes", graph_of({pass_to(0), reads({0})}, {}, {{64, 64}, {64, 64}}),
       "graph must end at the scene and produce every declared target"},
      {"output read while written", graph_of({pass_to(0), pass_to(0, {0}), reads({0})}, {}, {{64, 64}}),
       "target must have one producer and cannot be read while written"},
      {"nine passes", graph_of(std::vector<RenderPassDesc>(9)), "procedural limits: 16 parameters, 4 targets, 1..8 passes"},
      {"no passes", graph_of({}), "procedural limits: 16 parameters, 4 targets, 1..8 passes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCompiler compiler;
    auto r = compile_shader(procedural(c.graph), compiler);
    if (c.error) {
      EXPECT_TRUE(fails_with(r, c.error));
    } else {
      EXPECT_TRUE(succeeds(r));
    }
  }
}

// ---- Effect construction ----------------------------------------------------

TEST(EffectBuild, DefaultsPerPipeline) {
  const Shader sprite = compiled(ShaderSourceDesc{});
  const Shader particles = compiled(plain(ShaderPipeline::Particles));
  const Shader proc = compiled(procedural(strands_graph(16)));
  struct Case {
    const Shader& shader;
    std::array<float, 4> params;
    bool fade;  // standard fade envelope, else constant
  };
  // The strands shader declares five parameters but there are four constants, so glow, the fifth,
  // has no place among them.
  const Case cases[] = {
      {sprite, {8.0f, 3.0f, 6.0f, 30.0f}, true},
      {particles, {3.0f, 1.5f, 2.0f, 0.65f}, true},
      // strands, spread, folds, density: the first four defaults.
      {proc, {3.0f, 0.5f, 2.0f, 0.75f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pipeline_name(c.shader.pipeline));
    auto r = make_effect(c.shader, {});
    ASSERT_TRUE(succeeds(r));
    EXPECT_EQ(r->params, c.params);
    EXPECT_EQ(r->padding_px, 16u);
    EXPECT_EQ(r->seed, 0.0f);
    EXPECT_EQ(r->pipeline, c.shader.pipeline);
    EXPECT_EQ(r->vertex, c.shader.vertex);
    EXPECT_EQ(r->pixel, c.shader.pixel);
    EXPECT_EQ(r->program, c.shader.program);  // shared, not copied, without named values
    // The standard fade starts at 0 and has reached 1 by the middle. The procedural default is at
    // 1 from the start, yet it is still a keyframe curve with two keys.
    if (c.fade) {
      EXPECT_EQ(r->envelope.eval(0.0f), 0.0f);
      EXPECT_EQ(r->envelope.eval(0.5f), 1.0f);
      EXPECT_EQ(r->envelope.repr(), "Curve(keyframe, keys=4, interp=SmoothStep)");
    } else {
      EXPECT_EQ(r->envelope.eval(0.0f), 1.0f);
      EXPECT_EQ(r->envelope.repr(), "Curve(keyframe, keys=2, interp=Linear)");
    }
  }
  // A sprite has no program, so its list of named parameters is empty.
  EXPECT_TRUE(make_effect(sprite, {})->parameters().empty());

  // Fewer than four parameters leave the remaining constants at zero.
  const Shader two = compiled(procedural(graph_of({RenderPassDesc{}}, {param("a", 1.5f, 0, 2), param("b", -1, -2, 0)})));
  EXPECT_EQ(make_effect(two, {})->params, (std::array<float, 4>{1.5f, -1.0f, 0.0f, 0.0f}));
  const Shader none = compiled(procedural(graph_of({RenderPassDesc{}})));
  EXPECT_EQ(make_effect(none, {})->params, (std::array<float, 4>{}));
}

TEST(EffectBuild, GivenValuesAreKept) {
  const Shader sprite = compiled(ShaderSourceDesc{});
  EffectArgs args;
  args.params = std::array<float, 4>{1, 2, 3, 4};
  args.envelope = motion::Curve::easing(motion::Easing::QuadIn);
  // The largest padding allowed; 257 is refused.
  args.padding_px = 256;
  args.seed = 1e9f;  // sprites bound the seed only by finiteness
  auto r = make_effect(sprite, args);
  ASSERT_TRUE(succeeds(r));
  EXPECT_EQ(r->params, (std::array<float, 4>{1, 2, 3, 4}));
  EXPECT_EQ(r->envelope.repr(), "Curve(QuadIn)");
  EXPECT_EQ(r->padding_px, 256u);
  EXPECT_EQ(r->seed, 1e9f);
}

TEST(EffectBuild, ParamsAndParametersAreExclusive) {
  const Shader proc = compiled(procedural(strands_graph(16)));
  const Shader sprite = compiled(ShaderSourceDesc{});
  EffectArgs both;
  both.params = std::array<float, 4>{1, 2, 3, 4};
  both.parameters = named({});  // an empty set still counts as given
  EXPECT_TRUE(fails_with(make_effect(proc, both), "use params or parameters, not both"));
  // This check comes before the one about the shader's kind.
  EXPECT_TRUE(fails_with(make_effect(sprite, both), "use params or parameters, not both"));

  // The pipeline is checked before any name is looked up, and an empty list is refused just like a
  // filled one: what counts is that a list was given.
  EffectArgs only_named;
  only_named.parameters = named({{"a", 1.0}});
  EXPECT_TRUE(fails_with(make_effect(sprite, only_named), "named parameters require a procedural definition"));
  only_named.parameters = named({});
  EXPECT_TRUE(fails_with(make_effect(sprite, only_named), "named parameters require a procedural definition"));
}

TEST(EffectBuild, NamedParametersWriteAPrivateCopy) {
  const Shader proc = compiled(procedural(strands_graph(16)));
  EffectArgs args;
  // Only three of the five are given; spread and folds must keep their defaults of 0.5 and 2.
  args.parameters = named({{"strands", 16.0}, {"density", 0.25}, {"glow", 0.0}});
  auto r = make_effect(proc, args);
  ASSERT_TRUE(succeeds(r));
  ASSERT_NE(r->program, nullptr);
  // The record is shared through a pointer to const, so named values go into a new record and
  // other effects of the same shader are not changed. Only the record is new: it points to the
  // same list of compiled passes.
  EXPECT_NE(r->program, proc.program);
  EXPECT_EQ(r->program->passes, proc.program->passes);  // compiled passes stay shared
  // The shader's own program keeps its defaults.
  EXPECT_EQ(proc.program->parameters[0].value, 3.0f);
  EXPECT_EQ(proc.program->parameters[3].value, 0.75f);
  // The constants follow the effect's values.
  EXPECT_EQ(r->params, (std::array<float, 4>{16.0f, 0.5f, 2.0f, 0.25f}));
  // Sorted by name, unlike the program's own list, which keeps the declared order.
  const std::vector<std::pair<std::string, float>> want{
      {"density", 0.25f}, {"folds", 2.0f}, {"glow", 0.0f}, {"spread", 0.5f}, {"strands", 16.0f}};
  EXPECT_EQ(r->parameters(), want);
  // Index 4 is strands because it sorts last. Its value of 3 shows that the 16 given to the
  // earlier effect did not leak into the shader.
  EXPECT_EQ(make_effect(proc, {})->parameters()[4], (std::pair<std::string, float>{"strands", 3.0f}));
}

TEST(EffectBuild, ParametersListInByteOrder) {
  const Shader proc = compiled(procedural(graph_of({RenderPassDesc{}}, {param("zeta", 1, 0, 1), param("Beta", 0, 0, 1), param("alpha", 0, 0, 1),
                                            param("_x", 0, 0, 1), param("a1", 0, 0, 1)})));
  std::vector<std::string> names;
  for (const auto& [name, value] : make_effect(proc, {})->parameters()) names.push_back(name);
  // By byte value a capital comes before the underscore and the underscore before small letters;
  // the digit in a1 comes before the l in alpha.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "_x", "a1", "alpha", "zeta"}));
}

TEST(EffectBuild, NamedParameterChecks) {
  const Shader proc = compiled(procedural(strands_graph(16)));
  struct Case {
    std::vector<std::pair<std::string, double>> given;
    const char* error;  // nullptr: accepted
  };
  const double nan = std::nan("");
  // Values arrive as doubles and are judged as floats. strands must be whole and within [2, 16],
  // and glow must be 0 or 1. In the rows with two bad entries the first name in byte order is
  // reported: folds before spread, Zzz before strands. The row starting with byte C3 needs bytes
  // compared as unsigned, as std::string does; as a signed char it would be negative and come
  // first.
  const Case cases[] = {
      {{{"strands", 2.0}}, nullptr},
      {{{"strands", 2.5}}, "invalid parameter: strands"},
      {{{"strands", 17.0}}, "invalid parameter: strands"},
      {{{"strands", 1.0}}, "invalid parameter: strands"},
      {{{"spread", nan}}, "invalid parameter: spread"},
      {{{"spread", -HUGE_VAL}}, "invalid parameter: spread"},
      {{{"spread", 1e39}}, "invalid parameter: spread"},  // infinite in single precision
      {{{"spread", 1.00000001}}, nullptr},                // rounds to the maximum 1.0f
      {{{"spread", -1e-50}}, nullptr},                    // rounds to -0.0f, within [0, 1]
      {{{"glow", 0.5}}, "invalid parameter: glow"},
      {{{"glow", 1.0}}, nullptr},
      {{{"Strands", 3.0}}, "unknown parameter: Strands"},
      {{{"", 3.0}}, "unknown parameter: "},
      // Names are visited in ascending byte order, whatever order they came in.
      {{{"spread", 5.0}, {"folds", 9.0}}, "invalid parameter: folds"},
      {{{"strands", 1.0}, {"Zzz", 0.0}}, "unknown parameter: Zzz"},
      {{{"\xC3\xA9", 0.0}, {"strands", 1.0}}, "invalid parameter: strands"},
  };
  for (const Case& c : cases) {
    // Reads the first entry, so each row must give at least one value.
    SCOPED_TRACE(testing::Message() << c.given.front().first << "=" << c.given.front().second);
    EffectArgs args;
    args.parameters = c.given;
    auto r = make_effect(proc, args);
    if (c.error) {
      EXPECT_TRUE(fails_with(r, c.error));
    } else {
      EXPECT_TRUE(succeeds(r));
    }
  }
}

TEST(EffectBuild, GraphErrorOfNamedValuesIsReturnedAsIs) {
  // A hand-built program whose graph is broken whatever the values: the
  // graph check after the named values reports it unchanged.
  ProceduralProgram broken;
  broken.parameters.push_back({"n", ParamKind::Float, 0, 0, 1, 0});
  // The only pass draws to the scene, so this target has no producer. compile_shader refuses such
  // a graph with the same message, so the program has to be put together by hand.
  broken.targets.push_back({8, 8});
  CompiledPass scene;
  scene.vertex = blob(4);
  scene.pixel = blob(4);
  broken.passes = std::make_shared<const std::vector<CompiledPass>>(std::vector<CompiledPass>{scene});
  const Shader shader{blob(4), blob(4), ShaderPipeline::Procedural,
                      std::make_shared<const ProceduralProgram>(broken)};
  EffectArgs args;
  args.parameters = named({{"n", 0.5}});
  EXPECT_TRUE(
      fails_with(make_effect(shader, args), "graph must end at the scene and produce every declared target"));
  // Names are checked before the graph: the unknown m is reported although the graph is still
  // broken.
  args.parameters = named({{"m", 0.5}});
  EXPECT_TRUE(fails_with(make_effect(shader, args), "unknown parameter: m"));
  // With no named values at all, the graph is checked just the same.
  EXPECT_TRUE(fails_with(make_effect(shader, {}), "graph must end at the scene and produce every declared target"));
}

// ---- validate -------------------------------------------------------------

TEST(EffectValidate, SharedChecks) {
  const Shader sprite = compiled(ShaderSourceDesc{});
  const Shader proc = compiled(procedural(strands_graph(16)));
  // One text covers several causes and cannot say which condition was met, so each failing row
  // below breaks only one of them.
  const char* kBasic = "empty shader, non-finite constants or padding > 256";
  struct Case {
    const char* what;
    std::uint32_t padding;
    float seed;
    float param0;
    bool ok;
  };
  // An infinite seed is also beyond the procedural limit of 65535, yet the shared message is
  // expected there too, so finiteness is checked first.
  const Case cases[] = {
      {"padding 256", 256, 0, 1, true},    {"padding 257", 257, 0, 1, false},
      {"NaN seed", 16, kNaN, 1, false},    {"infinite seed", 16, -kInf, 1, false},
      {"NaN constant", 16, 0, kNaN, false}, {"infinite constant", 16, 0, kInf, false},
  };
  for (const Shader* shader : {&sprite, &proc}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << pipeline_name(shader->pipeline) << ": " << c.what);
      EffectArgs args;
      // Constants given directly are not held to the ranges of the named parameters: the first row
      // passes for the strands shader with a first constant of 1, although strands itself has a
      // minimum of 2.
      args.params = std::array<float, 4>{c.param0, 0, 0, 0};
      args.padding_px = c.padding;
      args.seed = c.seed;
      auto r = make_effect(*shader, args);
      if (c.ok) {
        EXPECT_TRUE(succeeds(r));
      } else {
        EXPECT_TRUE(fails_with(r, kBasic));
      }
    }
  }

  // Covers both ways a blob can be empty, a buffer without bytes and a null pointer, one for each
  // stage.
  for (auto [vertex, pixel] : {std::pair{blob(0), blob(4)}, std::pair{blob(4), Bytecode{}}}) {
    const Shader empty{vertex, pixel, ShaderPipeline::Sprite, nullptr};
    EXPECT_TRUE(fails_with(make_effect(empty, {}), kBasic));
  }
  // Sprite constants have no bounds beyond finiteness.
  EffectArgs big;
  big.params = std::array<float, 4>{-1e30f, 1e30f, 0, 0};
  EXPECT_TRUE(succeeds(make_effect(sprite, big)));
}

TEST(EffectValidate, ParticleBounds) {
  const Shader particles = compiled(plain(ShaderPipeline::Particles));
  const char* kParticles =
      "particle pipeline requires cell_px in [1,32], radius in [0,3], turns in [-8,8], dust_size in [0.1,2], and "
      "abs(seed) <= 65535";
  struct Case {
    std::array<float, 4> params;
    float seed;
    bool ok;
  };
  // The closest float under 0.1f. It is refused while 0.1f itself passes, so the lower limit is
  // inclusive and compared in single precision.
  const float below_tenth = std::nextafter(0.1f, 0.0f);
  // The two accepted rows put all constants and the seed on their limits, between them covering
  // both ends of each range, so every bound is inclusive. Each refused row leaves just one range.
  const Case cases[] = {
      {{0.5f, 1, 1, 1}, 0, false},
      {{32, 3, -8, 2}, 65535, true},
      {{32, 3, -8, 2}, 65536, false},
      {{32, 3, -8, 2}, -65536, false},
      {{1, 0, 8, 0.1f}, -65535, true},
      {{1, 0, 8, below_tenth}, 0, false},
      {{33, 1, 1, 1}, 0, false},
      {{4, -0.5f, 1, 1}, 0, false},
      {{4, 3.5f, 1, 1}, 0, false},
      {{4, 1, -8.5f, 1}, 0, false},
      {{4, 1, 1, 2.5f}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.params[0] << "," << c.params[1] << "," << c.params[2] << ","
                                    << c.params[3] << " seed " << c.seed);
    EffectArgs args;
    args.params = c.params;
    args.seed = c.seed;
    auto r = make_effect(particles, args);
    if (c.ok) {
      EXPECT_TRUE(succeeds(r));
    } else {
      EXPECT_TRUE(fails_with(r, kParticles));
    }
  }
}

TEST(EffectValidate, ProceduralSeedAndProgram) {
  const Shader proc = compiled(procedural(strands_graph(16)));
  // The limit holds for both signs and includes 65535 itself.
  for (float seed : {65535.0f, -65535.0f}) {
    EffectArgs args;
    args.seed = seed;
    EXPECT_TRUE(succeeds(make_effect(proc, args))) << seed;
  }
  for (float seed : {-70000.0f, 65536.0f}) {
    EffectArgs args;
    args.seed = seed;
    EXPECT_TRUE(fails_with(make_effect(proc, args), "abs(seed) exceeds 65535")) << seed;
  }

  // compile_shader gives a procedural shader a program even when no execution is described, so one
  // without a program has to be built by hand.
  const Shader bare{proc.vertex, proc.pixel, ShaderPipeline::Procedural, nullptr};
  EXPECT_TRUE(fails_with(make_effect(bare, {}), "missing procedural execution"));

  // An effect whose values drifted out of range after construction is caught
  // again by validate.
  Effect effect = make_effect(proc, {}).value();
  // The effect's program is const and may be shared with the shader and its other effects, so a
  // changed copy is put in its place. The value 99 is far above the maximum of 16.
  ProceduralProgram drifted = *effect.program;
  drifted.parameters[0].value = 99;
  effect.program = std::make_shared<const ProceduralProgram>(drifted);
  EXPECT_TRUE(fails_with(validate(effect), "invalid parameter schema or value"));
  // The graph is checked before the seed.
  effect.seed = 70000;
  EXPECT_TRUE(fails_with(validate(effect), "invalid parameter schema or value"));
}

TEST(EffectValidate, PlainPipelinesMustNotCarryAProgram) {
  const Shader proc = compiled(procedural(strands_graph(16)));
  const char* kParticles =
      "particle pipeline requires cell_px in [1,32], radius in [0,3], turns in [-8,8], dust_size in [0.1,2], and "
      "abs(seed) <= 65535";
  for (ShaderPipeline pipeline : {ShaderPipeline::Sprite, ShaderPipeline::Particles}) {
    SCOPED_TRACE(pipeline_name(pipeline));
    // The blobs come from a real compile and each pipeline's default constants are within bounds,
    // so the program left on a plain pipeline is the only fault.
    const Shader odd{proc.vertex, proc.pixel, pipeline, proc.program};
    EXPECT_TRUE(fails_with(make_effect(odd, {}), "execution requires procedural pipeline"));
  }
  // The particle bounds come first.
  const Shader odd{proc.vertex, proc.pixel, ShaderPipeline::Particles, proc.program};
  EffectArgs args;
  // Zero is below the minimum of both cell_px and dust_size, so this shader has two faults at once
  // and the message tells which check ran first.
  args.params = std::array<float, 4>{0, 0, 0, 0};
  EXPECT_TRUE(fails_with(make_effect(odd, args), kParticles));
}

TEST(EffectValidate, OrderOfChecks) {
  const Shader proc = compiled(procedural(strands_graph(16)));
  EffectArgs args;
  // Both the padding and the seed are out of range; the shared check is reported ahead of the
  // procedural seed limit.
  args.padding_px = 257;
  args.seed = 70000;
  EXPECT_TRUE(fails_with(make_effect(proc, args), "empty shader, non-finite constants or padding > 256"));
  // The same order with other faults: the empty vertex blob is reported ahead of the missing
  // program.
  const Shader bare{blob(0), proc.pixel, ShaderPipeline::Procedural, nullptr};
  EXPECT_TRUE(fails_with(make_effect(bare, {}), "empty shader, non-finite constants or padding > 256"));
}
