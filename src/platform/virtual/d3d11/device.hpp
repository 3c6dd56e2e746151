#pragma once
// Direct3D 11 on Vulkan (1 of 3): the device and its resources.
//
// Implements
//  - the process's Vulkan device: made on first need (a simulated Direct3D
//    device that only ever draws with Cairo never starts Vulkan), shared by
//    every simulated device, safe to reach from any thread; no window system
//    and no presentation;
//  - the GPU's watchdog: a submission that has not finished within 2 s hangs
//    the device, which is lost from then on (every simulated device on it is
//    removed) and replaced by a new one for devices made afterwards. Vulkan
//    cannot cancel work, so the hung work runs on to its end on the device's
//    own submission thread while everything else goes on; nothing ever waits
//    for it, not even the process's exit;
//  - the Khronos validation layer and a debug messenger when the environment
//    asks for them (TDR_VULKAN_VALIDATION=1), counting what the layer reports;
//  - device memory for images and host-visible buffers;
//  - GpuImage: the Vulkan image behind a texture and its coherence with the
//    Cairo side (pixels move only when the other side next reads them; a
//    frame read back is read by the CPU side where the GPU put it);
//  - ID3D11Buffer (dynamic buffers renamed on every Map(WRITE_DISCARD)),
//    ID3D11ShaderResourceView, ID3D11RenderTargetView, ID3D11SamplerState.
//
// Every image stays in VK_IMAGE_LAYOUT_GENERAL: one layout serves sampling,
// rendering and copies, and the commands put a full memory barrier between
// passes and copies instead of tracking layouts.

#include <vulkan/vulkan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/graphics.hpp"
#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/draw/graphics_objects.hpp"

namespace tdr::platform::virtual_desktop {

// A Vulkan structure of `type` with every other member zero.
template <class T>
T vk_info(VkStructureType type) {
  T t{};
  t.sType = type;
  return t;
}

// A buffer the CPU writes and the GPU reads (or the reverse), mapped for life.
struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  VkDeviceSize size = 0;
};

// Work recorded but not yet submitted; a CPU read of something it writes
// must flush it first.
class PendingWork {
 public:
  virtual ~PendingWork() = default;
  // S_OK, or the device loss that kept the work from finishing; `report`
  // when the answer goes to the caller of a Direct3D call (a device that
  // hung says so once, and is removed from then on).
  virtual HRESULT flush(bool report) = 0;
  // Runs the work with `tail` recorded after it, outside any render pass, in
  // the same submission; false (nothing run) when the work cannot take it.
  virtual bool flush_with(const std::function<void(VkCommandBuffer)>& tail) = 0;
};

class Gpu {
 public:
  // The process's current device, made by the first call and kept for the
  // life of the process (textures of any desktop may outlive every other
  // object); null when there is no device offering Vulkan 1.1 (every later
  // call answers the same). After a device is lost the next call makes a new
  // one; the lost one is kept too, since its hung work still refers to it.
  static Gpu* get();
  // How long one submission may take before the watchdog hangs the device.
  static constexpr std::chrono::milliseconds kWatchdog{2000};
  ~Gpu();
  Gpu(const Gpu&) = delete;
  Gpu& operator=(const Gpu&) = delete;

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  // B8G8R8A8_UNORM colour, loaded and stored, GENERAL throughout: every
  // render pass and pipeline here is compatible with it.
  VkRenderPass render_pass = VK_NULL_HANDLE;
  // Set 0 as the HLSL compiler places registers: t0 -> 0, s0 -> 1, b0 -> 2,
  // b1 -> 3, t1..t4 -> 4 (an array of four).
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;

  bool make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, HostBuffer* out);
  void free_buffer(HostBuffer& b);
  // Submits and waits until the work has run or the watchdog's time has
  // passed: VK_TIMEOUT when this submission hung the device,
  // VK_ERROR_DEVICE_LOST when it was lost already. The queue is shared by
  // every thread. Once the device is lost nothing is submitted and no
  // command buffer may be reset: the hung work may still be reading them.
  VkResult submit_and_wait(VkCommandBuffer cb);
  bool lost() const { return lost_.load(); }
  // Records `record` into a command buffer of its own and runs it to the end.
  template <class F>
  VkResult run_once(F&& record) {
    std::lock_guard lock(once_mutex_);
    if (lost()) return VK_ERROR_DEVICE_LOST;
    auto begin = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(once_cb_, 0);
    vkBeginCommandBuffer(once_cb_, &begin);
    record(once_cb_);
    vkEndCommandBuffer(once_cb_);
    return submit_and_wait(once_cb_);
  }
  std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const;

 private:
  Gpu() = default;
  bool init();
  void drive();  // the submission thread's body
  VkPhysicalDeviceMemoryProperties memory_{};
  std::atomic<bool> lost_ = false;
  std::mutex queue_mutex_;  // one submission at a time
  // The submission thread: takes one command buffer at a time, submits it
  // and waits for it without a deadline. Detached: a hung submission keeps
  // it to the end of the work, and the process may end meanwhile.
  std::mutex driver_mutex_;
  std::condition_variable driver_wake_, driver_done_;
  bool driver_started_ = false;
  VkCommandBuffer job_ = VK_NULL_HANDLE;
  std::uint64_t submitted_ = 0, finished_ = 0;
  VkResult job_result_ = VK_SUCCESS;
  std::mutex once_mutex_;
  VkCommandPool once_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer once_cb_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
};

// A full barrier between whatever came before and whatever comes after.
void full_barrier(VkCommandBuffer cb);

// The host-visible buffers an image's frames are read back into. The CPU
// side then keeps a frame's bytes where the GPU put them, lent to its
// pixels, which give the buffer back here when they let go of it. A buffer
// is free here, written by work on the GPU, or lent: never two at once. One
// given to work on a device that was then lost is never seen again (the
// hung work may write it still), and neither is one given back to a lost
// device.
class ReadbackBuffers : public std::enable_shared_from_this<ReadbackBuffers> {
 public:
  ReadbackBuffers(Gpu& gpu, VkDeviceSize size) : gpu_(gpu), size_(size) {}
  ~ReadbackBuffers();
  ReadbackBuffers(const ReadbackBuffers&) = delete;
  ReadbackBuffers& operator=(const ReadbackBuffers&) = delete;
  // A buffer no one else has; false when none can be made.
  bool take(HostBuffer* out);
  // The bytes of `b`, which the GPU has finished writing, for the CPU side
  // to keep; `b` comes back when the last PixelBytes over them is gone
  // (freed if this set is gone by then).
  PixelBytes lend(const HostBuffer& b);
  // `b` is free again (its work ran to the end, or never ran).
  void give_back(HostBuffer b);

 private:
  // Free buffers kept beyond this many are freed: a frame in flight, one
  // lent to a staging texture and one spare cover a frame loop.
  static constexpr std::size_t kKeep = 2;
  Gpu& gpu_;
  const VkDeviceSize size_;
  std::mutex mutex_;
  std::vector<HostBuffer> free_;
};

// The Vulkan image of a texture and which side holds its newest pixels.
class GpuImage {
 public:
  static std::unique_ptr<GpuImage> create(Gpu& gpu, SharedPixels& pixels, std::uint32_t width,
                                          std::uint32_t height);
  ~GpuImage();
  GpuImage(const GpuImage&) = delete;
  GpuImage& operator=(const GpuImage&) = delete;

  enum class Newer : std::uint8_t { Cpu, Gpu, Same };

  // Before the GPU reads or writes the image in `cb` (outside a render
  // pass): brings the CPU's pixels over if they are the newer. Returns false
  // when the upload buffer is still in use by the open batch (the caller
  // flushes and asks again).
  bool prepare(VkCommandBuffer cb);
  bool prepare_needed() const { return !initialized_ || newer_ == Newer::Cpu; }
  // The GPU wrote the image in work that `writer` will submit.
  void gpu_wrote(PendingWork* writer) {
    newer_ = Newer::Gpu;
    writer_ = writer;
  }
  // The GPU is about to overwrite every pixel: nothing needs uploading.
  void discard_cpu() {
    if (newer_ == Newer::Cpu) newer_ = Newer::Same;
  }
  // A batch that used the image ran to its end.
  void batch_done(PendingWork* work) {
    PendingWork* expected = work;
    writer_.compare_exchange_strong(expected, nullptr);
    upload_pending_ = false;
  }

  // Where the GPU's copy may hold anything but transparent black: a few
  // rectangles, or everywhere while that is not known (a new image, an
  // upload). A transparent clear then only needs to clear those.
  void inked(const VkRect2D& r);
  void inked_everywhere() {
    ink_known_ = false;
    ink_.clear();
  }
  // The parts of `r` that may hold ink, and the ink left after a transparent
  // clear of `cleared`.
  std::vector<VkRect2D> ink_within(const VkRect2D& r) const;
  void cleared_transparent(const std::vector<VkRect2D>& cleared);

  // Runs the recorded work that draws the image, without reading it back:
  // S_OK, or the device loss that kept it from running (`report`: as the
  // answer of a Direct3D call).
  HRESULT finish_drawing(bool report = false) {
    PendingWork* writer = writer_.load();
    return writer ? writer->flush(report) : kS_OK;
  }

  // Whether the CPU side holds the newest pixels (or the same as the GPU).
  bool cpu_current() const { return newer_ != Newer::Gpu; }

  // SharedPixels' side of the coherence.
  void pull(SharedPixels& pixels);
  void cpu_wrote() { newer_ = Newer::Cpu; }

  Gpu& device() const { return gpu_; }
  VkImage image() const { return image_; }
  VkImageView view() const { return view_; }
  VkFramebuffer framebuffer();
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  GpuImage(Gpu& gpu, SharedPixels& pixels) : gpu_(gpu), pixels_(pixels) {}
  Gpu& gpu_;
  SharedPixels& pixels_;
  std::uint32_t width_ = 0, height_ = 0;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  HostBuffer transfer_;  // staging for uploads, made on first need
  std::shared_ptr<ReadbackBuffers> readback_;  // made on first read-back
  bool initialized_ = false;  // moved out of VK_IMAGE_LAYOUT_UNDEFINED
  bool upload_pending_ = false;  // transfer_ holds an upload still to run
  bool ink_known_ = false;
  std::vector<VkRect2D> ink_;
  // Atomic: a committed frame is read back on the thread that looks at it
  // while the batch that drew it may be finishing on the drawing thread.
  std::atomic<Newer> newer_ = Newer::Cpu;
  std::atomic<PendingWork*> writer_ = nullptr;
};

// ---- Direct3D objects over Vulkan ---------------------------------------------------------

class Buffer final : public ID3D11Buffer, public std::enable_shared_from_this<Buffer>, Counted<LiveKind::Com>, Counted<LiveKind::Texture> {
 public:
  static HRESULT create(Gpu& gpu, const D3D11_BUFFER_DESC& desc, const D3D11_SUBRESOURCE_DATA* initial,
                        Com<ID3D11Buffer>* out);
  explicit Buffer(Gpu& gpu, const D3D11_BUFFER_DESC& desc) : gpu_(gpu), desc_(desc) {}
  ~Buffer() override;
  void GetDesc(D3D11_BUFFER_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  const D3D11_BUFFER_DESC& desc() const { return desc_; }

  // Map(WRITE_DISCARD): fresh storage when the current one is still to be
  // read by recorded work.
  void* discard();
  // The storage draws read now; the batch that reads it marks it busy until
  // it has run.
  struct Version {
    HostBuffer host;
    bool busy = false;
  };
  Version& current() { return versions_[current_]; }
  bool mapped = false;

 private:
  bool add_version();
  Gpu& gpu_;
  D3D11_BUFFER_DESC desc_;
  std::deque<Version> versions_;  // stable: recorded work points into it
  std::size_t current_ = 0;
};

class ShaderResourceView final : public ID3D11ShaderResourceView,
                                 public std::enable_shared_from_this<ShaderResourceView>, Counted<LiveKind::Com> {
 public:
  explicit ShaderResourceView(std::shared_ptr<Texture> t) : texture(std::move(t)) {}
  std::shared_ptr<Texture> texture;
};

class RenderTargetView final : public ID3D11RenderTargetView, public std::enable_shared_from_this<RenderTargetView>, Counted<LiveKind::Com> {
 public:
  explicit RenderTargetView(std::shared_ptr<Texture> t) : texture(std::move(t)) {}
  std::shared_ptr<Texture> texture;
};

class SamplerState final : public ID3D11SamplerState, public std::enable_shared_from_this<SamplerState>, Counted<LiveKind::Com> {
 public:
  static HRESULT create(Gpu& gpu, const D3D11_SAMPLER_DESC& desc, Com<ID3D11SamplerState>* out);
  SamplerState(Gpu& gpu, VkSampler s) : gpu_(gpu), sampler(s) {}
  ~SamplerState() override;
  Gpu& gpu_;
  VkSampler sampler;
};

// DXGI_ERROR_UNSUPPORTED: what a device without Vulkan answers for what
// needs the GPU.
inline constexpr HRESULT kDXGI_ERROR_UNSUPPORTED = hresult(0x887A0004);
// A lost device: removed, and hung for the device whose work the watchdog
// stopped waiting for.
inline constexpr HRESULT kDXGI_ERROR_DEVICE_REMOVED = hresult(0x887A0005);
inline constexpr HRESULT kDXGI_ERROR_DEVICE_HUNG = hresult(0x887A0006);

HRESULT create_shader_resource_view(ID3D11Resource* resource, Com<ID3D11ShaderResourceView>* out);
HRESULT create_render_target_view(ID3D11Resource* resource, Com<ID3D11RenderTargetView>* out);

}  // namespace tdr::platform::virtual_desktop
