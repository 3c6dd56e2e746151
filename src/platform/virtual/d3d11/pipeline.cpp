// Direct3D 11 on Vulkan (2 of 3): pipeline state. See pipeline.hpp
// for what this implements.

#include "platform/virtual/d3d11/pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

namespace tdr::platform::virtual_desktop {

namespace {

constexpr std::uint32_t kMagic = 0x07230203;
constexpr std::uint32_t kOpExtension = 10;
constexpr std::uint32_t kOpEntryPoint = 15;
constexpr std::uint32_t kOpVariable = 59;
constexpr std::uint32_t kOpDecorate = 71;
constexpr std::uint32_t kOpDecorateId = 332;
constexpr std::uint32_t kOpDecorateString = 5632;
constexpr std::uint32_t kOpMemberDecorateString = 5633;
constexpr std::uint32_t kDecorationBuiltIn = 11;
constexpr std::uint32_t kDecorationLocation = 30;
constexpr std::uint32_t kDecorationUserSemantic = 5635;
constexpr std::uint32_t kDecorationCounterBuffer = 5634;
constexpr std::uint32_t kStorageInput = 1;
constexpr std::uint32_t kStorageOutput = 3;

std::string literal_string(const std::vector<std::uint32_t>& w, std::size_t at, std::size_t end) {
  std::string s;
  for (std::size_t i = at; i < end; ++i) {
    for (int b = 0; b < 4; ++b) {
      const char c = static_cast<char>((w[i] >> (8 * b)) & 0xFF);
      if (c == '\0') return s;
      s.push_back(c);
    }
  }
  return s;
}

std::vector<std::uint32_t> to_words(const void* bytecode, std::size_t length) {
  std::vector<std::uint32_t> w(length / 4);
  if (!w.empty()) std::memcpy(w.data(), bytecode, w.size() * 4);
  return w;
}

}  // namespace

std::string semantic_key(std::string_view name, std::uint32_t index) {
  std::string s;
  for (char c : name) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // A name that ends in digits carries its index; a bare name is index 0.
  std::size_t digits = s.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) --digits;
  if (digits < s.size()) {
    index = static_cast<std::uint32_t>(std::stoul(s.substr(digits)));
    s.resize(digits);
  }
  return s + std::to_string(index);
}

bool reflect_spirv(const std::vector<std::uint32_t>& w, ShaderInterface* out) {
  if (w.size() < 5 || w[0] != kMagic) return false;
  std::unordered_map<std::uint32_t, std::uint32_t> location, storage;
  std::unordered_map<std::uint32_t, std::string> semantic;
  std::vector<std::uint32_t> order;
  std::string entry;
  for (std::size_t i = 5; i < w.size();) {
    const std::uint32_t count = w[i] >> 16, op = w[i] & 0xFFFF;
    if (count == 0 || i + count > w.size()) return false;
    if (op == kOpEntryPoint && count >= 4 && entry.empty()) entry = literal_string(w, i + 3, i + count);
    if (op == kOpDecorate && count >= 4 && w[i + 2] == kDecorationLocation) location[w[i + 1]] = w[i + 3];
    if (op == kOpDecorate && count >= 4 && w[i + 2] == kDecorationBuiltIn) location.erase(w[i + 1]);
    if (op == kOpDecorateString && count >= 4 && w[i + 2] == kDecorationUserSemantic) {
      semantic[w[i + 1]] = literal_string(w, i + 3, i + count);
    }
    if (op == kOpVariable && count >= 4 && (w[i + 3] == kStorageInput || w[i + 3] == kStorageOutput)) {
      storage[w[i + 2]] = w[i + 3];
      order.push_back(w[i + 2]);
    }
    i += count;
  }
  if (entry.empty()) return false;
  ShaderInterface io;
  io.entry = std::move(entry);
  for (std::uint32_t id : order) {
    auto loc = location.find(id);
    if (loc == location.end()) continue;  // a system value
    auto sem = semantic.find(id);
    StageVariable v{sem == semantic.end() ? std::string() : semantic_key(sem->second, 0), loc->second};
    (storage[id] == kStorageInput ? io.inputs : io.outputs).push_back(std::move(v));
  }
  *out = std::move(io);
  return true;
}

std::vector<std::uint32_t> strip_semantics(const std::vector<std::uint32_t>& w) {
  std::vector<std::uint32_t> out(w.begin(), w.begin() + std::min<std::size_t>(5, w.size()));
  for (std::size_t i = 5; i < w.size();) {
    const std::uint32_t count = std::max<std::uint32_t>(w[i] >> 16, 1), op = w[i] & 0xFFFF;
    bool drop = false;
    if (op == kOpDecorateString || op == kOpMemberDecorateString) drop = true;
    if (op == kOpDecorateId && count >= 3 && w[i + 2] == kDecorationCounterBuffer) drop = true;
    if (op == kOpExtension) {
      const std::string name = literal_string(w, i + 1, std::min<std::size_t>(i + count, w.size()));
      drop = name == "SPV_GOOGLE_hlsl_functionality1" || name == "SPV_GOOGLE_decorate_string";
    }
    if (!drop) out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(i),
                          w.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(i + count, w.size())));
    i += count;
  }
  return out;
}

namespace {

VkShaderModule make_module(Gpu& gpu, const std::vector<std::uint32_t>& code) {
  auto mi = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  mi.codeSize = code.size() * 4;
  mi.pCode = code.data();
  VkShaderModule m = VK_NULL_HANDLE;
  if (vkCreateShaderModule(gpu.device, &mi, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}

// The pixel program with each input moved to the location the vertex
// program gives the same semantic.
std::vector<std::uint32_t> relocate_inputs(const std::vector<std::uint32_t>& code, const ShaderInterface& ps_io,
                                           const ShaderInterface& vs_io, bool* changed) {
  std::unordered_map<std::uint32_t, std::uint32_t> move;  // old location -> new
  for (const StageVariable& in : ps_io.inputs) {
    for (const StageVariable& o : vs_io.outputs) {
      if (!in.semantic.empty() && o.semantic == in.semantic && o.location != in.location) move[in.location] = o.location;
    }
  }
  std::vector<std::uint32_t> w = code;
  *changed = !move.empty();
  if (move.empty()) return w;
  // Only the inputs' decorations move: outputs (SV_Target) keep theirs.
  std::unordered_map<std::uint32_t, std::uint32_t> storage;
  for (std::size_t i = 5; i < w.size(); i += std::max<std::uint32_t>(w[i] >> 16, 1)) {
    if ((w[i] & 0xFFFF) == kOpVariable && (w[i] >> 16) >= 4) storage[w[i + 2]] = w[i + 3];
  }
  for (std::size_t i = 5; i < w.size(); i += std::max<std::uint32_t>(w[i] >> 16, 1)) {
    if ((w[i] & 0xFFFF) == kOpDecorate && (w[i] >> 16) >= 4 && w[i + 2] == kDecorationLocation &&
        storage[w[i + 1]] == kStorageInput) {
      if (auto m = move.find(w[i + 3]); m != move.end()) w[i + 3] = m->second;
    }
  }
  return w;
}

}  // namespace

Shader::~Shader() {
  if (module && !gpu->lost()) vkDestroyShaderModule(gpu->device, module, nullptr);
}

HRESULT make_shader(Gpu& gpu, const void* bytecode, std::size_t length, VkShaderStageFlagBits,
                    std::shared_ptr<Shader>* out) {
  if (!bytecode || length < 20 || length % 4 != 0) return kE_INVALIDARG;
  const std::vector<std::uint32_t> words = to_words(bytecode, length);
  auto s = std::make_shared<Shader>();
  s->gpu = &gpu;
  if (!reflect_spirv(words, &s->io)) return kE_INVALIDARG;
  s->code = strip_semantics(words);
  s->module = make_module(gpu, s->code);
  if (!s->module) return kE_INVALIDARG;
  *out = std::move(s);
  return kS_OK;
}

PixelShader::~PixelShader() {
  if (!shader) return;
  for (auto& [key, module] : relocated) {
    if (module && !shader->gpu->lost()) vkDestroyShaderModule(shader->gpu->device, module, nullptr);
  }
}

HRESULT make_input_layout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                          std::size_t length, Com<ID3D11InputLayout>* out) {
  if (!out || (count > 0 && !elements) || count > 32 || !bytecode || length % 4 != 0) return kE_INVALIDARG;
  ShaderInterface io;
  if (!reflect_spirv(to_words(bytecode, length), &io)) return kE_INVALIDARG;
  auto layout = std::make_shared<InputLayout>();
  std::array<std::uint32_t, 16> next_offset{};
  struct Placed {
    std::string key;
    InputLayout::Attribute attribute;
  };
  std::vector<Placed> placed;
  for (UINT i = 0; i < count; ++i) {
    const D3D11_INPUT_ELEMENT_DESC& e = elements[i];
    if (!e.SemanticName || e.InputSlot >= 16) return kE_INVALIDARG;
    VkFormat format;
    std::uint32_t size;
    switch (e.Format) {
      case kDXGI_FORMAT_R32G32B32A32_FLOAT: format = VK_FORMAT_R32G32B32A32_SFLOAT; size = 16; break;
      case kDXGI_FORMAT_R32G32B32_FLOAT: format = VK_FORMAT_R32G32B32_SFLOAT; size = 12; break;
      case kDXGI_FORMAT_R32G32_FLOAT: format = VK_FORMAT_R32G32_SFLOAT; size = 8; break;
      case kDXGI_FORMAT_R32_FLOAT: format = VK_FORMAT_R32_SFLOAT; size = 4; break;
      default: return kE_INVALIDARG;
    }
    const bool instanced = e.InputSlotClass == kD3D11_INPUT_PER_INSTANCE_DATA;
    if (e.InputSlotClass > kD3D11_INPUT_PER_INSTANCE_DATA || (instanced && e.InstanceDataStepRate != 1) ||
        (!instanced && e.InstanceDataStepRate != 0)) {
      return kE_INVALIDARG;  // one instance per step is all this device draws
    }
    if (layout->used[e.InputSlot] && layout->per_instance[e.InputSlot] != instanced) return kE_INVALIDARG;
    layout->used[e.InputSlot] = true;
    layout->per_instance[e.InputSlot] = instanced;
    const std::uint32_t offset = e.AlignedByteOffset == 0xFFFFFFFFu ? next_offset[e.InputSlot] : e.AlignedByteOffset;
    next_offset[e.InputSlot] = offset + size;
    const std::string key = semantic_key(e.SemanticName, e.SemanticIndex);
    for (const Placed& p : placed) {
      if (p.key == key) return kE_INVALIDARG;  // one element per semantic
    }
    placed.push_back({key, {0, e.InputSlot, offset, format}});
  }
  // Every input the program reads must come from an element; elements the
  // program does not read are allowed.
  for (const StageVariable& in : io.inputs) {
    auto it = std::find_if(placed.begin(), placed.end(), [&](const Placed& p) { return p.key == in.semantic; });
    if (it == placed.end()) return kE_INVALIDARG;
    InputLayout::Attribute a = it->attribute;
    a.location = in.location;
    layout->attributes.push_back(a);
  }
  *out = std::move(layout);
  return kS_OK;
}

namespace {

bool blend_factor(UINT f, VkBlendFactor* out) {
  switch (f) {
    case kD3D11_BLEND_ZERO: *out = VK_BLEND_FACTOR_ZERO; return true;
    case kD3D11_BLEND_ONE: *out = VK_BLEND_FACTOR_ONE; return true;
    case kD3D11_BLEND_SRC_COLOR: *out = VK_BLEND_FACTOR_SRC_COLOR; return true;
    case kD3D11_BLEND_INV_SRC_COLOR: *out = VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR; return true;
    case kD3D11_BLEND_SRC_ALPHA: *out = VK_BLEND_FACTOR_SRC_ALPHA; return true;
    case kD3D11_BLEND_INV_SRC_ALPHA: *out = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA; return true;
    case kD3D11_BLEND_DEST_ALPHA: *out = VK_BLEND_FACTOR_DST_ALPHA; return true;
    case kD3D11_BLEND_INV_DEST_ALPHA: *out = VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA; return true;
    case kD3D11_BLEND_DEST_COLOR: *out = VK_BLEND_FACTOR_DST_COLOR; return true;
    case kD3D11_BLEND_INV_DEST_COLOR: *out = VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR; return true;
    default: return false;
  }
}

bool blend_op(UINT op, VkBlendOp* out) {
  switch (op) {
    case kD3D11_BLEND_OP_ADD: *out = VK_BLEND_OP_ADD; return true;
    case kD3D11_BLEND_OP_SUBTRACT: *out = VK_BLEND_OP_SUBTRACT; return true;
    case kD3D11_BLEND_OP_REV_SUBTRACT: *out = VK_BLEND_OP_REVERSE_SUBTRACT; return true;
    case kD3D11_BLEND_OP_MIN: *out = VK_BLEND_OP_MIN; return true;
    case kD3D11_BLEND_OP_MAX: *out = VK_BLEND_OP_MAX; return true;
    default: return false;
  }
}

}  // namespace

HRESULT make_blend_state(const D3D11_BLEND_DESC& d, Com<ID3D11BlendState>* out) {
  // One render target is all this device draws into.
  if (!out || d.AlphaToCoverageEnable || d.IndependentBlendEnable) return kE_INVALIDARG;
  const D3D11_RENDER_TARGET_BLEND_DESC& r = d.RenderTarget[0];
  auto s = std::make_shared<BlendState>();
  VkPipelineColorBlendAttachmentState& a = s->attachment;
  a.blendEnable = r.BlendEnable ? VK_TRUE : VK_FALSE;
  if (r.BlendEnable && (!blend_factor(r.SrcBlend, &a.srcColorBlendFactor) ||
                        !blend_factor(r.DestBlend, &a.dstColorBlendFactor) ||
                        !blend_factor(r.SrcBlendAlpha, &a.srcAlphaBlendFactor) ||
                        !blend_factor(r.DestBlendAlpha, &a.dstAlphaBlendFactor) ||
                        !blend_op(r.BlendOp, &a.colorBlendOp) || !blend_op(r.BlendOpAlpha, &a.alphaBlendOp))) {
    return kE_INVALIDARG;
  }
  // Channels as the mask names them in both APIs: bit 0 red ... bit 3 alpha.
  a.colorWriteMask = r.RenderTargetWriteMask & 0xF;
  *out = std::move(s);
  return kS_OK;
}

HRESULT make_rasterizer_state(const D3D11_RASTERIZER_DESC& d, Com<ID3D11RasterizerState>* out) {
  if (!out || d.FillMode != kD3D11_FILL_SOLID || d.CullMode < kD3D11_CULL_NONE || d.CullMode > kD3D11_CULL_BACK ||
      d.MultisampleEnable) {
    return kE_INVALIDARG;
  }
  auto s = std::make_shared<RasterizerState>();
  s->desc = d;
  *out = std::move(s);
  return kS_OK;
}

Pipelines::~Pipelines() {
  if (gpu_.lost()) return;  // the hung work may still use them
  for (auto& [key, made] : made_) vkDestroyPipeline(gpu_.device, made.pipeline, nullptr);
}

VkPipeline Pipelines::get(const PipelineKey& key, VertexShader& vs, PixelShader& ps) {
  if (auto it = made_.find(key); it != made_.end()) return it->second.pipeline;

  // The pixel stage's inputs where the vertex stage writes the same semantics.
  std::vector<std::uint32_t> mapping;
  for (const StageVariable& o : vs.shader->io.outputs) {
    mapping.push_back(o.location);
    mapping.insert(mapping.end(), o.semantic.begin(), o.semantic.end());
  }
  VkShaderModule fragment = ps.shader->module;
  bool changed = false;
  std::vector<std::uint32_t> moved = relocate_inputs(ps.shader->code, ps.shader->io, vs.shader->io, &changed);
  if (changed) {
    VkShaderModule& m = ps.relocated[mapping];
    if (!m) m = make_module(gpu_, moved);
    if (!m) return VK_NULL_HANDLE;
    fragment = m;
  }

  VkPipelineShaderStageCreateInfo stages[2] = {
      vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
      vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs.shader->module;
  stages[0].pName = vs.shader->io.entry.c_str();
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment;
  stages[1].pName = ps.shader->io.entry.c_str();

  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  if (key.layout) {
    for (std::uint32_t slot = 0; slot < 16; ++slot) {
      if (!key.layout->used[slot]) continue;
      bindings.push_back({slot, key.strides[slot],
                          key.layout->per_instance[slot] ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
    }
    for (const InputLayout::Attribute& a : key.layout->attributes) {
      attributes.push_back({a.location, a.slot, a.format, a.offset});
    }
  }
  auto vi = vk_info<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  vi.vertexBindingDescriptionCount = static_cast<std::uint32_t>(bindings.size());
  vi.pVertexBindingDescriptions = bindings.data();
  vi.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
  vi.pVertexAttributeDescriptions = attributes.data();

  auto ia = vk_info<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  switch (key.topology) {
    case kD3D11_PRIMITIVE_TOPOLOGY_LINELIST: ia.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST; break;
    case kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP: ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP; break;
    default: ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST; break;
  }
  auto vp = vk_info<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  vp.viewportCount = 1;
  vp.scissorCount = 1;

  // Direct3D's default state: solid, back faces culled, clockwise in front,
  // depth clipped. The compiler mirrors clip-space y, and Vulkan's
  // framebuffer y points down as Direct3D's render-target y does, so a
  // triangle clockwise on the target is clockwise to both.
  const D3D11_RASTERIZER_DESC rd = key.raster ? key.raster->desc : D3D11_RASTERIZER_DESC{};
  auto rs = vk_info<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = rd.CullMode == kD3D11_CULL_FRONT  ? VK_CULL_MODE_FRONT_BIT
                : rd.CullMode == kD3D11_CULL_BACK ? VK_CULL_MODE_BACK_BIT
                                                  : VK_CULL_MODE_NONE;
  rs.frontFace = rd.FrontCounterClockwise ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  rs.lineWidth = 1.0f;
  auto ms = vk_info<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState attachment{};
  if (key.blend) {
    attachment = key.blend->attachment;
  } else {
    attachment.colorWriteMask = 0xF;
  }
  auto cb = vk_info<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  cb.attachmentCount = 1;
  cb.pAttachments = &attachment;
  const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto ds = vk_info<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  ds.dynamicStateCount = 2;
  ds.pDynamicStates = dynamic;

  auto pi = vk_info<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &vi;
  pi.pInputAssemblyState = &ia;
  pi.pViewportState = &vp;
  pi.pRasterizationState = &rs;
  pi.pMultisampleState = &ms;
  pi.pColorBlendState = &cb;
  pi.pDynamicState = &ds;
  pi.layout = gpu_.pipeline_layout;
  pi.renderPass = gpu_.render_pass;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(gpu_.device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  Made& made = made_[key];
  made.pipeline = pipeline;
  made.programs.vertex = std::make_shared<const std::vector<std::uint32_t>>(vs.shader->code);
  made.programs.pixel = std::make_shared<const std::vector<std::uint32_t>>(changed ? moved : ps.shader->code);
  made.keep.push_back(vs.shared_from_this());
  made.keep.push_back(ps.shared_from_this());
  if (key.layout) made.keep.push_back(key.layout->shared_from_this());
  if (key.blend) made.keep.push_back(key.blend->shared_from_this());
  if (key.raster) made.keep.push_back(key.raster->shared_from_this());
  return pipeline;
}

Pipelines::Programs Pipelines::programs(const PipelineKey& key) const {
  auto it = made_.find(key);
  return it == made_.end() ? Programs{} : it->second.programs;
}

}  // namespace tdr::platform::virtual_desktop
