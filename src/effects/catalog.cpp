/*
 * Turns the name of a built-in effect into a fresh source descriptor for compile_shader. Sprite
 * and particle entries carry at most shader text, while the procedural one also carries a render
 * graph with its parameters. Nothing is compiled or validated here, so a bad bound or parameter
 * name in the graph surfaces only at compilation.
 */
#include "effects/catalog.hpp"

#include <string>

#include "effects/hlsl_texts.hpp"

namespace tdr::effects {

namespace {

std::string text(std::string_view embedded) { return std::string(embedded); }

EffectParameterDesc parameter(const char* name, float default_value, float min, float max, ParamKind kind) {
  return EffectParameterDesc{name, default_value, min, max, kind};
}

// One pass drawing straight into the scene: four artwork quads, then per
// strand 128 halo and 128 core segment quads (6 vertices each).
ProceduralSourceDesc silk_graph() {
  ProceduralSourceDesc graph;
  // Order matters: make_effect copies the first four values into the effect's constants, which by
  // default become 8, 1, 2 and 0.8.
  graph.parameters = {
      parameter("strands", 8.0f, 2.0f, 16.0f, ParamKind::Integer),
      parameter("spread", 1.0f, 0.0f, 3.0f, ParamKind::Float),
      parameter("folds", 2.0f, 0.25f, 6.0f, ParamKind::Float),
      parameter("density", 0.8f, 0.1f, 1.0f, ParamKind::Float),
  };
  graph.body_artwork = true;
  graph.label_artwork = true;

  RenderPassDesc pass;
  pass.vertices = 24;
  pass.count_parameter = "strands";
  // The 256 segment quads of a strand take 256 * 6 = 1536 vertices, so 8 strands draw 24 + 8 *
  // 1536 = 12312 and 16 strands draw 24600, within the 65536 limit.
  pass.multiplier = 1536;
  pass.topology = Topology::Triangles;
  pass.blend = Blend::Over;
  graph.passes.push_back(std::move(pass));
  return graph;
}

}  // namespace

const std::array<BuiltinShaderInfo, 5>& builtin_catalog() {
  // Static storage keeps the returned reference valid. builtin_source does not consult this table,
  // so a new entry must be added in both places.
  static constexpr std::array<BuiltinShaderInfo, 5> kCatalog{{
      {"Identity", "identity"},
      {"Glitch", "glitch"},
      {"ParticleVortex", "particle-vortex"},
      {"DustTransfer", "dust-transfer"},
      {"SilkFlow", "silk-flow"},
  }};
  return kCatalog;
}

CoreResult<ShaderSourceDesc> builtin_source(std::string_view name) {
  ShaderSourceDesc source;
  // Both sources stay absent, which selects the pipeline's default function text.
  if (name == "identity") {
    source.pipeline = ShaderPipeline::Sprite;
  } else if (name == "glitch") {
    source.pipeline = ShaderPipeline::Sprite;
    source.pixel = text(hlsl::glitch_pixel);
  } else if (name == "particle-vortex") {
    source.pipeline = ShaderPipeline::Particles;
    source.vertex = text(hlsl::vortex_vertex);
    source.pixel = text(hlsl::particle_pixel);
  } else if (name == "dust-transfer") {
    source.pipeline = ShaderPipeline::Particles;
    source.vertex = text(hlsl::dust_vertex);
    source.pixel = text(hlsl::particle_pixel);
  } else if (name == "silk-flow") {
    source.pipeline = ShaderPipeline::Procedural;
    source.vertex = text(hlsl::silk);
    source.pixel = text(hlsl::silk);
    source.execution = silk_graph();
  } else {
    return fail(CoreError::make(ErrorKind::InvalidEffect, "unknown built-in shader: " + std::string(name)));
  }
  return source;
}

}  // namespace tdr::effects
