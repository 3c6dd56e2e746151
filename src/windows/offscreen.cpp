// Icons drawn into memory instead of onto the screen: one-off snapshots with
// the rectangles of everything painted, prepared scenes that render any frame
// on request, and a second rendering of the live overlay's current frame.
// Nothing here creates a window, writes a Shell position or touches the real
// icons' visibility.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/graphics.hpp"
#include "windows/artwork.hpp"
#include "windows/error_text.hpp"
#include "windows/overlay_session.hpp"
#include "windows/painter.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::windows {

using namespace platform;

namespace {

constexpr const char* kCanvasRule =
    "canvas requires dimensions 1..8192, at most 33554432 pixels, DPI scale 0.5..4 and icon size 16..256 DIP";
constexpr std::int64_t kMaxSide = 8192;
constexpr std::int64_t kMaxPixels = 33554432;
constexpr BrushNames kSnapshotBrushNames{"snapshot placeholder_brush", "snapshot label_brush",
                                         "snapshot label_shadow_brush"};
constexpr BrushNames kSceneBrushNames{"scene placeholder", "scene label", "scene shadow"};

// ---- numbers -------------------------------------------------------------------------

// Rounded to the nearest integer, NaN giving 0, out-of-range values saturating.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  using Limits = std::numeric_limits<std::int32_t>;
  if (r <= static_cast<double>(Limits::min())) return Limits::min();
  if (r >= static_cast<double>(Limits::max())) return Limits::max();
  return static_cast<std::int32_t>(r);
}

// The same for sizes: negative values (and NaN) give 0.
std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  const double r = std::round(v);
  using Limits = std::numeric_limits<std::uint32_t>;
  if (r >= static_cast<double>(Limits::max())) return Limits::max();
  return static_cast<std::uint32_t>(r);
}

backend::PixelRect pixel_rect(const RectF& r) {
  return {saturate_i32(r.x), saturate_i32(r.y), saturate_u32(r.width), saturate_u32(r.height)};
}

bool canvas_ok(std::int64_t width, std::int64_t height) {
  return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide && width * height <= kMaxPixels;
}

CoreError canvas_error() { return CoreError::make(ErrorKind::InvalidEffect, kCanvasRule); }

// ---- recorded instances ------------------------------------------------------------------

// One overlay instance per move, sized and labelled as the overlay would draw
// it at `scale`; artwork and label stay empty for ids the id cache does not know.
// `target_side` is the shorter side of the image the icons are drawn on.
std::vector<backend::OverlayInstance> record_instances(WindowsBackend& backend, const std::vector<backend::Move>& moves,
                                                       float scale, const backend::OverlayFeatures& features,
                                                       std::optional<std::uint32_t> icon_size,
                                                       std::uint32_t target_side) {
  Platform& p = backend.platform();
  double base = 48;
  if (icon_size) {
    base = *icon_size;
  } else if (auto view = backend.acquire_view()) {
    int mode = 0, size = 0;
    if (succeeded((*view)->GetViewModeAndIconSize(&mode, &size)) && size > 0) base = std::clamp(size, 16, 256);
  }
  // NaN and tiny scales both mean the smallest one.
  const double s = scale >= 0.01f ? static_cast<double>(scale) : 0.01;
  const LabelMetrics metrics = label_metrics(p, static_cast<UINT>(std::max(1, saturate_i32(96.0 * s))));
  const std::uint32_t box = static_cast<std::uint32_t>(std::max(16, saturate_i32(base * s)));
  const auto label_w = static_cast<std::uint32_t>(std::max(16, metrics.horizontal_spacing));
  const auto label_h = static_cast<std::uint32_t>(
      std::max({8, std::max(metrics.vertical_spacing - static_cast<std::int32_t>(box), 0),
                saturate_i32(2.0 * metrics.line_height + 8.0)}));

  const ArtworkRequest request = artwork_request(box, target_side);

  std::vector<backend::OverlayInstance> out;
  out.reserve(moves.size());
  for (const backend::Move& m : moves) {
    backend::OverlayInstance inst;
    inst.id = m.id;
    if (const ITEMIDLIST* pidl = backend.item_id_list(m.id)) {
      if (auto art = fetch_icon_artwork(p, pidl, request.size, features.draw_shortcut_overlay,
                                        features.draw_shield_overlay)) {
        inst.artwork = std::move(art->artwork);
        inst.arrow = std::move(art->arrow);
        inst.artwork_scale = request.scale;
      }
    }
    if (features.draw_labels) {
      if (const std::string* name = backend.display_name(m.id)) {
        inst.label = backend::OverlayLabel{*name, label_w, label_h};
      }
    }
    inst.origin = inst.target = m.position;
    inst.box_width = inst.box_height = box;
    inst.draw_offset_x = 0;
    inst.draw_offset_y = 5;
    inst.stationary = false;
    out.push_back(std::move(inst));
  }
  return out;
}

// ---- the off-screen target ------------------------------------------------------------------

// A render-target texture, its surface for Direct2D, and a staging twin the
// CPU reads it back through.
struct OffscreenTarget {
  Com<ID3D11Texture2D> texture;
  Com<IDXGISurface> surface;
  Com<ID3D11Texture2D> staging;
  Com<ID3D11DeviceContext> context;
  Com<ID3D11DeviceContext1> context1;  // none before Windows 8
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

CoreResult<OffscreenTarget> create_offscreen_target(Platform& p, ID3D11Device& device, std::uint32_t width,
                                                    std::uint32_t height) {
  OffscreenTarget t;
  t.width = width;
  t.height = height;
  const D3D11_TEXTURE2D_DESC desc = drawable_texture_desc(width, height);
  if (HRESULT hr = produced([&] { return device.CreateTexture2D(&desc, nullptr, &t.texture); }, t.texture);
      failed(hr)) {
    return fail(d3d_error(p, hr));
  }
  if (HRESULT hr = produced([&] { return t.texture->QueryInterface(&t.surface); }, t.surface); failed(hr)) {
    return fail(d3d_error(p, hr));
  }
  // The staging twin is described from what the device made, not from what
  // was asked for.
  D3D11_TEXTURE2D_DESC staging;
  t.texture->GetDesc(&staging);
  staging.Usage = kD3D11_USAGE_STAGING;
  staging.BindFlags = 0;
  staging.CPUAccessFlags = kD3D11_CPU_ACCESS_READ;
  staging.MiscFlags = 0;
  if (HRESULT hr = produced([&] { return device.CreateTexture2D(&staging, nullptr, &t.staging); }, t.staging);
      failed(hr)) {
    return fail(d3d_error(p, hr));
  }
  device.GetImmediateContext(&t.context);
  if (!t.context) return fail(d3d_error(p, kE_POINTER));
  (void)t.context->QueryInterface(&t.context1);
  return t;
}

// One frame into the target: the entries at their positions less (ox, oy),
// each over the ones before it; with the sprite renderer when there is one,
// else with Direct2D.
CoreResult<Unit> draw_offscreen_frame(Platform& p, OffscreenTarget& target, ID2D1DeviceContext& context,
                                      SpriteRenderer* sprites, const PainterBrushes& brushes,
                                      const IconResourceMap& resources,
                                      const std::vector<backend::FrameEntry>& entries, std::int32_t ox,
                                      std::int32_t oy) {
  if (sprites) {
    const RECT whole{0, 0, static_cast<std::int32_t>(target.width), static_cast<std::int32_t>(target.height)};
    return draw_sprites(p, *sprites, *target.texture, POINT{0, 0}, whole, ox, oy, entries);
  }
  Com<ID2D1Bitmap1> bitmap;
  const D2D1_BITMAP_PROPERTIES1 props =
      bitmap_properties(kD2D1_BITMAP_OPTIONS_TARGET | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW);
  if (HRESULT hr = produced(
          [&] { return context.CreateBitmapFromDxgiSurface(target.surface.get(), &props, &bitmap); }, bitmap);
      failed(hr)) {
    return fail(d3d_error(p, hr));
  }
  context.SetTarget(bitmap.get());
  context.BeginDraw();
  const D2D1_COLOR_F transparent{0, 0, 0, 0};
  context.Clear(&transparent);
  for (const backend::FrameEntry& e : entries) {
    auto it = resources.find(e.id);
    if (it == resources.end()) continue;
    // In double: screen coordinates minus a far-off origin stay exact.
    const auto x = static_cast<float>(static_cast<double>(e.position.x) - ox);
    const auto y = static_cast<float>(static_cast<double>(e.position.y) - oy);
    paint_icon(context, brushes, it->second, x, y, PaintParts::All);
  }
  const HRESULT drawn = context.EndDraw();
  // The context may belong to the live overlay: it keeps no reference to
  // this target.
  context.SetTarget(nullptr);
  if (failed(drawn)) return fail(d3d_error(p, drawn));
  return Unit{};
}

CoreResult<backend::CapturedFrame> read_back_frame(Platform& p, OffscreenTarget& target, double seconds,
                                                   const backend::PixelDestination& into) {
  target.context->CopyResource(target.staging.get(), target.texture.get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (HRESULT hr = target.context->Map(target.staging.get(), 0, kD3D11_MAP_READ, 0, &mapped); failed(hr)) {
    return fail(d3d_error(p, hr));
  }
  if (!mapped.pData) {
    target.context->Unmap(target.staging.get(), 0);
    return fail(d3d_error(p, kE_POINTER));
  }
  backend::CapturedFrame frame;
  frame.width = target.width;
  frame.height = target.height;
  frame.seconds = seconds;
  const std::size_t row = std::size_t{target.width} * 4;
  const auto* bits = static_cast<const std::uint8_t*>(mapped.pData);
  if (into.data && into.size == row * target.height) {
    // Straight into the receiver's memory: the frame's one copy.
    into.copy({bits, mapped.RowPitch, into.data, row, row, target.height});
    frame.in_destination = true;
  } else {
    // Every byte is written by the rows below, so the buffer is not cleared
    // first: at 1920 x 1080 that saves a pass over 8 MB per frame.
    frame.pixels.reserve(row * target.height);
    for (std::uint32_t y = 0; y < target.height; ++y) {
      const std::uint8_t* src = bits + std::size_t{y} * mapped.RowPitch;
      frame.pixels.insert(frame.pixels.end(), src, src + row);
    }
  }
  target.context->Unmap(target.staging.get(), 0);
  // What the staging texture holds is in the frame now: letting it go keeps
  // the next frame's copy from holding on to this one's memory.
  if (target.context1) target.context1->DiscardResource(target.staging.get());
  return frame;
}

// ---- scenes ---------------------------------------------------------------------------------

// Everything a scene needs, built once by build_scene; a frame is one draw
// and one read-back.
class WindowsSceneRenderer final : public backend::SceneRenderer {
 public:
  explicit WindowsSceneRenderer(std::shared_ptr<Platform> p) : platform(std::move(p)) {}

  CoreResult<backend::CapturedFrame> render_scene_frame(const std::vector<backend::FrameEntry>& entries,
                                                        double seconds, const backend::PixelDestination& into) override {
    if (auto drawn = draw_offscreen_frame(*platform, target, *context, sprites.get(), brushes, resources, entries, 0, 0);
        !drawn) {
      return fail(std::move(drawn).error());
    }
    return read_back_frame(*platform, target, seconds, into);
  }

  // Declared so that the target and resources go before the devices they
  // were made on.
  std::shared_ptr<Platform> platform;
  Com<ID3D11Device> device;
  Com<IDXGIDevice> dxgi;
  Com<ID2D1Device> d2d;
  Com<ID2D1DeviceContext> context;
  LabelFormat format;
  PainterBrushes brushes;
  IconResourceMap resources;
  SpriteRendererPtr sprites;
  OffscreenTarget target;
};

CoreResult<std::unique_ptr<backend::SceneRenderer>> build_scene(WindowsBackend& backend,
                                                                std::shared_ptr<Platform> platform,
                                                                const backend::Canvas& canvas,
                                                                std::vector<backend::OverlayInstance> instances,
                                                                const backend::OverlayFeatures& features) {
  // The engine checked the canvas already; the backend does not rely on it.
  if (!canvas_ok(canvas.width, canvas.height) || !std::isfinite(canvas.dpi_scale) || canvas.dpi_scale < 0.5f ||
      canvas.dpi_scale > 4.0f || canvas.icon_size < 16 || canvas.icon_size > 256) {
    return fail(canvas_error());
  }
  std::vector<backend::Move> moves;
  moves.reserve(instances.size());
  for (const backend::OverlayInstance& in : instances) moves.push_back({in.id, in.origin});
  std::vector<backend::OverlayInstance> recorded =
      record_instances(backend, moves, canvas.dpi_scale, features, canvas.icon_size,
                       std::min(canvas.width, canvas.height));
  bool any_effect = false;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    recorded[i].effect = instances[i].effect;
    recorded[i].target = instances[i].target;
    recorded[i].stationary = instances[i].stationary;
    any_effect = any_effect || recorded[i].effect.has_value();
    // A scene never draws placeholder tiles.
    if (!recorded[i].artwork) {
      return fail(CoreError::make(ErrorKind::BackendUnavailable, "artwork unavailable for " + recorded[i].id));
    }
  }

  Platform& p = *platform;
  backend.make_thread_dpi_aware();
  auto scene = std::make_unique<WindowsSceneRenderer>(std::move(platform));
  HRESULT hr = create_d3d_device(p, &scene->device);
  if (failed(hr)) {
    CoreError e = d3d_error(p, hr);
    if (hr == kDXGI_ERROR_UNSUPPORTED) e.detail += " (the GPU offers no Direct3D feature level 11_0 or higher)";
    return fail(std::move(e));
  }
  if (!scene->device) return fail(CoreError::make(ErrorKind::InvalidEffect, "missing render device"));
  if (failed(hr = produced([&] { return scene->device->QueryInterface(&scene->dxgi); }, scene->dxgi)))
    return fail(d3d_error(p, hr));
  if (failed(hr = produced([&] { return p.D2D1CreateDevice(scene->dxgi.get(), nullptr, &scene->d2d); }, scene->d2d)))
    return fail(d3d_error(p, hr));
  if (failed(hr = produced(
                 [&] { return scene->d2d->CreateDeviceContext(kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &scene->context); },
                 scene->context)))
    return fail(d3d_error(p, hr));
  // Every target here has alpha: ClearType's colour fringes have nothing to
  // blend with.
  scene->context->SetTextAntialiasMode(kD2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);

  auto format = create_label_format(p, static_cast<UINT>(saturate_i32(96.0 * canvas.dpi_scale)));
  if (!format) return fail(std::move(format).error());
  scene->format = std::move(*format);
  auto brushes = create_painter_brushes(p, *scene->context, kSceneBrushNames);
  if (!brushes) return fail(std::move(brushes).error());
  scene->brushes = std::move(*brushes);
  for (const backend::OverlayInstance& inst : recorded) {
    if (!scene->resources.contains(inst.id)) {
      scene->resources.emplace(inst.id, build_icon_resources(p, *scene->context, scene->format, inst));
    }
  }
  if (any_effect) {
    auto sprites = prepare_sprite_renderer(p, scene->device, *scene->context, scene->brushes, scene->resources,
                                           recorded);
    if (!sprites) return fail(std::move(sprites).error());
    scene->sprites = std::move(*sprites);
  }
  auto target = create_offscreen_target(p, *scene->device, canvas.width, canvas.height);
  if (!target) return fail(std::move(target).error());
  scene->target = std::move(*target);
  return std::unique_ptr<backend::SceneRenderer>(std::move(scene));
}

}  // namespace

// ---- snapshots ---------------------------------------------------------------------------------

CoreResult<backend::SnapshotResult> WindowsBackend::render_overlay_snapshot(std::uint32_t width, std::uint32_t height,
                                                                            float dpi_scale,
                                                                            const std::vector<backend::Move>& moves,
                                                                            const backend::OverlayFeatures& features) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const std::vector<backend::OverlayInstance> recorded =
      record_instances(*this, moves, dpi_scale, features, std::nullopt, std::min(width, height));
  Platform& p = *platform_;
  make_thread_dpi_aware();
  const double s = dpi_scale >= 0.01f ? static_cast<double>(dpi_scale) : 0.01;
  const auto text_dpi = static_cast<UINT>(std::max(1, saturate_i32(96.0 * s)));

  const auto step_failure = [&](const char* step, HRESULT hr) { return fail(overlay_step_error(p, step, hr)); };
  Com<ID3D11Device> device;
  HRESULT hr = create_d3d_device(p, &device);
  if (failed(hr)) return fail(device_step_error(p, "snapshot D3D11CreateDevice", hr));
  if (!device) {
    return fail(
        CoreError::make(ErrorKind::OverlayUnavailable, "D3D11CreateDevice returned S_OK but no device (snapshot)"));
  }
  Com<IDXGIDevice> dxgi;
  if (failed(hr = produced([&] { return device->QueryInterface(&dxgi); }, dxgi)))
    return step_failure("snapshot ID3D11Device \xE2\x86\x92 IDXGIDevice", hr);
  Com<ID2D1Device> d2d;
  if (failed(hr = produced([&] { return p.D2D1CreateDevice(dxgi.get(), nullptr, &d2d); }, d2d)))
    return step_failure("snapshot D2D1CreateDevice", hr);
  Com<ID2D1DeviceContext> context;
  if (failed(hr = produced([&] { return d2d->CreateDeviceContext(kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &context); },
                           context)))
    return step_failure("snapshot CreateDeviceContext", hr);
  context->SetTextAntialiasMode(kD2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);  // a transparent target
  Com<ID2D1Bitmap1> target, staging;
  if (failed(hr = produced([&] { return context->CreateBitmap({width, height}, nullptr, 0,
                                                   bitmap_properties(kD2D1_BITMAP_OPTIONS_TARGET |
                                                                     kD2D1_BITMAP_OPTIONS_CANNOT_DRAW),
                                                   &target); }, target)))
    return step_failure("snapshot CreateBitmap (target)", hr);
  if (failed(hr = produced([&] { return context->CreateBitmap({width, height}, nullptr, 0,
                                                   bitmap_properties(kD2D1_BITMAP_OPTIONS_CPU_READ |
                                                                     kD2D1_BITMAP_OPTIONS_CANNOT_DRAW),
                                                   &staging); }, staging)))
    return step_failure("snapshot CreateBitmap (staging)", hr);

  auto format = create_label_format(p, text_dpi);
  if (!format) return fail(std::move(format).error());
  auto brushes = create_painter_brushes(p, *context, kSnapshotBrushNames);
  if (!brushes) return fail(std::move(brushes).error());
  IconResourceMap resources;
  for (const backend::OverlayInstance& inst : recorded) {
    if (!resources.contains(inst.id)) resources.emplace(inst.id, build_icon_resources(p, *context, *format, inst));
  }

  backend::SnapshotResult out;
  context->SetTarget(target.get());
  context->BeginDraw();
  const D2D1_COLOR_F transparent{0, 0, 0, 0};
  context->Clear(&transparent);
  for (const backend::Move& m : moves) {
    auto it = resources.find(m.id);
    if (it == resources.end()) continue;
    PaintGeometry geometry;
    paint_icon(*context, *brushes, it->second, static_cast<float>(m.position.x), static_cast<float>(m.position.y),
               PaintParts::All, &geometry);
    backend::SnapshotGeometry g;
    g.id = m.id;
    g.icon_rect_px = pixel_rect(geometry.icon);
    if (geometry.has_label) g.label_rect_px = pixel_rect(geometry.label);
    if (geometry.has_arrow) g.arrow_rect_px = pixel_rect(geometry.arrow);
    out.geometry.push_back(std::move(g));
  }
  if (failed(hr = context->EndDraw())) return step_failure("snapshot EndDraw", hr);

  // The Direct2D target is an ID2D1Bitmap by its type here: the cast
  // itself cannot fail.
  Com<ID2D1Bitmap> drawn = target;
  if (!drawn) return step_failure("snapshot target.cast::<ID2D1Bitmap>", kE_POINTER);
  if (failed(hr = staging->CopyFromBitmap(nullptr, drawn.get(), nullptr))) {
    return step_failure("snapshot CopyFromBitmap", hr);
  }
  D2D1_MAPPED_RECT mapped;
  if (failed(hr = produced([&] { return staging->Map(kD2D1_MAP_OPTIONS_READ, &mapped); }, mapped.bits))) {
    return step_failure("snapshot staging.Map", hr);
  }
  const std::size_t row = std::size_t{width} * 4;
  out.pixels.resize(row * height);
  backend::copy_rows({mapped.bits, mapped.pitch, out.pixels.data(), row, row, height});
  if (failed(hr = staging->Unmap())) return step_failure("snapshot staging.Unmap", hr);
  out.width = width;
  out.height = height;
  return out;
}

// ---- scenes and captures ---------------------------------------------------------------------------

CoreResult<std::unique_ptr<backend::SceneRenderer>> WindowsBackend::prepare_scene(
    const backend::Canvas& canvas, std::vector<backend::OverlayInstance> instances,
    const backend::OverlayFeatures& features) {
  return build_scene(*this, platform_, canvas, std::move(instances), features);
}

CoreResult<backend::CapturedFrame> WindowsBackend::capture_overlay_frame(double seconds) {
  if (slot_ != Slot::Live || !session_) {
    return fail(CoreError::make(ErrorKind::BackendUnavailable, "no live overlay"));
  }
  OverlaySession& s = *session_;
  const std::int64_t width = std::int64_t{s.rect.right} - s.rect.left;
  const std::int64_t height = std::int64_t{s.rect.bottom} - s.rect.top;
  if (!canvas_ok(width, height)) return fail(canvas_error());

  auto target = create_offscreen_target(*platform_, *s.device, static_cast<std::uint32_t>(width),
                                        static_cast<std::uint32_t>(height));
  if (!target) return fail(std::move(target).error());
  // What the last committed frame showed: its entries, then the icons that
  // never move.
  std::vector<backend::FrameEntry> entries = s.timing;
  entries.reserve(entries.size() + s.stationary.size());
  for (const backend::Move& m : s.stationary) entries.push_back({m.id, m.position, 0.0f, 0.0f});
  if (auto drawn = draw_offscreen_frame(*platform_, *target, *s.context, s.sprites.get(), s.brushes, s.resources,
                                        entries, s.rect.left, s.rect.top);
      !drawn) {
    return fail(std::move(drawn).error());
  }
  return read_back_frame(*platform_, *target, seconds, {});
}

}  // namespace tdr::windows
