#include "effects/assembly.hpp"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "effects/diagnostics.hpp"
#include "effects/hlsl_texts.hpp"

namespace tdr::effects {

namespace {

// What a program calls, declared ahead of the user's text so the wrappers
// (placed after it) and the user's own helpers may refer to it.
constexpr std::string_view kVertexDeclaration =
    "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID);";
constexpr std::string_view kPixelDeclaration = "float4 pixel(VertexOutput input) : SV_Target;";

// The texts used when a source leaves a function out.
constexpr std::string_view kDefaultVertex =
    "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)\n"
    "{\n"
    "    return default_vertex(instance, vertex_id);\n"
    "}\n";
constexpr std::string_view kDefaultPixel =
    "float4 pixel(VertexOutput input) : SV_Target\n"
    "{\n"
    "    return default_pixel(input);\n"
    "}\n";

// The wrappers' own names start with tdr_, so that a user macro named like a
// local of ours (plain, input) does not break them.
constexpr std::string_view kVertexWrapper =
    "VertexOutput tdr_vertex(Instance tdr_instance, uint tdr_vertex_id : SV_VertexID)\n"
    "{\n"
    "    return vertex(tdr_instance, tdr_vertex_id);\n"
    "}\n";

// The sprite pipeline blends the effect over the plain icon by the strength.
// The colour is clamped first so it is a valid premultiplied colour (no
// channel above alpha); at strength 0 the user's result is not used at all.
constexpr std::string_view kSpritePixelWrapper =
    "float4 tdr_pixel(VertexOutput tdr_input) : SV_Target\n"
    "{\n"
    "    float4 tdr_plain = default_pixel(tdr_input);\n"
    "    if (tdr_input.timing.z <= 0.0)\n"
    "        return tdr_plain;\n"
    "    float4 tdr_changed = saturate(pixel(tdr_input));\n"
    "    tdr_changed.rgb = min(tdr_changed.rgb, tdr_changed.a);\n"
    "    return tdr_plain + (tdr_changed - tdr_plain) * saturate(tdr_input.timing.z);\n"
    "}\n";

constexpr std::string_view kPlainPixelWrapper =
    "float4 tdr_pixel(VertexOutput tdr_input) : SV_Target\n"
    "{\n"
    "    return pixel(tdr_input);\n"
    "}\n";

std::string_view wrapper_text(ShaderPipeline pipeline, Stage stage) {
  if (stage == Stage::Vertex) return kVertexWrapper;
  return pipeline == ShaderPipeline::Sprite ? kSpritePixelWrapper : kPlainPixelWrapper;
}

std::string_view prelude(ShaderPipeline pipeline) {
  switch (pipeline) {
    case ShaderPipeline::Sprite:
      return hlsl::prelude_sprite;
    case ShaderPipeline::Particles:
      return hlsl::prelude_particles;
    case ShaderPipeline::Procedural:
      return hlsl::prelude_procedural;
  }
  return {};
}

// Valid UTF-8 is copied; every maximal ill-formed subsequence becomes one
// U+FFFD, the usual replacement practice.
std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;       // no overlong forms
      if (c == 0xED) hi = 0x9F;       // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;       // no overlong forms
      if (c == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < n; ++j) {
      const unsigned char b = s[i + j];
      const unsigned char min = j == 1 ? lo : 0x80;
      const unsigned char max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;  // the valid prefix is consumed along with the lead byte
    }
  }
  return out;
}

CoreError invalid(std::string detail) { return CoreError::make(ErrorKind::InvalidEffect, std::move(detail)); }

CoreResult<Bytecode> compile_stage(ShaderPipeline pipeline, Stage stage, const std::optional<std::string>& user,
                                   platform::HlslCompiler& compiler) {
  const std::string text = assemble(pipeline, stage, user);
  const bool vertex = stage == Stage::Vertex;
  platform::CompileBlobs blobs =
      compiler.D3DCompile(text, "tdr.hlsl", vertex ? "tdr_vertex" : "tdr_pixel", vertex ? "vs_5_0" : "ps_5_0",
                          platform::kCompileStrictOptimized, 0);
  if (platform::failed(blobs.hr)) {
    if (blobs.has_errors && !blobs.errors.empty()) {
      const std::string_view body = user ? without_bom(*user) : (vertex ? kDefaultVertex : kDefaultPixel);
      return fail(invalid(author_message(decode_utf8_lossy(blobs.errors), stage, body, wrapper_text(pipeline, stage))));
    }
    return fail(invalid(compiler.describe(blobs.hr)));
  }
  if (!blobs.has_code) return fail(invalid("compiler returned no bytecode"));
  return Bytecode(std::make_shared<const std::vector<std::uint8_t>>(std::move(blobs.code)));
}

}  // namespace

const char* pipeline_name(ShaderPipeline p) {
  switch (p) {
    case ShaderPipeline::Sprite:
      return "sprite";
    case ShaderPipeline::Particles:
      return "particles";
    case ShaderPipeline::Procedural:
      return "procedural";
  }
  return "sprite";
}

CoreResult<ShaderPipeline> parse_pipeline(std::string_view name) {
  for (ShaderPipeline p : {ShaderPipeline::Sprite, ShaderPipeline::Particles, ShaderPipeline::Procedural}) {
    if (name == pipeline_name(p)) return p;
  }
  return fail(invalid("unknown shader pipeline: " + std::string(name) +
                      "; expected sprite, particles or procedural"));
}

std::string assemble(ShaderPipeline pipeline, Stage stage, const std::optional<std::string>& user) {
  const bool vertex = stage == Stage::Vertex;
  const std::string_view pre = prelude(pipeline);
  const std::string_view declaration = vertex ? kVertexDeclaration : kPixelDeclaration;
  const std::string_view user_line = vertex ? "\n#line 1 \"vertex.hlsl\"\n" : "\n#line 1 \"pixel.hlsl\"\n";
  // Editors on Windows often save UTF-8 with a byte-order mark; it is not HLSL.
  const std::string_view body = user ? without_bom(*user) : (vertex ? kDefaultVertex : kDefaultPixel);
  constexpr std::string_view wrapper_line = "\n#line 1 \"tdr_wrapper.hlsl\"\n";
  const std::string_view wrapper = wrapper_text(pipeline, stage);

  std::string text;
  text.reserve(hlsl::common.size() + pre.size() + 1 + declaration.size() + user_line.size() + body.size() +
               wrapper_line.size() + wrapper.size());
  text += hlsl::common;
  text += pre;
  text += '\n';
  text += declaration;
  text += user_line;
  text += body;
  text += wrapper_line;
  text += wrapper;
  return text;
}

CoreResult<ProgramBytecode> compile_program(ShaderPipeline pipeline, const std::optional<std::string>& vertex,
                                            const std::optional<std::string>& pixel,
                                            platform::HlslCompiler& compiler) {
  // Counted before assembly: the default texts and the prelude are ours and
  // do not count against the user's budget.
  const std::size_t supplied = (vertex ? vertex->size() : 0) + (pixel ? pixel->size() : 0);
  if (supplied > kMaxShaderSourceBytes) return fail(invalid("shader source exceeds 1 MiB"));

  auto vs = compile_stage(pipeline, Stage::Vertex, vertex, compiler);
  if (!vs) return fail(std::move(vs).error());
  auto ps = compile_stage(pipeline, Stage::Pixel, pixel, compiler);
  if (!ps) return fail(std::move(ps).error());
  return ProgramBytecode{std::move(vs).value(), std::move(ps).value()};
}

}  // namespace tdr::effects
