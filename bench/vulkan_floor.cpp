// The device's floor for one frame of the sprite renderer: the least Vulkan
// work that draws the same frame. bench_effects.py records one frame's draws
// on the virtual desktop (VirtualDesktop.keep_draw_inputs) and writes them to
// a file; this program sets up the device and queue as the virtual platform
// does (the first device offering Vulkan 1.1 and a graphics queue, one queue,
// no validation) and then, per frame:
//
//   writes every draw's instance data into one host buffer, records one
//   render pass that clears the target, binds each pipeline once and makes
//   the same draws with the same vertex and instance counts, copies the
//   target into a host buffer in the same command buffer, submits once,
//   waits, and copies the pixels into fresh memory.
//
// Pipelines, descriptor set and buffers are made once. By default every draw
// uses a pass-through program: each instance's cell (its rect on the target)
// cut into as many quads as the draw has vertices for, sampling the atlas,
// with the draw's own blend. With --own-shaders each draw uses the SPIR-V
// programs it was drawn with, its input layout and its constant buffers, so
// that the line separates what the shaders cost from what we add around
// them. The atlas is the one the frame was drawn from (particle programs
// skip clear texels, so its content is part of the work).
//
//     vulkan_floor FILE [--own-shaders] [--frames N] [--write PIXELS]
//         prints "<frames per second> <CPU ms per frame> <device name>";
//         --write saves the last frame's BGRA bytes, so that a caller can
//         check that the replay drew the frame it was recorded from
//
// FILE: little-endian u32 words: "TDRF", 1, the draw count, then per draw:
// target width, height, vertices, instances, topology, stride, the 8 blend
// words, the attribute count and per attribute (location, offset, format),
// then five byte strings (instance data, canvas, values, vertex SPIR-V, pixel
// SPIR-V) and two texts (entry points), each as its length and its bytes,
// then the width and height of the texture at t0 and its pixels as a byte
// string (rows tightly packed).

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <sys/resource.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// One recorded draw. read_draws fills it from FILE, except for the last two fields, which main
// works out while it builds the instance buffer and the pipelines.
struct Draw {
  std::uint32_t width = 0, height = 0, vertices = 0, instances = 0, topology = 0, stride = 0;
  // In order: enable, source and destination colour factors, colour op, source and destination
  // alpha factors, alpha op, write mask. main casts the factors and ops straight to Vulkan's
  // enums, so the file has to hold Vulkan's numbers, not Direct3D's.
  std::array<std::uint32_t, 8> blend{};
  struct Attribute {
    // The format is cast to VkFormat as it stands, and the offset counts bytes from the start of
    // one instance.
    std::uint32_t location, offset, format;
  };
  std::vector<Attribute> attributes;
  std::vector<std::uint8_t> instance_data, canvas, values;
  std::vector<std::uint32_t> vertex_code, pixel_code;
  std::string vertex_entry, pixel_entry;
  std::uint32_t texture_width = 0, texture_height = 0;
  std::vector<std::uint8_t> texture;  // at t0: the atlas
  // Index into main's list of pipelines. Draws with equal state share one index.
  std::size_t pipeline = 0;
  // Where this draw's instance data starts in the one shared instance buffer, in bytes; a multiple
  // of 256.
  VkDeviceSize data_offset = 0;
};

// A bounds-checked cursor over the file's bytes. Failure is sticky: once a read runs past the end,
// ok() stays false, so a caller may read a whole record and test once. What is read after a
// failure means nothing and must not be used.
class Reader {
 public:
  explicit Reader(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
  bool ok() const { return ok_; }
  std::uint32_t word() {
    std::uint32_t w = 0;
    // A short read leaves the cursor where it is and returns 0, so counts taken from a cut-off
    // file become zero instead of garbage.
    if (at_ + 4 > bytes_.size()) {
      ok_ = false;
      return 0;
    }
    // The cursor need not be aligned to four bytes, because byte strings carry no padding; memcpy
    // copes with that. The bytes are taken in host order, so the host has to be little-endian like
    // the file.
    std::memcpy(&w, bytes_.data() + at_, 4);
    at_ += 4;
    return w;
  }
  // Reads a length word and then that many bytes. A string of length 5 moves the cursor by 9, and
  // an empty one by 4.
  std::vector<std::uint8_t> bytes() {
    const std::uint32_t n = word();
    // The length is compared with what is left before anything is copied, so a length that is too
    // large yields an empty vector and the sticky failure.
    if (!ok_ || at_ + n > bytes_.size()) {
      ok_ = false;
      return {};
    }
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Reads the whole file into memory, then walks it in the order the header gives. The result is
// nullopt for a file that does not open, a wrong first or second word, or any draw cut short. A
// count of zero gives an empty list, which main turns down.
std::optional<std::vector<Draw>> read_draws(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Reader r(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  // The first byte of the file lands in the lowest byte of the word, so 'T' (0x54) is at the right
  // end of the constant and 'F' (0x46) at the left.
  if (r.word() != 0x46524454u || r.word() != 1) return std::nullopt;  // "TDRF", version 1
  std::vector<Draw> draws(r.word());
  for (Draw& d : draws) {
    d.width = r.word();
    d.height = r.word();
    d.vertices = r.word();
    d.instances = r.word();
    d.topology = r.word();
    d.stride = r.word();
    for (auto& b : d.blend) b = r.word();
    d.attributes.resize(r.word());
    // The order of the reads matters here. A braced list evaluates its elements from left to
    // right, so the three words go to location, offset and format as they lie in the file;
    // function arguments would give no such promise.
    for (auto& a : d.attributes) a = {r.word(), r.word(), r.word()};
    d.instance_data = r.bytes();
    d.canvas = r.bytes();
    d.values = r.bytes();
    for (std::vector<std::uint32_t>* code : {&d.vertex_code, &d.pixel_code}) {
      const std::vector<std::uint8_t> b = r.bytes();
      // SPIR-V is made of 32-bit words, so the byte string is cut to whole words: 10 bytes would
      // give 2 words and drop the last 2 bytes.
      code->resize(b.size() / 4);
      std::memcpy(code->data(), b.data(), code->size() * 4);
    }
    const std::vector<std::uint8_t> ve = r.bytes(), pe = r.bytes();
    d.vertex_entry.assign(ve.begin(), ve.end());
    d.pixel_entry.assign(pe.begin(), pe.end());
    d.texture_width = r.word();
    d.texture_height = r.word();
    d.texture = r.bytes();
    // One test per draw is enough because Reader keeps its failure. It also stops the loop at the
    // first bad draw.
    if (!r.ok()) return std::nullopt;
  }
  return draws;
}

// The pass-through programs.
constexpr const char* kVertex = R"(#version 450
layout(location = 0) in vec4 rect;
layout(location = 1) in vec4 region;
layout(set = 0, binding = 2) uniform Canvas { vec4 dimensions; vec4 offset; } canvas;
layout(push_constant) uniform Grid { uint side; } grid;
layout(location = 0) out vec2 uv;
void main() {
  const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(0, 1), vec2(1, 0), vec2(1, 1));
  uint q = uint(gl_VertexIndex) / 6u;
  vec2 at = (vec2(float(q % grid.side), float(q / grid.side)) + corners[uint(gl_VertexIndex) % 6u]) / float(grid.side);
  vec2 px = rect.xy + canvas.offset.xy + at * rect.zw;
  uv = (region.xy + at * region.zw) / canvas.dimensions.zw;
  gl_Position = vec4(px / canvas.dimensions.xy * 2.0 - 1.0, 0.0, 1.0);
}
)";
// Texture and sampler are separate objects at bindings 0 and 1, to match the set layout main
// builds. The texel goes out unchanged; what happens to the target is left to the draw's blend
// state.
constexpr const char* kPixel = R"(#version 450
layout(set = 0, binding = 0) uniform texture2D atlas;
layout(set = 0, binding = 1) uniform sampler linear;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() { color = texture(sampler2D(atlas, linear), uv); }
)";

// Turns one GLSL text into SPIR-V. An empty vector means failure: a parse error also prints
// glslang's log, a link error prints nothing. Call it only between glslang's InitializeProcess and
// FinalizeProcess, as main does.
std::vector<std::uint32_t> compile_glsl(const char* text, EShLanguage stage) {
  glslang::TShader shader(stage);
  shader.setStrings(&text, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
  // SPIR-V 1.3 is the newest version that Vulkan 1.1 has to accept, and Device::init takes no
  // device below 1.1. Raising this target means raising the device's requirement as well.
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  std::vector<std::uint32_t> spirv;
  if (!shader.parse(GetDefaultResources(), 450, false, messages)) {
    std::fprintf(stderr, "%s\n", shader.getInfoLog());
    return spirv;
  }
  // Declared after the shader so that it is destroyed before it: glslang wants a linked program
  // gone before the shaders linked into it.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) return spirv;
  glslang::GlslangToSpv(*program.getIntermediate(stage), spirv);
  return spirv;
}

// Starts a Vulkan structure with its type set and all else zero, so pNext is null and the flags
// are empty. The callers below rely on that and set only the fields that differ from zero.
template <class T>
T info(VkStructureType type) {
  T t{};
  t.sType = type;
  return t;
}

// User plus system time of the whole process, in seconds. It covers all threads, so a driver's own
// threads count too, while time spent asleep on a fence does not. Only the difference of two calls
// is of use.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The instance, the first suitable device and its one queue. Nothing else works before init() has
// returned true; after that the members do not change, and Run and main borrow the handles.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  std::string name;

  // Everything made on the device goes with the process.
  ~Device() {
    // init() can give up before there is a device, hence the test. The wait lets main return early
    // from any later step without leaving work running on the queue.
    if (device) vkDeviceWaitIdle(device);
  }

  // Picks the first device, in the driver's order, that has Vulkan 1.1 and a graphics queue
  // family, with no regard to speed. On a machine with several devices the figures therefore
  // depend on that order, which is why main prints the device's name.
  bool init() {
    auto app = info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "tandril";
    app.apiVersion = VK_API_VERSION_1_1;
    auto ici = info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    if (vkCreateInstance(&ici, nullptr, &instance) != VK_SUCCESS) return false;
    std::uint32_t n = 0;
    // The usual pair of calls: the first asks for the count, the second fills the list. With no
    // devices n stays 0, the loop below does nothing and init() returns false.
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devices(n);
    vkEnumeratePhysicalDevices(instance, &n, devices.data());
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceProperties props;
      vkGetPhysicalDeviceProperties(d, &props);
      // Vulkan packs major, minor and patch into one number with the major part on top, so a plain
      // comparison lets 1.1.0 and everything later through.
      if (props.apiVersion < VK_API_VERSION_1_1) continue;
      std::uint32_t qn = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, nullptr);
      std::vector<VkQueueFamilyProperties> families(qn);
      vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, families.data());
      // The loop ends as soon as physical is set, so physical, family and name come from the same
      // match. physical doubles as the "found" mark for the tests that follow.
      for (std::uint32_t i = 0; i < qn && !physical; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
          physical = d;
          family = i;
          name = props.deviceName;
        }
      }
      if (physical) break;
    }
    if (!physical) return false;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    const float priority = 1.0f;
    auto qci = info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    auto dev = info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dev.queueCreateInfoCount = 1;
    dev.pQueueCreateInfos = &qci;
    if (vkCreateDevice(physical, &dev, nullptr, &device) != VK_SUCCESS) return false;
    vkGetDeviceQueue(device, family, 0, &queue);
    return true;
  }

  // Returns the first memory type that the resource allows and that has at least the wanted
  // properties. With bits 0b1010 only types 1 and 3 are looked at; if type 1 lacks a property, the
  // answer is 3. UINT32_MAX means that none fits.
  std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const {
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want) return i;
    }
    return UINT32_MAX;
  }
};

// Makes the run's Vulkan objects; they last as long as the process.
struct Run {
  Device& d;
  explicit Run(Device& device) : d(device) {}

  // Gives each resource an allocation of its own and returns a null handle on failure. The index
  // is tested before the call, since UINT32_MAX is no index Vulkan may be given.
  VkDeviceMemory allocate(VkMemoryRequirements req, VkMemoryPropertyFlags want) {
    auto ai = info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = d.memory_type(req.memoryTypeBits, want);
    VkDeviceMemory m = VK_NULL_HANDLE;
    if (ai.memoryTypeIndex == UINT32_MAX || vkAllocateMemory(d.device, &ai, nullptr, &m) != VK_SUCCESS) return m;
    return m;
  }

  struct Host {
    VkBuffer buffer = VK_NULL_HANDLE;
    void* mapped = nullptr;
  };
  // Makes a buffer that stays mapped for the life of the process. The memory is coherent, so
  // writes through `mapped` need no flush and reads no invalidation. On failure both members are
  // null, and callers test `buffer`.
  Host host_buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    auto bi = info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    // Vulkan does not allow a buffer of size zero, and the instance buffer would have that size if
    // no draw carried instance data.
    bi.size = std::max<VkDeviceSize>(size, 16);
    bi.usage = usage;
    Host h;
    if (vkCreateBuffer(d.device, &bi, nullptr, &h.buffer) != VK_SUCCESS) return {};
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d.device, h.buffer, &req);
    VkDeviceMemory m = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // The order counts: memory has to be bound to the buffer before use, and each step runs only
    // if the one before it worked.
    if (!m || vkBindBufferMemory(d.device, h.buffer, m, 0) != VK_SUCCESS ||
        vkMapMemory(d.device, m, 0, VK_WHOLE_SIZE, 0, &h.mapped) != VK_SUCCESS) {
      return {};
    }
    return h;
  }

  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
  };
  // Makes a single-level BGRA image with its view. The target and the atlas both come from here,
  // so the usage flags are the union of what the two need: attachment and copy source for one,
  // copy destination and sampling for the other.
  Image image(std::uint32_t w, std::uint32_t h) {
    auto ii = info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ii.imageType = VK_IMAGE_TYPE_2D;
    // The same format as in the view below and the render pass in main; the three have to agree.
    // No conversion takes place, so the atlas bytes in FILE must already be in BGRA order.
    ii.format = VK_FORMAT_B8G8R8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Image out;
    if (vkCreateImage(d.device, &ii, nullptr, &out.image) != VK_SUCCESS) return {};
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d.device, out.image, &req);
    // Device-local memory is not mapped here, so pixels get in and out only through copies from
    // and to host buffers.
    VkDeviceMemory m = allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!m || vkBindImageMemory(d.device, out.image, m, 0) != VK_SUCCESS) return {};
    auto vi = info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = out.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_B8G8R8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(d.device, &vi, nullptr, &out.view) != VK_SUCCESS) return {};
    return out;
  }

  // Vulkan wants the size in bytes but the code as words, hence the factor 4. Empty code gives a
  // null handle without asking the device, so a draw recorded without its SPIR-V ends in main's
  // error message.
  VkShaderModule module(const std::vector<std::uint32_t>& code) {
    auto mi = info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    mi.codeSize = code.size() * 4;
    mi.pCode = code.data();
    VkShaderModule m = VK_NULL_HANDLE;
    if (code.empty() || vkCreateShaderModule(d.device, &mi, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
  }
};

// The bluntest barrier there is: all earlier writes on the queue are finished and visible before
// any later command reads or writes. It changes no image layout, so the images must already be in
// the layout the next command names.
void barrier(VkCommandBuffer cb) {
  auto mb = info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                       nullptr, 0, nullptr);
}

// Prints the message and returns the exit code, so that main can report and leave in one
// statement.
int fail(const char* what) {
  std::fprintf(stderr, "vulkan_floor: %s\n", what);
  return 1;
}

}  // namespace

// Everything is set up once, in the order the objects depend on each other: render pass, set
// layout, images, buffers, descriptor set, pipelines, command buffer, atlas upload. One frame then
// runs untimed, the others are timed, and the medians are printed.
int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: vulkan_floor FILE [--own-shaders] [--frames N]");
  bool own = false;
  int frames = 40;
  const char* write = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--own-shaders") == 0) own = true;
    // atoi gives 0 for text that is no number; the lower bound of 1 keeps the timed loop from
    // being empty, since the medians below index into its results. An option that lacks its value
    // at the end of the line is ignored.
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) write = argv[++i];
  }
  auto read = read_draws(argv[1]);
  if (!read || read->empty()) return fail("cannot read the draws");
  // Not const, since main fills in data_offset and pipeline. The vector must not grow or move from
  // here on: made_for keeps pointers to its elements.
  std::vector<Draw>& draws = *read;
  const std::uint32_t W = draws[0].width, H = draws[0].height;
  for (const Draw& dr : draws) {
    // There is one framebuffer, and the viewport is fixed in the pipelines, so all draws must
    // share one target size.
    if (dr.width != W || dr.height != H) return fail("a draw into another target (not replayed)");
    // 32 bytes are the two vec4 of the Canvas block that kVertex reads.
    if (dr.canvas.size() < 32) return fail("a draw without its canvas constants");
  }
  const std::uint32_t atlas_w = draws[0].texture_width, atlas_h = draws[0].texture_height;
  // Four bytes per texel, tightly packed. The product is formed in size_t because it can pass 32
  // bits. The exact match also guarantees that the later memcpy fills the upload buffer without
  // running over it.
  if (atlas_w == 0 || atlas_h == 0 || draws[0].texture.size() != std::size_t{atlas_w} * atlas_h * 4) {
    return fail("a draw without its atlas");
  }

  Device device;
  if (!device.init()) return fail("no Vulkan 1.1 device");
  Run run(device);
  VkDevice dev = device.device;

  // The render pass clears the target: the least a frame that starts from
  // transparent can do.
  VkAttachmentDescription color{};
  color.format = VK_FORMAT_B8G8R8A8_UNORM;
  color.samples = VK_SAMPLE_COUNT_1_BIT;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The old contents are dropped at the start of every pass, which the clear makes harmless and
  // which spares a transition back from the copy layout.
  color.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The pass itself moves the target to the layout that the copy in `frame` names, so no image
  // barrier is needed there. Change the two together.
  color.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  auto rp = info<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  rp.attachmentCount = 1;
  rp.pAttachments = &color;
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  VkRenderPass pass = VK_NULL_HANDLE;
  if (vkCreateRenderPass(dev, &rp, nullptr, &pass) != VK_SUCCESS) return fail("render pass");

  // Set 0 as our compiler places registers: t0, s0, b0, b1, t1..t4.
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // The last entry is an array of four images under one binding number, standing for t1 to t4.
  // With t0 that makes five sampled images, one sampler and two uniform buffers, the very numbers
  // the descriptor pool is sized for.
  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, stages, nullptr}, {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, stages, nullptr},
      {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr}, {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr},
      {4, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4, stages, nullptr}};
  auto sl = info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  sl.bindingCount = 5;
  sl.pBindings = bindings;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  if (vkCreateDescriptorSetLayout(dev, &sl, nullptr, &set_layout) != VK_SUCCESS) return fail("set layout");
  const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4};
  auto pli = info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &set_layout;
  // Only kVertex has a push constant, the 4-byte `side`. Recorded programs get a layout without
  // the range; with a count of 0 the pointer is not read.
  pli.pushConstantRangeCount = own ? 0 : 1;
  pli.pPushConstantRanges = &push;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  if (vkCreatePipelineLayout(dev, &pli, nullptr, &layout) != VK_SUCCESS) return fail("pipeline layout");

  // Images: the target and the atlas, uploaded once.
  const Run::Image target = run.image(W, H), atlas = run.image(atlas_w, atlas_h);
  if (!target.image || !atlas.image) return fail("images");
  auto fbi = info<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
  fbi.renderPass = pass;
  fbi.attachmentCount = 1;
  fbi.pAttachments = &target.view;
  fbi.width = W;
  fbi.height = H;
  fbi.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (vkCreateFramebuffer(dev, &fbi, nullptr, &framebuffer) != VK_SUCCESS) return fail("framebuffer");

  // W is widened before multiplying: a target of 32768 by 32768 takes 4294967296 bytes, which
  // would wrap to 0 in 32 bits.
  const VkDeviceSize frame_bytes = VkDeviceSize{W} * H * 4;
  const Run::Host readback = run.host_buffer(frame_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  const Run::Host pattern = run.host_buffer(VkDeviceSize{atlas_w} * atlas_h * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  if (!readback.buffer || !pattern.buffer) return fail("buffers");
  std::memcpy(pattern.mapped, draws[0].texture.data(), draws[0].texture.size());

  // Instance data of every draw in one buffer; the constant buffers.
  VkDeviceSize instance_bytes = 0;
  for (Draw& dr : draws) {
    dr.data_offset = instance_bytes;
    // Rounds each draw's share up to 256 bytes: 300 bytes take (300 + 255) / 256 * 256 = 512,
    // while 256 stay 256. A draw without data takes no room and shares its offset with the next
    // one.
    instance_bytes += (dr.instance_data.size() + 255) / 256 * 256;
  }
  const Run::Host instances = run.host_buffer(instance_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
  const Run::Host canvas = run.host_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
  const Run::Host values = run.host_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
  if (!instances.buffer || !canvas.buffer || !values.buffer) return fail("buffers");
  // The descriptors expose 256 bytes of each buffer whatever was recorded. Zeroing first gives the
  // bytes after shorter constants a defined value; longer constants are cut at 256.
  std::memset(canvas.mapped, 0, 256);
  std::memset(values.mapped, 0, 256);
  std::memcpy(canvas.mapped, draws[0].canvas.data(), std::min<std::size_t>(draws[0].canvas.size(), 256));
  std::memcpy(values.mapped, draws[0].values.data(), std::min<std::size_t>(draws[0].values.size(), 256));

  auto si = info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  // Clamping keeps linear filtering at the atlas's edge from blending in texels of the opposite
  // side.
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxLod = 1000.0f;
  VkSampler sampler = VK_NULL_HANDLE;
  if (vkCreateSampler(dev, &si, nullptr, &sampler) != VK_SUCCESS) return fail("sampler");

  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 5},
                                        {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                                        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2}};
  auto dpi = info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  dpi.maxSets = 1;
  dpi.poolSizeCount = 3;
  dpi.pPoolSizes = sizes;
  VkDescriptorPool dpool = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(dev, &dpi, nullptr, &dpool) != VK_SUCCESS) return fail("descriptor pool");
  auto dsa = info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  dsa.descriptorPool = dpool;
  dsa.descriptorSetCount = 1;
  dsa.pSetLayouts = &set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(dev, &dsa, &set) != VK_SUCCESS) return fail("descriptor set");
  {
    // Element 0 serves t0, elements 1 to 4 serve t1 to t4. All hold the atlas, so every image slot
    // of the set has a valid view. The layout named here is the one the upload below leaves the
    // atlas in.
    const VkDescriptorImageInfo images[5] = {{VK_NULL_HANDLE, atlas.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                             {VK_NULL_HANDLE, atlas.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                             {VK_NULL_HANDLE, atlas.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                             {VK_NULL_HANDLE, atlas.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                             {VK_NULL_HANDLE, atlas.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
    const VkDescriptorImageInfo sampler_info{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    const VkDescriptorBufferInfo buffers[2] = {{canvas.buffer, 0, 256}, {values.buffer, 0, 256}};
    VkWriteDescriptorSet w[5];
    // What the five writes have in common. The last one raises its count to 4 and so reads
    // images[1] to images[4].
    for (auto& x : w) {
      x = info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
      x.dstSet = set;
      x.descriptorCount = 1;
    }
    w[0].dstBinding = 0;
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w[0].pImageInfo = &images[0];
    w[1].dstBinding = 1;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    w[1].pImageInfo = &sampler_info;
    w[2].dstBinding = 2;
    w[2].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[2].pBufferInfo = &buffers[0];
    w[3].dstBinding = 3;
    w[3].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[3].pBufferInfo = &buffers[1];
    w[4].dstBinding = 4;
    w[4].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w[4].descriptorCount = 4;
    w[4].pImageInfo = &images[1];
    // The set is written once, before any command buffer uses it, and not touched again; every
    // frame can bind it as it is.
    vkUpdateDescriptorSets(dev, 5, w, 0, nullptr);
  }

  // Pipelines, one per distinct program, layout, topology and blend.
  glslang::InitializeProcess();
  // Compiled with --own-shaders too, although unused there, so a failure here ends the program in
  // either mode.
  const std::vector<std::uint32_t> pass_vs = compile_glsl(kVertex, EShLangVertex);
  const std::vector<std::uint32_t> pass_ps = compile_glsl(kPixel, EShLangFragment);
  glslang::FinalizeProcess();
  if (pass_vs.empty() || pass_ps.empty()) return fail("the pass-through programs do not compile");
  std::vector<VkPipeline> pipelines;
  // Runs parallel to pipelines: made_for[i] is the draw that pipelines[i] was built from and
  // stands for its state in comparisons.
  std::vector<const Draw*> made_for;
  // Tells whether two draws can use one pipeline. In pass-through mode programs, attributes and
  // topology are the same for all, so only blend and stride count; with --own-shaders everything
  // built into the pipeline is compared. The sizes are compared before std::equal, which would
  // otherwise run past a shorter second list.
  const auto same_pipeline = [&](const Draw& a, const Draw& b) {
    const bool attributes_same =
        a.attributes.size() == b.attributes.size() &&
        std::equal(a.attributes.begin(), a.attributes.end(), b.attributes.begin(), [](const auto& x, const auto& y) {
          return x.location == y.location && x.offset == y.offset && x.format == y.format;
        });
    return a.blend == b.blend && a.stride == b.stride &&
           (!own || (a.topology == b.topology && attributes_same && a.vertex_code == b.vertex_code &&
                     a.pixel_code == b.pixel_code && a.vertex_entry == b.vertex_entry && a.pixel_entry == b.pixel_entry));
  };
  for (Draw& dr : draws) {
    // Looks for an earlier draw with the same state. Draws with states A, B, A get the indices 0,
    // 1, 0, and only two pipelines are made.
    auto it = std::find_if(made_for.begin(), made_for.end(), [&](const Draw* m) { return same_pipeline(*m, dr); });
    if (it != made_for.end()) {
      dr.pipeline = static_cast<std::size_t>(it - made_for.begin());
      continue;
    }
    const VkShaderModule vs = run.module(own ? dr.vertex_code : pass_vs);
    const VkShaderModule ps = run.module(own ? dr.pixel_code : pass_ps);
    if (!vs || !ps) return fail("a program the device does not take");
    VkPipelineShaderStageCreateInfo st[2] = {
        info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
        info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = vs;
    st[0].pName = own ? dr.vertex_entry.c_str() : "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = ps;
    st[1].pName = own ? dr.pixel_entry.c_str() : "main";
    // Data advances per instance, not per vertex; the pass-through program makes its corners from
    // gl_VertexIndex. It reads two vec4, 32 bytes, so a smaller recorded stride, 0 included, is
    // raised to 32.
    const VkVertexInputBindingDescription binding{0, std::max<std::uint32_t>(dr.stride, 32), VK_VERTEX_INPUT_RATE_INSTANCE};
    std::vector<VkVertexInputAttributeDescription> attributes;
    if (own) {
      // Vulkan's order is location, binding, format, offset, unlike the order in Attribute; the
      // binding is 0 for all, the one instance buffer.
      for (const auto& a : dr.attributes) attributes.push_back({a.location, 0, static_cast<VkFormat>(a.format), a.offset});
    } else {
      // The two vec4 inputs of kVertex: rect at byte 0 and region at byte 16.
      attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
    }
    auto vi = info<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &binding;
    vi.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
    vi.pVertexAttributeDescriptions = attributes.data();
    auto ia = info<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    // Direct3D's topology numbers: 2 line list, 5 triangle strip, else a list.
    ia.topology = !own || dr.topology == 4 ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
                  : dr.topology == 2       ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                  : dr.topology == 5       ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                           : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    auto vp = info<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // Fixed in the pipeline, with no dynamic state to set per frame. The height is positive, so
    // clip y = -1 is the top row, and kVertex can map pixel 0 to -1, H / 2 to 0 and H to 1 without
    // a flip.
    const VkViewport viewport{0, 0, static_cast<float>(W), static_cast<float>(H), 0, 1};
    const VkRect2D scissor{{0, 0}, {W, H}};
    vp.viewportCount = vp.scissorCount = 1;
    vp.pViewports = &viewport;
    vp.pScissors = &scissor;
    auto rs = info<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // With no culling the winding of the triangles does not matter, so both modes can share this
    // state.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    auto ms = info<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    const auto& b = dr.blend;
    blend.blendEnable = b[0];
    blend.srcColorBlendFactor = static_cast<VkBlendFactor>(b[1]);
    blend.dstColorBlendFactor = static_cast<VkBlendFactor>(b[2]);
    blend.colorBlendOp = static_cast<VkBlendOp>(b[3]);
    blend.srcAlphaBlendFactor = static_cast<VkBlendFactor>(b[4]);
    blend.dstAlphaBlendFactor = static_cast<VkBlendFactor>(b[5]);
    blend.alphaBlendOp = static_cast<VkBlendOp>(b[6]);
    blend.colorWriteMask = b[7];
    auto cbs = info<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cbs.attachmentCount = 1;
    cbs.pAttachments = &blend;
    // There is no depth or stencil state because the render pass has no such attachment; draws
    // cover each other purely in the order they are recorded.
    auto pi = info<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    pi.stageCount = 2;
    pi.pStages = st;
    pi.pVertexInputState = &vi;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pColorBlendState = &cbs;
    pi.layout = layout;
    pi.renderPass = pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline) != VK_SUCCESS) {
      return fail("a pipeline the device does not make");
    }
    pipelines.push_back(pipeline);
    made_for.push_back(&dr);
    dr.pipeline = pipelines.size() - 1;
  }

  auto cpi = info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // One command buffer is recorded anew for every frame; without this flag `begin` could not reset
  // it on its own.
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = device.family;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (vkCreateCommandPool(dev, &cpi, nullptr, &pool) != VK_SUCCESS) return fail("command pool");
  auto cba = info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  cba.commandPool = pool;
  cba.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cba.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(dev, &cba, &cb) != VK_SUCCESS) return fail("command buffer");
  auto fci = info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  VkFence fence = VK_NULL_HANDLE;
  if (vkCreateFence(dev, &fci, nullptr, &fence) != VK_SUCCESS) return fail("fence");
  // Ends the recording, submits it and blocks until the device is done, so no two submissions
  // overlap. On return the command buffer and the host buffers are free for the next frame. The
  // fence starts unsignalled and is reset after the wait, as the next submission needs it.
  const auto submit = [&] {
    vkEndCommandBuffer(cb);
    auto sub_info = info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    sub_info.commandBufferCount = 1;
    sub_info.pCommandBuffers = &cb;
    if (vkQueueSubmit(device.queue, 1, &sub_info, fence) != VK_SUCCESS) return false;
    const bool ok = vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    vkResetFences(dev, 1, &fence);
    return ok;
  };
  // Clears and reopens the one command buffer. Call it only once the last submission has finished,
  // which `submit` sees to by waiting.
  const auto begin = [&] {
    auto bi = info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(cb, 0);
    vkBeginCommandBuffer(cb, &bi);
  };

  // The atlas, once.
  begin();
  {
    auto ib = info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = atlas.image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // First of two transitions through the same structure. Nothing in the new image is worth
    // keeping, so it starts from UNDEFINED and has no earlier access to wait for.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &ib);
    // Row length and image height stay 0, which means tightly packed rows, the way FILE stores the
    // texture.
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {atlas_w, atlas_h, 1};
    vkCmdCopyBufferToImage(cb, pattern.buffer, atlas.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    // Second transition: the copy has to finish before any shader samples the atlas, and the new
    // layout must be the one written into the descriptors. The atlas stays in it for the rest of
    // the run.
    ib.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    ib.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    ib.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    ib.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &ib);
  }
  if (!submit()) return fail("upload");

  // One frame, as the header says.
  std::vector<std::unique_ptr<std::uint8_t[]>> kept;  // the frames' memory, let go after the timing
  // Runs one whole frame and returns false if the submission or the wait fails. Setup work must
  // stay out of it, since all that happens here is timed.
  const auto frame = [&]() -> bool {
    auto* data = static_cast<std::uint8_t*>(instances.mapped);
    // Written anew each frame although the data does not change, because a real frame has to
    // upload its instances. Overwriting is possible since the frame before has already been waited
    // for.
    for (const Draw& dr : draws) std::memcpy(data + dr.data_offset, dr.instance_data.data(), dr.instance_data.size());
    begin();
    auto rb = info<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    // All zero is transparent black.
    const VkClearValue clear{};
    rb.renderPass = pass;
    rb.framebuffer = framebuffer;
    rb.renderArea = {{0, 0}, {W, H}};
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    // Bound once for the whole pass. All pipelines share one layout, so changing the pipeline does
    // not disturb the set.
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    // No pipeline has this index, so the first draw always binds. Later draws bind only on a
    // change: indices 0, 0, 1 bind twice, while 0, 1, 0 bind three times, as the draw order has to
    // be kept.
    std::size_t bound = SIZE_MAX;
    for (const Draw& dr : draws) {
      if (dr.pipeline != bound) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines[dr.pipeline]);
        bound = dr.pipeline;
      }
      if (!own) {
        // Six vertices make a quad, and the quads are laid out on a square grid just large enough
        // for them. 6 vertices give 1 quad and side 1, the whole rect; 96 give 16 quads and side
        // 4; 60 give 10 quads and also side 4, since the square root of 10 is rounded up. The
        // minimum of 1 keeps kVertex from dividing by zero.
        const auto quads = std::max<std::uint32_t>(1, dr.vertices / 6);
        const auto side = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(quads))));
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 4, &side);
      }
      // The draw starts at instance 0, so this offset alone selects the draw's own data in the
      // shared buffer.
      const VkDeviceSize offset = dr.data_offset;
      vkCmdBindVertexBuffers(cb, 0, 1, &instances.buffer, &offset);
      vkCmdDraw(cb, dr.vertices, dr.instances, 0, 0);
    }
    vkCmdEndRenderPass(cb);
    // The copy below reads what the pass has just drawn, so the attachment writes have to be
    // finished and visible first.
    barrier(cb);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {W, H, 1};
    vkCmdCopyImageToBuffer(cb, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &c);
    barrier(cb);
    if (!submit()) return false;
    // Left uninitialised on purpose: the memcpy overwrites every byte, and zeroing first would add
    // work that is not part of the floor.
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(frame_bytes);
    std::memcpy(out.get(), readback.mapped, frame_bytes);
    kept.push_back(std::move(out));
    // From the third frame on, the oldest block is freed here, within the timed call. The newest
    // is always at the back, where --write picks it up.
    if (kept.size() > 2) kept.erase(kept.begin());  // as a caller lets frames go
    return true;
  };

  if (!frame()) return fail("a frame did not run");  // the device's first-use costs
  std::vector<double> wall, cpu;
  for (int i = 0; i < frames; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = cpu_seconds();
    if (!frame()) return fail("a frame did not run");
    // The wall time is taken before cpu_seconds() is called again, so that second call does not
    // count towards it.
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(cpu_seconds() - start_cpu);
  }
  if (write) {
    std::ofstream out(write, std::ios::binary);
    // There is always a frame to write, since the untimed one already put one into `kept`. The
    // rows are W * 4 bytes each, with no header.
    out.write(reinterpret_cast<const char*>(kept.back().get()), static_cast<std::streamsize>(frame_bytes));
    if (!out) return fail("cannot write the frame");
  }
  // The two lists are sorted separately, so the two medians may come from different frames. For
  // the default 40 frames index 20 is taken, the upper of the two middle values.
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  // Frames per second is the inverse of the median wall time: 0.004 s prints as 250.000. CPU time
  // goes from seconds to milliseconds.
  std::printf("%.3f %.3f %s\n", 1.0 / wall[wall.size() / 2], 1000 * cpu[cpu.size() / 2], device.name.c_str());
  vkDeviceWaitIdle(dev);
  return 0;
}
