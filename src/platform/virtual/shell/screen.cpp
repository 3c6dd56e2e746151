// The virtual screen: what a person would see of the simulated desktop. The
// wallpaper, Explorer's own icons while it shows them, and the composed
// content of our windows above them.
//
// Explorer's icons are drawn by the rules the overlay painter follows (box,
// bottom-aligned picture, arrow, shield, title), so that the screen does not
// change under an icon when the overlay takes over from the real one.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bgra.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"
#include "platform/virtual/draw/graphics_objects.hpp"
#include "platform/virtual/draw/imaging.hpp"

namespace tdr::platform::virtual_desktop {

namespace {

struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

// The arrow is the 100 x 100 tile in the lower-left of the 256 x 256
// overlay picture of the jumbo image list.
constexpr std::int32_t kOverlaySide = 256;
constexpr std::int32_t kArrowSide = 100;
constexpr D2D1_COLOR_F kTitleColor{1.0f, 1.0f, 1.0f, 1.0f};
constexpr D2D1_COLOR_F kTitleShadowColor{0.0f, 0.0f, 0.0f, 0.5f};

struct ItemCopy {
  std::u16string name;
  std::optional<std::u16string> path;
  POINT position;
  bool shield = false;
};

struct WindowCopy {
  RECT rect;
  double alpha = 1.0;  // a layered window's constant alpha
  std::shared_ptr<const VirtualDesktop::CommittedFrame> frame;
  VirtualDesktop::ComposedSurface content;  // read from `frame` once the lock is let go
};

// Everything the screen is drawn from, copied under the desktop's lock.
struct ScreenState {
  std::vector<MonitorSpec> monitors;
  std::vector<ItemCopy> items;
  bool icons_visible = false;
  int icon_size = 48;
  std::int32_t spacing_x = 75, spacing_y = 100;
  VirtualDesktop::IconTitleFont title_font;
  bool title_wrap = true;
  std::vector<WindowCopy> windows;  // bottom of the z-order first
};

std::int32_t mul_div(std::int32_t number, std::int32_t numerator, std::int32_t denominator) {
  // MulDiv: rounded half away from zero.
  if (denominator == 0) return -1;
  const double v = static_cast<double>(number) * numerator / denominator;
  return static_cast<std::int32_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

std::int32_t round_i32(float v) { return static_cast<std::int32_t>(std::lround(v)); }

// A straight picture as the backend uploads it: premultiplied, rounded the
// same way.
PixelStore premultiplied(const Picture& p) {
  PixelStore out(static_cast<std::uint32_t>(std::max(p.width, 0)), static_cast<std::uint32_t>(std::max(p.height, 0)));
  for (std::size_t i = 0; i + 3 < out.bytes.size() && i + 3 < p.bgra.size(); i += 4) {
    const unsigned a = p.bgra[i + 3];
    for (std::size_t k = 0; k < 3; ++k) out.bytes[i + k] = static_cast<std::uint8_t>((p.bgra[i + k] * a + 127) / 255);
    out.bytes[i + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

// The shield in the picture's lower-right corner, as the backend
// composites it into the artwork it fetches.
void add_shield(PixelStore& art, const PixelStore& shield) {
  composite_shield({art.bytes.data(), art.width, art.height, art.stride},
                   {shield.bytes.data(), shield.width, shield.height, shield.stride});
}

PixelStore arrow_picture() {
  const Picture overlay = shortcut_overlay_picture(kOverlaySide, kOverlaySide);
  Picture tile{kArrowSide, kArrowSide, {}};
  tile.bgra.resize(std::size_t{kArrowSide} * kArrowSide * 4);
  const std::size_t row = std::size_t{kArrowSide} * 4;
  for (std::int32_t r = 0; r < kArrowSide; ++r) {
    const std::size_t from = (std::size_t(kOverlaySide - kArrowSide + r) * kOverlaySide) * 4;
    std::copy_n(&overlay.bgra[from], row, &tile.bgra[std::size_t(r) * row]);
  }
  return premultiplied(tile);
}

// The whole picture scaled into `dst` (left, top, right, bottom), filtered
// and edge-clamped as the simulated Direct2D draws a bitmap.
void draw_picture(cairo_t* cr, PixelStore& picture, float left, float top, float right, float bottom) {
  const double w = picture.width, h = picture.height, dw = right - left, dh = bottom - top;
  if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0) return;
  CairoSurface image = cairo_surface_over(picture);
  cairo_save(cr);
  cairo_rectangle(cr, left, top, dw, dh);
  cairo_clip(cr);
  cairo_translate(cr, left, top);
  cairo_scale(cr, dw / w, dh / h);
  cairo_set_source_surface(cr, image.get(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
}

void paint_wallpaper(PixelBytes& px, std::uint32_t width, std::int32_t left, std::int32_t top,
                     const std::vector<MonitorSpec>& monitors) {
  const VirtualDesktop::Bgr a = VirtualDesktop::kWallpaperTop, b = VirtualDesktop::kWallpaperBottom;
  const auto mix = [](std::uint8_t from, std::uint8_t to, double t) {
    return static_cast<std::uint8_t>(std::lround(from + (to - from) * t));
  };
  for (const MonitorSpec& m : monitors) {
    const std::int32_t rows = m.bounds.bottom - m.bounds.top;
    for (std::int32_t y = m.bounds.top; y < m.bounds.bottom; ++y) {
      const double t = rows > 1 ? static_cast<double>(y - m.bounds.top) / (rows - 1) : 0.0;
      const std::uint8_t colour[4] = {mix(a.b, b.b, t), mix(a.g, b.g, t), mix(a.r, b.r, t), 0xFF};
      std::uint8_t* row = &px[std::size_t(y - top) * width * 4];
      for (std::int32_t x = m.bounds.left; x < m.bounds.right; ++x) {
        std::copy_n(colour, 4, &row[std::size_t(x - left) * 4]);
      }
    }
  }
}

// One item as Explorer draws it, at the place the overlay painter gives the
// same item (its box's top-left is the item position shifted by (0, 5)).
void paint_item(cairo_t* cr, TextPainter& text, const ScreenState& s, const ItemCopy& item, std::int32_t left,
                std::int32_t top, UINT system_dpi, PixelStore& shield, PixelStore& arrow) {
  float scale = 1.0f;
  for (const MonitorSpec& m : s.monitors) {
    const POINT p = item.position;
    if (m.bounds.left <= p.x && p.x < m.bounds.right && m.bounds.top <= p.y && p.y < m.bounds.bottom) {
      scale = std::max(static_cast<float>(m.dpi) / 96.0f, 0.01f);
      break;
    }
  }
  const auto dpi = static_cast<std::int32_t>(std::max(1, round_i32(scale * 96.0f)));
  const std::int32_t box = std::max(16, round_i32(static_cast<float>(std::clamp(s.icon_size, 16, 256)) * scale));

  PixelStore picture =
      premultiplied(item_image(item.name, has_thumbnail(item.path), box, box, /*bigger_ok=*/true));
  if (item.shield) add_shield(picture, shield);

  const auto bw = static_cast<float>(box), bh = bw;
  const float gx = static_cast<float>(item.position.x - left), gy = static_cast<float>(item.position.y - top) + 5;
  const auto iw = static_cast<float>(std::max<std::uint32_t>(picture.width, 1));
  const auto ih = static_cast<float>(std::max<std::uint32_t>(picture.height, 1));
  // Never enlarged; a smaller picture sits on the box's bottom edge with a
  // margin, as Explorer places small icons.
  const float k = std::min({bw / iw, bh / ih, 1.0f});
  const float sw = k * iw, sh = k * ih;
  float il = gx + (bw - sw) / 2, it = gy, margin = 0;
  if (bh > sh) {
    it = gy + bh - sh - std::max(std::round(bh / 20), 2.0f);
    il -= 2;
    it -= 2;
    margin = 2;
  }
  draw_picture(cr, picture, il, it, il + sw, it + sh);

  if (is_shortcut(item.path)) {
    const float a = sw > 108 ? 32.0f : sw > 72 ? 31.0f : 17.0f;
    const float aw = std::max(std::min(a, bw), 1.0f), ah = std::max(std::min(a, bh), 1.0f);
    const float al = il - margin, at = gy + bh - ah;
    draw_picture(cr, arrow, al, at, al + aw, at + ah);
  }

  // The title in the icon-title font at the item's DPI, in a cell of the
  // ListView's spacing and at least two lines tall.
  const VirtualDesktop::IconTitleFont& f = s.title_font;
  const auto font_px = static_cast<float>(std::max<std::int32_t>(std::abs(mul_div(f.height, dpi, 96)), 8));
  const std::int32_t hs = mul_div(s.spacing_x, dpi, static_cast<std::int32_t>(system_dpi));
  const std::int32_t vs = mul_div(s.spacing_y, dpi, static_cast<std::int32_t>(system_dpi));
  const auto label_w = static_cast<float>(std::max(16, hs > 0 ? hs : 75));
  const auto label_h = static_cast<float>(
      std::max({8, std::max((vs > 0 ? vs : 75) - box, 0), round_i32(2.0f * 1.5f * font_px + 8.0f)}));
  TextProps style;
  style.family = f.face.empty() ? std::u16string(u"Segoe UI") : f.face;
  style.weight = f.weight >= 700 ? kDWRITE_FONT_WEIGHT_BOLD : kDWRITE_FONT_WEIGHT_NORMAL;
  style.style = f.italic ? kDWRITE_FONT_STYLE_ITALIC : kDWRITE_FONT_STYLE_NORMAL;
  style.size = font_px;
  style.alignment = kDWRITE_TEXT_ALIGNMENT_CENTER;
  style.wrapping = s.title_wrap ? kDWRITE_WORD_WRAPPING_WRAP : kDWRITE_WORD_WRAPPING_NO_WRAP;
  style.trimming = kDWRITE_TRIMMING_GRANULARITY_CHARACTER;
  style.ellipsis = true;
  const float lt = std::max(gy + bh + 4, 0.0f), ll = gx + (bw - label_w) / 2;
  text.show(cr, item.name, style, label_w, label_h, ll + 1, lt + 1, kTitleShadowColor);
  text.show(cr, item.name, style, label_w, label_h, ll, lt, kTitleColor);
}

}  // namespace

VirtualDesktop::Screen VirtualDesktop::screen() const {
  ScreenState s;
  UINT system_dpi = 96;
  {
    auto g = lock();
    for (const Monitor& m : monitors_) {
      s.monitors.push_back(m.spec);
      if (m.spec.primary) system_dpi = m.spec.dpi;
    }
    const auto lv = windows_.find(listview_);
    s.icons_visible = lv != windows_.end() && lv->second.visible && (flags_ & kFWF_NOICONS) == 0;
    if (s.icons_visible) {
      // Explorer holds positions in the list view's client coordinates.
      const POINT o{lv->second.rect.left, lv->second.rect.top};
      for (const Item& it : items_) {
        const POINT at{static_cast<std::int32_t>(std::int64_t{it.position.x} + o.x),
                       static_cast<std::int32_t>(std::int64_t{it.position.y} + o.y)};
        s.items.push_back({it.name, it.path, at, it.shield});
      }
    }
    s.icon_size = icon_size_;
    s.spacing_x = spacing_x_;
    s.spacing_y = spacing_y_;
    s.title_font = icon_title_font_;
    s.title_wrap = icon_title_wrap_;
    for (auto h = z_order_.rbegin(); h != z_order_.rend(); ++h) {
      const Window& w = windows_.at(*h);
      const auto content = composed_.find(*h);
      // A layered window shows nothing until its attributes are set.
      const bool layered = (w.ex_style & kWS_EX_LAYERED) != 0;
      if (layered && !w.layered_alpha) continue;
      const double alpha = layered ? *w.layered_alpha / 255.0 : 1.0;
      if (w.visible && !w.iconic && content != composed_.end()) s.windows.push_back({w.rect, alpha, content->second, {}});
    }
  }
  for (WindowCopy& w : s.windows) w.content = w.frame->read();

  Screen out;
  if (s.monitors.empty()) return out;
  RECT u = s.monitors.front().bounds;
  for (const MonitorSpec& m : s.monitors) {
    u.left = std::min(u.left, m.bounds.left);
    u.top = std::min(u.top, m.bounds.top);
    u.right = std::max(u.right, m.bounds.right);
    u.bottom = std::max(u.bottom, m.bounds.bottom);
  }
  out.left = u.left;
  out.top = u.top;
  out.width = static_cast<std::uint32_t>(std::max(u.right - u.left, 0));
  out.height = static_cast<std::uint32_t>(std::max(u.bottom - u.top, 0));
  if (out.width == 0 || out.height == 0) return out;

  PixelStore store(out.width, out.height);
  // Opaque black where no monitor shows anything.
  for (std::size_t i = 3; i < store.bytes.size(); i += 4) store.bytes[i] = 0xFF;
  paint_wallpaper(store.bytes, out.width, out.left, out.top, s.monitors);
  {
    CairoSurface surface = cairo_surface_over(store);
    Cairo cr(cairo_create(surface.get()));
    // Nothing is seen beyond the monitors.
    for (const MonitorSpec& m : s.monitors) {
      cairo_rectangle(cr.get(), m.bounds.left - out.left, m.bounds.top - out.top, m.bounds.right - m.bounds.left,
                      m.bounds.bottom - m.bounds.top);
    }
    cairo_clip(cr.get());

    if (!s.items.empty()) {
      TextPainter text;
      PixelStore shield = premultiplied(shield_picture());
      PixelStore arrow = arrow_picture();
      for (const ItemCopy& item : s.items) {
        paint_item(cr.get(), text, s, item, out.left, out.top, system_dpi, shield, arrow);
      }
    }

    for (WindowCopy& w : s.windows) {
      auto& c = w.content;
      if (c.width == 0 || c.height == 0 || c.pixels.size() < std::size_t{c.width} * c.height * 4) continue;
      CairoSurface content(cairo_image_surface_create_for_data(c.pixels.data(), CAIRO_FORMAT_ARGB32,
                                                               static_cast<int>(c.width), static_cast<int>(c.height),
                                                               static_cast<int>(c.width * 4)));
      const double x = w.rect.left - out.left, y = w.rect.top - out.top;
      // A window shows its content only inside its rectangle.
      const double cw = std::min<double>(c.width, w.rect.right - w.rect.left);
      const double ch = std::min<double>(c.height, w.rect.bottom - w.rect.top);
      if (cw <= 0 || ch <= 0) continue;
      cairo_save(cr.get());
      cairo_rectangle(cr.get(), x, y, cw, ch);
      cairo_clip(cr.get());
      cairo_set_source_surface(cr.get(), content.get(), x, y);
      if (w.alpha < 1.0) {
        cairo_paint_with_alpha(cr.get(), w.alpha);
      } else {
        cairo_paint(cr.get());
      }
      cairo_restore(cr.get());
    }
    cairo_surface_flush(surface.get());
  }
  out.pixels = std::move(store.bytes).take();
  return out;
}

}  // namespace tdr::platform::virtual_desktop
