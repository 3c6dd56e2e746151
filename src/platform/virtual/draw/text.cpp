// The simulated DirectWrite: text formats and layouts on Pango.
//
// Rendering must not depend on the fonts a machine happens to have, so the
// process keeps one fontconfig configuration of its own holding only DejaVu
// Sans (installed by scripts/setup.sh). Whatever face is asked for ("Segoe
// UI") then resolves to it, in the weight and slant asked for. Where DejaVu
// Sans is missing the machine's configuration is used instead.

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/utf16.hpp"
#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/draw/graphics_objects.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TDR_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TDR_LEAK_CHECKED 1
#endif
#endif

namespace tdr::platform::virtual_desktop {

namespace {

struct GObjectDeleter {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// The premultiplied pixel Cairo makes of `color` as a solid source, which is
// all its composites of that source use on a 32-bit target. Cairo itself
// works it out, once per colour of the few a thread draws with.
std::uint32_t cairo_pixel_of(const D2D1_COLOR_F& color) {
  struct Seen {
    D2D1_COLOR_F color;
    std::uint32_t pixel;
  };
  thread_local std::vector<Seen> seen;
  for (const Seen& s : seen) {
    if (s.color.r == color.r && s.color.g == color.g && s.color.b == color.b && s.color.a == color.a) return s.pixel;
  }
  std::uint32_t pixel = 0;
  CairoSurface one(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(&pixel), CAIRO_FORMAT_ARGB32,
                                                       1, 1, sizeof pixel));
  cairo_t* cr = cairo_create(one.get());
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_finish(one.get());
  constexpr std::size_t kColours = 8;
  if (seen.size() == kColours) seen.erase(seen.begin());
  seen.push_back({color, pixel});
  return pixel;
}

// `color` through the A8 `mask`, its top-left pixel at (x, y), on `cr`, a
// context without clip or transform: what cairo_mask_surface draws. On a
// 32-bit image target pixman composites it directly, without the work Cairo
// does around the composite on every call (a label is drawn twice a frame,
// and that work was about a third of its cost).
void composite_coverage(cairo_t* cr, cairo_surface_t* mask, int x, int y, const D2D1_COLOR_F& color) {
  cairo_surface_t* target = cairo_get_target(cr);
  PixmanImage to, coverage, solid;
  if (cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE &&
      cairo_image_surface_get_format(target) == CAIRO_FORMAT_ARGB32) {
    const std::uint32_t p = cairo_pixel_of(color);
    const auto wide = [](std::uint32_t c) { return static_cast<std::uint16_t>((c & 0xFF) * 0x101); };
    const pixman_color_t solid_color{wide(p >> 16), wide(p >> 8), wide(p), wide(p >> 24)};
    cairo_surface_flush(target);
    to = pixman_over(target, PIXMAN_a8r8g8b8);
    coverage = pixman_over(mask, PIXMAN_a8);
    solid.reset(pixman_image_create_solid_fill(&solid_color));
  }
  if (!to || !coverage || !solid) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    cairo_mask_surface(cr, mask, x, y);
    cairo_restore(cr);
    return;
  }
  const int w = cairo_image_surface_get_width(mask), h = cairo_image_surface_get_height(mask);
  // The target's edges clip the composite.
  pixman_image_composite32(PIXMAN_OP_OVER, solid.get(), coverage.get(), to.get(), 0, 0, 0, 0, x, y, w, h);
  cairo_surface_mark_dirty_rectangle(target, x, y, w, h);
}

struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

constexpr const char* kFontFamily = "DejaVu Sans";
constexpr float kLargestEm = 65535.0f;

// The font files of kFontFamily in the machine's configuration, added to a
// configuration of our own. Null when the family is not installed.
FcConfig* make_font_config() {
#ifdef TDR_LEAK_CHECKED
  // What this builds is kept for the process on purpose, but fontconfig
  // refers to the parts of a pattern or character set by offsets from their
  // owner rather than pointers, which LeakSanitizer cannot follow: it would
  // take all of it for lost at exit. Not checking the allocations of this
  // one build (the machine's configuration, loaded here by the first call,
  // and ours) keeps the check meaningful for everything else.
  __lsan::ScopedDisabler kept_for_the_process;
#endif
  FcConfig* system = FcConfigGetCurrent();
  FcConfig* config = FcConfigCreate();
  int added = 0;
  for (const int weight : {FC_WEIGHT_REGULAR, FC_WEIGHT_BOLD}) {
    for (const int slant : {FC_SLANT_ROMAN, FC_SLANT_OBLIQUE}) {
      FcPattern* pattern = FcPatternCreate();
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFontFamily));
      FcPatternAddInteger(pattern, FC_WEIGHT, weight);
      FcPatternAddInteger(pattern, FC_SLANT, slant);
      FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
      FcConfigSubstitute(system, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result = FcResultNoMatch;
      FcPattern* match = FcFontMatch(system, pattern, &result);
      FcChar8* family = nullptr;
      FcChar8* file = nullptr;
      if (match && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
          std::string(reinterpret_cast<const char*>(family)) == kFontFamily &&
          FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && FcConfigAppFontAddFile(config, file)) {
        ++added;
      }
      if (match) FcPatternDestroy(match);
      FcPatternDestroy(pattern);
    }
  }
  if (added == 0) {
    FcConfigDestroy(config);
    return nullptr;
  }
  return config;
}

// Fonts over a configuration: a Pango font map and a context whose
// rendering options do not depend on the machine either. Pango font maps are
// not for several threads at once, so each factory (and each text painter)
// has its own.
class Fonts {
 public:
  explicit Fonts(FcConfig* config) {
    map_.reset(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
    // The font map takes a reference of its own.
    if (config) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map_.get()), config);
    // DirectWrite sizes are in DIPs: pixels at 96 DPI.
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map_.get()), 96.0);
    context_.reset(pango_font_map_create_context(map_.get()));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context_.get(), options);
    cairo_font_options_destroy(options);
  }
  // Pango matches and sorts a map's fonts on threads of its own, which hold
  // the map until they are done: its fonts go only once those let go of it
  // too, within moments. Waiting for that keeps what a factory set up from
  // outliving it (a process ending just after would still hold it).
  ~Fonts() {
    struct Finalized {
      std::mutex mutex;
      std::condition_variable signal;
      bool done = false;
    };
    auto finalized = std::make_shared<Finalized>();
    // The map's data goes last when it is finalized, on whichever thread
    // lets go of it last; the note there tells the wait below.
    auto note = std::make_unique<std::shared_ptr<Finalized>>(finalized);
    g_object_set_data_full(G_OBJECT(map_.get()), "tdr-finalized", note.release(), [](gpointer data) {
      const std::unique_ptr<std::shared_ptr<Finalized>> note(static_cast<std::shared_ptr<Finalized>*>(data));
      Finalized& f = **note;
      const std::lock_guard lock(f.mutex);
      f.done = true;
      f.signal.notify_all();
    });
    context_.reset();
    map_.reset();
    std::unique_lock lock(finalized->mutex);
    finalized->signal.wait_for(lock, std::chrono::seconds(2), [&] { return finalized->done; });
  }
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  PangoContext* context() const { return context_.get(); }

 private:
  GObjectPtr<PangoFontMap> map_;
  GObjectPtr<PangoContext> context_;
};

// The process's font configuration, made on first need and never changed
// afterwards: fontconfig lets several threads read one configuration, but
// not change it (or the machine's, which building ours reads) while another
// thread uses it. Every font map shares it, so a factory costs no font scan
// and no configuration of its own. It lives as long as the process: Pango's
// font maps keep a reference to their configuration even once finalized.
FcConfig* font_config() {
  static FcConfig* const config = [] {
    // Before any font map: the first one would otherwise load the machine's
    // configuration on a thread of its own while ours reads it.
    FcConfig* made = make_font_config();
    // Pango and fontconfig also set process-wide state up on first use (the
    // names of the pattern elements Pango adds, for one). Laying a line out
    // once here does that under this initialisation's guard, rather than on
    // several threads at once.
    Fonts fonts(made);
    GObjectPtr<PangoLayout> layout(pango_layout_new(fonts.context()));
    pango_layout_set_text(layout.get(), "Aa", -1);
    PangoRectangle logical{};
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return made;
  }();
  return config;
}

class EllipsisSign final : public IDWriteInlineObject, Counted<LiveKind::Com> {};


// The setters and getters that formats and layouts share; `Names` gives
// the interface name each call is counted under.
template <class Base>
class TextPropsImpl : public Base {
 public:
  TextPropsImpl(std::shared_ptr<VirtualDesktop> desk, TextProps props, const char* const* names)
      : desk_(std::move(desk)), props_(std::move(props)), names_(names) {}

  HRESULT SetTextAlignment(UINT alignment) override {
    if (auto r = enter(*desk_, names_[0])) return *r;
    if (alignment > 3) return kE_INVALIDARG;
    props_.alignment = alignment;
    changed();
    return kS_OK;
  }
  HRESULT SetParagraphAlignment(UINT alignment) override {
    if (auto r = enter(*desk_, names_[1])) return *r;
    if (alignment > 2) return kE_INVALIDARG;
    props_.paragraph = alignment;
    changed();
    return kS_OK;
  }
  HRESULT SetWordWrapping(UINT wrapping) override {
    if (auto r = enter(*desk_, names_[2])) return *r;
    if (wrapping > 4) return kE_INVALIDARG;
    props_.wrapping = wrapping;
    changed();
    return kS_OK;
  }
  HRESULT SetTrimming(const DWRITE_TRIMMING* options, IDWriteInlineObject* sign) override {
    if (auto r = enter(*desk_, names_[3])) return *r;
    if (!options || options->granularity > 2 || (sign && !dynamic_cast<EllipsisSign*>(sign))) return kE_INVALIDARG;
    props_.trimming = options->granularity;
    props_.ellipsis = sign != nullptr;
    changed();
    return kS_OK;
  }
  UINT GetWordWrapping() override { return props_.wrapping; }
  UINT GetTextAlignment() override { return props_.alignment; }
  UINT GetParagraphAlignment() override { return props_.paragraph; }
  FLOAT GetFontSize() override { return props_.size; }
  UINT GetFontWeight() override { return props_.weight; }
  UINT GetFontStyle() override { return props_.style; }
  HRESULT GetFontFamilyName(std::u16string* name) override {
    if (!name) return kE_INVALIDARG;
    *name = props_.family;
    return kS_OK;
  }

  const TextProps& props() const { return props_; }

 protected:
  virtual void changed() {}
  std::shared_ptr<VirtualDesktop> desk_;
  TextProps props_;

 private:
  const char* const* names_;
};

constexpr const char* kFormatNames[] = {"IDWriteTextFormat::SetTextAlignment", "IDWriteTextFormat::SetParagraphAlignment",
                                        "IDWriteTextFormat::SetWordWrapping", "IDWriteTextFormat::SetTrimming"};
constexpr const char* kLayoutNames[] = {"IDWriteTextLayout::SetTextAlignment", "IDWriteTextLayout::SetParagraphAlignment",
                                        "IDWriteTextLayout::SetWordWrapping", "IDWriteTextLayout::SetTrimming"};

class TextFormat final : public TextPropsImpl<IDWriteTextFormat>, Counted<LiveKind::Com> {
 public:
  TextFormat(std::shared_ptr<VirtualDesktop> desk, TextProps props)
      : TextPropsImpl(std::move(desk), std::move(props), kFormatNames) {}
};

class TextLayout final : public TextPropsImpl<CairoTextLayout>, Counted<LiveKind::Com> {
 public:
  TextLayout(std::shared_ptr<VirtualDesktop> desk, TextProps props, std::shared_ptr<Fonts> fonts, std::string text,
             FLOAT max_width, FLOAT max_height)
      : TextPropsImpl(std::move(desk), std::move(props), kLayoutNames),
        fonts_(std::move(fonts)),
        text_(std::move(text)),
        max_width_(max_width),
        max_height_(max_height) {}

  HRESULT GetMetrics(DWRITE_TEXT_METRICS* metrics) override {
    if (auto r = enter(*desk_, "IDWriteTextLayout::GetMetrics")) return *r;
    if (!metrics) return kE_INVALIDARG;
    PangoLayout* layout = build();
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    metrics->left = static_cast<FLOAT>(pango_units_to_double(logical.x) + shift_x_);
    metrics->top = static_cast<FLOAT>(pango_units_to_double(logical.y) + shift_y_);
    metrics->width = static_cast<FLOAT>(pango_units_to_double(logical.width));
    metrics->widthIncludingTrailingWhitespace = metrics->width;
    metrics->height = static_cast<FLOAT>(pango_units_to_double(logical.height));
    metrics->layoutWidth = max_width_;
    metrics->layoutHeight = max_height_;
    metrics->maxBidiReorderingDepth = 1;
    metrics->lineCount = static_cast<UINT32>(pango_layout_get_line_count(layout));
    return kS_OK;
  }

  D2D1_RECT_F show(cairo_t* cr, double x, double y, const D2D1_COLOR_F& color) override {
    PangoLayout* layout = build();
    draw(cr, layout, x + shift_x_, y + shift_y_, color);
    return inked(layout, x, y);
  }

  D2D1_RECT_F show_cached(cairo_t* cr, double x, double y, const D2D1_COLOR_F& color) override {
    PangoLayout* layout = build();
    const double pen_x = x + shift_x_, pen_y = y + shift_y_;
    // Far out, the pen's fraction and the glyph offsets may no longer add
    // up exactly; there the text is drawn as it is.
    constexpr double kFar = 1 << 20;
    const Coverage* c =
        untransformed(cr) && std::abs(pen_x) < kFar && std::abs(pen_y) < kFar ? coverage(layout, pen_x, pen_y) : nullptr;
    if (!c) {
      draw(cr, layout, pen_x, pen_y, color);
    } else if (cairo_image_surface_get_width(c->mask.get()) > 0) {
      // The colour through the coverage: the one composite the glyphs make.
      composite_coverage(cr, c->mask.get(), static_cast<int>(std::floor(pen_x)) + c->left,
                         static_cast<int>(std::floor(pen_y)) + c->top, color);
    }
    return inked(layout, x, y);
  }

 private:
  // The glyphs' coverage for a pen at (fx, fy) within a pixel: pixel (i, j)
  // of `mask` lies at (floor(pen) + left + i, floor(pen) + top + j). Glyph
  // positions round the same wherever the pixel is, so one mask serves every
  // whole-pixel move. A null mask: the text is drawn as it is.
  struct Coverage {
    double fx = 0, fy = 0;
    int left = 0, top = 0;
    CairoSurface mask;
  };

  static void draw(cairo_t* cr, PangoLayout* layout, double pen_x, double pen_y, const D2D1_COLOR_F& color) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    cairo_move_to(cr, pen_x, pen_y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
  }

  D2D1_RECT_F inked(PangoLayout* layout, double x, double y) const {
    PangoRectangle ink{};
    pango_layout_get_extents(layout, &ink, nullptr);
    const double left = x + shift_x_ + pango_units_to_double(ink.x);
    const double top = y + shift_y_ + pango_units_to_double(ink.y);
    return {static_cast<FLOAT>(left), static_cast<FLOAT>(top),
            static_cast<FLOAT>(left + pango_units_to_double(ink.width)),
            static_cast<FLOAT>(top + pango_units_to_double(ink.height))};
  }

  // The coverage for the pen's fraction, rasterised on first need: the text
  // drawn in opaque white over transparent pixels leaves exactly its
  // coverage in the alpha channel.
  const Coverage* coverage(PangoLayout* layout, double pen_x, double pen_y) {
    // A few fractions at most (a label and its shadow one pixel off share
    // theirs); others are drawn as they are.
    constexpr std::size_t kMaxFractions = 4;
    constexpr int kPad = 4;
    const double fx = pen_x - std::floor(pen_x), fy = pen_y - std::floor(pen_y);
    for (const Coverage& c : coverage_) {
      if (c.fx == fx && c.fy == fy) return c.mask ? &c : nullptr;
    }
    if (coverage_.size() >= kMaxFractions) return nullptr;
    Coverage& c = coverage_.emplace_back();
    c.fx = fx;
    c.fy = fy;
    PangoRectangle ink{};
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
    c.left = ink.x - kPad;
    c.top = ink.y - kPad;
    // Labels, not posters: large text is drawn as it is, at the cost of
    // what it covers on the target rather than of its own size.
    constexpr std::int64_t kMaxMaskPixels = 1 << 18;
    const std::int64_t mask_w = std::int64_t{ink.width} + 2 * kPad + 1, mask_h = std::int64_t{ink.height} + 2 * kPad + 1;
    if (ink.width < 0 || ink.height < 0 || mask_w * mask_h > kMaxMaskPixels) return nullptr;
    const int w = static_cast<int>(mask_w), h = static_cast<int>(mask_h);
    CairoSurface drawn(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    if (cairo_surface_status(drawn.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_t* cr = cairo_create(drawn.get());
    draw(cr, layout, fx - c.left, fy - c.top, D2D1_COLOR_F{1, 1, 1, 1});
    cairo_destroy(cr);
    cairo_surface_flush(drawn.get());
    const unsigned char* bits = cairo_image_surface_get_data(drawn.get());
    const int stride = cairo_image_surface_get_stride(drawn.get());
    const auto alpha = [&](int i, int j) {
      std::uint32_t pixel;
      std::memcpy(&pixel, bits + std::ptrdiff_t{j} * stride + std::ptrdiff_t{i} * 4, sizeof pixel);
      return static_cast<unsigned char>(pixel >> 24);
    };
    // The pixels the text covers at all; ink on the border may have been
    // cut off, and such text is drawn as it is.
    int x0 = w, y0 = h, x1 = 0, y1 = 0;
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        if (alpha(i, j) == 0) continue;
        if (i == 0 || j == 0 || i == w - 1 || j == h - 1) return nullptr;
        x0 = std::min(x0, i);
        y0 = std::min(y0, j);
        x1 = std::max(x1, i + 1);
        y1 = std::max(y1, j + 1);
      }
    }
    c.left += x0;
    c.top += y0;
    c.mask.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, std::max(x1 - x0, 0), std::max(y1 - y0, 0)));
    if (x0 >= x1) return &c;  // nothing to cover
    if (cairo_surface_status(c.mask.get()) != CAIRO_STATUS_SUCCESS) {
      c.mask.reset();
      return nullptr;
    }
    cairo_surface_flush(c.mask.get());
    unsigned char* to = cairo_image_surface_get_data(c.mask.get());
    const int to_stride = cairo_image_surface_get_stride(c.mask.get());
    for (int j = y0; j < y1; ++j) {
      for (int i = x0; i < x1; ++i) to[std::ptrdiff_t{j - y0} * to_stride + (i - x0)] = alpha(i, j);
    }
    cairo_surface_mark_dirty(c.mask.get());
    return &c;
  }

  void changed() override {
    layout_.reset();
    coverage_.clear();
  }

  // The Pango layout for the current properties, built on first need.
  PangoLayout* build() {
    if (layout_) return layout_.get();
    layout_.reset(pango_layout_new(fonts_->context()));
    PangoLayout* layout = layout_.get();
    pango_layout_set_text(layout, text_.data(), static_cast<int>(text_.size()));
    std::unique_ptr<PangoFontDescription, FontDescriptionDeleter> desc(pango_font_description_new());
    pango_font_description_set_family(desc.get(), utf8_from_utf16(props_.family).c_str());
    pango_font_description_set_weight(desc.get(), static_cast<PangoWeight>(props_.weight));
    pango_font_description_set_style(desc.get(), props_.style == kDWRITE_FONT_STYLE_ITALIC   ? PANGO_STYLE_ITALIC
                                                 : props_.style == kDWRITE_FONT_STYLE_OBLIQUE ? PANGO_STYLE_OBLIQUE
                                                                                               : PANGO_STYLE_NORMAL);
    // FreeType renders no em above 0xFFFF pixels (and Pango's sizes overflow
    // not far beyond): larger text is laid out at that size.
    pango_font_description_set_absolute_size(desc.get(), std::min(props_.size, kLargestEm) * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc.get());

    const bool wrap = props_.wrapping != kDWRITE_WORD_WRAPPING_NO_WRAP;
    const bool trim = props_.trimming != kDWRITE_TRIMMING_GRANULARITY_NONE;
    const bool bounded = std::isfinite(max_width_) && max_width_ > 0;
    // Pango only aligns within a width it also wraps or trims at; text that
    // neither wraps nor trims is aligned by hand below.
    const bool pango_width = bounded && (wrap || trim);
    shift_x_ = shift_y_ = 0;
    if (pango_width) {
      pango_layout_set_width(layout, pango_units_from_double(max_width_));
      pango_layout_set_alignment(layout, props_.alignment == kDWRITE_TEXT_ALIGNMENT_CENTER     ? PANGO_ALIGN_CENTER
                                         : props_.alignment == kDWRITE_TEXT_ALIGNMENT_TRAILING ? PANGO_ALIGN_RIGHT
                                                                                               : PANGO_ALIGN_LEFT);
      pango_layout_set_wrap(layout, props_.wrapping == 4 ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    }
    if (pango_width && trim) {
      // Trimming at character granularity; word granularity trims at
      // characters too. Wrapped text is trimmed at the height, the rest at
      // the end of each line.
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout, wrap && std::isfinite(max_height_) ? pango_units_from_double(max_height_) : -1);
    }
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    if (!pango_width && bounded) {
      const double free = max_width_ - pango_units_to_double(logical.width);
      if (props_.alignment == kDWRITE_TEXT_ALIGNMENT_CENTER) shift_x_ = free / 2;
      if (props_.alignment == kDWRITE_TEXT_ALIGNMENT_TRAILING) shift_x_ = free;
    }
    if (std::isfinite(max_height_)) {
      const double free = max_height_ - pango_units_to_double(logical.height);
      if (props_.paragraph == kDWRITE_PARAGRAPH_ALIGNMENT_CENTER) shift_y_ = free / 2;
      if (props_.paragraph == kDWRITE_PARAGRAPH_ALIGNMENT_FAR) shift_y_ = free;
    }
    return layout;
  }

  std::shared_ptr<Fonts> fonts_;
  std::string text_;  // UTF-8
  FLOAT max_width_, max_height_;
  GObjectPtr<PangoLayout> layout_;
  double shift_x_ = 0, shift_y_ = 0;
  std::vector<Coverage> coverage_;
};

class Factory final : public IDWriteFactory, Counted<LiveKind::Com> {
 public:
  explicit Factory(std::shared_ptr<VirtualDesktop> desk)
      : desk_(std::move(desk)), fonts_(std::make_shared<Fonts>(font_config())) {}

  HRESULT CreateTextFormat(const char16_t* familyName, IDWriteFontCollection* collection, UINT weight, UINT style,
                           UINT stretch, FLOAT size, const char16_t* localeName,
                           Com<IDWriteTextFormat>* format) override {
    if (auto r = enter(*desk_, "IDWriteFactory::CreateTextFormat")) return *r;
    if (!familyName || collection || !localeName || !format || weight < 1 || weight > 999 || style > 2 ||
        stretch < 1 || stretch > 9 || !(size > 0) || !std::isfinite(size)) {
      return kE_INVALIDARG;
    }
    TextProps props;
    props.family = familyName;
    props.weight = weight;
    props.style = style;
    props.size = size;
    *format = std::make_shared<TextFormat>(desk_, std::move(props));
    return kS_OK;
  }

  HRESULT CreateTextLayout(const char16_t* string, UINT32 length, IDWriteTextFormat* format, FLOAT maxWidth,
                           FLOAT maxHeight, Com<IDWriteTextLayout>* layout) override {
    if (auto r = enter(*desk_, "IDWriteFactory::CreateTextLayout")) return *r;
    auto* f = dynamic_cast<TextFormat*>(format);
    if ((!string && length > 0) || !f || !layout || !(maxWidth >= 0) || !(maxHeight >= 0)) return kE_INVALIDARG;
    std::string text = utf8_from_utf16(std::u16string_view(string ? string : u"", length));
    *layout = std::make_shared<TextLayout>(desk_, f->props(), fonts_, std::move(text), maxWidth, maxHeight);
    return kS_OK;
  }

  HRESULT CreateEllipsisTrimmingSign(IDWriteTextFormat* format, Com<IDWriteInlineObject>* sign) override {
    if (auto r = enter(*desk_, "IDWriteFactory::CreateEllipsisTrimmingSign")) return *r;
    if (!format || !sign) return kE_INVALIDARG;
    *sign = std::make_shared<EllipsisSign>();
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  std::shared_ptr<Fonts> fonts_;
};

}  // namespace

struct TextPainter::Impl {
  std::shared_ptr<Fonts> fonts = std::make_shared<Fonts>(font_config());
};

TextPainter::TextPainter() : impl_(std::make_unique<Impl>()) {}
TextPainter::~TextPainter() = default;

void TextPainter::show(cairo_t* cr, std::u16string_view text, const TextProps& props, FLOAT max_width,
                       FLOAT max_height, double x, double y, const D2D1_COLOR_F& color) {
  // No desktop: only show() is called, which neither counts nor fails.
  TextLayout layout(nullptr, props, impl_->fonts, utf8_from_utf16(text), max_width, max_height);
  layout.show(cr, x, y, color);
}

HRESULT create_dwrite_factory(std::shared_ptr<VirtualDesktop> desk, Com<IDWriteFactory>* factory) {
  *factory = std::make_shared<Factory>(std::move(desk));
  return kS_OK;
}

}  // namespace tdr::platform::virtual_desktop
