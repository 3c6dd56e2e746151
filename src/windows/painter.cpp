#include "windows/painter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "common/log.hpp"
#include "common/utf16.hpp"
#include "windows/error_text.hpp"

namespace tdr::windows {

using namespace platform;

namespace {

constexpr const char* kOverlayTarget = "tdr_platform_windows::overlay";
constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char16_t* kDefaultFace = u"Segoe UI";

// The icon metrics at `dpi`, else at the system DPI, else none.
std::optional<ICONMETRICSW> icon_metrics(Platform& p, UINT dpi) {
  ICONMETRICSW m;
  m.cbSize = kICONMETRICSW_SIZE;
  if (p.SystemParametersInfoForDpi(kSPI_GETICONMETRICS, kICONMETRICSW_SIZE, &m, 0, dpi)) return m;
  m = ICONMETRICSW{};
  m.cbSize = kICONMETRICSW_SIZE;
  if (p.SystemParametersInfoW(kSPI_GETICONMETRICS, kICONMETRICSW_SIZE, &m, 0)) return m;
  return std::nullopt;
}

float font_px_of(const LOGFONTW& f) {
  return static_cast<float>(std::max<std::int64_t>(std::llabs(std::int64_t{f.lfHeight}), 8));
}

CoreError dwrite_error(Platform& p, const char* step, HRESULT hr) {
  return CoreError::make(ErrorKind::BackendUnavailable, std::string("DirectWrite ") + step + " failed: HRESULT " +
                                                            hresult_hex(hr) + " " + kEmDash + " " +
                                                            system_text(p, hr));
}

// A Direct2D bitmap of the artwork, or none (logged) when the upload fails.
Com<ID2D1Bitmap> upload(Platform& p, ID2D1DeviceContext& context, const backend::IconArtwork& art,
                        const char* field, const std::string& id) {
  Com<ID2D1Bitmap1> bitmap;
  HRESULT hr = kS_OK;
  // Artwork whose buffer is shorter than its size says would be read past
  // its end; it is refused here the way the platform refuses bad arguments.
  const std::size_t needed =
      art.height == 0 ? 0 : std::size_t{art.row_pitch} * (art.height - 1) + std::size_t{art.width} * 4;
  if (art.pixels.size() < needed || (art.height > 1 && art.row_pitch < art.width * 4)) {
    hr = kE_INVALIDARG;
  } else {
    hr = context.CreateBitmap(D2D1_SIZE_U{art.width, art.height}, art.pixels.empty() ? nullptr : art.pixels.data(),
                              art.row_pitch, bitmap_properties(kD2D1_BITMAP_OPTIONS_NONE), &bitmap);
    if (succeeded(hr) && !bitmap) hr = kE_POINTER;
  }
  if (failed(hr)) {
    TDR_EVENT(log::Level::Warn, kOverlayTarget, "overlay bitmap upload failed", {"field", field}, {"icon_id", id},
              {"hresult", hresult_hex(hr)}, {"message", system_text(p, hr)});
    return nullptr;
  }
  return bitmap;
}

}  // namespace

CoreError overlay_step_error(Platform& p, std::string_view step, HRESULT hr) {
  CoreError e = CoreError::make(ErrorKind::OverlayUnavailable, std::string(step) + ": HRESULT " + hresult_hex(hr) +
                                                                   " " + kEmDash + " " + system_text(p, hr));
  e.device_lost = is_device_loss(hr);
  return e;
}

HRESULT create_d3d_device(Platform& p, Com<ID3D11Device>* device) {
  // Without a list the system would settle for 10_x or 9_x.
  static constexpr D3D_FEATURE_LEVEL kLevels[] = {kD3D_FEATURE_LEVEL_11_1, kD3D_FEATURE_LEVEL_11_0};
  return p.D3D11CreateDevice(nullptr, kD3D_DRIVER_TYPE_HARDWARE, 0, kD3D11_CREATE_DEVICE_BGRA_SUPPORT, kLevels, 2,
                             kD3D11_SDK_VERSION, device, nullptr, nullptr);
}

CoreError device_step_error(Platform& p, std::string_view step, HRESULT hr) {
  CoreError e = overlay_step_error(p, step, hr);
  if (hr == kDXGI_ERROR_UNSUPPORTED) {
    e = CoreError::make(e.kind, e.detail + " (the GPU offers no Direct3D feature level 11_0 or higher)");
  }
  return e;
}

D3D11_TEXTURE2D_DESC drawable_texture_desc(std::uint32_t width, std::uint32_t height) {
  D3D11_TEXTURE2D_DESC d;
  d.Width = width;
  d.Height = height;
  d.Format = kDXGI_FORMAT_B8G8R8A8_UNORM;
  d.Usage = kD3D11_USAGE_DEFAULT;
  d.BindFlags = kD3D11_BIND_SHADER_RESOURCE | kD3D11_BIND_RENDER_TARGET;
  return d;
}

D2D1_BITMAP_PROPERTIES1 bitmap_properties(UINT options) {
  D2D1_BITMAP_PROPERTIES1 props;
  props.pixelFormat = {kDXGI_FORMAT_B8G8R8A8_UNORM, kD2D1_ALPHA_MODE_PREMULTIPLIED};
  props.dpiX = props.dpiY = 96.0f;
  props.bitmapOptions = options;
  return props;
}

LabelMetrics label_metrics(Platform& p, UINT dpi) {
  LabelMetrics out;
  if (const auto m = icon_metrics(p, dpi)) {
    out.font_px = font_px_of(m->lfFont);
    out.horizontal_spacing = m->iHorzSpacing > 0 ? m->iHorzSpacing : 75;
    out.vertical_spacing = m->iVertSpacing > 0 ? m->iVertSpacing : 75;
  }
  out.line_height = 1.5f * out.font_px;
  return out;
}

CoreResult<LabelFormat> create_label_format(Platform& p, UINT dpi) {
  LabelFormat out;
  if (HRESULT hr = p.DWriteCreateFactory(kDWRITE_FACTORY_TYPE_SHARED, &out.factory); failed(hr) || !out.factory) {
    return fail(dwrite_error(p, "DWriteCreateFactory", failed(hr) ? hr : kE_POINTER));
  }

  float size = 12;
  UINT weight = kDWRITE_FONT_WEIGHT_NORMAL;
  UINT style = kDWRITE_FONT_STYLE_NORMAL;
  std::u16string face = kDefaultFace;
  if (const auto m = icon_metrics(p, dpi)) {
    const LOGFONTW& f = m->lfFont;
    size = font_px_of(f);
    if (f.lfWeight >= 700) weight = kDWRITE_FONT_WEIGHT_BOLD;
    if (f.lfItalic != 0) style = kDWRITE_FONT_STYLE_ITALIC;
    const auto* end = std::find(std::begin(f.lfFaceName), std::end(f.lfFaceName), u'\0');
    if (end != std::begin(f.lfFaceName)) face.assign(std::begin(f.lfFaceName), end);
  }

  // Without an answer, titles wrap (the system's default).
  BOOL wrap = 1;
  const bool wrap_known = p.SystemParametersInfoW(kSPI_GETICONTITLEWRAP, 0, &wrap, 0) != 0;

  if (HRESULT hr = out.factory->CreateTextFormat(face.c_str(), nullptr, weight, style, kDWRITE_FONT_STRETCH_NORMAL,
                                                 size, u"en-US", &out.format);
      failed(hr) || !out.format) {
    return fail(dwrite_error(p, "CreateTextFormat", failed(hr) ? hr : kE_POINTER));
  }
  if (HRESULT hr = out.format->SetTextAlignment(kDWRITE_TEXT_ALIGNMENT_CENTER); failed(hr)) {
    return fail(dwrite_error(p, "SetTextAlignment", hr));
  }
  if (HRESULT hr = out.format->SetParagraphAlignment(kDWRITE_PARAGRAPH_ALIGNMENT_NEAR); failed(hr)) {
    return fail(dwrite_error(p, "SetParagraphAlignment", hr));
  }
  const UINT wrapping = wrap_known && !wrap ? kDWRITE_WORD_WRAPPING_NO_WRAP : kDWRITE_WORD_WRAPPING_WRAP;
  if (HRESULT hr = out.format->SetWordWrapping(wrapping); failed(hr)) {
    return fail(dwrite_error(p, "SetWordWrapping", hr));
  }
  if (HRESULT hr = out.factory->CreateEllipsisTrimmingSign(out.format.get(), &out.ellipsis);
      failed(hr) || !out.ellipsis) {
    return fail(dwrite_error(p, "CreateEllipsisTrimmingSign", failed(hr) ? hr : kE_POINTER));
  }
  out.font_size = size;
  return out;
}

IconResources build_icon_resources(Platform& p, ID2D1DeviceContext& context, const LabelFormat& format,
                                   const backend::OverlayInstance& instance) {
  IconResources r;
  const bool sized = instance.box_width != 0 && instance.box_height != 0;
  r.box = sized ? SizeF{static_cast<float>(instance.box_width), static_cast<float>(instance.box_height)}
                : SizeF{48, 48};
  if (instance.artwork) {
    r.image = upload(p, context, *instance.artwork, "image", instance.id);
    const float scale = instance.artwork_scale > 1.0f ? instance.artwork_scale : 1.0f;
    r.image_size = {static_cast<float>(std::max<std::uint32_t>(instance.artwork->width, 1)) * scale,
                    static_cast<float>(std::max<std::uint32_t>(instance.artwork->height, 1)) * scale};
  }
  if (instance.arrow) r.arrow = upload(p, context, *instance.arrow, "shortcut_arrow_image", instance.id);
  if (instance.label) {
    const backend::OverlayLabel& label = *instance.label;
    r.label_box = {static_cast<float>(label.width), static_cast<float>(label.height)};
    const std::u16string text = utf16_from_utf8(label.text);
    Com<IDWriteTextLayout> layout;
    HRESULT hr = format.factory->CreateTextLayout(text.c_str(), static_cast<UINT32>(text.size()), format.format.get(),
                                                  r.label_box.width, r.label_box.height, &layout);
    if (succeeded(hr) && layout) {
      const DWRITE_TRIMMING trimming{kDWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
      hr = layout->SetTrimming(&trimming, format.ellipsis.get());
      // A label that cannot be laid out or trimmed is left out.
      if (succeeded(hr)) r.layout = std::move(layout);
    }
  }
  r.offset = {static_cast<float>(instance.draw_offset_x), static_cast<float>(instance.draw_offset_y)};
  return r;
}

CoreResult<PainterBrushes> create_painter_brushes(Platform& p, ID2D1DeviceContext& context, const BrushNames& names) {
  PainterBrushes out;
  const struct {
    const char* name;
    D2D1_COLOR_F color;
    Com<ID2D1SolidColorBrush>* brush;
  } wanted[] = {
      {names.placeholder, kPlaceholderColor, &out.placeholder},
      {names.label, kLabelColor, &out.label},
      {names.label_shadow, kLabelShadowColor, &out.label_shadow},
  };
  for (const auto& w : wanted) {
    HRESULT hr = context.CreateSolidColorBrush(w.color, w.brush);
    if (succeeded(hr) && !*w.brush) hr = kE_POINTER;
    if (failed(hr)) return fail(overlay_step_error(p, std::string("CreateSolidColorBrush (") + w.name + ")", hr));
  }
  return out;
}

void paint_icon(ID2D1DeviceContext& context, const PainterBrushes& brushes, const IconResources& r, float x, float y,
                PaintParts parts, PaintGeometry* geometry) {
  const float gx = x + r.offset.dx, gy = y + r.offset.dy;
  const float bw = r.box.width, bh = r.box.height;
  const float iw = r.image_size.width, ih = r.image_size.height;

  // The bitmap is never enlarged; a smaller one sits on the box's bottom
  // edge with a margin, as Explorer places small icons.
  // The drawn size is kept apart from the rectangle: far from the origin
  // right - left in single precision loses the width (it is 0 from 2^30 on
  // for a 48-pixel icon).
  D2D1_RECT_F icon{gx, gy, gx + bw, gy + bh};
  float sw = bw, sh = bh;
  float margin = 0;
  if (bw > 0 && bh > 0 && iw > 0 && ih > 0) {
    const float s = std::min({bw / iw, bh / ih, 1.0f});
    sw = s * iw;
    sh = s * ih;
    float left = gx + (bw - sw) / 2;
    float top = gy;
    if (bh > sh) {
      top = gy + bh - sh - std::max(std::round(bh / 20), 2.0f);
      left -= 2;
      top -= 2;
      margin = 2;
    }
    icon = {left, top, left + sw, top + sh};
  }

  D2D1_RECT_F arrow{};
  SizeF arrow_size;
  bool arrow_drawn = false;
  if (parts != PaintParts::Label) {
    if (r.image) {
      context.DrawBitmap(r.image.get(), &icon, 1.0f, kD2D1_INTERPOLATION_MODE_LINEAR, nullptr, nullptr);
    } else {
      context.FillRoundedRectangle(D2D1_ROUNDED_RECT{icon, 6, 6}, brushes.placeholder.get());
    }
    if (r.arrow) {
      const float a = sw > 108 ? 32.0f : sw > 72 ? 31.0f : 17.0f;
      const float aw = std::max(std::min(a, bw), 1.0f), ah = std::max(std::min(a, bh), 1.0f);
      const float left = icon.left - margin, top = gy + bh - ah;
      arrow = {left, top, left + aw, top + ah};
      arrow_size = {aw, ah};
      context.DrawBitmap(r.arrow.get(), &arrow, 1.0f, kD2D1_INTERPOLATION_MODE_LINEAR, nullptr, nullptr);
      arrow_drawn = true;
    }
  }

  float label_left = 0, label_top = 0;
  const bool label_drawn = parts != PaintParts::Body && r.layout;
  if (label_drawn) {
    label_top = std::max(gy + bh + 4, 0.0f);
    label_left = gx + (bw - r.label_box.width) / 2;
    context.DrawTextLayout(D2D1_POINT_2F{label_left + 1, label_top + 1}, r.layout.get(), brushes.label_shadow.get(),
                           kD2D1_DRAW_TEXT_OPTIONS_NONE);
    context.DrawTextLayout(D2D1_POINT_2F{label_left, label_top}, r.layout.get(), brushes.label.get(),
                           kD2D1_DRAW_TEXT_OPTIONS_NONE);
  }

  if (!geometry) return;
  *geometry = PaintGeometry{};
  geometry->icon = {icon.left, icon.top, sw, sh};
  if (arrow_drawn) {
    geometry->has_arrow = true;
    geometry->arrow = {arrow.left, arrow.top, arrow_size.width, arrow_size.height};
  }
  DWRITE_TEXT_METRICS m;
  if (label_drawn && succeeded(r.layout->GetMetrics(&m)) && m.width > 0 && m.height > 0) {
    geometry->has_label = true;
    geometry->label = {label_left + m.left, label_top + m.top, m.width, m.height};
  }
}

CoreResult<Unit> draw_frame_direct2d(Platform& p, ID2D1DeviceContext& context, IDCompositionSurface& surface,
                                     const PainterBrushes& brushes, const IconResourceMap& resources,
                                     const OverlayArea& overlay, const std::vector<backend::FrameEntry>& entries,
                                     const std::vector<backend::Move>& stationary) {
  Com<IDXGISurface> dxgi;
  POINT offset;
  if (HRESULT hr = surface.BeginDraw(nullptr, &dxgi, &offset); failed(hr) || !dxgi) {
    return fail(overlay_step_error(p, "BeginDraw", failed(hr) ? hr : kE_POINTER));
  }
  Com<ID2D1Bitmap1> target;
  const D2D1_BITMAP_PROPERTIES1 props = bitmap_properties(kD2D1_BITMAP_OPTIONS_TARGET | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW);
  if (HRESULT hr = context.CreateBitmapFromDxgiSurface(dxgi.get(), &props, &target); failed(hr) || !target) {
    // The surface's update is closed again so that the next frame can start.
    (void)surface.EndDraw();
    return fail(overlay_step_error(p, "CreateBitmapFromDxgiSurface", failed(hr) ? hr : kE_POINTER));
  }

  // The surface may live inside a larger one: draw, and clear, only within
  // its update rectangle, which starts at the offset BeginDraw gave.
  const float dx = static_cast<float>(offset.x) - static_cast<float>(overlay.left);
  const float dy = static_cast<float>(offset.y) - static_cast<float>(overlay.top);
  const D2D1_RECT_F update{static_cast<float>(offset.x), static_cast<float>(offset.y),
                           static_cast<float>(offset.x) + static_cast<float>(overlay.width),
                           static_cast<float>(offset.y) + static_cast<float>(overlay.height)};
  context.SetTarget(target.get());
  context.BeginDraw();
  context.PushAxisAlignedClip(update, kD2D1_ANTIALIAS_MODE_ALIASED);
  const D2D1_COLOR_F transparent{0, 0, 0, 0};
  context.Clear(&transparent);
  const auto paint = [&](const std::string& id, motion::Point at) {
    auto it = resources.find(id);
    if (it == resources.end()) return;
    paint_icon(context, brushes, it->second, static_cast<float>(at.x) + dx, static_cast<float>(at.y) + dy,
               PaintParts::All);
  };
  for (const backend::FrameEntry& e : entries) paint(e.id, e.position);
  for (const backend::Move& m : stationary) paint(m.id, m.position);
  context.PopAxisAlignedClip();
  const HRESULT drawn = context.EndDraw();
  context.SetTarget(nullptr);
  if (failed(drawn)) {
    (void)surface.EndDraw();
    return fail(overlay_step_error(p, "EndDraw", drawn));
  }
  if (HRESULT hr = surface.EndDraw(); failed(hr)) return fail(overlay_step_error(p, "surface EndDraw", hr));
  return Unit{};
}

}  // namespace tdr::windows
