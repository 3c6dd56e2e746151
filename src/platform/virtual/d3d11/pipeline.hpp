#pragma once
// Direct3D 11 on Vulkan (2 of 3): pipeline state.
//
// Implements
//  - reading the HLSL semantics our compiler leaves in SPIR-V (UserSemantic
//    decorations: upper-case, index only where the source wrote one) and
//    removing them before the module reaches the driver, so that no device
//    extension is needed for them;
//  - ID3D11VertexShader and ID3D11PixelShader from that SPIR-V;
//  - ID3D11InputLayout: elements matched to the vertex shader's input
//    locations by semantic name and index, as Direct3D does; an input no
//    element provides is E_INVALIDARG, Direct3D's answer;
//  - ID3D11BlendState and ID3D11RasterizerState;
//  - the Vulkan pipeline for one combination of them (Pipelines): vertex
//    stage outputs are linked to pixel stage inputs by semantic (Vulkan links
//    by location), strides come from the bound vertex buffers, viewport and
//    scissor are dynamic.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/graphics.hpp"
#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/d3d11/device.hpp"

namespace tdr::platform::virtual_desktop {

// One stage variable as the program declares it.
struct StageVariable {
  std::string semantic;  // upper-case, with its index ("TEXCOORD3"; "POSITION" means index 0)
  std::uint32_t location = 0;
};

struct ShaderInterface {
  std::string entry;                   // the entry point's name, as the source named it
  std::vector<StageVariable> inputs;   // located inputs (no system values)
  std::vector<StageVariable> outputs;  // located outputs
};

// Reads the located inputs and outputs with their semantics; false when
// the words are not a SPIR-V module.
bool reflect_spirv(const std::vector<std::uint32_t>& words, ShaderInterface* out);
// The module without its semantic decorations and their extensions.
std::vector<std::uint32_t> strip_semantics(const std::vector<std::uint32_t>& words);
// Semantic "NAME" + index as reflection spells it: TEXCOORD0 and TEXCOORD are
// one semantic.
std::string semantic_key(std::string_view name, std::uint32_t index);

class Shader {
 public:
  ~Shader();
  Gpu* gpu = nullptr;
  VkShaderModule module = VK_NULL_HANDLE;
  std::vector<std::uint32_t> code;  // stripped, for relocated copies
  ShaderInterface io;
};

HRESULT make_shader(Gpu& gpu, const void* bytecode, std::size_t length, VkShaderStageFlagBits stage,
                    std::shared_ptr<Shader>* out);

class VertexShader final : public ID3D11VertexShader, public std::enable_shared_from_this<VertexShader>, Counted<LiveKind::Com> {
 public:
  std::shared_ptr<Shader> shader;
};
class PixelShader final : public ID3D11PixelShader, public std::enable_shared_from_this<PixelShader>, Counted<LiveKind::Com> {
 public:
  std::shared_ptr<Shader> shader;
  // Copies with inputs renumbered to meet a vertex stage, by the vertex
  // stage's outputs.
  std::map<std::vector<std::uint32_t>, VkShaderModule> relocated;
  ~PixelShader() override;
};

class InputLayout final : public ID3D11InputLayout, public std::enable_shared_from_this<InputLayout>, Counted<LiveKind::Com> {
 public:
  struct Attribute {
    std::uint32_t location, slot, offset;
    VkFormat format;
  };
  std::vector<Attribute> attributes;
  // Per slot: true when the slot steps per instance.
  std::array<bool, 16> per_instance{};
  std::array<bool, 16> used{};
};

HRESULT make_input_layout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                          std::size_t length, Com<ID3D11InputLayout>* out);

class BlendState final : public ID3D11BlendState, public std::enable_shared_from_this<BlendState>, Counted<LiveKind::Com> {
 public:
  VkPipelineColorBlendAttachmentState attachment{};
};
HRESULT make_blend_state(const D3D11_BLEND_DESC& desc, Com<ID3D11BlendState>* out);

class RasterizerState final : public ID3D11RasterizerState, public std::enable_shared_from_this<RasterizerState>, Counted<LiveKind::Com> {
 public:
  D3D11_RASTERIZER_DESC desc;
};
HRESULT make_rasterizer_state(const D3D11_RASTERIZER_DESC& desc, Com<ID3D11RasterizerState>* out);

// What fixes a Vulkan pipeline here.
struct PipelineKey {
  const VertexShader* vs = nullptr;
  const PixelShader* ps = nullptr;
  const InputLayout* layout = nullptr;
  const BlendState* blend = nullptr;      // null: blending off
  const RasterizerState* raster = nullptr;  // null: Direct3D's default state
  UINT topology = 0;
  std::array<std::uint32_t, 16> strides{};
  auto tie() const { return std::tie(vs, ps, layout, blend, raster, topology, strides); }
  bool operator<(const PipelineKey& o) const { return tie() < o.tie(); }
};

// The pipelines of one context; they go with it.
class Pipelines {
 public:
  explicit Pipelines(Gpu& gpu) : gpu_(gpu) {}
  ~Pipelines();
  Pipelines(const Pipelines&) = delete;
  Pipelines& operator=(const Pipelines&) = delete;
  // The pipeline for `key` (its objects must be alive), made on first use;
  // VK_NULL_HANDLE when it cannot be made.
  VkPipeline get(const PipelineKey& key, VertexShader& vs, PixelShader& ps);
  // The SPIR-V the pipeline for `key` was made of (the pixel program with
  // its inputs renumbered where that was needed); none before it is made.
  struct Programs {
    std::shared_ptr<const std::vector<std::uint32_t>> vertex, pixel;
  };
  Programs programs(const PipelineKey& key) const;

 private:
  struct Made {
    VkPipeline pipeline = VK_NULL_HANDLE;
    Programs programs;
    // The key's objects stay alive with their pipeline, so that no address
    // in a key is ever reused by another object.
    std::vector<std::shared_ptr<const void>> keep;
  };
  Gpu& gpu_;
  std::map<PipelineKey, Made> made_;
};

}  // namespace tdr::platform::virtual_desktop
