// The icon painter, its label format and the Direct2D overlay frame, drawn
// on the virtual desktop's Cairo/Pango graphics. Expected pixels are worked
// out here from the placement rules, never taken from an earlier run.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "common/utf16.hpp"
#include "pixels.hpp"
#include "virtual_rig.hpp"
#include "windows/painter.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using windows::IconResources;
using windows::LabelFormat;
using windows::PaintGeometry;
using windows::PaintParts;

// Every injected kE_FAIL in these tests comes back as this text at the end of the error detail.
// The three escaped bytes are the UTF-8 form of an em dash, so the comparison does not depend on
// the source file's encoding.
constexpr const char* kUnspecified = "HRESULT 0x80004005 \xE2\x80\x94 Unspecified error";

// A premultiplied colour as 8-bit channels, the way a straight colour with
// alpha lands in a premultiplied target.
Bgra premultiplied(float r, float g, float b, float a) {
  // Channels are multiplied by alpha first and rounded to nearest once, at the end. The
  // placeholder colour (0, 0.7, 1, 0.85) becomes b 217, g 152 (0.595 * 255 = 151.7), r 0, a 217.
  const auto q = [](float v) { return static_cast<int>(std::lround(v * 255.0f)); };
  return {q(b * a), q(g * a), q(r * a), q(a)};
}

// Builds tightly packed rows in b, g, r, a byte order. The colour is stored as given, so callers
// pass it already premultiplied, with no channel above alpha. A zero side gives an empty pixel
// buffer, which the size floor test uses.
backend::IconArtwork solid_art(std::uint32_t w, std::uint32_t h, Bgra c) {
  backend::IconArtwork art;
  art.width = w;
  art.height = h;
  art.row_pitch = w * 4;
  // One factor is widened to size_t first, so the product is not computed in 32 bits.
  art.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < art.pixels.size(); i += 4) {
    art.pixels[i] = static_cast<std::uint8_t>(c.b);
    art.pixels[i + 1] = static_cast<std::uint8_t>(c.g);
    art.pixels[i + 2] = static_cast<std::uint8_t>(c.r);
    art.pixels[i + 3] = static_cast<std::uint8_t>(c.a);
  }
  return art;
}

// The fixed vertical offset of 5 shows up in every expected position: an icon painted at y = 30
// has its box top at 35. The arrow and the label are left out, and tests that need them set them
// afterwards.
backend::OverlayInstance instance(std::string id, std::optional<backend::IconArtwork> art = std::nullopt,
                                  std::uint32_t box = 48) {
  backend::OverlayInstance in;
  in.id = std::move(id);
  in.artwork = std::move(art);
  in.box_width = in.box_height = box;
  in.draw_offset_y = 5;
  return in;
}

// The virtual desktop's devices, as an overlay session sets them up.
struct Graphics {
  // Each object is made from the one before it: the D3D11 device gives the DXGI device, that gives
  // the Direct2D device, and that the context. BGRA support has to be asked for at the first step,
  // as Direct2D cannot share a D3D11 device without it. The checks are EXPECT because gtest's
  // ASSERT macros return from the function, which a constructor does not allow.
  explicit Graphics(DesktopSpec spec = platform::virtual_desktop::sample_desktop()) : rig(std::move(spec)) {
    VirtualDesktop& d = *rig.desk;
    EXPECT_EQ(d.D3D11CreateDevice(nullptr, kD3D_DRIVER_TYPE_HARDWARE, 0, kD3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                  0, kD3D11_SDK_VERSION, &device, nullptr, nullptr),
              kS_OK);
    EXPECT_EQ(device->QueryInterface(&dxgi), kS_OK);
    EXPECT_EQ(d.D2D1CreateDevice(dxgi.get(), nullptr, &d2d), kS_OK);
    EXPECT_EQ(d2d->CreateDeviceContext(kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &context), kS_OK);
  }
  VirtualDesktop& desk() { return *rig.desk; }
  // A failure is reported here with its detail and an empty format is returned, because a function
  // with a result cannot use ASSERT. System settings such as title wrapping have to be changed
  // before this call, since they are read into the format.
  LabelFormat format(UINT dpi = 96) {
    auto f = windows::create_label_format(desk(), dpi);
    EXPECT_TRUE(f) << f.error().detail;
    return f ? *f : LabelFormat{};
  }
  windows::PainterBrushes brushes() {
    auto b = windows::create_painter_brushes(desk(), *context, windows::kOverlayBrushNames);
    EXPECT_TRUE(b);
    return b ? *b : windows::PainterBrushes{};
  }
  // Paints into a fresh w x h target and reads it back through a CPU-read
  // bitmap; returns the geometry of the last icon.
  std::vector<std::uint8_t> paint(std::uint32_t w, std::uint32_t h,
                                  const std::vector<std::pair<IconResources, std::pair<float, float>>>& icons,
                                  PaintGeometry* geometry = nullptr) {
    // Both bitmaps share these properties and differ only in their options. Direct2D does not let
    // one bitmap be a drawing target and be mapped by the CPU, so the icons go into the target and
    // are then copied to the staging bitmap.
    D2D1_BITMAP_PROPERTIES1 props;
    props.pixelFormat = {kDXGI_FORMAT_B8G8R8A8_UNORM, kD2D1_ALPHA_MODE_PREMULTIPLIED};
    props.bitmapOptions = kD2D1_BITMAP_OPTIONS_TARGET | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW;
    Com<ID2D1Bitmap1> target, staging;
    EXPECT_EQ(context->CreateBitmap({w, h}, nullptr, 0, props, &target), kS_OK);
    props.bitmapOptions = kD2D1_BITMAP_OPTIONS_CPU_READ | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW;
    EXPECT_EQ(context->CreateBitmap({w, h}, nullptr, 0, props, &staging), kS_OK);
    const auto b = brushes();
    context->SetTarget(target.get());
    context->BeginDraw();
    // Value-initialised, so the clear colour is transparent black. Pixels that no icon touches
    // read back as all zeros, which the tests rely on when they compare with an empty Bgra or look
    // for zero alpha.
    const D2D1_COLOR_F clear{};
    context->Clear(&clear);
    for (const auto& [r, at] : icons) windows::paint_icon(*context, b, r, at.first, at.second, PaintParts::All, geometry);
    // Direct2D drawing calls return nothing themselves; an error from any of them surfaces here,
    // so this one check covers the clear and all the icons.
    EXPECT_EQ(context->EndDraw(), kS_OK);
    context->SetTarget(nullptr);
    EXPECT_EQ(staging->CopyFromBitmap(nullptr, target.get(), nullptr), kS_OK);
    D2D1_MAPPED_RECT mapped;
    EXPECT_EQ(staging->Map(kD2D1_MAP_OPTIONS_READ, &mapped), kS_OK);
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    // The mapped pitch may be larger than w * 4, so rows are copied one at a time into a buffer
    // without padding. The tests then find a pixel from the width alone.
    for (std::uint32_t y = 0; y < h; ++y) std::copy_n(mapped.bits + std::size_t{y} * mapped.pitch, w * 4, &out[y * w * 4]);
    EXPECT_EQ(staging->Unmap(), kS_OK);
    return out;
  }

  // Declared first so that it is built before the COM pointers and destroyed after them. They come
  // from the rig's desktop and have to be released while it still exists.
  VirtualRig rig;
  Com<ID3D11Device> device;
  Com<IDXGIDevice> dxgi;
  Com<ID2D1Device> d2d;
  Com<ID2D1DeviceContext> context;
};

// In a premultiplied image no colour channel can exceed alpha, so one larger value means that
// straight colour was written somewhere. The ASSERT leaves only this helper, at the first bad
// pixel; the calling test goes on. In an image of width w, the printed index is y * w + x.
void expect_premultiplied(const std::vector<std::uint8_t>& px) {
  for (std::size_t i = 0; i < px.size(); i += 4) {
    ASSERT_LE(std::max({px[i], px[i + 1], px[i + 2]}), px[i + 3]) << "pixel " << i / 4;
  }
}

// ---- metrics and label format -------------------------------------------------------

TEST(LabelMetrics, FromTheSystemAndFallbacks) {
  // One row sets up the desktop's font height and icon spacing, names the system calls that fail,
  // and lists the expected font size, line height, horizontal and vertical spacing in that order.
  struct Case {
    const char* name;
    UINT dpi;
    std::vector<std::string> failing;
    std::int32_t font_height;  // at 96 DPI
    std::uint16_t spacing_x, spacing_y;
    windows::LabelMetrics want;
  };
  // The line height is one and a half times the font size in every row, for example 18 for 12 and
  // 27 for 18. At 144 DPI everything grows by 144 / 96 = 1.5, so 12 becomes 18 and 100 becomes
  // 150. With both calls failing the row's spacing of 100 is never seen, and the default 75 takes
  // its place.
  const std::vector<Case> cases = {
      {"96 DPI", 96, {}, -12, 75, 100, {12, 18, 75, 100}},
      // Font and spacing scale with the DPI asked for (MulDiv rounds 112.5 up).
      {"144 DPI", 144, {}, -12, 75, 100, {18, 27, 113, 150}},
      {"per-DPI call fails: system DPI", 144, {"SystemParametersInfoForDpi"}, -12, 75, 100, {12, 18, 75, 100}},
      {"both fail", 144, {"SystemParametersInfoForDpi", "SystemParametersInfoW"}, -12, 75, 100, {12, 18, 75, 75}},
      {"tiny font is raised to 8", 96, {}, -5, 75, 100, {8, 12, 75, 100}},
      {"positive height counts too", 96, {}, 14, 75, 100, {14, 21, 75, 100}},
      {"no spacing: 75", 96, {}, -12, 0, 0, {12, 18, 75, 75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Icon spacing is part of the spec that the desktop is built from, so it is set before the rig
    // exists; the title font is changed on the finished desktop.
    DesktopSpec spec = platform::virtual_desktop::sample_desktop();
    spec.spacing_x = c.spacing_x;
    spec.spacing_y = c.spacing_y;
    VirtualRig rig(spec);
    VirtualDesktop::IconTitleFont font;
    font.height = c.font_height;
    rig.desk->set_icon_title_font(font);
    for (const std::string& call : c.failing) rig.fail(call, kE_FAIL);
    const windows::LabelMetrics m = windows::label_metrics(*rig.desk, c.dpi);
    EXPECT_EQ(m.font_px, c.want.font_px);
    EXPECT_EQ(m.line_height, c.want.line_height);
    EXPECT_EQ(m.horizontal_spacing, c.want.horizontal_spacing);
    EXPECT_EQ(m.vertical_spacing, c.want.vertical_spacing);
  }
}

// Heights follow the Windows LOGFONT convention, where a negative value is the character height in
// pixels. The defaults describe a regular 12 pixel font.
VirtualDesktop::IconTitleFont title_font(std::u16string face = u"Segoe UI", std::int32_t height = -12,
                                         std::int32_t weight = 400, bool italic = false) {
  VirtualDesktop::IconTitleFont f;
  f.face = std::move(face);
  f.height = height;
  f.weight = weight;
  f.italic = italic;
  return f;
}

TEST(LabelFormat, FontAndWrappingFromTheSystem) {
  // The first fields are what the system reports or refuses, the ones from size on are what the
  // text format must hold. Weight ends up as one of two values: 699 gives 400 and 700 gives 700.
  struct Case {
    const char* name;
    VirtualDesktop::IconTitleFont font;
    bool wrap;
    std::vector<std::string> failing;
    UINT dpi;
    float size;
    UINT weight, style;
    std::u16string face;
    UINT wrapping;
  };
  // The size is the title font height scaled by DPI, so 12 at 192 DPI is 12 * 192 / 96 = 24. The
  // 31-unit face is the longest that fits a LOGFONTW name, which has 32 units with its terminator,
  // so a copy that is one unit short would show up here.
  const std::vector<Case> cases = {
      {"defaults", title_font(), true, {}, 96, 12, 400, kDWRITE_FONT_STYLE_NORMAL, u"Segoe UI", kDWRITE_WORD_WRAPPING_WRAP},
      {"scaled", title_font(), true, {}, 192, 24, 400, kDWRITE_FONT_STYLE_NORMAL, u"Segoe UI", kDWRITE_WORD_WRAPPING_WRAP},
      {"bold from 700", title_font(u"Tahoma", -12, 700, true), true, {}, 96, 12, 700, kDWRITE_FONT_STYLE_ITALIC, u"Tahoma",
       kDWRITE_WORD_WRAPPING_WRAP},
      {"699 is not bold", title_font(u"Tahoma", -12, 699, false), true, {}, 96, 12, 400, kDWRITE_FONT_STYLE_NORMAL, u"Tahoma",
       kDWRITE_WORD_WRAPPING_WRAP},
      {"no face name", title_font(u"", -12, 400, false), true, {}, 96, 12, 400, kDWRITE_FONT_STYLE_NORMAL, u"Segoe UI",
       kDWRITE_WORD_WRAPPING_WRAP},
      {"a face of 31 units is kept whole", title_font(std::u16string(31, u'F'), -12, 400, false), true, {}, 96, 12, 400,
       kDWRITE_FONT_STYLE_NORMAL, std::u16string(31, u'F'), kDWRITE_WORD_WRAPPING_WRAP},
      {"wrapping off", title_font(), false, {}, 96, 12, 400, kDWRITE_FONT_STYLE_NORMAL, u"Segoe UI",
       kDWRITE_WORD_WRAPPING_NO_WRAP},
      // The wrap question goes through SystemParametersInfoW as well, so
      // failing it also loses the system-DPI metrics: defaults all round,
      // and wrapping is assumed.
      {"every system call fails", title_font(u"Tahoma", -20, 700, true), false,
       {"SystemParametersInfoForDpi", "SystemParametersInfoW"}, 96, 12, 400, kDWRITE_FONT_STYLE_NORMAL, u"Segoe UI",
       kDWRITE_WORD_WRAPPING_WRAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualRig rig;
    rig.desk->set_icon_title_font(c.font);
    rig.desk->set_icon_title_wrap(c.wrap);
    for (const std::string& call : c.failing) rig.fail(call, kE_FAIL);
    auto f = windows::create_label_format(*rig.desk, c.dpi);
    ASSERT_TRUE(f) << f.error().detail;
    IDWriteTextFormat& format = *f->format;
    // The size is held both in LabelFormat and in the DirectWrite format, and the two must agree.
    EXPECT_EQ(f->font_size, c.size);
    EXPECT_EQ(format.GetFontSize(), c.size);
    EXPECT_EQ(format.GetFontWeight(), c.weight);
    EXPECT_EQ(format.GetFontStyle(), c.style);
    std::u16string face;
    ASSERT_EQ(format.GetFontFamilyName(&face), kS_OK);
    EXPECT_TRUE(face == c.face);
    EXPECT_EQ(format.GetWordWrapping(), c.wrapping);
    EXPECT_EQ(format.GetTextAlignment(), kDWRITE_TEXT_ALIGNMENT_CENTER);
    // Near alignment puts the first line at the top of the label box, so a short label stays close
    // to its icon however tall the box is. Together with the centred text this gives the placement
    // that the label test below measures.
    EXPECT_EQ(format.GetParagraphAlignment(), kDWRITE_PARAGRAPH_ALIGNMENT_NEAR);
    // Both are kept for later use: the factory makes a layout for each label, and the ellipsis is
    // the sign shown where a label is trimmed.
    EXPECT_TRUE(f->factory && f->ellipsis);
  }
}

TEST(LabelFormat, FailingStepsAreBackendUnavailable) {
  // Each pair holds the call that is made to fail and the step name expected in the error. The
  // name appears without its interface, between a common prefix and the HRESULT text, as in
  // "DirectWrite SetWordWrapping failed: ...". No step is optional: a failure in any of these
  // gives no format at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DWriteCreateFactory", "DWriteCreateFactory"},
      {"IDWriteFactory::CreateTextFormat", "CreateTextFormat"},
      {"IDWriteTextFormat::SetTextAlignment", "SetTextAlignment"},
      {"IDWriteTextFormat::SetParagraphAlignment", "SetParagraphAlignment"},
      {"IDWriteTextFormat::SetWordWrapping", "SetWordWrapping"},
      {"IDWriteFactory::CreateEllipsisTrimmingSign", "CreateEllipsisTrimmingSign"},
  };
  for (const auto& [call, step] : cases) {
    VirtualRig rig;
    rig.fail(call, kE_FAIL);
    auto f = windows::create_label_format(*rig.desk, 96);
    ASSERT_FALSE(f) << call;
    EXPECT_EQ(f.error().kind, ErrorKind::BackendUnavailable);
    EXPECT_EQ(f.error().detail, "DirectWrite " + step + " failed: " + kUnspecified);
  }
}

// ---- resources ---------------------------------------------------------------------------

TEST(IconResources, UploadAndLayoutFailuresDegradeTheIcon) {
  // An icon with a failed part is still returned, with only that part null. Failed bitmap uploads
  // are logged with the name of the field, while a failed layout or trimming step drops the label
  // without this warning.
  struct Case {
    const char* name;
    std::string call;
    // Number of matching calls that succeed before the failing one. The image is uploaded before
    // the arrow, so a skip of 1 on CreateBitmap hits the arrow.
    std::uint32_t skip;
    bool image, arrow, layout;
    const char* warned_field;  // null: no warning
  };
  const std::vector<Case> cases = {
      {"nothing fails", "", 0, true, true, true, nullptr},
      {"image upload", "ID2D1DeviceContext::CreateBitmap", 0, false, true, true, "image"},
      {"arrow upload", "ID2D1DeviceContext::CreateBitmap", 1, true, false, true, "shortcut_arrow_image"},
      {"layout", "IDWriteFactory::CreateTextLayout", 0, true, true, false, nullptr},
      {"trimming", "IDWriteTextLayout::SetTrimming", 0, true, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graphics g;
    const LabelFormat format = g.format();
    backend::OverlayInstance in = instance("0061", solid_art(32, 32, {10, 20, 30, 40}));
    in.arrow = solid_art(17, 17, {0, 0, 0, 255});
    in.label = backend::OverlayLabel{"notes.txt", 75, 44};
    if (!c.call.empty()) g.rig.fail(c.call, kE_FAIL, c.skip, 1);
    // The result is dropped on purpose: records from the set-up and from earlier rows must not
    // count towards the single warning expected below.
    CaptureSink::get().take();
    const IconResources r = windows::build_icon_resources(g.desk(), *g.context, format, in);
    EXPECT_EQ(r.image != nullptr, c.image);
    EXPECT_EQ(r.arrow != nullptr, c.arrow);
    EXPECT_EQ(r.layout != nullptr, c.layout);
    // Sizes stay what the instance says, whatever failed.
    EXPECT_EQ(r.image_size.width, 32);
    EXPECT_EQ(r.label_box.width, 75);
    EXPECT_EQ(r.label_box.height, 44);
    EXPECT_EQ(r.offset.dy, 5);
    const auto warned = CaptureSink::get().named("overlay bitmap upload failed");
    if (!c.warned_field) {
      EXPECT_TRUE(warned.empty());
      continue;
    }
    // Has to be an ASSERT, because the next checks index the first record.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, "tdr_platform_windows::overlay");
    EXPECT_EQ(field(warned[0], "field"), c.warned_field);
    EXPECT_EQ(field(warned[0], "icon_id"), "0061");
    EXPECT_EQ(field(warned[0], "hresult"), "0x80004005");
    EXPECT_EQ(field(warned[0], "message"), "Unspecified error");
  }
}

// Covers an instance with hardly any usable sizes: a box with a zero side, artwork of 0 x 0 and no
// label.
TEST(IconResources, BoxDefaultsAndImageSizeFloor) {
  Graphics g;
  const LabelFormat format = g.format();
  backend::OverlayInstance in = instance("x", solid_art(0, 0, {}), 0);
  // Only the width is zero now, yet the expected box is 48 x 48 and not 48 x 64: one missing side
  // sends both back to the default.
  in.box_height = 64;
  const IconResources r = windows::build_icon_resources(g.desk(), *g.context, format, in);
  EXPECT_EQ(r.box.width, 48);
  EXPECT_EQ(r.box.height, 48);
  // Empty artwork still gets a size of 1 x 1, so later scaling by the image size has no zero to
  // divide by.
  EXPECT_EQ(r.image_size.width, 1);
  EXPECT_EQ(r.image_size.height, 1);
  EXPECT_FALSE(r.layout);
  EXPECT_EQ(r.label_box.width, 0);
}

// ---- geometry ---------------------------------------------------------------------------------

TEST(PaintIcon, Geometry) {
  // All rectangles are relative to the box origin after the draw offset, and both box and artwork
  // are square. A row without an arrow rectangle expects has_arrow to be false.
  struct Case {
    const char* name;
    std::uint32_t box;
    std::optional<std::uint32_t> art;  // square artwork side
    bool arrow;
    windows::RectF icon;  // relative to (gx, gy)
    std::optional<windows::RectF> arrow_rect;
    float artwork_scale = 1.0f;
  };
  // Smaller artwork sits two pixels left of centre and above a bottom margin. For 32 in 48 that is
  // x = 8 - 2 = 6 and y = 48 - 32 - 2 - 2 = 12, the margin being round(48 / 20) = 2. Artwork as
  // large as the box starts at 0, 0. The arrow's lower edge meets the bottom of the box in every
  // row, as in 31 + 17 = 48 and 65 + 31 = 96.
  const std::vector<Case> cases = {
      {"large artwork shrinks to the box", 48, 256, false, {0, 0, 48, 48}, std::nullopt},
      {"small artwork sits on the bottom", 48, 32, false, {6, 12, 32, 32}, std::nullopt},
      {"placeholder fills the box", 48, std::nullopt, false, {0, 0, 48, 48}, std::nullopt},
      {"arrow 17 with a margin", 48, 32, true, {6, 12, 32, 32}, windows::RectF{4, 31, 17, 17}},
      {"arrow 17 at 48", 48, 48, true, {0, 0, 48, 48}, windows::RectF{0, 31, 17, 17}},
      {"arrow 31 above 72", 96, 96, true, {0, 0, 96, 96}, windows::RectF{0, 65, 31, 31}},
      {"arrow 32 above 108", 128, 128, true, {0, 0, 128, 128}, windows::RectF{0, 96, 32, 32}},
      {"arrow clamped to the box", 16, 16, true, {0, 0, 16, 16}, windows::RectF{0, 0, 16, 16}},
      // 100 high box: margin round(100 / 20) = 5, then up 2 more.
      {"bottom margin grows with the box", 100, 40, false, {28, 53, 40, 40}, std::nullopt},
      // Fetched at 256 for a box the target could not show whole.
      {"artwork fetched smaller fills its box", 1024, 256, true, {0, 0, 1024, 1024}, windows::RectF{0, 992, 32, 32},
       4.0f},
      {"enlarged artwork still never beyond the box", 1000, 256, false, {0, 0, 1000, 1000}, std::nullopt, 4.0f},
  };
  Graphics g;
  const LabelFormat format = g.format();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend::OverlayInstance in = instance("i", std::nullopt, c.box);
    if (c.art) in.artwork = solid_art(*c.art, *c.art, {0, 0, 0, 255});
    // The arrow bitmap is 256 pixels wide in every row, far more than any expected arrow, so the
    // sizes checked here must come from the box and not from the bitmap.
    if (c.arrow) in.arrow = solid_art(256, 256, {0, 0, 0, 255});
    // The scale applies before the limit to the box: 256 * 4 = 1024 fills the 1024 box exactly,
    // and in the 1000 box the same 1024 is cut to 1000.
    in.artwork_scale = c.artwork_scale;
    const IconResources r = windows::build_icon_resources(g.desk(), *g.context, format, in);
    PaintGeometry geo;
    (void)g.paint(300, 300, {{r, {40, 30}}}, &geo);
    // The sizes are the same wherever the icon is, however far out single
    // precision has to go.
    for (const float far : {0x1p30f, 0x1p31f, -0x1p31f}) {
      // Neighbouring floats are 128 apart just above 2^30 and 256 apart just above 2^31. A width
      // worked out as right minus left would therefore turn 48 into 0, so sizes must be carried
      // separately from positions. Only sizes are compared here, since positions this far out are
      // rounded.
      PaintGeometry there;
      (void)g.paint(4, 4, {{r, {far, far}}}, &there);
      EXPECT_EQ(there.icon.width, c.icon.width) << far;
      EXPECT_EQ(there.icon.height, c.icon.height) << far;
      if (c.arrow_rect) {
        EXPECT_EQ(there.arrow.width, c.arrow_rect->width) << far;
        EXPECT_EQ(there.arrow.height, c.arrow_rect->height) << far;
      }
    }
    // The icon is painted at (40, 30), and the instance's vertical offset of 5 makes the box start
    // at y = 35.
    const float gx = 40, gy = 35;
    EXPECT_EQ(geo.icon.x, gx + c.icon.x);
    EXPECT_EQ(geo.icon.y, gy + c.icon.y);
    EXPECT_EQ(geo.icon.width, c.icon.width);
    EXPECT_EQ(geo.icon.height, c.icon.height);
    ASSERT_EQ(geo.has_arrow, c.arrow_rect.has_value());
    if (c.arrow_rect) {
      EXPECT_EQ(geo.arrow.x, gx + c.arrow_rect->x);
      EXPECT_EQ(geo.arrow.y, gy + c.arrow_rect->y);
      EXPECT_EQ(geo.arrow.width, c.arrow_rect->width);
      EXPECT_EQ(geo.arrow.height, c.arrow_rect->height);
    }
    EXPECT_FALSE(geo.has_label);
  }
}

TEST(PaintIcon, LabelSitsCentredBelowTheBox) {
  Graphics g;
  const LabelFormat format = g.format();
  backend::OverlayInstance in = instance("n", solid_art(48, 48, {0, 0, 0, 255}));
  in.label = backend::OverlayLabel{"notes.txt", 75, 44};
  const IconResources r = windows::build_icon_resources(g.desk(), *g.context, format, in);
  PaintGeometry geo;
  const auto px = g.paint(200, 200, {{r, {60, 20}}}, &geo);
  ASSERT_TRUE(geo.has_label);
  // The box covers y from 25 to 73, so the label must start between 77 and 79, and its centre must
  // lie within a pixel of x = 60 + 24 = 84. The text's own size is only bounded, because it
  // depends on the font in use.
  const float gx = 60, gy = 25, box_bottom = gy + 48;
  EXPECT_GE(geo.label.y, box_bottom + 4);
  EXPECT_LT(geo.label.y, box_bottom + 6);
  EXPECT_NEAR(geo.label.x + geo.label.width / 2, gx + 24, 1.0);
  EXPECT_GT(geo.label.width, 20);
  EXPECT_LE(geo.label.width, 75);
  EXPECT_GT(geo.label.height, 10);

  // Text (and its shadow) is drawn inside the label rectangle grown by the
  // one-pixel shadow, and nowhere between the box and it.
  const Pixels img{px, 200};
  // Counts the text pixels outside the box, so that the test cannot pass with no label drawn at
  // all.
  int inked = 0;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 200; ++x) {
      const bool in_box = x >= gx && x < gx + 48 && y >= gy && y < box_bottom;
      if (in_box || img.at(x, y).a == 0) continue;
      // The left and top edges are rounded down and widened by one pixel, the right and bottom
      // edges by two. This leaves room for the shadow and for partly covered edge pixels.
      const bool in_label = x >= std::floor(geo.label.x) - 1 && x <= geo.label.x + geo.label.width + 2 &&
                            y >= std::floor(geo.label.y) - 1 && y <= geo.label.y + geo.label.height + 2;
      ASSERT_TRUE(in_label) << x << "," << y;
      ++inked;
    }
  }
  EXPECT_GT(inked, 30);
  expect_premultiplied(px);
}

// Lays the text out with the given limits and sets no trimming on it, which makes it the yardstick
// for the layouts that build_icon_resources returns. DirectWrite counts the length in UTF-16
// units, so the UTF-8 text is converted first and its byte length is not used.
Com<IDWriteTextLayout> layout_of(const LabelFormat& format, std::string_view text, float width, float height) {
  const std::u16string wide = utf16_from_utf8(text);
  Com<IDWriteTextLayout> layout;
  EXPECT_EQ(format.factory->CreateTextLayout(wide.c_str(), static_cast<UINT32>(wide.size()), format.format.get(),
                                             width, height, &layout),
            kS_OK);
  return layout;
}

// The width and height in the result measure the text as laid out, not the limits that the layout
// was created with.
DWRITE_TEXT_METRICS metrics_of(IDWriteTextLayout& layout) {
  DWRITE_TEXT_METRICS m;
  EXPECT_EQ(layout.GetMetrics(&m), kS_OK);
  return m;
}

TEST(PaintIcon, LongLabelsAreTrimmedAtCharacters) {
  // Without wrapping the width limits the label and one line is expected; with wrapping the height
  // does, and two lines are expected.
  struct Case {
    const char* name;
    bool wrap;
    const char* text;
    UINT32 lines;
  };
  const std::vector<Case> cases = {
      // One unbroken word: trimming at characters keeps most of it; trimming
      // at words would leave next to nothing.
      {"no wrap, one long word", false, "Quarterly_report_final_version_2.docx", 1},
      {"no wrap, words", false, "My holiday photos from the summer of 2024", 1},
      // Wrapped text stops at the height of the label box.
      {"wrap, many words", true, "My holiday photos from the summer of 2024 and some more words", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graphics g;
    g.desk().set_icon_title_wrap(c.wrap);
    const LabelFormat format = g.format();
    // Room for two and a half lines of this font.
    const float line = metrics_of(*layout_of(format, "Ag", 1000, 1000)).height;
    // A third line would need three full line heights, so exactly two fit: with 16 pixel lines the
    // box is 40 high, enough for 32 but not for 48. It is rounded down because the label box takes
    // whole pixels.
    const float height = std::floor(2.5f * line);
    backend::OverlayInstance in = instance("t");
    in.label = backend::OverlayLabel{c.text, 75, static_cast<std::uint32_t>(height)};
    const IconResources r = windows::build_icon_resources(g.desk(), *g.context, format, in);
    ASSERT_TRUE(r.layout);
    const DWRITE_TEXT_METRICS m = metrics_of(*r.layout);
    EXPECT_EQ(m.lineCount, c.lines);
    EXPECT_LE(m.width, 75);
    // The lower bound is what tells trimming at characters from trimming at words: the single long
    // word can fill most of the 75 pixels only if it may be cut in the middle.
    EXPECT_GT(m.width, 50);
    EXPECT_LE(m.height, height);

    // The same text without trimming does not fit.
    const DWRITE_TEXT_METRICS full = metrics_of(*layout_of(format, c.text, 75, height));
    // Guards the test itself. If the untrimmed text fitted, the checks above would pass without
    // any trimming; it must be too wide when not wrapped or have too many lines when wrapped.
    EXPECT_TRUE(full.width > 75 || full.lineCount > c.lines);
  }
}

TEST(PaintIcon, WrappingFollowsTheSystem) {
  for (const bool wrap : {true, false}) {
    Graphics g;
    // The setting is read when the label format is created, so it is changed before format() and
    // each round needs its own Graphics. The text is too wide for 75 pixels on one line and breaks
    // at its space when wrapping is on.
    g.desk().set_icon_title_wrap(wrap);
    const LabelFormat format = g.format();
    backend::OverlayInstance in = instance("w");
    in.label = backend::OverlayLabel{"Holiday photos", 75, 44};
    const IconResources r = windows::build_icon_resources(g.desk(), *g.context, format, in);
    DWRITE_TEXT_METRICS m;
    ASSERT_EQ(r.layout->GetMetrics(&m), kS_OK);
    EXPECT_EQ(m.lineCount, wrap ? 2u : 1u);
  }
}

// ---- pixels ------------------------------------------------------------------------------------

TEST(PaintIcon, PixelsOfImageAndPlaceholder) {
  Graphics g;
  const LabelFormat format = g.format();
  const Bgra colour{25, 50, 100, 128};  // premultiplied
  // 32 x 32 art in a 48 box at (10, 10): offset (0, 5), so left 10 + 6, top 15 + 12.
  const IconResources art = windows::build_icon_resources(g.desk(), *g.context, format,
                                                          instance("a", solid_art(32, 32, colour)));
  // No artwork: the placeholder tile over the whole box at (100, 100) + (0, 5).
  const IconResources tile = windows::build_icon_resources(g.desk(), *g.context, format, instance("b"));
  const auto px = g.paint(160, 160, {{art, {10, 10}}, {tile, {100, 100}}});
  const Pixels img{px, 160};
  expect_premultiplied(px);

  // These bounds cover every pixel of the artwork: x from 16 to 47 and y from 27 to 59 exclusive,
  // 32 each way.
  for (int y = 27; y < 59; ++y) {
    for (int x = 16; x < 48; ++x) expect_near(img.at(x, y), colour, "inside the bitmap");
  }
  // The first four points lie one pixel outside each edge of the artwork, and the last is near the
  // top left corner of the box. All are inside the 48 pixel box and must stay clear, so the
  // placeholder is not drawn behind smaller artwork.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{15, 40}, {48, 40}, {30, 26}, {30, 59}, {12, 16}}) {
    expect_near(img.at(x, y), {}, "around the bitmap, inside the box");
  }

  // The tile covers x 100 to 147 and y 105 to 152. The probes at 99 and 153 are the first pixels
  // outside it.
  const Bgra light_blue = premultiplied(0.0f, 0.7f, 1.0f, 0.85f);
  expect_near(img.at(124, 129), light_blue, "tile centre");
  expect_near(img.at(100, 129), light_blue, "tile left edge");
  expect_near(img.at(147, 129), light_blue, "tile right edge");
  expect_near(img.at(99, 129), {}, "left of the tile");
  expect_near(img.at(124, 153), {}, "below the tile");
  // Rounded corners: the corner pixel is only partly covered.
  EXPECT_LT(img.at(100, 105).a, light_blue.a / 2);
}

// ---- frames --------------------------------------------------------------------------------------

struct Overlay : Graphics {
  // Builds the chain that puts a surface on a window: target, root visual, surface as its content.
  // Both the composition device and the Direct2D context come from the same DXGI device, so the
  // context can draw into the surface. Nothing is visible before the first commit.
  Overlay() {
    EXPECT_EQ(desk().DCompositionCreateDevice(dxgi.get(), &dcomp), kS_OK);
    EXPECT_EQ(dcomp->CreateTargetForHwnd(window, 1, &target), kS_OK);
    EXPECT_EQ(dcomp->CreateVisual(&visual), kS_OK);
    EXPECT_EQ(target->SetRoot(visual.get()), kS_OK);
    EXPECT_EQ(dcomp->CreateSurface(area.width, area.height, kDXGI_FORMAT_B8G8R8A8_UNORM,
                                   kDXGI_ALPHA_MODE_PREMULTIPLIED, &surface),
              kS_OK);
    EXPECT_EQ(visual->SetContent(surface.get()), kS_OK);
    format_ = format();
    brushes_ = brushes();
    // The icon bitmaps are created on the same context that draws the frames, as Direct2D bitmaps
    // belong to their device. The format has to be ready by now.
    resources["art"] = windows::build_icon_resources(desk(), *context, format_, instance("art", solid_art(48, 48, art)));
    resources["tile"] = windows::build_icon_resources(desk(), *context, format_, instance("tile"));
  }
  // Draws into the surface without committing, and hands the result back unchecked so that the
  // failure tests can look at the error.
  CoreResult<Unit> draw(const std::vector<backend::FrameEntry>& entries, const std::vector<backend::Move>& still) {
    return windows::draw_frame_direct2d(desk(), *context, *surface, brushes_, resources, area, entries, still);
  }
  // Commits first and then reads what the window shows. With no content it reports a failure and
  // returns an empty vector, so a caller should check for that before it reads pixels.
  std::vector<std::uint8_t> committed() {
    EXPECT_EQ(dcomp->Commit(), kS_OK);
    auto shown = desk().composed_surface(window);
    EXPECT_TRUE(shown);
    if (!shown) return {};
    EXPECT_EQ(shown->width, area.width);
    EXPECT_EQ(shown->height, area.height);
    return shown->pixels;
  }

  // Any live window takes a composition target; the view window will do.
  HWND window = rig.desk->view_window();
  // The negative origin makes sure it is subtracted and not ignored: screen (-190, 110) becomes
  // surface (10, 10).
  windows::OverlayArea area{-200, 100, 240, 160};  // a monitor left of the primary one
  Bgra art{40, 80, 120, 200};
  Com<IDCompositionDevice> dcomp;
  Com<IDCompositionTarget> target;
  Com<IDCompositionVisual> visual;
  Com<IDCompositionSurface> surface;
  LabelFormat format_;
  windows::PainterBrushes brushes_;
  windows::IconResourceMap resources;
};

TEST(DrawFrame, IconsLandAtScreenPositionsMinusTheOverlayOrigin) {
  Overlay o;
  ASSERT_TRUE(o.draw({{"art", {-190, 110}, 0.5f, 0.1f}, {"unknown", {-150, 150}, 0.5f, 0.1f}},
                     {{"tile", {-100, 150}}}));
  // Nothing shows until the commit.
  EXPECT_FALSE(o.desk().composed_surface(o.window));
  const auto px = o.committed();
  ASSERT_FALSE(px.empty());
  const Pixels img{px, o.area.width};
  expect_premultiplied(px);
  // Art at screen (-190, 110): surface (10, 10) + offset (0, 5), 48 x 48.
  expect_near(img.at(10, 15), o.art, "art top-left");
  // Last covered pixel of the 48 x 48 icon that starts at (10, 15): 10 + 47 and 15 + 47.
  expect_near(img.at(57, 62), o.art, "art bottom-right");
  expect_near(img.at(9, 15), {}, "left of the art");
  expect_near(img.at(10, 14), {}, "above the art");
  // The stationary tile at screen (-100, 150): surface (100, 55).
  expect_near(img.at(124, 79), premultiplied(0.0f, 0.7f, 1.0f, 0.85f), "stationary tile");
  // The unknown id at surface (50, 50) is skipped.
  expect_near(img.at(74, 79), {}, "unknown id");
}

TEST(DrawFrame, EachFrameStartsClear) {
  Overlay o;
  ASSERT_TRUE(o.draw({{"art", {-190, 110}, 0, 0}}, {}));
  (void)o.committed();
  // The first frame covered x 10 to 57 and y 15 to 62, this one covers x 100 to 147 and y 55 to
  // 102. They do not overlap, so anything left at (30, 30) could only come from the old frame.
  ASSERT_TRUE(o.draw({{"art", {-100, 150}, 0, 0}}, {}));
  const auto px = o.committed();
  const Pixels img{px, o.area.width};
  expect_near(img.at(30, 30), {}, "where the icon was");
  expect_near(img.at(120, 80), o.art, "where it is now");
}

TEST(DrawFrame, FailingStepsNameTheStepAndLeaveTheSurfaceUsable) {
  // Two different calls are named EndDraw. The one on the composition surface is reported as
  // "surface EndDraw", so the message tells them apart.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IDCompositionSurface::BeginDraw", "BeginDraw"},
      {"ID2D1DeviceContext::CreateBitmapFromDxgiSurface", "CreateBitmapFromDxgiSurface"},
      {"ID2D1DeviceContext::EndDraw", "EndDraw"},
      {"IDCompositionSurface::EndDraw", "surface EndDraw"},
  };
  for (const auto& [call, step] : cases) {
    SCOPED_TRACE(call);
    Overlay o;
    // Fails only the first matching call, so the second draw in the same overlay can succeed. That
    // also needs the failed draw to have closed the surface, because DirectComposition refuses a
    // new BeginDraw while one is open.
    o.rig.fail(call, kE_FAIL, 0, 1);
    auto drawn = o.draw({{"art", {-190, 110}, 0, 0}}, {});
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error().kind, ErrorKind::OverlayUnavailable);
    EXPECT_EQ(drawn.error().detail, step + ": " + kUnspecified);
    // The next frame draws normally.
    ASSERT_TRUE(o.draw({{"art", {-190, 110}, 0, 0}}, {}));
    const auto px = o.committed();
    expect_near(Pixels{px, o.area.width}.at(20, 20), o.art, "after recovery");
  }
}

TEST(DrawFrame, BrushFailuresNameTheBrush) {
  // Listed in the order in which the brushes are created. Letting i calls through before the
  // failure hits the brush at index i, and its name must appear in the error.
  const std::vector<const char*> names = {"placeholder_brush", "label_brush", "label_shadow_brush"};
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    Graphics g;
    g.rig.fail("ID2D1DeviceContext::CreateSolidColorBrush", kE_FAIL, i, 1);
    auto b = windows::create_painter_brushes(g.desk(), *g.context, windows::kOverlayBrushNames);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, ErrorKind::OverlayUnavailable);
    EXPECT_EQ(b.error().detail, std::string("CreateSolidColorBrush (") + names[i] + "): " + kUnspecified);
  }
}

// ---- composition on the virtual desktop ---------------------------------------------------------

TEST(VirtualComposition, OneTargetPerLiveWindowAndDetaching) {
  Overlay o;
  Com<IDCompositionTarget> second;
  // The constructor already made a target for this window, and a window accepts only one.
  EXPECT_EQ(o.dcomp->CreateTargetForHwnd(o.window, 1, &second), kDCOMPOSITION_ERROR_WINDOW_ALREADY_COMPOSED);
  EXPECT_EQ(o.dcomp->CreateTargetForHwnd(0x7777, 1, &second), hresult_from_win32(kERROR_INVALID_WINDOW_HANDLE));

  // Content is put on the window first, so that finding none after the detach means something.
  ASSERT_TRUE(o.draw({{"art", {-190, 110}, 0, 0}}, {}));
  (void)o.committed();
  // Detaching the root and committing takes the content off the window.
  EXPECT_EQ(o.target->SetRoot(nullptr), kS_OK);
  EXPECT_EQ(o.dcomp->Commit(), kS_OK);
  EXPECT_FALSE(o.desk().composed_surface(o.window));
  // Once the target is released the window can be composed again.
  o.target.reset();
  // Works only because the pointer above was reset. Its release ends the old target's hold on the
  // window.
  EXPECT_EQ(o.dcomp->CreateTargetForHwnd(o.window, 1, &second), kS_OK);
}

}  // namespace
}  // namespace tdr::test
