#pragma once
// What the simulated Direct2D context needs to know of the simulated
// DirectWrite objects, and the pixel storage that textures, surfaces and
// bitmaps share. Only the virtual platform includes this.

#include <atomic>
#include <cairo.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics.hpp"
#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"

namespace tdr::platform::virtual_desktop {

// The bytes of a store: on the heap (zeroed when made), or lent by an owner
// that keeps them alive until the last PixelBytes over them lets go (a
// frame the GPU read back, left where the device put it). Moving keeps the
// bytes where they are; a copy is always on the heap.
class PixelBytes {
 public:
  explicit PixelBytes(std::size_t n) : heap_(n), data_(heap_.data()), size_(n) {}
  // `size` bytes at `data`, alive while `owner` is.
  PixelBytes(std::uint8_t* data, std::size_t size, std::shared_ptr<void> owner)
      : lent_(std::move(owner)), data_(data), size_(size) {}
  PixelBytes(const PixelBytes& o) : heap_(o.begin(), o.end()), data_(heap_.data()), size_(o.size_) {}
  PixelBytes& operator=(const PixelBytes& o) {
    if (this != &o) *this = PixelBytes(o);
    return *this;
  }
  PixelBytes(PixelBytes&& o) noexcept
      : heap_(std::move(o.heap_)), lent_(std::move(o.lent_)), data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  PixelBytes& operator=(PixelBytes&& o) noexcept {
    if (this != &o) {
      heap_ = std::move(o.heap_);
      lent_ = std::move(o.lent_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~PixelBytes() = default;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  // The bytes as a vector of their own (copied only when lent).
  std::vector<std::uint8_t> take() && {
    if (lent_) return {begin(), end()};
    size_ = 0;
    data_ = nullptr;
    return std::move(heap_);
  }

 private:
  std::vector<std::uint8_t> heap_;
  std::shared_ptr<void> lent_;
  std::uint8_t* data_;
  std::size_t size_;
};

// Premultiplied BGRA, rows top-down: what CAIRO_FORMAT_ARGB32 is on a
// little-endian machine, so Cairo draws straight into it.
struct PixelStore {
  PixelStore(std::uint32_t w, std::uint32_t h) : width(w), height(h), stride(w * 4), bytes(std::size_t{stride} * h) {}
  PixelStore(std::uint32_t w, std::uint32_t h, PixelBytes b) : width(w), height(h), stride(w * 4), bytes(std::move(b)) {}
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;
  PixelBytes bytes;
};

// A Cairo image surface over a PixelStore; the store must outlive it.
struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
CairoSurface cairo_surface_over(PixelStore& store);

// A pixman image over the pixels of a Cairo image surface, for the few
// composites drawn frame after frame that pixman makes faster alone: the
// surface must outlive it, and be flushed before and marked dirty after.
// Null when out of memory.
struct PixmanImageDeleter {
  void operator()(pixman_image_t* i) const { pixman_image_unref(i); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageDeleter>;
PixmanImage pixman_over(cairo_surface_t* image, pixman_format_code_t format);
// The same over a store's premultiplied 32-bit pixels.
PixmanImage pixman_over(PixelStore& store);

// True when user space on `cr` is device space: no transform set.
inline bool untransformed(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  return m.xx == 1 && m.yx == 0 && m.xy == 0 && m.yy == 1 && m.x0 == 0 && m.y0 == 0;
}

// ---- pixels ------------------------------------------------------------------------

// Whole pixels [x0, x1) x [y0, y1).
struct Box {
  std::uint32_t x0, y0, x1, y1;
};

// A store and what is known of its content: outside the boxes of `ink` every
// pixel is transparent (zero); without `ink`, nothing is known.
struct Pixels {
  Pixels(std::uint32_t w, std::uint32_t h) : store(w, h), ink(std::in_place) {}
  // Over bytes of unknown content.
  Pixels(std::uint32_t w, std::uint32_t h, PixelBytes bytes) : store(w, h, std::move(bytes)) {}
  PixelStore store;
  std::optional<std::vector<Box>> ink;

  // Makes every pixel transparent, writing only where something was drawn.
  void clear() {
    if (!ink) {
      std::fill(store.bytes.begin(), store.bytes.end(), std::uint8_t{0});
    } else {
      for (const Box& b : *ink) {
        for (std::uint32_t y = b.y0; y < b.y1; ++y) {
          std::memset(&store.bytes[std::size_t{y} * store.stride + std::size_t{b.x0} * 4], 0,
                      std::size_t{b.x1 - b.x0} * 4);
        }
      }
    }
    ink.emplace();
  }

  // Records that pixels inside (left, top, right, bottom), in pixel
  // coordinates, may have changed. A margin covers antialiasing.
  void note(double left, double top, double right, double bottom) {
    if (!ink) return;
    // Past this many a frame that is never cleared is not worth following.
    constexpr std::size_t kMaxBoxes = 4096;
    constexpr double kMargin = 2;
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom) ||
        ink->size() >= kMaxBoxes) {
      ink.reset();
      return;
    }
    const auto clamp_to = [](double v, std::uint32_t limit) {
      return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
    };
    const Box b{clamp_to(std::floor(left) - kMargin, store.width), clamp_to(std::floor(top) - kMargin, store.height),
                clamp_to(std::ceil(right) + kMargin, store.width), clamp_to(std::ceil(bottom) + kMargin, store.height)};
    if (b.x0 >= b.x1 || b.y0 >= b.y1) return;
    // Drawn over the box before (a label over its shadow): one box for both
    // where that clears no more pixels than the two would.
    if (!ink->empty()) {
      Box& last = ink->back();
      const Box u{std::min(last.x0, b.x0), std::min(last.y0, b.y0), std::max(last.x1, b.x1), std::max(last.y1, b.y1)};
      const auto area = [](const Box& r) { return std::uint64_t{r.x1 - r.x0} * (r.y1 - r.y0); };
      if (area(u) <= area(last) + area(b)) {
        last = u;
        return;
      }
    }
    ink->push_back(b);
  }
  void note_everything() { ink.reset(); }
};

// The Vulkan side of a texture (d3d11/device.hpp). Its pixels and the
// Cairo side's are one resource: whichever side drew last holds the newest,
// and they move across only when the other side next needs them.
class GpuImage;

// The pixels of a texture, which every surface and bitmap over it share.
// CopyResource hands the destination the source's Pixels instead of copying
// them (a frame is megabytes); whichever side writes next takes its own
// first. While pinned (mapped for the CPU, or the target of a draw under
// way) the bytes of a side stay where they are and it shares nothing new.
//
// With a GPU side, every CPU access first brings back what the GPU drew
// since (pull), and every CPU write leaves the GPU copy stale.
//
// A texture whose content was discarded lets go of bytes it shared and gets
// a store of its own again only when next used: a staging texture read back
// every frame then leaves the frame's single store to the texture drawn into.
class SharedPixels {
 public:
  SharedPixels(std::uint32_t w, std::uint32_t h) : width_(w), height_(h), p_(std::make_shared<Pixels>(w, h)) {}

  // For reading only.
  PixelStore& store() {
    pull();
    return here().store;
  }

  // For writing: the Pixels no other texture sees.
  Pixels& own() {
    pull();
    cpu_wrote();
    return own_here();
  }

  // For writing after making every pixel transparent: a shared store is left
  // to the others rather than copied, and nothing the GPU drew is fetched.
  Pixels& own_cleared() {
    cpu_wrote();
    here();
    if (p_.use_count() > 1 && pins_ == 0) {
      if (spare_ && spare_.use_count() == 1) {
        p_ = std::move(spare_);
      } else {
        p_ = std::make_shared<Pixels>(width_, height_);
        return *p_;
      }
    }
    Pixels& mine = own_here();
    mine.clear();
    return mine;
  }

  // The copy of CopyResource; both are the same size.
  void copy_from(SharedPixels& src) {
    if (&src == this) return;
    // What the GPU drew comes over first: until then the two may still share
    // the bytes of an earlier copy.
    src.pull();
    src.here();
    if (src.p_ == p_) return;
    cpu_wrote();
    if (src.pins_ > 0 || pins_ > 0) {
      // A draw into the source, or a mapped destination, cannot share.
      Pixels& mine = pins_ > 0 ? own_here() : *(p_ = std::make_shared<Pixels>(*src.p_));
      if (&mine.store != &src.p_->store) {
        std::copy(src.p_->store.bytes.begin(), src.p_->store.bytes.end(), mine.store.bytes.begin());
        mine.ink = src.p_->ink;
      }
      return;
    }
    auto old = std::exchange(p_, src.p_);
    // The source will most likely be cleared and drawn again next: our old
    // store, if we still had one, saves it allocating one.
    if (old.use_count() == 1) src.spare_ = std::move(old);
  }

  void pin() { ++pins_; }
  void unpin() {
    if (pins_ > 0) --pins_;
  }

  // The content no longer matters (DiscardResource): bytes shared with
  // another texture are left to it. Pinned bytes stay, and so do those of a
  // texture with a GPU side, which keeps its own.
  void discard() {
    if (pins_ == 0 && !gpu_ && p_.use_count() > 1) p_.reset();
  }

  // For the GPU side: attaching it, the bytes to upload (no pull: the GPU
  // asks only when the CPU side is the newer), and the frame it read back
  // (owned, so that no texture sharing it sees the change). A texture with
  // a GPU side always has its store.
  void attach(GpuImage* gpu) {
    here();
    gpu_ = gpu;
  }
  const PixelStore& cpu_store() const { return p_->store; }
  bool cpu_known_clear() const { return p_->ink && p_->ink->empty(); }
  // Every byte is replaced by `frame`'s: they become the store's own bytes,
  // where they are, unless the store is pinned, whose bytes must stay where
  // they are and take a copy. A store shared with another texture is left
  // to it (the spare one, if free, holds the frame instead).
  void downloaded(PixelBytes frame) {
    here();
    if (pins_ > 0) {
      Pixels& mine = own_here();
      std::memcpy(mine.store.bytes.data(), frame.data(), mine.store.bytes.size());
      mine.note_everything();
      return;
    }
    if (p_.use_count() > 1) {
      if (spare_ && spare_.use_count() == 1) {
        p_ = std::move(spare_);
      } else {
        p_ = std::make_shared<Pixels>(width_, height_, std::move(frame));
        return;
      }
    }
    p_->store.bytes = std::move(frame);
    p_->note_everything();
  }

 private:
  void pull();       // d3d11/device.cpp
  void cpu_wrote();  // d3d11/device.cpp

  // The store, made again if a discard let it go.
  Pixels& here() {
    if (!p_) p_ = std::make_shared<Pixels>(width_, height_);
    return *p_;
  }

  Pixels& own_here() {
    here();
    if (p_.use_count() > 1) {
      auto mine = std::make_shared<Pixels>(*p_);
      // A mapped pointer must keep showing our bytes: the others take the copy.
      if (pins_ > 0) std::swap(mine->store.bytes, p_->store.bytes);
      p_ = std::move(mine);
    }
    return *p_;
  }

  std::uint32_t width_, height_;
  std::shared_ptr<Pixels> p_;  // none after a discard, until next needed
  std::shared_ptr<Pixels> spare_;
  int pins_ = 0;
  GpuImage* gpu_ = nullptr;
};

// ---- Direct3D 11 textures ------------------------------------------------------------

class Texture final : public ID3D11Texture2D, public std::enable_shared_from_this<Texture>, Counted<LiveKind::Com>, Counted<LiveKind::Texture> {
 public:
  Texture(std::shared_ptr<VirtualDesktop> desk, const D3D11_TEXTURE2D_DESC& desc);
  ~Texture() override;

  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  HRESULT QueryInterface(Com<IDXGISurface>* out) override;

  const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
  const std::shared_ptr<SharedPixels>& pixels() const { return pixels_; }
  const std::shared_ptr<VirtualDesktop>& desk() const { return desk_; }
  bool mapped = false;
  // How many contexts have a render target view of it bound.
  std::atomic<int> target_bindings{0};

  // The Vulkan image behind this texture, made on first need (a view, a
  // draw); null when Vulkan is unavailable.
  GpuImage* gpu();
  // The same, without making one.
  GpuImage* gpu_if_made() const { return gpu_.get(); }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  D3D11_TEXTURE2D_DESC desc_;
  std::shared_ptr<SharedPixels> pixels_;
  std::unique_ptr<GpuImage> gpu_;
};

// A text layout this platform can draw.
class CairoTextLayout : public IDWriteTextLayout {
 public:
  // Draws the layout with its top-left at (x, y) in one colour; gives the
  // rectangle (in the user space of `cr`) outside which no pixel was touched.
  virtual D2D1_RECT_F show(cairo_t* cr, double x, double y, const D2D1_COLOR_F& color) = 0;
  // The same pixels as show(), for a context without clip or transform:
  // the glyphs' coverage is rasterised once per position within a pixel and
  // kept, and each later draw only composites it.
  virtual D2D1_RECT_F show_cached(cairo_t* cr, double x, double y, const D2D1_COLOR_F& color) = 0;
};

// Counts a call and applies a scheduled fault, taking the desktop's lock
// for just that.
std::optional<HRESULT> enter(VirtualDesktop& desk, std::string_view call);

HRESULT create_dwrite_factory(std::shared_ptr<VirtualDesktop> desk, Com<IDWriteFactory>* factory);

// What a text format says and a layout inherits.
struct TextProps {
  std::u16string family;
  UINT weight = kDWRITE_FONT_WEIGHT_NORMAL;
  UINT style = kDWRITE_FONT_STYLE_NORMAL;
  FLOAT size = 12;
  UINT alignment = kDWRITE_TEXT_ALIGNMENT_LEADING;
  UINT paragraph = kDWRITE_PARAGRAPH_ALIGNMENT_NEAR;
  UINT wrapping = kDWRITE_WORD_WRAPPING_WRAP;
  UINT trimming = kDWRITE_TRIMMING_GRANULARITY_NONE;
  bool ellipsis = false;
};

// Text laid out and drawn exactly as the simulated DirectWrite does, but
// outside any factory: no call is counted and no scheduled fault fires. For
// what the desktop draws by itself (Explorer's icon titles on the screen).
// Its fonts come from the one configuration every factory uses.
class TextPainter {
 public:
  TextPainter();
  ~TextPainter();
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;
  // `text` laid out in a max_width x max_height box whose top-left is (x, y).
  void show(cairo_t* cr, std::u16string_view text, const TextProps& props, FLOAT max_width, FLOAT max_height,
            double x, double y, const D2D1_COLOR_F& color);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tdr::platform::virtual_desktop
