// Direct3D 11 on Vulkan (1 of 3): the device and its resources. See
// device.hpp for what this implements.

#include "platform/virtual/d3d11/device.hpp"

#include "common/fork.hpp"
#include "common/sanitizers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif

namespace tdr::platform::virtual_desktop {

namespace {

std::atomic<std::uint64_t> g_validation_errors{0};
std::mutex g_message_mutex;
std::string g_last_message;

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    g_validation_errors.fetch_add(1);
    std::lock_guard lock(g_message_mutex);
    g_last_message = data && data->pMessage ? data->pMessage : "";
  }
  return VK_FALSE;
}

bool validation_requested() {
  const char* v = std::getenv("TDR_VULKAN_VALIDATION");
  return v && std::string_view(v) == "1";
}

bool has_layer(const char* name) {
  std::uint32_t n = 0;
  vkEnumerateInstanceLayerProperties(&n, nullptr);
  std::vector<VkLayerProperties> layers(n);
  vkEnumerateInstanceLayerProperties(&n, layers.data());
  for (const VkLayerProperties& l : layers) {
    if (std::strcmp(l.layerName, name) == 0) return true;
  }
  return false;
}

// lavapipe allocates its vertex and bin storage for every draw, megabytes
// for a particle grid or a ribbon effect, and frees it once the batch has
// run, on a thread of its own. glibc hands such blocks back to the kernel
// (mmap or a trimmed arena) and the next frame faults every page in again:
// thousands of faults and a quarter of the CPU time of such a frame. Keeping
// blocks of that size in the heap removes the faults; what an idle heap keeps
// is capped at 32 MiB. Left alone when the environment tunes malloc itself.
void keep_driver_blocks_in_heap() {
#if defined(__GLIBC__) && !TDR_ADDRESS_SANITIZER
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos) return;
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
}

}  // namespace

bool vulkan_available() { return Gpu::get() != nullptr; }

std::string vulkan_device_name() {
  Gpu* gpu = Gpu::get();
  if (!gpu) return {};
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(gpu->physical, &props);
  return props.deviceName;
}

std::uint64_t vulkan_validation_errors() { return g_validation_errors.load(); }

std::string vulkan_last_validation_message() {
  std::lock_guard lock(g_message_mutex);
  return g_last_message;
}

// ---- the device ------------------------------------------------------------------------

namespace {

// The process's device, made once per fork generation: a forked child's
// copy of the parent's device belongs to driver threads that do not exist
// in it (a wait on it would never end), so the child leaves it as it is and
// makes its own on first use.
struct GpuSlot {
  std::uint64_t generation = fork_generation();
  std::mutex mutex;
  Gpu* current = nullptr;
  bool unavailable = false;
  // Lost devices, never destroyed: their hung work still runs.
  std::vector<Gpu*> lost;
};
std::atomic<GpuSlot*> g_gpu_slot{nullptr};

#if defined(__GLIBC__)
// The driver's exit handlers, registered in the parent, wait for the driver
// threads of the parent's device, which never end in a forked child: its
// exit would hang. A child of a process that made a device ends without the
// exit handlers registered before the fork, as a child made for one task
// does: its C streams are flushed, then it ends with its status.
void exit_without_inherited_handlers(int status, void*) {
  std::fflush(nullptr);
  std::_Exit(status);
}
void in_child_of_a_device_owner() { (void)on_exit(exit_without_inherited_handlers, nullptr); }
#endif

GpuSlot& gpu_slot() {
  GpuSlot* slot = g_gpu_slot.load(std::memory_order_acquire);
  while (!slot || inherited(slot->generation)) {
    auto fresh = std::make_unique<GpuSlot>();
    // The slot it replaces, if any, is the parent's: never destroyed.
    if (g_gpu_slot.compare_exchange_strong(slot, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  }
  return *slot;
}

}  // namespace

Gpu* Gpu::get() {
  // A device that could not be made is not tried again. Never destroyed:
  // textures of any desktop may outlive every other object, and a lost
  // device's hung work still runs.
  GpuSlot& slot = gpu_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.current && !slot.current->lost()) return slot.current;
  if (slot.unavailable) return nullptr;
  if (!slot.current) keep_driver_blocks_in_heap();
  std::unique_ptr<Gpu> made(new Gpu());  // the constructor is private
  if (!made->init()) {
    // No device at all is final; a replacement that fails is asked for again.
    if (!slot.current) slot.unavailable = true;
    return nullptr;
  }
  if (slot.current) slot.lost.push_back(slot.current);
  slot.current = made.release();
#if defined(__GLIBC__)
  static const bool registered = pthread_atfork(nullptr, nullptr, in_child_of_a_device_owner) == 0;
  (void)registered;
#endif
  return slot.current;
}

Gpu::~Gpu() {
  // Only a device that failed to come up is ever destroyed.
  if (device) {
    vkDeviceWaitIdle(device);
    if (fence_) vkDestroyFence(device, fence_, nullptr);
    if (once_pool_) vkDestroyCommandPool(device, once_pool_, nullptr);
    if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    if (render_pass) vkDestroyRenderPass(device, render_pass, nullptr);
    vkDestroyDevice(device, nullptr);
  }
  if (instance) {
    if (messenger_) {
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy) destroy(instance, messenger_, nullptr);
    }
    vkDestroyInstance(instance, nullptr);
  }
}

bool Gpu::init() {
  const bool validate = validation_requested() && has_layer("VK_LAYER_KHRONOS_validation");
  auto app = vk_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "tandril";
  app.apiVersion = VK_API_VERSION_1_1;
  const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
  const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
  auto ici = vk_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  ici.pApplicationInfo = &app;
  auto dci = vk_info<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
  dci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  dci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  dci.pfnUserCallback = on_validation_message;
  if (validate) {
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = layers;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = extensions;
    ici.pNext = &dci;
  }
  if (vkCreateInstance(&ici, nullptr, &instance) != VK_SUCCESS) return false;
  if (validate) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) create(instance, &dci, nullptr, &messenger_);
  }

  // The first device offering Vulkan 1.1 and a graphics queue.
  std::uint32_t n = 0;
  vkEnumeratePhysicalDevices(instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devices(n);
  vkEnumeratePhysicalDevices(instance, &n, devices.data());
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d, &props);
    if (props.apiVersion < VK_API_VERSION_1_1) continue;
    std::uint32_t qn = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> families(qn);
    vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, families.data());
    for (std::uint32_t i = 0; i < qn; ++i) {
      if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        physical = d;
        family = i;
        break;
      }
    }
    if (physical) break;
  }
  if (!physical) return false;
  vkGetPhysicalDeviceMemoryProperties(physical, &memory_);

  const float priority = 1.0f;
  auto qci = vk_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  qci.queueFamilyIndex = family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  auto dev = vk_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  dev.queueCreateInfoCount = 1;
  dev.pQueueCreateInfos = &qci;
  if (vkCreateDevice(physical, &dev, nullptr, &device) != VK_SUCCESS) return false;
  vkGetDeviceQueue(device, family, 0, &queue);

  VkAttachmentDescription color{};
  color.format = VK_FORMAT_B8G8R8A8_UNORM;
  color.samples = VK_SAMPLE_COUNT_1_BIT;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  color.initialLayout = VK_IMAGE_LAYOUT_GENERAL;
  color.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_GENERAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  auto rp = vk_info<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  rp.attachmentCount = 1;
  rp.pAttachments = &color;
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  if (vkCreateRenderPass(device, &rp, nullptr, &render_pass) != VK_SUCCESS) return false;

  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, stages, nullptr},
      {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, stages, nullptr},
      {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr},
      {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr},
      {4, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4, stages, nullptr},
  };
  auto sl = vk_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  sl.bindingCount = 5;
  sl.pBindings = bindings;
  if (vkCreateDescriptorSetLayout(device, &sl, nullptr, &set_layout) != VK_SUCCESS) return false;
  auto pl = vk_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &set_layout;
  if (vkCreatePipelineLayout(device, &pl, nullptr, &pipeline_layout) != VK_SUCCESS) return false;

  auto cp = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cp.queueFamilyIndex = family;
  if (vkCreateCommandPool(device, &cp, nullptr, &once_pool_) != VK_SUCCESS) return false;
  auto ca = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  ca.commandPool = once_pool_;
  ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ca.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(device, &ca, &once_cb_) != VK_SUCCESS) return false;
  auto fi = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  return vkCreateFence(device, &fi, nullptr, &fence_) == VK_SUCCESS;
}

std::uint32_t Gpu::memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const {
  for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
    if ((bits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & want) == want) return i;
  }
  return UINT32_MAX;
}

bool Gpu::make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, HostBuffer* out) {
  auto bi = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  HostBuffer b;
  b.size = size;
  if (vkCreateBuffer(device, &bi, nullptr, &b.buffer) != VK_SUCCESS) return false;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, b.buffer, &req);
  auto ai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  ai.allocationSize = req.size;
  ai.memoryTypeIndex =
      memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (ai.memoryTypeIndex == UINT32_MAX || vkAllocateMemory(device, &ai, nullptr, &b.memory) != VK_SUCCESS ||
      vkBindBufferMemory(device, b.buffer, b.memory, 0) != VK_SUCCESS ||
      vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped) != VK_SUCCESS) {
    free_buffer(b);
    return false;
  }
  *out = b;
  return true;
}

void Gpu::free_buffer(HostBuffer& b) {
  // What a lost device made stays: the hung work may still read it.
  if (lost()) {
    b = HostBuffer{};
    return;
  }
  if (b.buffer) vkDestroyBuffer(device, b.buffer, nullptr);
  if (b.memory) vkFreeMemory(device, b.memory, nullptr);  // unmaps
  b = HostBuffer{};
}

VkResult Gpu::submit_and_wait(VkCommandBuffer cb) {
  std::lock_guard queue_lock(queue_mutex_);
  if (lost()) return VK_ERROR_DEVICE_LOST;
  std::unique_lock lock(driver_mutex_);
  if (!driver_started_) {
    // The thread refers only to this device, which is never destroyed.
    try {
      std::thread(&Gpu::drive, this).detach();
    } catch (const std::system_error&) {
      return VK_ERROR_INITIALIZATION_FAILED;
    }
    driver_started_ = true;
  }
  job_ = cb;
  const std::uint64_t mine = ++submitted_;
  driver_wake_.notify_one();
  // The fence is waited for on the submission thread, so a driver that runs
  // the work inside vkQueueSubmit cannot hold this thread either.
  if (!driver_done_.wait_for(lock, kWatchdog, [&] { return finished_ == mine; })) {
    lost_ = true;
    return VK_TIMEOUT;
  }
  return job_result_;
}

void Gpu::drive() {
  std::unique_lock lock(driver_mutex_);
  for (;;) {
    driver_wake_.wait(lock, [&] { return job_ != VK_NULL_HANDLE; });
    const VkCommandBuffer cb = std::exchange(job_, VK_NULL_HANDLE);
    lock.unlock();
    auto si = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    VkResult r = vkQueueSubmit(queue, 1, &si, fence_);
    if (r == VK_SUCCESS) {
      r = vkWaitForFences(device, 1, &fence_, VK_TRUE, UINT64_MAX);
      vkResetFences(device, 1, &fence_);
    }
    lock.lock();
    job_result_ = r;
    ++finished_;
    driver_done_.notify_all();
    // A lost device takes no more work; the thread ends with the hung work.
    if (lost()) return;
  }
}

void full_barrier(VkCommandBuffer cb) {
  auto mb = vk_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                       nullptr, 0, nullptr);
}

// ---- images ----------------------------------------------------------------------------------

std::unique_ptr<GpuImage> GpuImage::create(Gpu& gpu, SharedPixels& pixels, std::uint32_t width,
                                           std::uint32_t height) {
  std::unique_ptr<GpuImage> g(new GpuImage(gpu, pixels));
  g->width_ = width;
  g->height_ = height;
  auto ii = vk_info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_B8G8R8A8_UNORM;
  ii.extent = {width, height, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
             VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(gpu.device, &ii, nullptr, &g->image_) != VK_SUCCESS) return nullptr;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(gpu.device, g->image_, &req);
  auto ai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = gpu.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (ai.memoryTypeIndex == UINT32_MAX) ai.memoryTypeIndex = gpu.memory_type(req.memoryTypeBits, 0);
  if (vkAllocateMemory(gpu.device, &ai, nullptr, &g->memory_) != VK_SUCCESS ||
      vkBindImageMemory(gpu.device, g->image_, g->memory_, 0) != VK_SUCCESS) {
    return nullptr;
  }
  auto vi = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  vi.image = g->image_;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = VK_FORMAT_B8G8R8A8_UNORM;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (vkCreateImageView(gpu.device, &vi, nullptr, &g->view_) != VK_SUCCESS) return nullptr;
  return g;
}

GpuImage::~GpuImage() {
  if (gpu_.lost()) return;  // the hung work may still use the image
  VkDevice d = gpu_.device;
  if (framebuffer_) vkDestroyFramebuffer(d, framebuffer_, nullptr);
  if (view_) vkDestroyImageView(d, view_, nullptr);
  if (image_) vkDestroyImage(d, image_, nullptr);
  if (memory_) vkFreeMemory(d, memory_, nullptr);
  gpu_.free_buffer(transfer_);
}

VkFramebuffer GpuImage::framebuffer() {
  if (!framebuffer_) {
    auto fi = vk_info<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fi.renderPass = gpu_.render_pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &view_;
    fi.width = width_;
    fi.height = height_;
    fi.layers = 1;
    if (vkCreateFramebuffer(gpu_.device, &fi, nullptr, &framebuffer_) != VK_SUCCESS) framebuffer_ = VK_NULL_HANDLE;
  }
  return framebuffer_;
}

namespace {

VkBufferImageCopy whole_copy(std::uint32_t w, std::uint32_t h) {
  VkBufferImageCopy c{};
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {w, h, 1};
  return c;
}

void to_general(VkCommandBuffer cb, VkImage image) {
  auto b = vk_info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  b.srcAccessMask = 0;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
}

}  // namespace

bool GpuImage::prepare(VkCommandBuffer cb) {
  if (!initialized_) {
    to_general(cb, image_);
    initialized_ = true;
  }
  if (newer_ != Newer::Cpu) return true;
  // Known to be transparent everywhere: a clear instead of a copy.
  if (pixels_.cpu_known_clear()) {
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, image_, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    full_barrier(cb);
    newer_ = Newer::Same;
    ink_known_ = true;
    ink_.clear();
    return true;
  }
  if (upload_pending_) return false;
  const PixelStore& store = pixels_.cpu_store();
  if (!transfer_.buffer && !gpu_.make_buffer(VkDeviceSize{store.stride} * store.height,
                                             VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                             &transfer_)) {
    return true;  // nothing to copy through; the image keeps what it has
  }
  std::memcpy(transfer_.mapped, store.bytes.data(), store.bytes.size());
  const VkBufferImageCopy c = whole_copy(width_, height_);
  vkCmdCopyBufferToImage(cb, transfer_.buffer, image_, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
  inked_everywhere();
  full_barrier(cb);
  upload_pending_ = true;
  newer_ = Newer::Same;
  return true;
}

namespace {

bool contains(const VkRect2D& outer, const VkRect2D& inner) {
  return inner.offset.x >= outer.offset.x && inner.offset.y >= outer.offset.y &&
         inner.offset.x + static_cast<std::int64_t>(inner.extent.width) <=
             outer.offset.x + static_cast<std::int64_t>(outer.extent.width) &&
         inner.offset.y + static_cast<std::int64_t>(inner.extent.height) <=
             outer.offset.y + static_cast<std::int64_t>(outer.extent.height);
}

VkRect2D bounds(const VkRect2D& a, const VkRect2D& b) {
  const std::int32_t l = std::min(a.offset.x, b.offset.x), t = std::min(a.offset.y, b.offset.y);
  const std::int64_t r = std::max(a.offset.x + std::int64_t{a.extent.width}, b.offset.x + std::int64_t{b.extent.width});
  const std::int64_t btm =
      std::max(a.offset.y + std::int64_t{a.extent.height}, b.offset.y + std::int64_t{b.extent.height});
  return {{l, t}, {static_cast<std::uint32_t>(r - l), static_cast<std::uint32_t>(btm - t)}};
}

// Beyond this many rectangles the ink is kept as their bounds.
constexpr std::size_t kInkRects = 32;

}  // namespace

void GpuImage::inked(const VkRect2D& r) {
  if (!ink_known_ || r.extent.width == 0 || r.extent.height == 0) return;
  for (const VkRect2D& k : ink_) {
    if (contains(k, r)) return;
  }
  std::erase_if(ink_, [&](const VkRect2D& k) { return contains(r, k); });
  ink_.push_back(r);
  if (ink_.size() > kInkRects) {
    VkRect2D all = ink_.front();
    for (const VkRect2D& k : ink_) all = bounds(all, k);
    ink_.assign(1, all);
  }
}

std::vector<VkRect2D> GpuImage::ink_within(const VkRect2D& r) const {
  if (!ink_known_) return {r};
  std::vector<VkRect2D> out;
  for (const VkRect2D& k : ink_) {
    const std::int64_t l = std::max(r.offset.x, k.offset.x), t = std::max(r.offset.y, k.offset.y);
    const std::int64_t rr = std::min(r.offset.x + std::int64_t{r.extent.width}, k.offset.x + std::int64_t{k.extent.width});
    const std::int64_t b =
        std::min(r.offset.y + std::int64_t{r.extent.height}, k.offset.y + std::int64_t{k.extent.height});
    if (l < rr && t < b) {
      out.push_back({{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t)},
                     {static_cast<std::uint32_t>(rr - l), static_cast<std::uint32_t>(b - t)}});
    }
  }
  return out;
}

void GpuImage::cleared_transparent(const std::vector<VkRect2D>& cleared) {
  const VkRect2D whole{{0, 0}, {width_, height_}};
  const bool everything = std::any_of(cleared.begin(), cleared.end(), [&](const VkRect2D& c) { return contains(c, whole); });
  if (everything) {
    ink_known_ = true;
    ink_.clear();
    return;
  }
  // Ink wholly inside a cleared rectangle is gone; the rest is kept whole.
  std::erase_if(ink_, [&](const VkRect2D& k) {
    return std::any_of(cleared.begin(), cleared.end(), [&](const VkRect2D& c) { return contains(c, k); });
  });
}

void GpuImage::pull(SharedPixels& pixels) {
  if (newer_ != Newer::Gpu) return;
  // A lost device hands nothing back: the CPU keeps the pixels it had.
  if (gpu_.lost()) return;
  if (!readback_) readback_ = std::make_shared<ReadbackBuffers>(gpu_, VkDeviceSize{width_} * 4 * height_);
  HostBuffer frame;
  if (!readback_->take(&frame)) {
    finish_drawing();
    return;
  }
  const bool init = !initialized_;
  initialized_ = true;
  const auto download = [&](VkCommandBuffer cb) {
    if (init) to_general(cb, image_);
    full_barrier(cb);
    const VkBufferImageCopy c = whole_copy(width_, height_);
    vkCmdCopyImageToBuffer(cb, image_, VK_IMAGE_LAYOUT_GENERAL, frame.buffer, 1, &c);
    full_barrier(cb);
  };
  // The copy rides in the submission that draws the image: one submission
  // and one wait per frame read back, not two.
  PendingWork* writer = writer_.load();
  bool copied = writer && writer->flush_with(download);
  if (!copied && !failed(finish_drawing()) && !gpu_.lost()) copied = gpu_.run_once(download) == VK_SUCCESS;
  // A submission that hung, the copy in it, brought nothing back either,
  // and its buffer stays with the hung work.
  if (gpu_.lost()) return;
  if (!copied) {
    readback_->give_back(frame);
    return;
  }
  // The frame stays where the GPU put it: the CPU side reads it in place.
  pixels.downloaded(readback_->lend(frame));
  newer_ = Newer::Same;
}

// ---- read-back buffers ---------------------------------------------------------------------------

ReadbackBuffers::~ReadbackBuffers() {
  for (HostBuffer& b : free_) gpu_.free_buffer(b);  // nothing, on a lost device
}

bool ReadbackBuffers::take(HostBuffer* out) {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      *out = free_.back();
      free_.pop_back();
      return true;
    }
  }
  return gpu_.make_buffer(size_, VK_BUFFER_USAGE_TRANSFER_DST_BIT, out);
}

void ReadbackBuffers::give_back(HostBuffer b) {
  if (gpu_.lost()) return;
  {
    std::lock_guard lock(mutex_);
    if (free_.size() < kKeep) {
      free_.push_back(b);
      return;
    }
  }
  gpu_.free_buffer(b);
}

PixelBytes ReadbackBuffers::lend(const HostBuffer& b) {
  // Whoever lets go last may be on any thread, and this set may be gone:
  // the buffer is then freed on the device, which outlives everything.
  std::shared_ptr<void> owner(b.mapped, [set = weak_from_this(), gpu = &gpu_, buffer = b](void*) mutable {
    if (auto s = set.lock()) {
      s->give_back(buffer);
    } else {
      gpu->free_buffer(buffer);
    }
  });
  return PixelBytes(static_cast<std::uint8_t*>(b.mapped), static_cast<std::size_t>(b.size), std::move(owner));
}

// ---- the Cairo side's hooks ----------------------------------------------------------------------

void SharedPixels::pull() {
  if (gpu_) gpu_->pull(*this);
}

void SharedPixels::cpu_wrote() {
  if (gpu_) gpu_->cpu_wrote();
}

Texture::Texture(std::shared_ptr<VirtualDesktop> desk, const D3D11_TEXTURE2D_DESC& desc)
    : desk_(std::move(desk)), desc_(desc), pixels_(std::make_shared<SharedPixels>(desc.Width, desc.Height)) {}

Texture::~Texture() {
  // The GPU side goes first: the pixels it points at are still here.
  if (gpu_) pixels_->attach(nullptr);
  gpu_.reset();
}

GpuImage* Texture::gpu() {
  if (!gpu_) {
    Gpu* g = Gpu::get();
    if (!g || !(desc_.BindFlags & (kD3D11_BIND_RENDER_TARGET | kD3D11_BIND_SHADER_RESOURCE))) return nullptr;
    gpu_ = GpuImage::create(*g, *pixels_, desc_.Width, desc_.Height);
    if (gpu_) pixels_->attach(gpu_.get());
  }
  return gpu_.get();
}

// ---- buffers ------------------------------------------------------------------------------------

HRESULT Buffer::create(Gpu& gpu, const D3D11_BUFFER_DESC& d, const D3D11_SUBRESOURCE_DATA* initial,
                       Com<ID3D11Buffer>* out) {
  constexpr UINT kKnownBinds = kD3D11_BIND_VERTEX_BUFFER | kD3D11_BIND_CONSTANT_BUFFER;
  const bool dynamic = d.Usage == kD3D11_USAGE_DYNAMIC;
  if (d.ByteWidth == 0 || (d.BindFlags & ~kKnownBinds) || d.BindFlags == 0 ||
      (d.Usage != kD3D11_USAGE_DEFAULT && !dynamic) || (dynamic && d.CPUAccessFlags != kD3D11_CPU_ACCESS_WRITE) ||
      (!dynamic && d.CPUAccessFlags != 0) ||
      // A constant buffer is whole float4s, at most 4096 of them, and binds as nothing else.
      ((d.BindFlags & kD3D11_BIND_CONSTANT_BUFFER) &&
       (d.ByteWidth % 16 != 0 || d.ByteWidth > 65536 || d.BindFlags != kD3D11_BIND_CONSTANT_BUFFER))) {
    return kE_INVALIDARG;
  }
  auto b = std::make_shared<Buffer>(gpu, d);
  if (!b->add_version()) return kE_OUTOFMEMORY;
  if (initial) {
    if (!initial->pSysMem) return kE_INVALIDARG;
    std::memcpy(b->current().host.mapped, initial->pSysMem, d.ByteWidth);
  }
  *out = std::move(b);
  return kS_OK;
}

Buffer::~Buffer() {
  for (Version& v : versions_) gpu_.free_buffer(v.host);
}

bool Buffer::add_version() {
  Version v;
  if (!gpu_.make_buffer(desc_.ByteWidth, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                        &v.host)) {
    return false;
  }
  versions_.push_back(v);
  current_ = versions_.size() - 1;
  return true;
}

void* Buffer::discard() {
  if (!versions_[current_].busy) return versions_[current_].host.mapped;
  for (std::size_t i = 0; i < versions_.size(); ++i) {
    if (!versions_[i].busy) {
      current_ = i;
      return versions_[i].host.mapped;
    }
  }
  return add_version() ? versions_[current_].host.mapped : nullptr;
}

// ---- views and samplers -----------------------------------------------------------------------------

namespace {

std::shared_ptr<Texture> gpu_texture(ID3D11Resource* resource, UINT bind) {
  auto* t = dynamic_cast<Texture*>(resource);
  if (!t || (t->desc().BindFlags & bind) == 0) return nullptr;
  return t->shared_from_this();
}

}  // namespace

HRESULT create_shader_resource_view(ID3D11Resource* resource, Com<ID3D11ShaderResourceView>* out) {
  auto t = gpu_texture(resource, kD3D11_BIND_SHADER_RESOURCE);
  if (!t || !out) return kE_INVALIDARG;
  if (!t->gpu()) return kDXGI_ERROR_UNSUPPORTED;
  *out = std::make_shared<ShaderResourceView>(std::move(t));
  return kS_OK;
}

HRESULT create_render_target_view(ID3D11Resource* resource, Com<ID3D11RenderTargetView>* out) {
  auto t = gpu_texture(resource, kD3D11_BIND_RENDER_TARGET);
  if (!t || !out) return kE_INVALIDARG;
  if (!t->gpu()) return kDXGI_ERROR_UNSUPPORTED;
  *out = std::make_shared<RenderTargetView>(std::move(t));
  return kS_OK;
}

HRESULT SamplerState::create(Gpu& gpu, const D3D11_SAMPLER_DESC& d, Com<ID3D11SamplerState>* out) {
  auto si = vk_info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  switch (d.Filter) {
    case kD3D11_FILTER_MIN_MAG_MIP_POINT:
      si.magFilter = si.minFilter = VK_FILTER_NEAREST;
      si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
      break;
    case kD3D11_FILTER_MIN_MAG_MIP_LINEAR:
      si.magFilter = si.minFilter = VK_FILTER_LINEAR;
      si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
      break;
    default:
      return kE_INVALIDARG;
  }
  const auto address = [](UINT a, VkSamplerAddressMode* m) {
    switch (a) {
      case kD3D11_TEXTURE_ADDRESS_WRAP: *m = VK_SAMPLER_ADDRESS_MODE_REPEAT; return true;
      case kD3D11_TEXTURE_ADDRESS_MIRROR: *m = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT; return true;
      case kD3D11_TEXTURE_ADDRESS_CLAMP: *m = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE; return true;
      case kD3D11_TEXTURE_ADDRESS_BORDER: *m = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER; return true;
      default: return false;
    }
  };
  if (!address(d.AddressU, &si.addressModeU) || !address(d.AddressV, &si.addressModeV) ||
      !address(d.AddressW, &si.addressModeW) || d.MaxAnisotropy > 16 || d.MinLOD > d.MaxLOD) {
    return kE_INVALIDARG;
  }
  si.mipLodBias = d.MipLODBias;
  si.minLod = d.MinLOD;
  si.maxLod = d.MaxLOD;
  si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  VkSampler s = VK_NULL_HANDLE;
  if (vkCreateSampler(gpu.device, &si, nullptr, &s) != VK_SUCCESS) return kE_OUTOFMEMORY;
  *out = std::make_shared<SamplerState>(gpu, s);
  return kS_OK;
}

SamplerState::~SamplerState() {
  if (!gpu_.lost()) vkDestroySampler(gpu_.device, sampler, nullptr);
}

}  // namespace tdr::platform::virtual_desktop
