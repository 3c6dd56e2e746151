#pragma once
// The icon painter: the one Direct2D routine that draws an icon wherever the
// backend draws icons (live overlay, snapshots, the sprite atlas). An icon is
// its bitmap (or a placeholder tile) in its box, the shortcut arrow in the
// box's lower-left corner, and the label centred below the box with a
// one-pixel shadow.
//
// Everything that costs (bitmaps, text layouts, brushes) is built once per
// session or render; a frame only draws.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "common/error.hpp"
#include "platform/platform.hpp"

namespace tdr::windows {

using platform::Com;

// The icon-title metrics at one DPI.
struct LabelMetrics {
  float font_px = 12;
  float line_height = 18;  // 1.5 x font_px
  std::int32_t horizontal_spacing = 75;
  std::int32_t vertical_spacing = 75;
};
// Never fails: the system's values, else the defaults above.
LabelMetrics label_metrics(platform::Platform& p, platform::UINT dpi);

// The label text format of one session or render.
struct LabelFormat {
  Com<platform::IDWriteFactory> factory;
  Com<platform::IDWriteTextFormat> format;
  Com<platform::IDWriteInlineObject> ellipsis;
  float font_size = 0;
};
// The icon-title font at `dpi`, centred, wrapping as the system's icon
// titles do. Failures are BackendUnavailable.
CoreResult<LabelFormat> create_label_format(platform::Platform& p, platform::UINT dpi);

struct SizeF {
  float width = 0;
  float height = 0;
};
struct OffsetF {
  float dx = 0;
  float dy = 0;
};

// The Direct2D side of one overlay instance.
struct IconResources {
  Com<platform::ID2D1Bitmap> image;  // none: drawn as a placeholder tile
  SizeF box;
  SizeF image_size;  // each at least 1
  Com<platform::IDWriteTextLayout> layout;
  SizeF label_box;
  OffsetF offset;
  Com<platform::ID2D1Bitmap> arrow;
};
using IconResourceMap = std::unordered_map<std::string, IconResources>;

// Upload and layout failures only degrade the icon (WARN for uploads).
IconResources build_icon_resources(platform::Platform& p, platform::ID2D1DeviceContext& context,
                                   const LabelFormat& format, const backend::OverlayInstance& instance);

struct PainterBrushes {
  Com<platform::ID2D1SolidColorBrush> placeholder;
  Com<platform::ID2D1SolidColorBrush> label;
  Com<platform::ID2D1SolidColorBrush> label_shadow;
};
inline constexpr platform::D2D1_COLOR_F kPlaceholderColor{0.0f, 0.7f, 1.0f, 0.85f};
inline constexpr platform::D2D1_COLOR_F kLabelColor{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr platform::D2D1_COLOR_F kLabelShadowColor{0.0f, 0.0f, 0.0f, 0.5f};

// The names a failing brush is reported under; each caller has its own.
struct BrushNames {
  const char* placeholder;
  const char* label;
  const char* label_shadow;
};
inline constexpr BrushNames kOverlayBrushNames{"placeholder_brush", "label_brush", "label_shadow_brush"};
// Failures are OverlayUnavailable "CreateSolidColorBrush (<name>): HRESULT ...".
CoreResult<PainterBrushes> create_painter_brushes(platform::Platform& p, platform::ID2D1DeviceContext& context,
                                                  const BrushNames& names);

enum class PaintParts : int {
  All = 0,
  Body = 1,   // everything but the label
  Label = 2,  // the label only
};

struct RectF {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};
// Where the painter put an icon's pieces.
struct PaintGeometry {
  RectF icon;
  bool has_label = false;
  RectF label;
  bool has_arrow = false;
  RectF arrow;
};

// Paints one icon whose unshifted box top-left is (x, y); the context must
// be inside BeginDraw.
void paint_icon(platform::ID2D1DeviceContext& context, const PainterBrushes& brushes, const IconResources& r,
                float x, float y, PaintParts parts, PaintGeometry* geometry = nullptr);

// The overlay's rectangle on the virtual screen: the surface's size and
// where its top-left lies.
struct OverlayArea {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One overlay frame drawn with Direct2D into the composition surface (the
// caller commits it): the frame's entries, then the stationary icons, at
// screen positions. Failures are OverlayUnavailable with the step's name.
CoreResult<Unit> draw_frame_direct2d(platform::Platform& p, platform::ID2D1DeviceContext& context,
                                     platform::IDCompositionSurface& surface, const PainterBrushes& brushes,
                                     const IconResourceMap& resources, const OverlayArea& overlay,
                                     const std::vector<backend::FrameEntry>& entries,
                                     const std::vector<backend::Move>& stationary);

// Premultiplied BGRA at 96 DPI, the only kind of bitmap the painter and the
// off-screen targets use.
platform::D2D1_BITMAP_PROPERTIES1 bitmap_properties(platform::UINT options);

// A B8G8R8A8 texture both drawn into and sampled, the only kind the
// off-screen targets, the atlas and the effects' intermediate targets are.
platform::D3D11_TEXTURE2D_DESC drawable_texture_desc(std::uint32_t width, std::uint32_t height);

// OverlayUnavailable "<step>: HRESULT 0x........ — <system text>".
CoreError overlay_step_error(platform::Platform& p, std::string_view step, platform::HRESULT hr);

// A hardware Direct3D 11 device of feature level 11_1 or 11_0, with BGRA
// support for Direct2D; a GPU below 11_0 (whose device could not run the
// sprite shaders) fails with DXGI_ERROR_UNSUPPORTED.
platform::HRESULT create_d3d_device(platform::Platform& p, platform::Com<platform::ID3D11Device>* device);
// The step's error, saying what is needed when the GPU has too low a
// feature level.
CoreError device_step_error(platform::Platform& p, std::string_view step, platform::HRESULT hr);

}  // namespace tdr::windows
