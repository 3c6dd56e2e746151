#pragma once
// What the simulated Direct2D context needs to know of the simulated
// DirectWrite objects, and the pixel storage that textures, surfaces and
// bitmaps share. Only the virtual platform includes this.

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics.hpp"
#include "platform/virtual/virtual_desktop.hpp"

namespace tdr::platform::virtual_desktop {

// Premultiplied BGRA, rows top-down: what CAIRO_FORMAT_ARGB32 is on a
// little-endian machine, so Cairo draws straight into it.
struct PixelStore {
  PixelStore(std::uint32_t w, std::uint32_t h) : width(w), height(h), stride(w * 4), bytes(std::size_t{stride} * h) {}
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;
  std::vector<std::uint8_t> bytes;
};

// A Cairo image surface over a PixelStore; the store must outlive it.
struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
CairoSurface cairo_surface_over(PixelStore& store);

// A text layout this platform can draw.
class CairoTextLayout : public IDWriteTextLayout {
 public:
  // Draws the layout with its top-left at (x, y) in one colour; gives the
  // rectangle (in the user space of `cr`) outside which no pixel was touched.
  virtual D2D1_RECT_F show(cairo_t* cr, double x, double y, const D2D1_COLOR_F& color) = 0;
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
