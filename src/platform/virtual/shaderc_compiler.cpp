// The HLSL compiler off Windows: glslang's HLSL front end through shaderc,
// producing SPIR-V for Vulkan 1.0 instead of DXBC.
//
// Resources. Vulkan binds by (set, binding), not by register, so every
// register the preludes declare gets a fixed place in descriptor set 0:
//
//   register  resource                 binding  Vulkan descriptor
//   t0        artwork                  0        sampled image
//   s0        artwork_sampler          1        sampler
//   b0        Canvas                   2        uniform buffer
//   b1        EffectValues             3        uniform buffer
//   t1..t4    pass_inputs[4]           4        sampled image, count 4
//
// pass_inputs is one array declared at t1, so it is one binding with four
// descriptors, as Vulkan arrays are. A stage only carries the bindings it
// uses; the renderer's set layout can hold all five for every pipeline.
//
// Stage interface. Vulkan matches stage inputs and outputs by location, not
// by semantic. glslang's HLSL front end numbers the fields of the entry
// point's structs in declaration order, skipping system values, before the
// optimiser drops unused ones, so the numbers never shift: the instance
// record's fields are vertex inputs at locations 0..n-1 (sprite 4, particles
// 6, procedural 8; fed per instance from the 128-byte record, field k at
// offset 16 k), and the VertexOutput fields after `position` are locations
// 0.. in both stages. Both stages declare the same VertexOutput, so their
// numbering agrees.
//
// Coordinate conventions. The preludes write Direct3D clip positions: y up,
// the top of the target at y = +1. Vulkan's clip space has y pointing down, so
// glslang is asked to negate position.y at the end of every vertex program
// (invert-y). Depth needs nothing: both APIs clip z to [0, w]. Rasterisation
// needs nothing either: both put pixel centres at .5 with the origin at the
// top-left, so SV_Position in a pixel program and fwidth/ddx/ddy mean the same.
// Winding needs nothing: after the mirror a triangle lands on the target
// where Direct3D puts it, and both APIs judge clockwise on the target (y
// down), so a front face stays a front face.
//
// Semantics. The HLSL semantics are kept as UserSemantic decorations, so
// that the device can match input-layout elements and stage links by name;
// it removes them again before handing the module to a driver.

#include <shaderc/shaderc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/hlsl_compiler.hpp"

namespace tdr::platform {

namespace {


struct Binding {
  const char* reg;
  const char* binding;
};
constexpr Binding kBindings[] = {
    {"t0", "0"}, {"s0", "1"}, {"b0", "2"}, {"b1", "3"}, {"t1", "4"},
};

struct OptionsDeleter {
  void operator()(shaderc_compile_options_t o) const { shaderc_compile_options_release(o); }
};
struct ResultDeleter {
  void operator()(shaderc_compilation_result_t r) const { shaderc_result_release(r); }
};
using Options = std::unique_ptr<std::remove_pointer_t<shaderc_compile_options_t>, OptionsDeleter>;
using ResultPtr = std::unique_ptr<std::remove_pointer_t<shaderc_compilation_result_t>, ResultDeleter>;

bool starts_with(const char* s, std::string_view prefix) {
  return s != nullptr && std::string_view(s).substr(0, prefix.size()) == prefix;
}

CompileBlobs failure(HRESULT hr, std::string message) {
  CompileBlobs blobs;
  blobs.hr = hr;
  blobs.has_errors = !message.empty();
  blobs.errors = std::move(message);
  return blobs;
}

Options make_options() {
  Options options(shaderc_compile_options_initialize());
  if (!options) return options;
  shaderc_compile_options_set_source_language(options.get(), shaderc_source_language_hlsl);
  shaderc_compile_options_set_target_env(options.get(), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);
  shaderc_compile_options_set_optimization_level(options.get(), shaderc_optimization_level_performance);
  shaderc_compile_options_set_hlsl_io_mapping(options.get(), true);
  shaderc_compile_options_set_invert_y(options.get(), true);
  // Keeps the HLSL semantics as UserSemantic decorations, so input layouts
  // can be matched by name as Direct3D does.
  shaderc_compile_options_set_hlsl_functionality1(options.get(), true);
  for (const Binding& b : kBindings) {
    shaderc_compile_options_set_hlsl_register_set_and_binding(options.get(), b.reg, "0", b.binding);
  }
  return options;
}

class ShadercCompiler final : public HlslCompiler {
 public:
  ShadercCompiler() : compiler_(shaderc_compiler_initialize()) {}
  ~ShadercCompiler() override {
    if (compiler_ != nullptr) shaderc_compiler_release(compiler_);
  }
  ShadercCompiler(const ShadercCompiler&) = delete;
  ShadercCompiler& operator=(const ShadercCompiler&) = delete;

  // The flags are Direct3D's; glslang has no strict mode, and the program is
  // always optimised for speed, which is what level 3 asks for.
  CompileBlobs D3DCompile(std::string_view source, const char* source_name, const char* entry, const char* target,
                          std::uint32_t /*flags1*/, std::uint32_t /*flags2*/) override {
    shaderc_shader_kind kind;
    if (starts_with(target, "vs_")) {
      kind = shaderc_vertex_shader;
    } else if (starts_with(target, "ps_")) {
      kind = shaderc_fragment_shader;
    } else {
      return failure(kE_INVALIDARG, std::string("unsupported target profile: ") + (target ? target : "(null)"));
    }
    if (compiler_ == nullptr) return failure(kE_OUTOFMEMORY, {});
    // Options are per call: shaderc allows one compiler to serve several
    // threads at once, but not shared mutable options.
    Options options = make_options();
    if (!options) return failure(kE_OUTOFMEMORY, {});

    ResultPtr result(shaderc_compile_into_spv(compiler_, source.data(), source.size(), kind,
                                              source_name ? source_name : "", entry ? entry : "main",
                                              options.get()));
    if (!result) return failure(kE_OUTOFMEMORY, {});

    if (shaderc_result_get_compilation_status(result.get()) != shaderc_compilation_status_success) {
      const char* message = shaderc_result_get_error_message(result.get());
      return failure(kE_FAIL, message ? message : "");
    }
    CompileBlobs blobs;
    blobs.hr = kS_OK;
    const std::size_t length = shaderc_result_get_length(result.get());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(shaderc_result_get_bytes(result.get()));
    if (bytes != nullptr && length > 0) {
      blobs.has_code = true;
      blobs.code.assign(bytes, bytes + length);
    }
    return blobs;
  }

  // The texts Windows gives for the HRESULTs this compiler returns, in the
  // form platform errors use: "<text> (0xXXXXXXXX)", or the bare code.
  std::string describe(HRESULT hr) override {
    const char* text = nullptr;
    switch (static_cast<std::uint32_t>(hr)) {
      case 0x80004005u:
        text = "Unspecified error";
        break;
      case 0x8007000Eu:
        text = "Not enough memory resources are available to complete this operation.";
        break;
      case 0x80070057u:
        text = "The parameter is incorrect.";
        break;
      case 0x80004001u:
        text = "Not implemented";
        break;
      default:
        break;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return text ? std::string(text) + " (" + code + ")" : std::string(code);
  }

 private:
  shaderc_compiler_t compiler_;
};

}  // namespace

std::shared_ptr<HlslCompiler> default_hlsl_compiler() { return std::make_shared<ShadercCompiler>(); }

}  // namespace tdr::platform
