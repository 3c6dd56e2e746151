// Direct3D 11 on Vulkan (3 of 3): commands. See commands.hpp for what
// this implements.

#include "platform/virtual/d3d11/commands.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/draw/graphics_objects.hpp"
#include "platform/virtual/d3d11/device.hpp"
#include "platform/virtual/d3d11/pipeline.hpp"

namespace tdr::platform::virtual_desktop {

namespace {

// Finds the concrete object behind an interface pointer and returns a counted reference, so what
// is bound stays alive even if the caller releases it. Null, or an object of another class, gives
// null, which the setters store as an empty slot.
template <class T, class U>
std::shared_ptr<T> held(U* object) {
  auto* mine = dynamic_cast<T*>(object);
  return mine ? mine->shared_from_this() : nullptr;
}

// The size of every binding table. The setters drop what falls past it: start 14 with n 4 sets
// slots 14 and 15 only.
constexpr UINT kSlots = 16;

// What the context has bound, as Direct3D keeps it.
struct State {
  // Null means the vertex shader takes no vertex data: draw then neither checks nor binds any
  // vertex buffer.
  std::shared_ptr<InputLayout> layout;
  struct VertexBuffer {
    std::shared_ptr<Buffer> buffer;
    UINT stride = 0, offset = 0;
  };
  // A draw looks only at the slots the layout marks as used, so a buffer left in another slot has
  // no effect.
  std::array<VertexBuffer, kSlots> vertex_buffers;
  UINT topology = 0;
  std::shared_ptr<VertexShader> vs;
  std::shared_ptr<PixelShader> ps;
  std::array<std::shared_ptr<Buffer>, kSlots> vs_constants, ps_constants;
  std::array<std::shared_ptr<ShaderResourceView>, kSlots> vs_views, ps_views;
  std::array<std::shared_ptr<SamplerState>, kSlots> ps_samplers;
  // Change it only through set_target_locked, which keeps the binding count on the texture in
  // step.
  std::shared_ptr<RenderTargetView> target;
  std::shared_ptr<BlendState> blend;
  std::shared_ptr<RasterizerState> raster;
  // Without a viewport a draw draws nothing; there is no default one covering the target.
  bool has_viewport = false;
  D3D11_VIEWPORT viewport;
  // Matters only while the bound rasterizer state enables the scissor test; a draw with the test
  // on and no rectangle set draws nothing.
  bool has_scissor = false;
  D3D11_RECT scissor;
};

// The immediate context: setters only store into state_, while draws and clears record into one
// Vulkan command buffer, the batch. ready() opens a batch when there is none, and flush_locked()
// submits it, waits, and lets go of all it referred to. Between the two, images_, busy_ and keep_
// list what the batch uses. Images learn through gpu_wrote(this) which context holds their newest
// work, and the PendingWork methods are the way to have it run. Methods ending in _locked, and the
// private helpers that touch the batch, expect mutex_ to be held.
class Context final : public ID3D11DeviceContext1, public PendingWork, Counted<LiveKind::Com> {
 public:
  explicit Context(std::shared_ptr<VirtualDesktop> desk) : desk_(std::move(desk)) {}
  ~Context() override {
    std::lock_guard lock(mutex_);
    // The texture can outlive the context, so its binding count has to be given back here.
    set_target_locked(nullptr);
    (void)flush_locked();
    // What a lost device made stays: the hung work may still use it.
    if (!gpu_ || gpu_->lost()) return;
    // The flush above has waited for the batch, so the GPU no longer uses any of these. Destroying
    // a descriptor pool frees its sets and destroying the command pool frees cb_, so neither needs
    // a call of its own.
    pipelines_.reset();
    dummy_image_.reset();
    gpu_->free_buffer(dummy_buffer_);
    if (dummy_sampler_) vkDestroySampler(gpu_->device, dummy_sampler_, nullptr);
    for (VkDescriptorPool p : descriptor_pools_) vkDestroyDescriptorPool(gpu_->device, p, nullptr);
    if (pool_) vkDestroyCommandPool(gpu_->device, pool_, nullptr);
  }

  // ---- PendingWork ----
  HRESULT flush(bool report) override {
    std::lock_guard lock(mutex_);
    // This result does not use up the one report of a hang. Only with report set does
    // status_locked() mark it as told, so a caller that drops the answer passes false and the hang
    // is still there for the next call that can return it.
    const HRESULT hr = flush_locked();
    return report ? status_locked() : hr;
  }

  // The device this context draws on, made on first need; null without Vulkan.
  Gpu* gpu() {
    std::lock_guard lock(mutex_);
    if (!gpu_) gpu_ = Gpu::get();
    return gpu_;
  }

  // S_OK while the device works. Once it is lost: DXGI_ERROR_DEVICE_HUNG
  // for a device whose own work hung, reported once, then
  // DXGI_ERROR_DEVICE_REMOVED for every call.
  HRESULT device_status() {
    std::lock_guard lock(mutex_);
    return status_locked();
  }
  // Gives the answer status_locked() would give, without marking a hang as reported. It takes no
  // lock itself, so the caller must hold mutex_. An injected removal goes before the real state of
  // the device.
  HRESULT quiet_status() const {
    if (failed(removed_)) return removed_;
    if (!gpu_ || !gpu_->lost()) return kS_OK;
    return hung_ && !hung_reported_ ? kDXGI_ERROR_DEVICE_HUNG : kDXGI_ERROR_DEVICE_REMOVED;
  }
  // Unlike the status calls, this keeps answering DEVICE_HUNG for the context's own hang, however
  // often it is asked and whether or not the hang was reported.
  HRESULT removed_reason() {
    std::lock_guard lock(mutex_);
    if (failed(removed_)) return removed_;
    if (!gpu_ || !gpu_->lost()) return kS_OK;
    return hung_ ? kDXGI_ERROR_DEVICE_HUNG : kDXGI_ERROR_DEVICE_REMOVED;
  }
  // Lets the caller append commands to the open batch, so that they run after its draws in the
  // same submission. The pass is ended first because tail may record commands, such as copies,
  // that Vulkan forbids inside one. False means nothing was being recorded and tail was not
  // called.
  bool flush_with(const std::function<void(VkCommandBuffer)>& tail) override {
    std::lock_guard lock(mutex_);
    if (!recording_) return false;
    end_pass();
    tail(cb_);
    (void)flush_locked();
    return true;
  }

  // ---- ID3D11DeviceContext ----
  void ClearState() override {
    (void)enter(*desk_, "ID3D11DeviceContext::ClearState");
    std::lock_guard lock(mutex_);
    // Has to come before the state is replaced: assigning a fresh State alone would drop the
    // target without lowering its texture's binding count.
    set_target_locked(nullptr);
    state_ = State{};
  }
  // The bound target's texture knows it is bound (a composition surface
  // refuses to end its update while it is).
  void set_target_locked(std::shared_ptr<RenderTargetView> target) {
    // The old target is counted down before the new one is counted up, so binding the same view
    // again leaves the count unchanged. The caller holds mutex_.
    if (state_.target) --state_.target->texture->target_bindings;
    state_.target = std::move(target);
    if (state_.target) ++state_.target->texture->target_bindings;
  }
  void Flush() override {
    (void)enter(*desk_, "ID3D11DeviceContext::Flush");
    (void)flush(false);
  }

  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override {
    // Mismatched resources are ignored, as the platform does (with a debug
    // layer message). A texture the GPU drew comes back to the CPU first.
    auto* d = dynamic_cast<Texture*>(dst);
    auto* s = dynamic_cast<Texture*>(src);
    // A buffer ends here too, since the cast gives null for it, and so does copying a texture onto
    // itself.
    if (!d || !s || d == s || d->desc().Width != s->desc().Width || d->desc().Height != s->desc().Height) return;
    d->pixels()->copy_from(*s->pixels());
  }

  // Only a texture's CPU bytes shared with another texture are let go of
  // (never while mapped: mapping pins them); anything else keeps its
  // content, which is as undefined as any.
  void DiscardResource(ID3D11Resource* resource) override {
    if (auto* t = dynamic_cast<Texture*>(resource)) t->pixels()->discard();
  }

  HRESULT Map(ID3D11Resource* resource, UINT subresource, UINT mapType, UINT, D3D11_MAPPED_SUBRESOURCE* mapped) override {
    if (auto r = enter(*desk_, "ID3D11DeviceContext::Map")) return *r;
    // Map is one of the calls that can answer, so a lost device shows here, before the arguments
    // are looked at. If the device hung on this context's work, this may be the one call that says
    // so.
    if (HRESULT hr = device_status(); failed(hr)) return hr;
    if (auto* b = dynamic_cast<Buffer*>(resource)) {
      // A buffer can be mapped in one way only: a dynamic one, whole, for write-discard, and not
      // while it is already mapped.
      if (!mapped || subresource != 0 || b->mapped || mapType != kD3D11_MAP_WRITE_DISCARD ||
          b->desc().Usage != kD3D11_USAGE_DYNAMIC) {
        return kE_INVALIDARG;
      }
      std::lock_guard lock(mutex_);
      // Write-discard promises that draws already recorded keep the old bytes; use_buffer marks
      // the version such a draw reads as busy until the batch has run. If no memory comes back,
      // the buffer stays unmapped.
      void* data = b->discard();
      if (!data) return kE_OUTOFMEMORY;
      b->mapped = true;
      mapped->pData = data;
      // A buffer has no rows, so both pitches are its whole size.
      mapped->RowPitch = mapped->DepthPitch = b->desc().ByteWidth;
      return kS_OK;
    }
    auto* t = dynamic_cast<Texture*>(resource);
    if (!t || !mapped || subresource != 0 || t->mapped) return kE_INVALIDARG;
    // Only staging textures with CPU read access can be read back.
    if (mapType != kD3D11_MAP_READ || t->desc().Usage != kD3D11_USAGE_STAGING ||
        (t->desc().CPUAccessFlags & kD3D11_CPU_ACCESS_READ) == 0) {
      return kE_INVALIDARG;
    }
    t->mapped = true;
    // Pinned before the address is taken, since pData must stay valid until Unmap, even if
    // DiscardResource is called in between.
    t->pixels()->pin();
    PixelStore& store = t->pixels()->store();
    mapped->pData = store.bytes.data();
    mapped->RowPitch = store.stride;
    // The size of the whole image including row padding: a stride of 256 and a height of 10 give
    // 2560.
    mapped->DepthPitch = store.stride * store.height;
    return kS_OK;
  }

  void Unmap(ID3D11Resource* resource, UINT) override {
    if (auto* b = dynamic_cast<Buffer*>(resource)) {
      b->mapped = false;  // host memory is coherent: nothing to flush
      return;
    }
    // The check on mapped keeps pin and unpin in pairs: an Unmap without a Map, or a second one,
    // does nothing.
    if (auto* t = dynamic_cast<Texture*>(resource); t && t->mapped) {
      t->mapped = false;
      t->pixels()->unpin();
    }
  }

  HRESULT QueryInterface(Com<ID3D11DeviceContext1>* out) override {
    if (!out) return kE_POINTER;
    *out = std::shared_ptr<ID3D11DeviceContext1>(self_.lock());
    return *out ? kS_OK : kE_NOINTERFACE;
  }

  // ---- state ----
  void IASetInputLayout(ID3D11InputLayout* layout) override {
    std::lock_guard lock(mutex_);
    state_.layout = held<InputLayout>(layout);
  }
  void IASetVertexBuffers(UINT start, UINT n, ID3D11Buffer* const* buffers, const UINT* strides,
                          const UINT* offsets) override {
    std::lock_guard lock(mutex_);
    for (UINT i = 0; i < n && start + i < kSlots; ++i) {
      State::VertexBuffer& vb = state_.vertex_buffers[start + i];
      // A null array empties the whole range, and missing strides or offsets count as 0.
      vb.buffer = buffers ? held<Buffer>(buffers[i]) : nullptr;
      vb.stride = strides ? strides[i] : 0;
      vb.offset = offsets ? offsets[i] : 0;
    }
  }
  void IASetPrimitiveTopology(UINT topology) override {
    std::lock_guard lock(mutex_);
    state_.topology = topology;
  }
  void VSSetShader(ID3D11VertexShader* shader, void* const*, UINT) override {
    std::lock_guard lock(mutex_);
    state_.vs = held<VertexShader>(shader);
  }
  void PSSetShader(ID3D11PixelShader* shader, void* const*, UINT) override {
    std::lock_guard lock(mutex_);
    state_.ps = held<PixelShader>(shader);
  }
  void VSSetConstantBuffers(UINT start, UINT n, ID3D11Buffer* const* buffers) override {
    set_slots(state_.vs_constants, start, n, buffers);
  }
  void PSSetConstantBuffers(UINT start, UINT n, ID3D11Buffer* const* buffers) override {
    set_slots(state_.ps_constants, start, n, buffers);
  }
  void VSSetShaderResources(UINT start, UINT n, ID3D11ShaderResourceView* const* views) override {
    set_slots(state_.vs_views, start, n, views);
  }
  void PSSetShaderResources(UINT start, UINT n, ID3D11ShaderResourceView* const* views) override {
    set_slots(state_.ps_views, start, n, views);
  }
  void PSSetSamplers(UINT start, UINT n, ID3D11SamplerState* const* samplers) override {
    set_slots(state_.ps_samplers, start, n, samplers);
  }
  void OMSetRenderTargets(UINT n, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView*) override {
    std::lock_guard lock(mutex_);
    // Only the first view is kept; further targets and the depth view are not used. Passing none
    // unbinds the target.
    set_target_locked(n > 0 && views ? held<RenderTargetView>(views[0]) : nullptr);
  }
  void OMSetBlendState(ID3D11BlendState* blend, const FLOAT*, UINT) override {
    std::lock_guard lock(mutex_);
    state_.blend = held<BlendState>(blend);
  }
  void RSSetState(ID3D11RasterizerState* raster) override {
    std::lock_guard lock(mutex_);
    state_.raster = held<RasterizerState>(raster);
  }
  void RSSetViewports(UINT n, const D3D11_VIEWPORT* viewports) override {
    std::lock_guard lock(mutex_);
    // Only the first viewport is kept. A count of 0 or a null array unsets it, and draws then draw
    // nothing until one is set again.
    state_.has_viewport = n > 0 && viewports;
    if (state_.has_viewport) state_.viewport = viewports[0];
  }
  void RSSetScissorRects(UINT n, const D3D11_RECT* rects) override {
    std::lock_guard lock(mutex_);
    state_.has_scissor = n > 0 && rects;
    if (state_.has_scissor) state_.scissor = rects[0];
  }

  // ---- drawing ----
  void Draw(UINT vertexCount, UINT startVertex) override {
    const auto injected = enter(*desk_, "ID3D11DeviceContext::Draw");
    std::lock_guard lock(mutex_);
    // Comes before draw() so that an injected device loss already stops this very draw: ready()
    // refuses once removed_ holds a failure. An injected code that is no device loss changes
    // nothing and the draw goes on.
    if (injected) removed_by_draw(*injected);
    draw(vertexCount, 1, startVertex, 0);
  }
  void DrawInstanced(UINT vertexCount, UINT instanceCount, UINT startVertex, UINT startInstance) override {
    const auto injected = enter(*desk_, "ID3D11DeviceContext::DrawInstanced");
    std::lock_guard lock(mutex_);
    if (injected) removed_by_draw(*injected);
    draw(vertexCount, instanceCount, startVertex, startInstance);
  }

  void ClearView(ID3D11View* view, const FLOAT color[4], const D3D11_RECT* rects, UINT numRects) override {
    std::lock_guard lock(mutex_);
    // Any other kind of view gives null here and the clear is ignored.
    auto rtv = held<RenderTargetView>(dynamic_cast<RenderTargetView*>(view));
    if (!rtv || !color || !ready()) return;
    GpuImage* image = rtv->texture->gpu();
    if (!image) return;
    const auto w = static_cast<std::int32_t>(image->width()), h = static_cast<std::int32_t>(image->height());
    std::vector<VkRect2D> asked;
    const D3D11_RECT whole{0, 0, w, h};
    // Without rectangles the loop still runs once, for the whole image.
    for (UINT i = 0; i < (numRects ? numRects : 1); ++i) {
      const D3D11_RECT r = numRects && rects ? rects[i] : whole;
      // Clips the rectangle to the image: on a 100 by 50 image, left -10, top 20, right 30, bottom
      // 80 becomes 0, 20, 30, 50, an extent of 30 by 30. One wholly outside ends up empty and is
      // skipped.
      const std::int32_t l = std::max(r.left, 0), t = std::max(r.top, 0);
      const std::int32_t rr = std::min(r.right, w), b = std::min(r.bottom, h);
      if (l >= rr || t >= b) continue;
      asked.push_back({{l, t}, {static_cast<std::uint32_t>(rr - l), static_cast<std::uint32_t>(b - t)}});
      // Clearing all of it: what the CPU side holds need not come over.
      if (l == 0 && t == 0 && rr == w && b == h) image->discard_cpu();
    }
    if (asked.empty()) return;
    // Follows the loop above so that an image about to be cleared whole has already given up its
    // CPU pixels and need not be uploaded just to be overwritten.
    if (!prepare_images({{image, rtv->texture}})) return;
    // Transparent over transparent changes nothing: a transparent clear
    // clears only where something was drawn since the image was last all
    // transparent.
    const bool transparent = color[0] == 0 && color[1] == 0 && color[2] == 0 && color[3] == 0;
    std::vector<VkClearRect> clears;
    for (const VkRect2D& r : asked) {
      // A transparent clear shrinks each rectangle to the parts that were drawn on, possibly to
      // none; any other colour clears the rectangle as asked.
      for (const VkRect2D& part : transparent ? image->ink_within(r) : std::vector<VkRect2D>{r}) {
        VkClearRect c{};
        c.rect = part;
        c.layerCount = 1;
        clears.push_back(c);
      }
    }
    // The record of drawn areas is updated only now, because ink_within() above had to read it as
    // it was before this clear.
    if (transparent) {
      image->cleared_transparent(asked);
    } else {
      for (const VkRect2D& r : asked) image->inked(r);
    }
    // Said even when no clear is left to record, since a clear of the whole image has already
    // dropped the CPU side's pixels above.
    image->gpu_wrote(this);
    if (clears.empty()) return;
    if (clears.size() == 1 && clears[0].rect.extent.width == image->width() &&
        clears[0].rect.extent.height == image->height()) {
      // All of it: a clear of the image, outside any pass, costs a fill
      // where a clear inside one is drawn.
      end_pass();
      VkClearColorValue value;
      for (int i = 0; i < 4; ++i) value.float32[i] = color[i];
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdClearColorImage(cb_, image->image(), VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
      // A clear outside a pass needs its own barrier before later commands use the image, as
      // end_pass() gives one after a pass.
      full_barrier(cb_);
      return;
    }
    begin_pass(image);
    VkClearAttachment a{};
    a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    a.colorAttachment = 0;
    for (int i = 0; i < 4; ++i) a.clearValue.color.float32[i] = color[i];
    // One command clears every part. The pass stays open, so draws to the same image that follow
    // can join it.
    vkCmdClearAttachments(cb_, 1, &a, static_cast<std::uint32_t>(clears.size()), clears.data());
  }

  // Weak, since a counted reference to itself would keep the context alive for good.
  // make_immediate_context sets it, and QueryInterface turns it back into a counted reference.
  std::weak_ptr<Context> self_;

 private:
  // Takes the concrete class from the table itself: vs_constants casts to Buffer, ps_samplers to
  // SamplerState. A null array empties the range.
  template <class Array, class T>
  void set_slots(Array& slots, UINT start, UINT n, T* const* objects) {
    using Held = typename Array::value_type::element_type;
    std::lock_guard lock(mutex_);
    for (UINT i = 0; i < n && start + i < kSlots; ++i) slots[start + i] = objects ? held<Held>(objects[i]) : nullptr;
  }

  // The GPU side of the context, made on first draw; false without Vulkan.
  bool ready() {
    if ((gpu_ && gpu_->lost()) || failed(removed_)) return false;  // a lost device records nothing
    // A batch is already open, so the caller simply records into it.
    if (cb_ && recording_) return true;
    if (!cb_) {
      if (!gpu_) gpu_ = Gpu::get();
      if (!gpu_) return false;
      auto cp = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
      // Needed because the buffer is reset on its own with vkResetCommandBuffer for each batch,
      // which Vulkan allows only for pools made with this flag.
      cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
      cp.queueFamilyIndex = gpu_->family;
      auto ca = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
      ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      ca.commandBufferCount = 1;
      if (vkCreateCommandPool(gpu_->device, &cp, nullptr, &pool_) != VK_SUCCESS) return fail_gpu();
      ca.commandPool = pool_;
      if (vkAllocateCommandBuffers(gpu_->device, &ca, &cb_) != VK_SUCCESS) return fail_gpu();
      if (!gpu_->make_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &dummy_buffer_)) return fail_gpu();
      // Constants read from an empty slot are therefore zero. The size matches the range draw()
      // describes for such a slot.
      std::memset(dummy_buffer_.mapped, 0, 256);
      dummy_image_ = GpuImage::create(*gpu_, dummy_pixels_, 1, 1);
      if (!dummy_image_) return fail_gpu();
      auto si = vk_info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
      si.maxLod = 0;
      if (vkCreateSampler(gpu_->device, &si, nullptr, &dummy_sampler_) != VK_SUCCESS) return fail_gpu();
      pipelines_ = std::make_unique<Pipelines>(*gpu_);
    }
    // From here on it is done for each new batch, not just the first. The buffer is recorded
    // afresh every time and submitted once.
    auto begin = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(cb_, 0);
    if (vkBeginCommandBuffer(cb_, &begin) != VK_SUCCESS) return false;
    recording_ = true;
    used_pools_ = 0;
    return true;
  }
  bool fail_gpu() {
    gpu_ = nullptr;
    return false;
  }

  // Does nothing when no pass is open, so it can be called before anything that must stand outside
  // one. The barrier makes the finished pixels visible to later commands, such as a draw that
  // samples this image.
  void end_pass() {
    if (!pass_target_) return;
    vkCmdEndRenderPass(cb_);
    full_barrier(cb_);
    pass_target_ = nullptr;
  }

  // Draws in a row to one image share a pass; only a change of target ends it and opens another.
  // pass_target_ serves both as the mark that a pass is open and as the image it draws to.
  void begin_pass(GpuImage* image) {
    if (pass_target_ == image) return;
    end_pass();
    auto rb = vk_info<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rb.renderPass = gpu_->render_pass;
    rb.framebuffer = image->framebuffer();
    rb.renderArea = {{0, 0}, {image->width(), image->height()}};
    vkCmdBeginRenderPass(cb_, &rb, VK_SUBPASS_CONTENTS_INLINE);
    pass_target_ = image;
    touched(image);
  }

  // Each image is listed once however many draws use it, so batch_done() is called once per image
  // and batch.
  void touched(GpuImage* image) {
    if (std::find(images_.begin(), images_.end(), image) == images_.end()) images_.push_back(image);
  }

  // An image a batch uses, and what keeps it alive (nothing for the
  // context's own).
  struct Use {
    GpuImage* image;
    std::shared_ptr<const void> owner;
  };
  // Brings every image's pixels over before a pass uses them (uploads go
  // outside render passes) and holds each until the batch has run: from here
  // on the batch refers to it, even when the draw then draws nothing.
  bool prepare_images(const std::vector<Use>& uses) {
    // An image made on another Vulkan device (one lost since, or its
    // replacement) cannot be used here: the draw draws nothing.
    for (const Use& u : uses) {
      if (&u.image->device() != gpu_) return false;
    }
    // Runs at most twice. If the second of two images cannot upload yet, the batch is flushed and
    // both are taken again, because the flush emptied images_ and keep_. A refusal in the fresh
    // batch as well gives up, so the loop cannot go on for ever.
    for (bool flushed = false;;) {
      bool again = false;
      for (const Use& u : uses) {
        touched(u.image);
        if (u.owner) keep_.push_back(u.owner);
        // An image that needs no upload leaves the open pass alone, so draws with unchanged
        // textures stay in one pass.
        if (!u.image->prepare_needed()) continue;
        end_pass();
        if (u.image->prepare(cb_)) continue;
        // Its upload buffer is still to be read by this batch: run the
        // batch, then take every image into the next one.
        if (flushed) return false;
        (void)flush_locked();
        if (!ready()) return false;
        flushed = again = true;
        break;
      }
      if (!again) return true;
    }
  }

  // Runs what is recorded; the device's state, not yet reported to the caller.
  HRESULT flush_locked() {
    if (!recording_) return quiet_status();
    // Vulkan does not allow a command buffer to be ended inside a render pass.
    end_pass();
    vkEndCommandBuffer(cb_);
    // Waits for the work to finish, and that is what allows everything below to be released
    // straight away.
    const VkResult r = gpu_->submit_and_wait(cb_);
    recording_ = false;
    for (GpuImage* image : images_) image->batch_done(this);
    images_.clear();
    // Has to come before keep_ is cleared: these pointers lead into buffers that keep_ may be the
    // last to hold. The same goes for the textures behind images_.
    for (Buffer::Version* v : busy_) v->busy = false;
    busy_.clear();
    // Only a timeout of this context's own submission counts as its hang. A device lost in any
    // other way is reported as removed.
    if (r == VK_TIMEOUT) hung_ = true;
    // The hung work may still read the descriptor sets; what it refers to
    // is never destroyed once the device is lost, so letting go is safe.
    if (!gpu_->lost()) {
      // Resets only the pools that ran full. The one still being filled keeps its sets, and a
      // later batch goes on with what is left in it.
      for (std::size_t i = 0; i < used_pools_; ++i) vkResetDescriptorPool(gpu_->device, descriptor_pools_[i], 0);
    }
    used_pools_ = 0;
    keep_.clear();
    return quiet_status();
  }

  // A draw has no answer: a device loss injected there removes the device,
  // and the calls that answer say so from then on, as after a real one.
  void removed_by_draw(HRESULT hr) {
    // Only these three codes count as a device loss. The comparison is made unsigned so that the
    // sign of an HRESULT plays no part.
    const auto bits = static_cast<std::uint32_t>(hr);
    if (bits == 0x887A0005u || bits == 0x887A0006u || bits == 0x887A0007u) removed_ = hr;
  }

  // Uses up the report of a hang: the first call after one returns DEVICE_HUNG, the next
  // DEVICE_REMOVED. Call it only where the answer reaches the caller; elsewhere use
  // quiet_status().
  HRESULT status_locked() {
    if (failed(removed_)) return removed_;
    if (!gpu_ || !gpu_->lost()) return kS_OK;
    if (hung_ && !hung_reported_) {
      hung_reported_ = true;
      return kDXGI_ERROR_DEVICE_HUNG;
    }
    return kDXGI_ERROR_DEVICE_REMOVED;
  }

  // Takes sets from the pools in order, with used_pools_ as the index of the one being filled, and
  // adds a pool when all have run full. From empty pools, 300 draws in one batch take 128, 128 and
  // 44 sets. Null means no further pool could be made, and the draw is dropped.
  VkDescriptorSet allocate_set() {
    for (;;) {
      if (used_pools_ == descriptor_pools_.size()) {
        // Follows the set layout: each of the 128 sets takes five images, one sampler and two
        // uniform buffers.
        const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 5 * 128},
                                              {VK_DESCRIPTOR_TYPE_SAMPLER, 128},
                                              {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * 128}};
        auto pi = vk_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        pi.maxSets = 128;
        pi.poolSizeCount = 3;
        pi.pPoolSizes = sizes;
        VkDescriptorPool p = VK_NULL_HANDLE;
        if (vkCreateDescriptorPool(gpu_->device, &pi, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
        descriptor_pools_.push_back(p);
      }
      auto ai = vk_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
      ai.descriptorPool = descriptor_pools_[used_pools_];
      ai.descriptorSetCount = 1;
      ai.pSetLayouts = &gpu_->set_layout;
      VkDescriptorSet set = VK_NULL_HANDLE;
      if (vkAllocateDescriptorSets(gpu_->device, &ai, &set) == VK_SUCCESS) return set;
      ++used_pools_;  // full: the next pool
    }
  }

  // Both shader stages read from one descriptor set, so a slot number can stand for one object
  // only: the pixel stage's if it has one, otherwise the vertex stage's.
  template <class T>
  std::shared_ptr<T> slot(const std::array<std::shared_ptr<T>, kSlots>& ps,
                          const std::array<std::shared_ptr<T>, kSlots>& vs, UINT i) {
    return ps[i] ? ps[i] : vs[i];
  }

  // Marks the version this draw reads as in use until the batch has run. busy_ lists a version
  // once; its pointer stays good because keep_ holds the buffer.
  void use_buffer(const std::shared_ptr<Buffer>& b) {
    Buffer::Version& v = b->current();
    if (!v.busy) {
      v.busy = true;
      busy_.push_back(&v);
    }
    keep_.push_back(b);
  }

  // Records one draw, or nothing when a part is missing. The order matters: images are prepared
  // first, since that can end the pass or flush the batch, then the pipeline and the descriptor
  // set are fetched, and only then is the pass opened. The caller holds mutex_.
  void draw(UINT vertexCount, UINT instanceCount, UINT startVertex, UINT startInstance) {
    State& s = state_;
    // What Direct3D draws nothing for (its debug layer would say why).
    if (vertexCount == 0 || instanceCount == 0 || !s.vs || !s.ps || !s.target || !s.has_viewport ||
        s.topology == 0 || !ready()) {
      return;
    }
    GpuImage* target = s.target->texture->gpu();
    if (!target) return;

    // Images: the target and every bound view.
    std::array<std::shared_ptr<ShaderResourceView>, 5> views;
    // The dummy image is listed on every draw because it fills the empty view slots and needs its
    // own pixels uploaded too. It has no owner to hold, as the context owns it.
    std::vector<Use> images{{target, s.target->texture}, {dummy_image_.get(), nullptr}};
    for (UINT i = 0; i < 5; ++i) {
      views[i] = slot(s.ps_views, s.vs_views, i);
      // A view whose texture gives no GPU image is left out here and gets the dummy further down.
      if (GpuImage* g = views[i] ? views[i]->texture->gpu() : nullptr) images.push_back({g, views[i]->texture});
    }
    if (!prepare_images(images)) return;

    // Holds all that the pipeline is built from. Viewport and scissor are not in it: they are set
    // as commands below, so changing them needs no new pipeline.
    PipelineKey key;
    key.vs = s.vs.get();
    key.ps = s.ps.get();
    key.layout = s.layout.get();
    key.blend = s.blend.get();
    key.raster = s.raster.get();
    key.topology = s.topology;
    if (s.layout) {
      for (UINT i = 0; i < kSlots; ++i) {
        if (!s.layout->used[i]) continue;
        if (!s.vertex_buffers[i].buffer) return;  // an input with nothing behind it
        // Only used slots enter the key, so a stride left in an unused slot does not lead to
        // another pipeline.
        key.strides[i] = s.vertex_buffers[i].stride;
      }
    }
    const VkPipeline pipeline = pipelines_->get(key, *s.vs, *s.ps);
    if (!pipeline) return;

    // Viewport and scissor, the scissor only when the rasterizer asks for it.
    const auto w = static_cast<std::int32_t>(target->width()), h = static_cast<std::int32_t>(target->height());
    D3D11_RECT sc{0, 0, w, h};
    if (s.raster && s.raster->desc.ScissorEnable) {
      if (!s.has_scissor) return;
      // Clipped to the target, as Vulkan takes no negative scissor offset: left -5, top 10, right
      // 200, bottom 40 on a 100 by 30 target becomes 0, 10, 100, 30. Nothing left means nothing to
      // draw.
      sc = D3D11_RECT{std::max(s.scissor.left, 0), std::max(s.scissor.top, 0), std::min(s.scissor.right, w),
                      std::min(s.scissor.bottom, h)};
      if (sc.left >= sc.right || sc.top >= sc.bottom) return;
    }
    if (s.viewport.Width <= 0 || s.viewport.Height <= 0) return;

    // Each draw gets a set of its own, because Vulkan does not allow a set to be rewritten while
    // recorded commands that use it have yet to run.
    const VkDescriptorSet set = allocate_set();
    if (!set) return;
    begin_pass(target);

    // Descriptors: t0, s0, b0, b1, t1..t4.
    VkDescriptorImageInfo image_infos[5];
    for (UINT i = 0; i < 5; ++i) {
      GpuImage* g = views[i] ? views[i]->texture->gpu() : nullptr;
      image_infos[i] = {VK_NULL_HANDLE, g ? g->view() : dummy_image_->view(), VK_IMAGE_LAYOUT_GENERAL};
    }
    auto sampler = s.ps_samplers[0];
    // Binding another sampler later must not destroy this one while the batch still refers to it.
    if (sampler) keep_.push_back(sampler);
    VkDescriptorImageInfo sampler_info{sampler ? sampler->sampler : dummy_sampler_, VK_NULL_HANDLE,
                                       VK_IMAGE_LAYOUT_UNDEFINED};
    VkDescriptorBufferInfo buffer_infos[2];
    for (UINT i = 0; i < 2; ++i) {
      auto b = slot(s.ps_constants, s.vs_constants, i);
      if (b) {
        use_buffer(b);
        // Names the version current at this draw, so the descriptor goes on pointing at it
        // whatever becomes current later in the batch.
        buffer_infos[i] = {b->current().host.buffer, 0, b->desc().ByteWidth};
      } else {
        buffer_infos[i] = {dummy_buffer_.buffer, 0, 256};
      }
    }
    VkWriteDescriptorSet writes[5];
    for (auto& wr : writes) wr = vk_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    const auto write = [&](int i, std::uint32_t binding, VkDescriptorType type, std::uint32_t count) {
      writes[i].dstSet = set;
      writes[i].dstBinding = binding;
      writes[i].descriptorCount = count;
      writes[i].descriptorType = type;
    };
    write(0, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1);
    writes[0].pImageInfo = &image_infos[0];
    write(1, 1, VK_DESCRIPTOR_TYPE_SAMPLER, 1);
    writes[1].pImageInfo = &sampler_info;
    write(2, 2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1);
    writes[2].pBufferInfo = &buffer_infos[0];
    write(3, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1);
    writes[3].pBufferInfo = &buffer_infos[1];
    // One write covers t1 to t4: four descriptors starting at binding 4, taken from image_infos[1]
    // on. t0 stands alone at binding 0.
    write(4, 4, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4);
    writes[4].pImageInfo = &image_infos[1];
    vkUpdateDescriptorSets(gpu_->device, 5, writes, 0, nullptr);

    vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, gpu_->pipeline_layout, 0, 1, &set, 0, nullptr);
    const D3D11_VIEWPORT& v = s.viewport;
    const VkViewport vp{v.TopLeftX, v.TopLeftY, v.Width, v.Height, v.MinDepth, v.MaxDepth};
    vkCmdSetViewport(cb_, 0, 1, &vp);
    const VkRect2D scissor{{sc.left, sc.top},
                           {static_cast<std::uint32_t>(sc.right - sc.left), static_cast<std::uint32_t>(sc.bottom - sc.top)}};
    vkCmdSetScissor(cb_, 0, 1, &scissor);
    if (s.layout) {
      for (UINT i = 0; i < kSlots; ++i) {
        if (!s.layout->used[i]) continue;
        const State::VertexBuffer& vb = s.vertex_buffers[i];
        use_buffer(vb.buffer);
        // Per-instance data starts at the start instance; the instance id
        // itself starts at 0, as in Direct3D.
        const VkDeviceSize offset =
            VkDeviceSize{vb.offset} + (s.layout->per_instance[i] ? VkDeviceSize{startInstance} * vb.stride : 0);
        // Vulkan wants the offset inside the buffer. With a stride of 32, offset 0 and start
        // instance 10 it is 320, so a buffer of 320 bytes has nothing there and the draw is
        // dropped.
        if (offset >= vb.buffer->desc().ByteWidth) return;
        const VkBuffer buffer = vb.buffer->current().host.buffer;
        vkCmdBindVertexBuffers(cb_, i, 1, &buffer, &offset);
      }
    }
    // The first instance is 0 because the start instance is already in the buffer offsets; passing
    // it here would apply it twice.
    vkCmdDraw(cb_, vertexCount, instanceCount, startVertex, 0);
    VirtualDesktop::DrawCall call{vertexCount, instanceCount, startInstance, nullptr};
    // Copies buffers and texture pixels, so it is done only when the desktop asks for it.
    if (desk_->keeps_draw_inputs()) call.inputs = inputs_of(key, instanceCount, startInstance, buffer_infos);
    desk_->record_draw(std::move(call));
    // Marks the whole scissor area as drawn rather than the shapes themselves. That may be too
    // much but not too little, which is what a later transparent ClearView relies on.
    target->inked(scissor);
    target->gpu_wrote(this);
  }

  // The draw's inputs as the floor benchmark replays them.
  std::shared_ptr<const VirtualDesktop::DrawInputs> inputs_of(const PipelineKey& key, UINT instances, UINT start,
                                                              const VkDescriptorBufferInfo (&constants)[2]) {
    // Copies the bytes as they are while the draw is being recorded, so later writes to the
    // buffers do not change the record.
    auto in = std::make_shared<VirtualDesktop::DrawInputs>();
    const State& s = state_;
    GpuImage* target = s.target->texture->gpu();
    in->target_width = target->width();
    in->target_height = target->height();
    in->topology = s.topology;
    VkPipelineColorBlendAttachmentState a{};
    if (s.blend) {
      a = s.blend->attachment;
    } else {
      // Without a blend state, blending is off and all four colour channels are written.
      a.colorWriteMask = 0xF;
    }
    in->blend = {a.blendEnable,  a.srcColorBlendFactor, a.dstColorBlendFactor, a.colorBlendOp,
                 a.srcAlphaBlendFactor, a.dstAlphaBlendFactor, a.alphaBlendOp, a.colorWriteMask};
    if (s.layout) {
      for (const InputLayout::Attribute& at : s.layout->attributes) {
        if (at.slot == 0) in->attributes.push_back({at.location, at.offset, static_cast<std::uint32_t>(at.format)});
      }
      const State::VertexBuffer& vb = s.vertex_buffers[0];
      if (s.layout->used[0] && vb.buffer && s.layout->per_instance[0]) {
        in->stride = vb.stride;
        const auto* bytes = static_cast<const std::uint8_t*>(vb.buffer->current().host.mapped);
        // The byte range of the instances drawn: offset 16, stride 32, start 2 and 3 instances
        // give 80 up to 176. A buffer of 160 bytes cuts it to 80 up to 160, and a start past the
        // end copies nothing.
        const std::size_t from = vb.offset + std::size_t{start} * vb.stride;
        const std::size_t to = std::min<std::size_t>(from + std::size_t{instances} * vb.stride, vb.buffer->desc().ByteWidth);
        if (from < to) in->instance_data.assign(bytes + from, bytes + to);
      }
    }
    for (int i = 0; i < 2; ++i) {
      auto b = slot(s.ps_constants, s.vs_constants, static_cast<UINT>(i));
      if (!b) continue;
      const auto* bytes = static_cast<const std::uint8_t*>(b->current().host.mapped);
      (i == 0 ? in->canvas : in->values).assign(bytes, bytes + constants[i].range);
    }
    if (auto t0 = slot(s.ps_views, s.vs_views, 0)) {
      GpuImage* g = t0->texture->gpu();
      // The pixels are copied only when the CPU side is up to date; otherwise the texture fields
      // are left unset.
      if (g && g->cpu_current()) {
        const PixelStore& store = t0->texture->pixels()->cpu_store();
        in->texture_width = store.width;
        in->texture_height = store.height;
        in->texture.reserve(std::size_t{store.width} * 4 * store.height);
        // Row by row, to drop the padding: at a width of 3 and a stride of 16, 12 bytes of each 16
        // are taken.
        for (std::uint32_t y = 0; y < store.height; ++y) {
          const auto* row = store.bytes.data() + std::size_t{y} * store.stride;
          in->texture.insert(in->texture.end(), row, row + std::size_t{store.width} * 4);
        }
      }
    }
    const Pipelines::Programs programs = pipelines_->programs(key);
    in->vertex_code = programs.vertex;
    in->pixel_code = programs.pixel;
    in->vertex_entry = s.vs->shader->io.entry;
    in->pixel_entry = s.ps->shader->io.entry;
    return in;
  }

  std::shared_ptr<VirtualDesktop> desk_;
  // Recursive, so a call that comes back into the context on the same thread, for instance from
  // the tail given to flush_with, does not block on itself.
  std::recursive_mutex mutex_;
  State state_;
  // Not owned. Null until first needed; ready() and gpu() both fetch it.
  Gpu* gpu_ = nullptr;
  HRESULT removed_ = kS_OK;  // a device loss injected on a draw
  bool hung_ = false;  // this context's own submission hung the device
  bool hung_reported_ = false;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cb_ = VK_NULL_HANDLE;
  // True from a successful vkBeginCommandBuffer until the flush; cb_ may be recorded into only
  // while it is set.
  bool recording_ = false;
  GpuImage* pass_target_ = nullptr;
  std::vector<VkDescriptorPool> descriptor_pools_;
  std::size_t used_pools_ = 0;
  std::unique_ptr<Pipelines> pipelines_;
  // What recorded work refers to, kept until it has run.
  std::vector<GpuImage*> images_;
  // Versions marked busy by this batch. The pointers are good only as long as keep_ holds their
  // buffers.
  std::vector<Buffer::Version*> busy_;
  std::vector<std::shared_ptr<const void>> keep_;
  // Bound where nothing is, so that every descriptor is valid.
  SharedPixels dummy_pixels_{1, 1};
  // Declared after dummy_pixels_, from which it is made, so that it is destroyed before them.
  std::unique_ptr<GpuImage> dummy_image_;
  HostBuffer dummy_buffer_;
  VkSampler dummy_sampler_ = VK_NULL_HANDLE;
};

}  // namespace

// self_ can be set only after construction, when the shared_ptr that owns the context exists.
std::shared_ptr<ID3D11DeviceContext1> make_immediate_context(std::shared_ptr<VirtualDesktop> desk) {
  auto c = std::make_shared<Context>(std::move(desk));
  c->self_ = c;
  return c;
}

// A context of another class gives null, just as missing Vulkan does.
Gpu* context_gpu(ID3D11DeviceContext1& immediate) {
  auto* c = dynamic_cast<Context*>(&immediate);
  return c ? c->gpu() : nullptr;
}

// Uses up the one report of a hang, so call it only where the result is passed on. A context of
// another class counts as working.
HRESULT context_status(ID3D11DeviceContext1& immediate) {
  auto* c = dynamic_cast<Context*>(&immediate);
  return c ? c->device_status() : kS_OK;
}

// Can be asked repeatedly: it leaves the report of a hang untouched for the next call that returns
// a status.
HRESULT context_removed_reason(ID3D11DeviceContext1& immediate) {
  auto* c = dynamic_cast<Context*>(&immediate);
  return c ? c->removed_reason() : kS_OK;
}

}  // namespace tdr::platform::virtual_desktop
