// Icons rendered into memory on the virtual desktop: snapshots with their
// geometry, prepared scenes, and captures of the live overlay. Expected
// pixels come from the simulation's own icon pictures and the placement
// rules, worked out here.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "effects/catalog.hpp"
#include "effects/effect.hpp"
#include "platform/hlsl_compiler.hpp"
#include "platform/virtual/draw/imaging.hpp"
#include "windows/sprite_renderer.hpp"
#include "d3d_textures.hpp"
#include "pixels.hpp"
#include "virtual_rig.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using backend::Canvas;
using backend::CopyOffer;
using backend::FrameEntry;
using backend::HelpedCopy;
using backend::Move;
using backend::OverlayFeatures;
using backend::OverlayInstance;
using backend::PixelRect;
namespace vd = platform::virtual_desktop;

// The dash is spelled as its UTF-8 bytes. A hex escape runs on through every following hex digit,
// so the space after \x94 is needed to end it. The tests compare whole strings, so a changed word
// here fails them.
constexpr const char* kUnspecified = "HRESULT 0x80004005 \xE2\x80\x94 Unspecified error";
// The wording a failing HRESULT gets in prepared scenes and in captures. It does not name the step
// that failed, unlike the snapshot messages built on kUnspecified.
constexpr const char* kD3DUnspecified = "D3D11: Unspecified error (0x80004005)";
// Expected both when prepare_scene refuses a canvas and when a capture finds the overlay too
// large. The pixel limit is 8192 x 4096, so 8192 x 4097 keeps within both side limits and still
// goes over.
constexpr const char* kCanvasRule =
    "canvas requires dimensions 1..8192, at most 33554432 pixels, DPI scale 0.5..4 and icon size 16..256 DIP";

// The placeholder tile's straight colour as it lands in a premultiplied target.
Bgra placeholder_pixel() {
  // Rounds to the nearest byte after the colour has been multiplied by alpha. The alpha is 0.85 x
  // 255 = 216.75, so 217; green is 0.7 x 0.85 x 255 = 151.7, so 152. The order is blue, green,
  // red, alpha, as in the image bytes.
  const auto q = [](double v) { return static_cast<int>(std::lround(v * 255.0)); };
  return {q(1.0 * 0.85), q(0.7 * 0.85), q(0.0), q(0.85)};
}

// The Shell's picture of `name` at `size`, premultiplied as artwork is.
std::vector<std::uint8_t> icon_pixels(std::u16string_view name, std::int32_t size) {
  // Works on a copy of the picture with straight alpha. The loop changes the three colour bytes of
  // a pixel and leaves its alpha byte alone, because each of the three products still needs it.
  std::vector<std::uint8_t> px = vd::icon_picture(name, size).bgra;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Adding 127 before dividing by 255 rounds to nearest instead of down: colour 200 at alpha 128
    // gives 25727 / 255 = 100, colour 201 gives 25855 / 255 = 101. The bytes are promoted to int,
    // so the product cannot overflow.
    for (std::size_t k = 0; k < 3; ++k) px[i + k] = static_cast<std::uint8_t>((px[i + k] * px[i + 3] + 127) / 255);
  }
  return px;
}

// The icon of `name` at `size` lies, pixel for pixel, with its top-left at (x0, y0).
void expect_icon_at(const Pixels& img, std::u16string_view name, std::int32_t size, std::int64_t x0, std::int64_t y0) {
  // The image is compared with the artwork itself, without blending, so this works only where the
  // icon was drawn over transparent pixels with nothing painted on top of it.
  const std::vector<std::uint8_t> want = icon_pixels(name, size);
  int wrong = 0;
  for (std::int32_t y = 0; y < size; ++y) {
    for (std::int32_t x = 0; x < size; ++x) {
      const Bgra got = img.at(x0 + x, y0 + y);
      // The row is widened to size_t before it is multiplied, and the factor 4 turns the pixel
      // index into a byte index: at size 48, pixel (24, 24) starts at byte 4704.
      const std::size_t i = (std::size_t(y) * size + std::size_t(x)) * 4;
      const Bgra w{want[i], want[i + 1], want[i + 2], want[i + 3]};
      // Each channel may be off by one, because the renderer and icon_pixels may round the
      // premultiplied value differently. A shift by a pixel or a different scale shows up as
      // larger differences wherever the picture has an edge.
      if (std::abs(got.b - w.b) > 1 || std::abs(got.g - w.g) > 1 || std::abs(got.r - w.r) > 1 ||
          std::abs(got.a - w.a) > 1) {
        // Only the first differing pixel is printed, while the counter goes on. A misplaced icon
        // therefore gives one position and, from the check at the end, the number of wrong pixels,
        // not thousands of messages.
        if (++wrong == 1) ADD_FAILURE() << "first difference at " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Nothing is drawn outside the rectangles (grown by the label's shadow and
// antialiasing).
void expect_clear_outside(const Pixels& img, const std::vector<PixelRect>& drawn) {
  // Counts the pixels with any alpha that lie outside all the rectangles. Pass every rectangle
  // that may be painted, labels included, or correct drawing is reported as stray.
  int stray = 0;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const auto xi = static_cast<std::int64_t>(x), yi = static_cast<std::int64_t>(y);
      bool inside = false;
      for (const PixelRect& r : drawn) {
        // The right and bottom edges are exclusive: a rectangle at x = 10 with width 48 admits
        // columns 8 to 59 once the margin of 2 is added. Widening to 64 bits before the arithmetic
        // keeps negative and extreme coordinates from wrapping.
        inside = inside || (xi >= std::int64_t{r.x} - 2 && xi < std::int64_t{r.x} + r.width + 2 &&
                            yi >= std::int64_t{r.y} - 2 && yi < std::int64_t{r.y} + r.height + 2);
      }
      // The counter moves only after the first two tests have passed, so it counts stray pixels
      // and not all pixels. The first one found is printed with its position.
      if (!inside && img.at(x, y).a != 0 && ++stray == 1) ADD_FAILURE() << "drawn at " << x << "," << y;
    }
  }
  EXPECT_EQ(stray, 0);
}

// In premultiplied pixels no colour byte can exceed the alpha byte; straight colours written by
// mistake break this at translucent edges. The assertion ends this function at the first bad
// pixel, but the calling test carries on.
void expect_premultiplied(const std::vector<std::uint8_t>& px) {
  for (std::size_t i = 0; i < px.size(); i += 4) {
    ASSERT_LE(std::max({px[i], px[i + 1], px[i + 2]}), px[i + 3]) << "pixel " << i / 4;
  }
}

// A virtual desktop whose icons have been listed by the backend, with lookups by display name.
// Listing also fills the caches that artwork is drawn from, so a rig built with `list` false draws
// placeholder tiles and has no names to look up.
struct OffscreenRig : VirtualRig {
  explicit OffscreenRig(DesktopSpec spec = vd::sample_desktop(), bool list = true) : VirtualRig(std::move(spec)) {
    if (!list) return;
    // A failed listing is recorded as a test failure but does not stop the constructor; `icons`
    // then stays empty and later lookups fail by name.
    auto listed = backend->list_icons();
    EXPECT_TRUE(listed);
    if (listed) icons = std::move(*listed);
  }
  // Returns the id of the first icon with that display name. A missing name adds a failure and
  // yields an empty id, so the test goes on and further failures may follow from the first one.
  std::string id(std::string_view name) const {
    for (const auto& i : icons) {
      if (i.display_name == name) return i.id;
    }
    ADD_FAILURE() << "no icon " << name;
    return {};
  }
  // The position is the one read when the rig was built. It does not follow later moves on the
  // desktop.
  motion::Point at(std::string_view name) const {
    for (const auto& i : icons) {
      if (i.display_name == name) return i.position;
    }
    ADD_FAILURE() << "no icon " << name;
    return {};
  }
  std::vector<backend::IconSnapshot> icons;
};

// ---- snapshots ----------------------------------------------------------------------------

TEST(Snapshot, EmptyImagesAreTransparent) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // A zero side is raised to 1 by itself: 0 x 7 becomes 1 x 7, and 0 x 0 becomes a single
  // transparent pixel. Sides that are not zero stay as asked.
  const std::vector<Case> cases = {{0, 0, 1, 1}, {0, 7, 1, 7}, {5, 3, 5, 3}};
  OffscreenRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto s = rig.backend->render_overlay_snapshot(c.w, c.h, 1.0f, {}, {});
    ASSERT_TRUE(s) << s.error().detail;
    EXPECT_EQ(s->width, c.want_w);
    EXPECT_EQ(s->height, c.want_h);
    // The whole buffer is compared, which fixes its length as well: width x height x 4 bytes with
    // no padding between rows.
    EXPECT_EQ(s->pixels, std::vector<std::uint8_t>(std::size_t{c.want_w} * c.want_h * 4, 0));
    EXPECT_TRUE(s->geometry.empty());
  }
}

TEST(Snapshot, IconSizeFollowsTheShellAndTheScale) {
  // `box` is the side expected in pixels: the Shell's icon size times the scale, held to 16..256.
  // At scale 0.25 a size of 48 would give 12 and is raised to 16.
  struct Case {
    const char* name;
    int shell_size;
    bool shell_fails;
    float scale;
    std::int32_t box;
  };
  const std::vector<Case> cases = {
      {"shell size at 1x", 48, false, 1.0f, 48},
      {"doubled", 48, false, 2.0f, 96},
      {"the shell's own size", 32, false, 1.0f, 32},
      {"shell size clamped to 256", 300, false, 1.0f, 256},
      {"unreadable shell size: 48", 32, true, 1.0f, 48},
      {"never below 16", 48, false, 0.25f, 16},
      {"NaN scale is the smallest", 48, false, std::numeric_limits<float>::quiet_NaN(), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSpec spec = vd::sample_desktop();
    spec.icon_size = c.shell_size;
    OffscreenRig rig(spec);
    // The fault is set after the rig has listed its icons, so it meets the snapshot's own query of
    // the size. The Shell is set to 32 in that case, which makes a result of 48 proof of the
    // fallback.
    if (c.shell_fails) rig.fail("IFolderView2::GetViewModeAndIconSize", kE_FAIL);
    const auto before = rig.desk->items();
    // Labels are off so that the icon's box alone accounts for every painted pixel. The 300 x 330
    // image has room for the largest box: 20 + 256 = 276 across and 15 + 256 = 271 down.
    auto s = rig.backend->render_overlay_snapshot(300, 330, c.scale, {{rig.id("Projects"), {20, 10}}},
                                                  {false, true, true});
    ASSERT_TRUE(s) << s.error().detail;
    ASSERT_EQ(s->geometry.size(), 1u);
    // Artwork as large as its box fills it, 5 pixels below the point.
    EXPECT_EQ(s->geometry[0].icon_rect_px, (PixelRect{20, 15, std::uint32_t(c.box), std::uint32_t(c.box)}));
    const Pixels img{s->pixels, s->width, s->height};
    expect_icon_at(img, u"Projects", c.box, 20, 15);
    expect_clear_outside(img, {s->geometry[0].icon_rect_px});
    // Nothing on the desktop changed.
    EXPECT_EQ(rig.desk->calls("CreateWindowExW"), 0u);
    const auto after = rig.desk->items();
    // Items are paired by index, before and after, so this also expects their order to be
    // unchanged.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].position, before[i].position);
    EXPECT_TRUE(rig.desk->icons_visible());
  }
}

TEST(Snapshot, LabelsAndArrowsFollowTheFeatures) {
  // `label` and `arrow` say what is expected for the shortcut; the plain file follows `label` too,
  // but must not get an arrow in any of the cases.
  struct Case {
    const char* name;
    OverlayFeatures features;
    bool label, arrow;
  };
  const std::vector<Case> cases = {
      {"everything", {true, true, true}, true, true},
      {"no labels", {false, true, true}, false, true},
      {"no arrows", {true, false, true}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffscreenRig rig;
    // One shortcut and one ordinary file, far enough apart that their boxes do not touch. Geometry
    // comes back in the order of the moves, which is why entries 0 and 1 can be named below.
    const std::vector<Move> moves = {{rig.id("Terminal"), {40, 20}}, {rig.id("notes.txt"), {140, 20}}};
    auto s = rig.backend->render_overlay_snapshot(240, 160, 1.0f, moves, c.features);
    ASSERT_TRUE(s) << s.error().detail;
    ASSERT_EQ(s->geometry.size(), 2u);
    const backend::SnapshotGeometry& shortcut = s->geometry[0];
    const backend::SnapshotGeometry& file = s->geometry[1];
    EXPECT_EQ(shortcut.id, moves[0].id);
    EXPECT_EQ(file.id, moves[1].id);
    EXPECT_EQ(shortcut.label_rect_px.has_value(), c.label);
    EXPECT_EQ(file.label_rect_px.has_value(), c.label);
    // The arrow's 17-pixel tile in the box's lower-left corner.
    EXPECT_EQ(shortcut.arrow_rect_px, c.arrow ? std::optional<PixelRect>(PixelRect{40, 56, 17, 17}) : std::nullopt);
    EXPECT_FALSE(file.arrow_rect_px);
    std::vector<PixelRect> drawn;
    for (const auto& g : s->geometry) {
      drawn.push_back(g.icon_rect_px);
      if (g.label_rect_px) {
        // Centred under the box, a few pixels below it.
        EXPECT_GE(g.label_rect_px->y, g.icon_rect_px.y + 48 + 4);
        // Compares the two centre lines. The tolerance of 1.5 pixels leaves room for a label width
        // that is odd or was rounded outwards.
        EXPECT_NEAR(g.label_rect_px->x + g.label_rect_px->width / 2.0, g.icon_rect_px.x + 24, 1.5);
        drawn.push_back(*g.label_rect_px);
      }
    }
    const Pixels img{s->pixels, s->width, s->height};
    // The file is the one compared pixel by pixel. The shortcut carries an arrow over its artwork
    // in two of the cases, so its box does not match the plain picture there.
    expect_icon_at(img, u"notes.txt", 48, 140, 25);
    expect_clear_outside(img, drawn);
    expect_premultiplied(s->pixels);
  }
}

TEST(Snapshot, UnknownIdsArePlaceholdersAndRepeatsArePaintedEachTime) {
  // No list_icons: the caches know nothing, so even a real icon is a tile.
  OffscreenRig fresh(vd::sample_desktop(), false);
  // A second desktop made from the same description, needed to learn the id, since the first rig
  // has listed nothing. Its backend then serves the second half of the test, where the artwork is
  // known.
  OffscreenRig listed;
  const std::string projects = listed.id("Projects");
  auto tile = fresh.backend->render_overlay_snapshot(100, 100, 1.0f, {{projects, {10, 10}}}, {});
  ASSERT_TRUE(tile) << tile.error().detail;
  ASSERT_EQ(tile->geometry.size(), 1u);
  EXPECT_EQ(tile->geometry[0].icon_rect_px, (PixelRect{10, 15, 48, 48}));
  EXPECT_FALSE(tile->geometry[0].label_rect_px);
  EXPECT_FALSE(tile->geometry[0].arrow_rect_px);
  const Pixels t{tile->pixels, 100, 100};
  // (34, 39) is the middle of the 48-pixel box at (10, 15), away from the rounded corners, so the
  // tile's plain colour is expected there.
  expect_near(t.at(34, 39), placeholder_pixel(), "tile centre");
  // The corners are rounded off.
  EXPECT_EQ(t.at(10, 15).a, 0);
  expect_clear_outside(t, {tile->geometry[0].icon_rect_px});

  // The same id twice, and an unknown id over the second: three entries,
  // painted in order.
  auto s = listed.backend->render_overlay_snapshot(
      260, 100, 1.0f, {{projects, {10, 10}}, {projects, {150, 10}}, {"beef", {150, 10}}}, {false, true, true});
  ASSERT_TRUE(s) << s.error().detail;
  ASSERT_EQ(s->geometry.size(), 3u);
  EXPECT_EQ(s->geometry[0].icon_rect_px, (PixelRect{10, 15, 48, 48}));
  EXPECT_EQ(s->geometry[1].icon_rect_px, (PixelRect{150, 15, 48, 48}));
  EXPECT_EQ(s->geometry[2].id, "beef");
  const Pixels img{s->pixels, 260, 100};
  expect_icon_at(img, u"Projects", 48, 10, 15);
  // The translucent tile over the icon, premultiplied "over".
  const std::vector<std::uint8_t> art = icon_pixels(u"Projects", 48);
  // Byte offset of the artwork's middle pixel, (24, 24). In the image that pixel lies at 150 + 24
  // = 174 and 15 + 24 = 39, under the middle of the tile.
  const std::size_t i = (24 * 48 + 24) * 4;
  const Bgra p = placeholder_pixel();
  // Source plus what the source's alpha lets through. With the tile's alpha of 217 the icon keeps
  // 38/255 of its value, so over an opaque pixel the alpha comes to 217 + 38 = 255.
  const auto over = [&](int src, int dst) { return src + static_cast<int>(std::lround(dst * (255 - p.a) / 255.0)); };
  expect_near(img.at(174, 39),
              {over(p.b, art[i]), over(p.g, art[i + 1]), over(p.r, art[i + 2]), over(p.a, art[i + 3])},
              "later move on top");
}

TEST(Snapshot, GeometryFarOffTheImageSaturates) {
  OffscreenRig rig;
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  auto s =
      rig.backend->render_overlay_snapshot(16, 16, 1.0f, {{rig.id("Projects"), {kMax, kMin}}}, {false, true, true});
  ASSERT_TRUE(s) << s.error().detail;
  ASSERT_EQ(s->geometry.size(), 1u);
  // 2^31 in single precision: beyond the range, so the largest value.
  EXPECT_EQ(s->geometry[0].icon_rect_px.x, kMax);
  // The 5 pixels between the point and its box vanish here: single-precision values of this size
  // are at least 128 apart, so the sum is again the smallest value.
  EXPECT_EQ(s->geometry[0].icon_rect_px.y, kMin);
  // The image stays empty, so coordinates that far out neither wrap round into view nor make the
  // snapshot fail.
  EXPECT_EQ(s->pixels, std::vector<std::uint8_t>(16 * 16 * 4, 0));
}

TEST(Snapshot, FailingStepsAreNamed) {
  // `skip` is the number of calls that succeed before the failing one. It tells apart steps that
  // use the same function: CreateBitmap fails for the target with 0 and for the staging copy with
  // 1.
  struct Case {
    std::string call;
    std::uint32_t skip;
    ErrorKind kind;
    std::string message;
  };
  // Held as a std::string so that the literals below can be joined to it with +; two plain
  // literals held by pointers could not be added.
  const std::string u = kUnspecified;
  const std::vector<Case> cases = {
      {"D3D11CreateDevice", 0, ErrorKind::OverlayUnavailable, "snapshot D3D11CreateDevice: " + u},
      {"ID3D11Device::QueryInterface", 0, ErrorKind::OverlayUnavailable,
       "snapshot ID3D11Device \xE2\x86\x92 IDXGIDevice: " + u},
      {"D2D1CreateDevice", 0, ErrorKind::OverlayUnavailable, "snapshot D2D1CreateDevice: " + u},
      {"ID2D1Device::CreateDeviceContext", 0, ErrorKind::OverlayUnavailable, "snapshot CreateDeviceContext: " + u},
      {"ID2D1DeviceContext::CreateBitmap", 0, ErrorKind::OverlayUnavailable, "snapshot CreateBitmap (target): " + u},
      {"ID2D1DeviceContext::CreateBitmap", 1, ErrorKind::OverlayUnavailable, "snapshot CreateBitmap (staging): " + u},
      {"DWriteCreateFactory", 0, ErrorKind::BackendUnavailable, "DirectWrite DWriteCreateFactory failed: " + u},
      {"ID2D1DeviceContext::CreateSolidColorBrush", 0, ErrorKind::OverlayUnavailable,
       "CreateSolidColorBrush (snapshot placeholder_brush): " + u},
      {"ID2D1DeviceContext::CreateSolidColorBrush", 1, ErrorKind::OverlayUnavailable,
       "CreateSolidColorBrush (snapshot label_brush): " + u},
      {"ID2D1DeviceContext::CreateSolidColorBrush", 2, ErrorKind::OverlayUnavailable,
       "CreateSolidColorBrush (snapshot label_shadow_brush): " + u},
      {"ID2D1DeviceContext::EndDraw", 0, ErrorKind::OverlayUnavailable, "snapshot EndDraw: " + u},
      {"ID2D1Bitmap::CopyFromBitmap", 0, ErrorKind::OverlayUnavailable, "snapshot CopyFromBitmap: " + u},
      {"ID2D1Bitmap1::Map", 0, ErrorKind::OverlayUnavailable, "snapshot staging.Map: " + u},
      {"ID2D1Bitmap1::Unmap", 0, ErrorKind::OverlayUnavailable, "snapshot staging.Unmap: " + u},
  };
  // One rig serves all the cases on purpose: what a failed snapshot leaves behind would meet the
  // following renders.
  OffscreenRig rig;
  const std::vector<Move> moves = {{rig.id("Terminal"), {10, 10}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " #" + std::to_string(c.skip));
    // The last argument limits the fault to a single call, so later calls to the same function
    // succeed again.
    rig.fail(c.call, kE_FAIL, c.skip, 1);
    auto s = rig.backend->render_overlay_snapshot(80, 100, 1.0f, moves, {});
    // Faults are cleared before anything is checked. A fault that was not reached would otherwise
    // hit the clean render at the end of this turn or a later case.
    rig.desk->clear_faults();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind);
    EXPECT_EQ(s.error().detail, c.message);
    // Nothing is left over to get in the next one's way.
    EXPECT_TRUE(rig.backend->render_overlay_snapshot(80, 100, 1.0f, moves, {}));
  }
}

// ---- scenes -------------------------------------------------------------------------------

OverlayInstance scene_instance(std::string id, motion::Point origin, motion::Point target) {
  // Everything other than the id and the two points keeps its default; callers set the effect or
  // mark the icon as stationary afterwards.
  OverlayInstance in;
  in.id = std::move(id);
  in.origin = origin;
  in.target = target;
  return in;
}

TEST(Scene, FramesAreDrawnFromTheirEntriesAlone) {
  OffscreenRig rig;
  const std::string projects = rig.id("Projects"), notes = rig.id("notes.txt");
  auto scene = rig.backend->prepare_scene(
      Canvas{220, 150, 1.0f, 48},
      {scene_instance(projects, {10, 10}, {150, 10}), scene_instance(notes, {10, 80}, {150, 80})}, {false, true, true});
  ASSERT_TRUE(scene) << scene.error().detail;
  // A reference into the object that `scene` owns, so `scene` has to stay alive for as long as `r`
  // is used.
  backend::SceneRenderer& r = **scene;

  // The entries, not the instances given to prepare_scene, decide where icons are drawn. `start`
  // names both icons; `later` leaves notes.txt out, which must make it disappear.
  const std::vector<FrameEntry> start = {{projects, {10, 10}, 0, 0}, {notes, {10, 80}, 0, 0}};
  const std::vector<FrameEntry> later = {{projects, {150, 10}, 1, 2}};
  auto a = r.render_scene_frame(start, 0.0, {});
  ASSERT_TRUE(a) << a.error().detail;
  EXPECT_EQ(a->width, 220u);
  EXPECT_EQ(a->height, 150u);
  EXPECT_EQ(a->seconds, 0.0);
  ASSERT_EQ(a->pixels.size(), 220u * 150 * 4);
  const Pixels first{a->pixels, 220, 150};
  expect_icon_at(first, u"Projects", 48, 10, 15);
  expect_icon_at(first, u"notes.txt", 48, 10, 85);
  expect_clear_outside(first, {{10, 15, 48, 48}, {10, 85, 48, 48}});

  // Only what the entries name is drawn, whatever came before.
  auto b = r.render_scene_frame(later, 2.0, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->seconds, 2.0);
  const Pixels second{b->pixels, 220, 150};
  expect_icon_at(second, u"Projects", 48, 150, 15);
  expect_clear_outside(second, {{150, 15, 48, 48}});
  // Drawing the first frame again after a different one must give identical bytes, with no
  // tolerance. Anything left over from the second frame would show here.
  auto again = r.render_scene_frame(start, 0.0, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pixels, a->pixels);
  // Scenes touch nothing on the desktop.
  EXPECT_EQ(rig.desk->calls("CreateWindowExW"), 0u);
  EXPECT_TRUE(rig.desk->icons_visible());
}

TEST(Scene, AFrameIsReadBackIntoLentMemoryOfItsExactSize) {
  OffscreenRig rig;
  const std::string projects = rig.id("Projects");
  // Labels and arrows are on, so the comparison below covers text as well as the icon.
  auto scene = rig.backend->prepare_scene(Canvas{90, 70, 1.0f, 48}, {scene_instance(projects, {8, 8}, {8, 8})},
                                          {true, true, true});
  ASSERT_TRUE(scene) << scene.error().detail;
  const std::vector<FrameEntry> entries = {{projects, {8, 8}, 0, 0}};
  // With no memory lent, the frame arrives in its own vector. This copy is the reference for the
  // lent cases.
  auto own = (*scene)->render_scene_frame(entries, 0.5, {});
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->in_destination);
  ASSERT_EQ(own->pixels.size(), 90u * 70 * 4);

  struct Case {
    std::size_t size;
    bool used;
  };
  // The frame needs 90 x 70 x 4 = 25200 bytes. One pixel less or one pixel more is not used: the
  // size has to match exactly, so a larger buffer is turned down like a smaller one.
  const std::vector<Case> cases = {{90 * 70 * 4, true}, {90 * 70 * 4 - 4, false}, {90 * 70 * 4 + 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The filler 0xA5 makes untouched bytes recognisable, both where the memory should be filled
    // and where it should be left alone.
    auto memory = std::make_shared<std::vector<std::uint8_t>>(c.size, 0xA5);
    // The shared pointer goes along with the raw address and length, so the lent bytes have an
    // owner travelling with them. The null last field means no other thread offers help with the
    // copy.
    auto lent = (*scene)->render_scene_frame(entries, 0.5, {memory, memory->data(), memory->size(), nullptr});
    ASSERT_TRUE(lent) << lent.error().detail;
    EXPECT_EQ(lent->in_destination, c.used);
    EXPECT_EQ(lent->width, 90u);
    EXPECT_EQ(lent->height, 70u);
    EXPECT_EQ(lent->seconds, 0.5);
    if (c.used) {
      EXPECT_TRUE(lent->pixels.empty());
      EXPECT_EQ(*memory, own->pixels);  // every byte written, the same frame
    } else {
      // Memory of the wrong size is no error: the frame comes back in its own vector instead, and
      // the lent bytes keep their filler.
      EXPECT_EQ(lent->pixels, own->pixels);
      EXPECT_EQ(std::count(memory->begin(), memory->end(), 0xA5), static_cast<std::ptrdiff_t>(c.size));
    }
  }
}

// A frame large enough that the waiting thread takes part in reading it
// back: the same bytes as the frame read back alone.
TEST(Scene, AFrameReadBackWithTheWaitingThreadsHelpIsTheSameFrame) {
  OffscreenRig rig;
  const std::string projects = rig.id("Projects");
  const std::string notes = rig.id("notes.txt");
  auto scene = rig.backend->prepare_scene(
      Canvas{1280, 720, 1.0f, 48},
      {scene_instance(projects, {8, 8}, {1200, 600}), scene_instance(notes, {600, 300}, {20, 650})}, {true, true, true});
  ASSERT_TRUE(scene) << scene.error().detail;
  // Start, middle and end of the motion: at 0.5 Projects is at 8 + 596 = 604 and notes.txt at 300
  // + 175 = 475. Different positions give different bytes, so a stale copy of the previous frame
  // would not pass.
  for (const double t : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE(t);
    const std::vector<FrameEntry> entries = {{projects, {static_cast<std::int32_t>(8 + 1192 * t), 8}, 0, 0},
                                             {notes, {600, static_cast<std::int32_t>(300 + 350 * t)}, 0, 0}};
    auto own = (*scene)->render_scene_frame(entries, t, {});
    ASSERT_TRUE(own);
    auto memory = std::make_shared<std::vector<std::uint8_t>>(own->pixels.size(), 0xA5);
    auto help = std::make_shared<HelpedCopy>();
    // The helper starts before the frame is rendered, so it may have to wait for the copy to be
    // offered. The callable supplies the waiting: it blocks on the condition variable until `done`
    // holds, without a time limit.
    std::thread helper([&] { help->help([](auto& lock, auto& cv, auto done) { cv.wait(lock, done); return true; }); });
    auto lent = (*scene)->render_scene_frame(
        entries, t, {memory, memory->data(), memory->size(), std::make_shared<CopyOffer>(help)});
    // Joined before any assertion that can leave the test. Destroying a std::thread that is still
    // joinable ends the whole process, and the thread also uses `help` by reference.
    helper.join();
    ASSERT_TRUE(lent) << lent.error().detail;
    EXPECT_TRUE(lent->in_destination);
    // Whichever thread copied which part, the bytes must equal those of the frame read back
    // without help, with no filler left between the parts.
    EXPECT_TRUE(*memory == own->pixels);
  }
}

// Two steps: the source is compiled first, then the arguments are bound to the compiled shader.
// The same source can therefore be used with different parameters, padding or constants.
effects::Effect compiled_effect(const effects::ShaderSourceDesc& source, effects::EffectArgs args = {}) {
  auto compiler = platform::default_hlsl_compiler();
  auto shader = effects::compile_shader(source, *compiler);
  EXPECT_TRUE(shader) << shader.error().detail;
  auto effect = effects::make_effect(*shader, std::move(args));
  EXPECT_TRUE(effect) << effect.error().detail;
  return *effect;
}

// Looks up a catalogue entry by name and takes the same path as the tests' own sources, so
// built-in effects are compiled here like any other.
effects::Effect builtin_effect(const char* name, effects::EffectArgs args = {}) {
  auto source = effects::builtin_source(name);
  EXPECT_TRUE(source);
  return compiled_effect(*source, std::move(args));
}

// A scene of Projects and notes.txt, each with `effect`, under the
// validation layer.
struct SpriteRig : OffscreenRig {
  // The error count comes from a free function and not from the rig, so the starting value is kept
  // and only errors added since then count against this test.
  SpriteRig() : errors(vd::vulkan_validation_errors()) {}
  // Scenes declared after the rig are destroyed before it, so errors from their teardown are still
  // counted. The teardown of the base classes runs after this body and is not covered.
  ~SpriteRig() { EXPECT_EQ(vd::vulkan_validation_errors(), errors) << vd::vulkan_last_validation_message(); }
  CoreResult<std::unique_ptr<backend::SceneRenderer>> scene(const std::vector<effects::Effect>& effects) {
    std::vector<OverlayInstance> instances = {scene_instance(id("Projects"), {10, 10}, {150, 10}),
                                              scene_instance(id("notes.txt"), {10, 80}, {150, 80})};
    // Effects go to the instances by index: one effect reaches Projects and leaves notes.txt
    // without any. Further effects beyond the two icons are ignored.
    for (std::size_t i = 0; i < instances.size() && i < effects.size(); ++i) instances[i].effect = effects[i];
    return backend->prepare_scene(Canvas{220, 150, 1.0f, 48}, instances, {false, true, true});
  }
  // A frame with both icons at t, checked to be the plain icons.
  void expect_plain(backend::SceneRenderer& scene, float t) {
    // The positions differ from the scene's origins and targets, so the icons must follow the
    // entries. The expected boxes lie 5 pixels lower: 12 + 5 = 17 and 80 + 5 = 85.
    auto f = scene.render_scene_frame({{id("Projects"), {30, 12}, t, t}, {id("notes.txt"), {100, 80}, t, t}}, 0.0, {});
    ASSERT_TRUE(f) << f.error().detail;
    const Pixels img{f->pixels, 220, 150};
    expect_icon_at(img, u"Projects", 48, 30, 17);
    expect_icon_at(img, u"notes.txt", 48, 100, 85);
    expect_clear_outside(img, {{30, 17, 48, 48}, {100, 85, 48, 48}});
  }
  std::uint64_t errors;
};

TEST(SpriteScene, ThePlainSpriteLandsWhereDirect2DDrawsTheIcon) {
  // Without a Vulkan 1.1 device the sprite path cannot run, so the test is skipped before a rig is
  // built. The other tests that use sprites begin the same way.
  if (!vd::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  SpriteRig rig;
  // Identity is the plain icon at every strength; the two icons share one
  // program and stand next to each other, so each frame is one draw.
  const effects::Effect identity = builtin_effect("identity");
  auto scene = rig.scene({identity, identity});
  ASSERT_TRUE(scene) << scene.error().detail;
  for (const float t : {0.0f, 0.25f, 0.5f, 1.0f}) {
    SCOPED_TRACE(t);
    // The counter belongs to the desktop and keeps growing, so each turn measures a difference:
    // one instanced draw for the two icons together.
    const std::uint64_t draws = rig.desk->calls("ID3D11DeviceContext::DrawInstanced");
    rig.expect_plain(**scene, t);
    EXPECT_EQ(rig.desk->calls("ID3D11DeviceContext::DrawInstanced") - draws, 1u);
  }
  // Glitch that neither moves bands nor splits channels is the plain icon too.
  effects::EffectArgs still;
  still.params = std::array<float, 4>{0, 0, 6, 30};
  auto glitch = rig.scene({builtin_effect("glitch", still), builtin_effect("glitch", still)});
  ASSERT_TRUE(glitch) << glitch.error().detail;
  rig.expect_plain(**glitch, 0.5f);
}

TEST(SpriteScene, EveryBuiltInDrawsThePlainIconAtTheStartAndTheEnd) {
  if (!vd::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  SpriteRig rig;
  for (const auto& info : effects::builtin_catalog()) {
    SCOPED_TRACE(info.name);
    // The temporary std::string gives the name a terminating zero and lives until the end of this
    // statement, which covers the whole call.
    const effects::Effect e = builtin_effect(std::string(info.name).c_str());
    auto scene = rig.scene({e, e});
    ASSERT_TRUE(scene) << scene.error().detail;
    // At both ends of its run an effect must equal the plain icon within the usual tolerance, or
    // there would be a visible jump where it starts or stops.
    rig.expect_plain(**scene, 0.0f);
    rig.expect_plain(**scene, 1.0f);
  }
}

TEST(SpriteScene, ParticleGridsAreClampedTo64By64) {
  if (!vd::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  SpriteRig rig;
  // Padding 76: cells of 48 + 2 x 92 = 232 by 48 + 4 + 5 + 2 x 92 = 241 pixels.
  struct Case {
    float cell_px;
    UINT vertices;
  };
  for (const Case c : {Case{1, 6 * 64 * 64}, Case{32, 6 * 8 * 8}, Case{8, 6 * 29 * 31}}) {
    SCOPED_TRACE(c.cell_px);
    effects::EffectArgs args;
    args.params = std::array<float, 4>{c.cell_px, 1, 1, 1};
    args.padding_px = 76;
    auto scene = rig.scene({builtin_effect("particle-vortex", args)});
    ASSERT_TRUE(scene) << scene.error().detail;
    auto f = (*scene)->render_scene_frame({{rig.id("Projects"), {30, 12}, 0.5f, 0.5f}}, 0.0, {});
    ASSERT_TRUE(f) << f.error().detail;
    const auto draws = rig.desk->draw_calls();
    // The list is read from its end because the rig is shared by all the turns, so draws from
    // earlier ones may come before these.
    ASSERT_GE(draws.size(), 2u);
    // The particle icon first, then notes.txt plain.
    EXPECT_EQ(draws[draws.size() - 2], (vd::VirtualDesktop::DrawCall{c.vertices, 1, 0, nullptr}));
    EXPECT_EQ(draws.back(), (vd::VirtualDesktop::DrawCall{6, 1, 1, nullptr}));
  }
}

// A graph of the test's own: the first pass fills a 4 x 4 target with the
// parameter "level" in red, the second draws the icon's cell from it at a
// quarter of its value.
effects::ShaderSourceDesc two_pass_source(std::uint32_t target_side = 4) {
  // The passes depend on each other: `fill` writes target 0 and `show` reads it, so `fill` has to
  // come first in the list. The size of the target is a parameter so that the memory limit can be
  // tested with the same graph.
  effects::ShaderSourceDesc src;
  src.pipeline = effects::ShaderPipeline::Procedural;
  effects::ProceduralSourceDesc graph;
  effects::RenderPassDesc fill;
  // Stretches the quad over the whole target, whatever the icon's position: uv 0..1 becomes -1..1,
  // with y turned over because clip space points up. So uv (0, 0) lands at (-1, 1), the upper-left
  // corner.
  fill.vertex =
      "VertexOutput vertex(Instance instance, uint vertex_id) {\n"
      "  VertexOutput o = default_vertex(instance, vertex_id);\n"
      "  o.position = float4(o.uv.x * 2 - 1, 1 - o.uv.y * 2, 0, 1);\n"
      "  return o;\n}\n";
  fill.pixel = "float4 pixel(VertexOutput input) : SV_Target { return float4(parameter(0), 0, 0, 1); }\n";
  // An index into graph.targets. The second pass sets no output and so draws into the frame.
  fill.output = 0;
  // Replace writes the value as it is, so the target's earlier content does not mix into the
  // result.
  fill.blend = effects::Blend::Replace;
  effects::RenderPassDesc show;
  show.pixel =
      "float4 pixel(VertexOutput input) : SV_Target {\n"
      "  return pass_inputs[0].SampleLevel(artwork_sampler, input.uv, 0) * 0.25;\n}\n";
  // Makes target 0 available to the shader as pass_inputs[0]; the number here is a target index,
  // the one in the shader a position in this list.
  show.inputs = {0};
  graph.passes = {fill, show};
  graph.parameters = {{"level", 0.5f, 0.0f, 1.0f, effects::ParamKind::Float}};
  graph.targets = {{target_side, target_side}};
  src.execution = graph;
  return src;
}

TEST(SpriteScene, ATwoPassGraphDrawsFromItsIntermediateTarget) {
  if (!vd::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  SpriteRig rig;
  effects::EffectArgs args;
  args.parameters = std::vector<std::pair<std::string, double>>{{"level", 0.8}};
  auto scene = rig.scene({compiled_effect(two_pass_source(), args)});
  ASSERT_TRUE(scene) << scene.error().detail;
  auto f = (*scene)->render_scene_frame({{rig.id("Projects"), {30, 12}, 0.5f, 0.5f}}, 0.0, {});
  ASSERT_TRUE(f) << f.error().detail;
  const Pixels img{f->pixels, 220, 150};
  // 0.8 is stored as 204 / 255; a quarter of it is 51, over nothing.
  const Bgra want{0, 0, 51, 64};
  expect_near(img.at(30 + 24, 17 + 24), want, "icon centre");
  // The corner has the same colour as the centre because the target is filled evenly and the
  // second pass covers the whole box, unlike the rounded placeholder tile.
  expect_near(img.at(30, 17), want, "icon corner");
}

TEST(SpriteScene, IntermediateTargetsAreCappedPerSession) {
  if (!vd::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  SpriteRig rig;
  // Four programs of a 4096 x 4096 target (64 MiB each) fill the 256 MiB;
  // a fifth with one pixel goes over. Nothing is allocated before the check.
  std::vector<OverlayInstance> instances;
  const std::string projects = rig.id("Projects");
  // Four times 64 MiB reaches the limit exactly, and the message says "exceed", so the last
  // target's single pixel is what tips it over. All five instances use the same icon, yet each
  // one's target counts.
  for (const std::uint32_t side : {4096u, 4096u, 4096u, 4096u, 1u}) {
    instances.push_back(scene_instance(projects, {10, 10}, {20, 10}));
    instances.back().effect = compiled_effect(two_pass_source(side));
  }
  auto scene = rig.backend->prepare_scene(Canvas{64, 64, 1.0f, 48}, instances, {false, true, true});
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error().kind, ErrorKind::InvalidEffect);
  EXPECT_EQ(scene.error().detail, "session intermediate textures exceed 256 MiB");
}

// A sprite renderer of one placeholder tile with identity, on a device of
// the rig's desktop, and the targets it draws into.
struct LoneTile {
  // Builds by hand the chain the sprite renderer needs: a Direct3D device, its DXGI interface, a
  // Direct2D device and context on top, then text format, brushes and the tile's resources. Only
  // the device and the renderer are kept once the constructor ends.
  explicit LoneTile(SpriteRig& rig) : p(*rig.desk) {
    // The BGRA flag is required for Direct2D to work on a Direct3D 11 device.
    EXPECT_EQ(p.D3D11CreateDevice(nullptr, kD3D_DRIVER_TYPE_HARDWARE, 0, kD3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                  0, kD3D11_SDK_VERSION, &device, nullptr, nullptr),
              kS_OK);
    Com<IDXGIDevice> dxgi;
    EXPECT_EQ(device->QueryInterface(&dxgi), kS_OK);
    Com<ID2D1Device> d2d;
    EXPECT_EQ(p.D2D1CreateDevice(dxgi.get(), nullptr, &d2d), kS_OK);
    Com<ID2D1DeviceContext> context;
    EXPECT_EQ(d2d->CreateDeviceContext(kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &context), kS_OK);
    auto format = windows::create_label_format(p, 96);
    EXPECT_TRUE(format);
    auto brushes = windows::create_painter_brushes(p, *context, windows::kOverlayBrushNames);
    EXPECT_TRUE(brushes);
    OverlayInstance tile = scene_instance(id, {0, 0}, {0, 0});  // no artwork: a placeholder tile
    tile.effect = builtin_effect("identity");
    windows::IconResourceMap resources;
    // The resources are filed under the instance's id, the same id that draw() later names in its
    // frame entry.
    resources.emplace(tile.id, windows::build_icon_resources(p, *context, *format, tile));
    auto made = windows::prepare_sprite_renderer(p, device, *context, *brushes, resources, {tile});
    EXPECT_TRUE(made) << made.error().detail;
    // If preparation failed, `renderer` stays null. Tests therefore assert it before they draw,
    // since draw() dereferences it.
    if (made) renderer = std::move(*made);
  }
  Com<ID3D11Texture2D> target(UINT w, UINT h) { return make_texture(*device, kD3D11_USAGE_DEFAULT, w, h); }
  // The rectangle's upper-left corner is passed as the drawing offset too, so the tile lies at
  // (10, 10) relative to the update rectangle and not to the texture.
  CoreResult<Unit> draw(ID3D11Texture2D& into, RECT update, float t = 0.5f) {
    return windows::draw_sprites(p, *renderer, into, POINT{update.left, update.top}, update, 0, 0,
                                 {{id, {10, 10}, t, t}});
  }
  std::vector<std::uint8_t> read(ID3D11Texture2D& from) {
    D3D11_TEXTURE2D_DESC d;
    from.GetDesc(&d);
    // The CPU cannot map a texture of default usage, so the content is copied to a staging texture
    // of the same size, which can be mapped for reading.
    auto staging = make_texture(*device, kD3D11_USAGE_STAGING, d.Width, d.Height);
    Com<ID3D11DeviceContext> c;
    device->GetImmediateContext(&c);
    c->CopyResource(staging.get(), &from);
    D3D11_MAPPED_SUBRESOURCE m;
    EXPECT_EQ(c->Map(staging.get(), 0, kD3D11_MAP_READ, 0, &m), kS_OK);
    std::vector<std::uint8_t> out(std::size_t{d.Width} * d.Height * 4);
    for (UINT y = 0; y < d.Height; ++y) {
      // Rows are copied one at a time because RowPitch may be larger than width x 4. The result is
      // tightly packed, so callers can index it with the texture's width.
      std::memcpy(&out[std::size_t{y} * d.Width * 4], static_cast<const std::uint8_t*>(m.pData) + y * m.RowPitch,
                  std::size_t{d.Width} * 4);
    }
    c->Unmap(staging.get(), 0);
    return out;
  }
  // Refers to the rig's desktop, so the rig must outlive this object; the tests declare it first.
  // Members are destroyed in reverse order, which releases the renderer before the device.
  Platform& p;
  std::string id = "tile";
  Com<ID3D11Device> device;
  windows::SpriteRendererPtr renderer;
};

TEST(SpriteRenderer, UpdateRectanglesMustLieInTheTarget) {
  if (!vd::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  SpriteRig rig;
  LoneTile lone(rig);
  ASSERT_TRUE(lone.renderer);
  auto target = lone.target(64, 48);
  struct Case {
    RECT update;
    bool ok;
  };
  // Right and bottom are exclusive, so 64 x 48 is the largest rectangle that fits the target. The
  // refused ones each break one rule: a negative left or top, one pixel too far right or down, and
  // an empty width or height.
  for (const Case& c : {Case{{0, 0, 64, 48}, true}, Case{{8, 4, 20, 30}, true}, Case{{-1, 0, 10, 10}, false},
                        Case{{0, -1, 10, 10}, false}, Case{{0, 0, 65, 10}, false}, Case{{0, 0, 10, 49}, false},
                        Case{{5, 0, 5, 10}, false}, Case{{0, 7, 10, 7}, false}}) {
    SCOPED_TRACE(testing::Message() << c.update.left << "," << c.update.top << "," << c.update.right << ","
                                    << c.update.bottom);
    auto r = lone.draw(*target, c.update);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().detail, "invalid composition update rectangle");
    }
  }
}

TEST(SpriteRenderer, AnUpdateOffsetMovesTheWholeFrame) {
  // A composition surface hands out an update rectangle away from its
  // texture's corner: the frame lands there whole, as it does at the corner,
  // and nothing is drawn outside it.
  if (!vd::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  SpriteRig rig;
  LoneTile lone(rig);
  ASSERT_TRUE(lone.renderer);
  constexpr UINT kW = 192, kH = 192;
  auto at_corner = lone.target(kW, kH);
  ASSERT_TRUE(lone.draw(*at_corner, {0, 0, 100, 100}));
  const auto base = lone.read(*at_corner);
  // An empty reference would match an empty moved frame, so the comparison below means something
  // only if the tile was really drawn.
  ASSERT_GT(std::count_if(base.begin(), base.end(), [](std::uint8_t v) { return v != 0; }), 0);
  // Offsets beyond the padding of the cell, too.
  for (const POINT off : {POINT{8, 4}, POINT{70, 61}}) {
    SCOPED_TRACE(testing::Message() << off.x << "," << off.y);
    auto moved = lone.target(kW, kH);
    ASSERT_TRUE(lone.draw(*moved, {off.x, off.y, off.x + 100, off.y + 100}));
    const auto px = lone.read(*moved);
    int wrong = 0;
    for (std::int32_t y = 0; y < static_cast<std::int32_t>(kH); ++y) {
      for (std::int32_t x = 0; x < static_cast<std::int32_t>(kW); ++x) {
        const bool inside = x >= off.x && x < off.x + 100 && y >= off.y && y < off.y + 100;
        for (int k = 0; k < 4; ++k) {
          // Moves the pixel back by the offset before looking it up: with (8, 4), pixel (18, 19)
          // is compared with (10, 15) of the reference. Outside the rectangle zero is expected, so
          // this relies on a new target starting out as zeros.
          const std::uint8_t want = inside ? base[((y - off.y) * kW + (x - off.x)) * 4 + k] : 0;
          // The comparison is exact and made per byte, so `wrong` counts channels and not pixels.
          // It rises only on a mismatch, and the first five are printed.
          if (px[(y * kW + x) * 4 + k] != want && wrong++ < 5) ADD_FAILURE() << "at " << x << "," << y;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(SpriteScene, TheAtlasHoldsWhatFitsIn8192Pixels) {
  // Padding 256 adds 2 x 272 to each side of a cell.
  const std::uint64_t cw = 75 + 2 * 272, ch = 48 + 42 + 4 + 5 + 2 * 272;
  // A cell is 619 by 643 pixels, so 8192 holds 13 across (8047) and 12 down (7716), which makes
  // 156 cells.
  const std::uint64_t fit = (8192 / cw) * (8192 / ch);
  auto ok = windows::layout_atlas(cw, ch, fit);
  ASSERT_TRUE(ok);
  EXPECT_LE(std::uint64_t{ok->columns} * cw, 8192u);
  EXPECT_LE(std::uint64_t{ok->rows} * ch, 8192u);
  EXPECT_GE(std::uint64_t{ok->columns} * ok->rows, fit);
  // One cell more than fits, a cell wider than the limit by itself, and a cell without height. All
  // three get the same message; a zero side must be refused before anything is divided by it.
  for (const auto& [w, h, n] : {std::array<std::uint64_t, 3>{cw, ch, fit + 1}, {8193, 10, 1}, {10, 0, 1}}) {
    auto over = windows::layout_atlas(w, h, n);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::InvalidEffect);
    EXPECT_EQ(over.error().detail, "prepared artwork exceeds 8192px atlas limit; reduce padding or icon count");
  }
  // Five cells of 100 x 100: one column and one row both cover the least
  // area (no empty cells) and are as far from square; the fewer columns win.
  auto five = windows::layout_atlas(100, 100, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->columns, 1u);
  // Two columns would need three rows and leave one of six cells empty, so they lose on area:
  // 60000 pixels against 50000.
  EXPECT_EQ(five->rows, 5u);
}

TEST(Scene, CanvasScaleAndIconSizeSetTheBox) {
  OffscreenRig rig;
  const std::string projects = rig.id("Projects");
  auto scene = rig.backend->prepare_scene(Canvas{120, 120, 2.0f, 32}, {scene_instance(projects, {4, 4}, {4, 4})},
                                          {true, true, true});
  ASSERT_TRUE(scene) << scene.error().detail;
  auto f = (*scene)->render_scene_frame({{projects, {4, 4}, 0, 0}}, 0.0, {});
  ASSERT_TRUE(f);
  const Pixels img{f->pixels, 120, 120};
  // The box is 32 x 2.0 = 64 pixels. The 5 pixels above it are not scaled, so the box starts at 4
  // + 5 = 9.
  expect_icon_at(img, u"Projects", 64, 4, 9);
  expect_premultiplied(f->pixels);
}

TEST(Scene, RefusedScenes) {
  // `unknown_id` replaces the second icon's id and `effect` gives the second icon a default-made
  // effect. The first icon stays valid, so one bad instance must be enough to refuse the scene.
  struct Case {
    const char* name;
    Canvas canvas;
    bool unknown_id;
    bool effect;
    ErrorKind kind;
    std::string message;
  };
  // Comparisons with NaN are false, so a rule written as "refuse if below 0.5 or above 4" would
  // let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Most bad values sit one step beyond a limit: 8193 against 8192, 0.49 against 0.5, 15 and 257
  // against 16..256. Each canvas breaks one rule and leaves the others met.
  const std::vector<Case> cases = {
      {"zero width", {0, 10, 1.0f, 48}, false, false, ErrorKind::InvalidEffect, kCanvasRule},
      {"too wide", {8193, 10, 1.0f, 48}, false, false, ErrorKind::InvalidEffect, kCanvasRule},
      {"too many pixels", {8192, 4097, 1.0f, 48}, false, false, ErrorKind::InvalidEffect, kCanvasRule},
      {"scale too small", {10, 10, 0.49f, 48}, false, false, ErrorKind::InvalidEffect, kCanvasRule},
      {"scale NaN", {10, 10, nan, 48}, false, false, ErrorKind::InvalidEffect, kCanvasRule},
      {"icon too small", {10, 10, 1.0f, 15}, false, false, ErrorKind::InvalidEffect, kCanvasRule},
      {"icon too large", {10, 10, 1.0f, 257}, false, false, ErrorKind::InvalidEffect, kCanvasRule},
      {"not on the desktop", {10, 10, 1.0f, 48}, true, false, ErrorKind::BackendUnavailable,
       "artwork unavailable for beef"},
      {"an effect without shaders", {10, 10, 1.0f, 48}, false, true, ErrorKind::InvalidEffect,
       "empty shader, non-finite constants or padding > 256"},
  };
  OffscreenRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string second = c.unknown_id ? "beef" : rig.id("notes.txt");
    std::vector<OverlayInstance> instances = {scene_instance(rig.id("Projects"), {0, 0}, {5, 5}),
                                              scene_instance(second, {0, 0}, {5, 5})};
    if (c.effect) instances[1].effect = effects::Effect{};
    auto scene = rig.backend->prepare_scene(c.canvas, instances, {});
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error().kind, c.kind);
    EXPECT_EQ(scene.error().detail, c.message);
  }
}

TEST(Scene, PreparationFailures) {
  struct Case {
    std::string call;
    std::uint32_t skip;
    ErrorKind kind;
    std::string message;
  };
  const std::string u = kUnspecified;
  // Direct3D and Direct2D steps all give the same general text, so those cases show that a failure
  // is reported but not which step it came from. DirectWrite and the brushes name themselves.
  const std::vector<Case> cases = {
      {"D3D11CreateDevice", 0, ErrorKind::InvalidEffect, kD3DUnspecified},
      {"ID3D11Device::QueryInterface", 0, ErrorKind::InvalidEffect, kD3DUnspecified},
      {"D2D1CreateDevice", 0, ErrorKind::InvalidEffect, kD3DUnspecified},
      {"ID2D1Device::CreateDeviceContext", 0, ErrorKind::InvalidEffect, kD3DUnspecified},
      {"IDWriteFactory::CreateTextFormat", 0, ErrorKind::BackendUnavailable,
       "DirectWrite CreateTextFormat failed: " + u},
      {"ID2D1DeviceContext::CreateSolidColorBrush", 0, ErrorKind::OverlayUnavailable,
       "CreateSolidColorBrush (scene placeholder): " + u},
      {"ID2D1DeviceContext::CreateSolidColorBrush", 1, ErrorKind::OverlayUnavailable,
       "CreateSolidColorBrush (scene label): " + u},
      {"ID2D1DeviceContext::CreateSolidColorBrush", 2, ErrorKind::OverlayUnavailable,
       "CreateSolidColorBrush (scene shadow): " + u},
      // The render target, its surface, then its staging twin.
      {"ID3D11Device::CreateTexture2D", 0, ErrorKind::InvalidEffect, kD3DUnspecified},
      {"ID3D11Texture2D::QueryInterface", 0, ErrorKind::InvalidEffect, kD3DUnspecified},
      {"ID3D11Device::CreateTexture2D", 1, ErrorKind::InvalidEffect, kD3DUnspecified},
  };
  OffscreenRig rig;
  const std::vector<OverlayInstance> instances = {scene_instance(rig.id("Projects"), {0, 0}, {5, 5})};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " #" + std::to_string(c.skip));
    rig.fail(c.call, kE_FAIL, c.skip, 1);
    auto scene = rig.backend->prepare_scene(Canvas{64, 64, 1.0f, 48}, instances, {});
    rig.desk->clear_faults();
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error().kind, c.kind);
    EXPECT_EQ(scene.error().detail, c.message);
  }
}

TEST(Scene, AFailedFrameLeavesTheSceneUsable) {
  // One failure at each stage of a frame: wrapping the render target for Direct2D, finishing the
  // drawing, and mapping the copy that is read back.
  const std::vector<std::string> calls = {"ID2D1DeviceContext::CreateBitmapFromDxgiSurface",
                                          "ID2D1DeviceContext::EndDraw", "ID3D11DeviceContext::Map"};
  OffscreenRig rig;
  const std::string projects = rig.id("Projects");
  auto scene = rig.backend->prepare_scene(Canvas{80, 80, 1.0f, 48}, {scene_instance(projects, {8, 8}, {20, 20})}, {});
  ASSERT_TRUE(scene) << scene.error().detail;
  const std::vector<FrameEntry> entries = {{projects, {8, 8}, 0, 0}};
  auto good = (*scene)->render_scene_frame(entries, 0.0, {});
  ASSERT_TRUE(good);
  for (const std::string& call : calls) {
    SCOPED_TRACE(call);
    rig.fail(call, kE_FAIL, 0, 1);
    auto bad = (*scene)->render_scene_frame(entries, 0.0, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidEffect);
    EXPECT_EQ(bad.error().detail, kD3DUnspecified);
    // The fault was limited to one call and is used up, so it is not cleared first. The next frame
    // must match the reference byte for byte, with nothing kept from the broken one.
    auto next = (*scene)->render_scene_frame(entries, 0.0, {});
    ASSERT_TRUE(next) << next.error().detail;
    EXPECT_EQ(next->pixels, good->pixels);
  }
}

// ---- captures of the live overlay ---------------------------------------------------------------

struct LiveRig : OffscreenRig {
  explicit LiveRig(DesktopSpec spec = vd::sample_desktop()) : OffscreenRig(std::move(spec)) {}
  // notes.txt and Terminal move; Projects stays.
  std::vector<OverlayInstance> instances() {
    std::vector<OverlayInstance> out = {scene_instance(id("notes.txt"), at("notes.txt"), {600, 300}),
                                        scene_instance(id("Terminal"), at("Terminal"), {700, 300}),
                                        scene_instance(id("Projects"), at("Projects"), at("Projects"))};
    // Index 2 is Projects, so this line depends on the order of the list above. Its origin and
    // target are the same point as well.
    out[2].stationary = true;
    return out;
  }
  std::vector<FrameEntry> frame() {
    // Projects has no entry because it is stationary; the overlay has to go on showing it all the
    // same, which the capture test checks.
    return {{id("notes.txt"), {300, 350}, 0.5f, 0.5f}, {id("Terminal"), {420, 290}, 0.5f, 0.5f}};
  }
};

// The overlay's surface is transparent: labels are antialiased in
// grayscale, never with ClearType, whose colour fringes would show against
// the wallpaper; with and without the sprite renderer, and off-screen too.
TEST(Labels, GrayscaleOnTransparentSurfaces) {
  LiveRig rig;
  const backend::OverlayFeatures labels{true, true, true};
  auto with_effect = rig.instances();
  // An effect on a single instance is enough to bring in the sprite renderer for the second turn
  // of the loop.
  with_effect[0].effect = builtin_effect("identity");
  for (const auto& instances : {rig.instances(), with_effect}) {
    // Each turn runs a whole session, begin, commit, finalize, so that the second one starts with
    // none open.
    ASSERT_TRUE(rig.backend->begin_overlay_session(instances, labels));
    ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame()));
    ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
  }
  ASSERT_TRUE(rig.backend->render_overlay_snapshot(200, 200, 1.0f, {{rig.id("Projects"), {10, 10}}}, labels));
  auto scene = rig.backend->prepare_scene(Canvas{200, 200, 1.0f, 48},
                                          {scene_instance(rig.id("Projects"), {10, 10}, {50, 10})}, labels);
  ASSERT_TRUE(scene) << scene.error().detail;
  // The count covers everything this rig has drawn so far: both sessions, the snapshot and the
  // scene's preparation.
  EXPECT_EQ(rig.desk->cleartype_on_alpha(), 0u);
}

TEST(Capture, OnlyALiveOverlay) {
  LiveRig rig;
  auto none = rig.backend->capture_overlay_frame(0.0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::BackendUnavailable);
  EXPECT_EQ(none.error().detail, "no live overlay");
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  // A session that has begun but shown no frame does not count as live yet; it gives the same
  // refusal as having no session.
  auto prepared = rig.backend->capture_overlay_frame(0.0);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().detail, "no live overlay");
  rig.backend->discard_prepared_session();
}

TEST(Capture, ShowsWhatTheOverlayShows) {
  // A monitor left of and above the primary one puts the overlay's top-left
  // at (-1280, -200).
  DesktopSpec spec = vd::sample_desktop();
  spec.monitors.push_back({u"\\\\.\\DISPLAY2", RECT{-1280, -200, 0, 824}, RECT{-1280, -200, 0, 824}, 96, false});
  LiveRig rig(spec);
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame()));
  const HWND window = rig.desk->FindWindowW(u"TandrilOverlay", nullptr);
  // The reference is what the virtual desktop holds for the overlay's window, read without going
  // through the capture.
  const auto shown = rig.desk->composed_surface(window);
  ASSERT_TRUE(shown);

  auto captured = rig.backend->capture_overlay_frame(1.25);
  ASSERT_TRUE(captured) << captured.error().detail;
  // The second monitor reaches from -1280 to 0 and the primary one on to 1920, so 3200 across;
  // down it is -200 to 1080, so 1280.
  EXPECT_EQ(captured->width, 3200u);
  EXPECT_EQ(captured->height, 1280u);
  EXPECT_EQ(captured->seconds, 1.25);
  EXPECT_EQ(captured->width, shown->width);
  EXPECT_EQ(captured->height, shown->height);
  EXPECT_TRUE(captured->pixels == shown->pixels);
  // Moving and stationary icons alike.
  const Pixels img{captured->pixels, captured->width, captured->height};
  // Desktop points are shifted by the overlay's corner: x = 300 lies at 1280 + 300 in the image,
  // and y = 350 at 200 + 350, plus the 5 pixels above the box.
  expect_icon_at(img, u"notes.txt", 48, 1280 + 300, 200 + 355);
  expect_icon_at(img, u"Projects", 48, 1280 + rig.at("Projects").x, 200 + rig.at("Projects").y + 5);

  // A failed capture leaves the session as it was.
  rig.fail("ID3D11Device::CreateTexture2D", kE_FAIL, 0, 1);
  auto failed = rig.backend->capture_overlay_frame(0.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::InvalidEffect);
  EXPECT_EQ(failed.error().detail, kD3DUnspecified);
  // Committing the same frame again must succeed and show the same pixels as before the failed
  // capture.
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame()));
  EXPECT_TRUE(rig.desk->composed_surface(window)->pixels == shown->pixels);
  EXPECT_TRUE(rig.backend->finalize_overlay_session({}));
}

TEST(Capture, TheOverlayMustFitACanvas) {
  // The overlay is as wide as the virtual screen.
  struct Case {
    std::int32_t screen_width;
    bool fits;
  };
  // With a height of 1080 the overlay has under 9 million pixels, so the pixel limit plays no part
  // and the width alone decides.
  for (const Case c : {Case{8192, true}, Case{8193, false}}) {
    SCOPED_TRACE(c.screen_width);
    DesktopSpec spec = vd::sample_desktop();
    spec.monitors.push_back({u"\\\\.\\DISPLAY2", RECT{1920, 0, c.screen_width, 600}, RECT{1920, 0, c.screen_width, 600},
                             96, false});
    LiveRig rig(spec);
    // The session itself must start and show a frame at either width. The canvas rule applies to
    // the capture only, and after a refusal the session still has to finish normally.
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame()));
    auto captured = rig.backend->capture_overlay_frame(0.0);
    if (c.fits) {
      ASSERT_TRUE(captured) << captured.error().detail;
      EXPECT_EQ(captured->width, 8192u);
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error().kind, ErrorKind::InvalidEffect);
      EXPECT_EQ(captured.error().detail, kCanvasRule);
    }
    EXPECT_TRUE(rig.backend->finalize_overlay_session({}));
  }
}

}  // namespace
}  // namespace tdr::test

namespace tdr::test {
namespace {

// Every device asks for feature level 11_1 or 11_0: a GPU below that is
// refused up front, saying so, rather than given a device the shaders cannot
// run on; the overlay then falls back as for any device failure.
TEST(FeatureLevels, BelowElevenTheDeviceIsRefusedAndSaysWhy) {
  const std::string why = " (the GPU offers no Direct3D feature level 11_0 or higher)";
  // The code is DXGI_ERROR_UNSUPPORTED. The text after the dash is not checked: the tests match
  // this beginning and the ending in `why`, and leave the system's own wording between them open.
  const std::string unsupported = "HRESULT 0x887A0004 \xE2\x80\x94 ";
  struct Case {
    D3D_FEATURE_LEVEL gpu;
    bool works;
  };
  for (const Case c : {Case{kD3D_FEATURE_LEVEL_10_1, false}, Case{kD3D_FEATURE_LEVEL_9_3, false},
                       Case{kD3D_FEATURE_LEVEL_11_0, true}, Case{kD3D_FEATURE_LEVEL_11_1, true}}) {
    SCOPED_TRACE(c.gpu);
    OffscreenRig rig;
    // Set after the icons are listed and before the first device is made, so all three paths below
    // meet the same GPU.
    rig.desk->set_gpu_feature_level(c.gpu);
    const std::string projects = rig.id("Projects");

    auto snapshot = rig.backend->render_overlay_snapshot(100, 100, 1.0f, {{projects, {10, 10}}}, {});
    auto scene = rig.backend->prepare_scene(Canvas{100, 100, 1.0f, 48}, {scene_instance(projects, {10, 10}, {50, 10})},
                                            {false, true, true});
    backend::OverlayInstance inst;
    inst.id = projects;
    inst.origin = {10, 10};
    inst.target = {50, 10};
    auto overlay = rig.backend->begin_overlay_session({inst}, {});
    if (c.works) {
      EXPECT_TRUE(snapshot) << snapshot.error().detail;
      EXPECT_TRUE(scene) << scene.error().detail;
      EXPECT_TRUE(overlay) << overlay.error().detail;
      // The overlay was prepared but not shown, so it is discarded and not finalized.
      rig.backend->discard_prepared_session();
      continue;
    }
    ASSERT_FALSE(snapshot);
    // rfind with position 0 looks at the start of the string only, so a result of 0 means "begins
    // with". Searching this way does not scan the rest of the text.
    EXPECT_EQ(snapshot.error().detail.rfind("snapshot D3D11CreateDevice: " + unsupported, 0), 0u)
        << snapshot.error().detail;
    EXPECT_TRUE(snapshot.error().detail.ends_with(why)) << snapshot.error().detail;
    // A scene's message does not name the step, so only its kind and its ending are checked here.
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error().kind, ErrorKind::InvalidEffect);
    EXPECT_TRUE(scene.error().detail.ends_with(why)) << scene.error().detail;
    ASSERT_FALSE(overlay);
    EXPECT_EQ(overlay.error().kind, ErrorKind::OverlayUnavailable);
    EXPECT_EQ(overlay.error().detail.rfind("D3D11CreateDevice: " + unsupported, 0), 0u) << overlay.error().detail;
    EXPECT_TRUE(overlay.error().detail.ends_with(why)) << overlay.error().detail;
  }
}

}  // namespace
}  // namespace tdr::test
