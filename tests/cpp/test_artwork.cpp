// Icon artwork against the virtual desktop: thumbnails and icons, the
// shortcut arrow, the shield, GDI read-back and premultiplication, the
// per-thread caches, and that no GDI handle is left behind.
//
// Expected pixels come from the simulation's own pictures, premultiplied,
// cropped and blended by the small reference code in this file.

#include <thread>

#include <gtest/gtest.h>

#include "platform/virtual/draw/imaging.hpp"
#include "virtual_rig.hpp"
#include "windows/artwork.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using backend::IconArtwork;
using platform::virtual_desktop::ItemSpec;
using platform::virtual_desktop::Picture;
namespace vd = platform::virtual_desktop;

const std::u16string kDesk = u"C:\\Users\\someone\\Desktop\\";

DesktopSpec artwork_desktop() {
  DesktopSpec d = vd::sample_desktop();
  d.items = {
      {u"holiday.jpg", kDesk + u"holiday.jpg", {12, 4}},
      {u"Projects", kDesk + u"Projects", {12, 104}},
      {u"Recycle Bin", std::nullopt, {12, 204}},
      {u"Terminal", kDesk + u"Terminal.lnk", {12, 304}},
      {u"Setup", kDesk + u"Setup.exe", {12, 404}, true},
      {u"Admin Console", kDesk + u"Admin Console.lnk", {12, 504}, true},
      {u"logo.png", kDesk + u"logo.png", {12, 604}},
  };
  return d;
}

// (c * a + 127) / 255 per colour channel, alpha kept.
std::vector<std::uint8_t> premultiplied(const Picture& p) {
  std::vector<std::uint8_t> out = p.bgra;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    for (std::size_t k = 0; k < 3; ++k) {
      out[i + k] = static_cast<std::uint8_t>((out[i + k] * out[i + 3] + 127) / 255);
    }
  }
  return out;
}

IconArtwork artwork_of(const Picture& p) {
  return IconArtwork{premultiplied(p), static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height),
                     static_cast<std::uint32_t>(p.width) * 4};
}

// Rows 156-255, columns 0-99 of a premultiplied picture.
std::vector<std::uint8_t> arrow_crop(const Picture& overlay) {
  const std::vector<std::uint8_t> px = premultiplied(overlay);
  std::vector<std::uint8_t> out;
  for (std::size_t y = 156; y < 256; ++y) {
    const auto row = px.begin() + static_cast<std::ptrdiff_t>(y * overlay.width * 4);
    out.insert(out.end(), row, row + 400);
  }
  return out;
}

// The premultiplied "over" of one pixel, rounded and saturated.
void over(std::uint8_t* dst, const std::uint8_t* src) {
  for (int k = 0; k < 4; ++k) {
    dst[k] = static_cast<std::uint8_t>(std::min(255, src[k] + (dst[k] * (255 - src[3]) + 127) / 255));
  }
}

// The artwork with the stock shield painted into a side x side square at
// its lower-right corner, nearest neighbour.
IconArtwork with_shield(IconArtwork art, std::uint32_t side) {
  const Picture shield = vd::shield_picture();
  const std::vector<std::uint8_t> spx = premultiplied(shield);
  for (std::uint32_t r = 0; r < side; ++r) {
    for (std::uint32_t c = 0; c < side; ++c) {
      const std::uint32_t sx = c * 32 / side, sy = r * 32 / side;
      over(&art.pixels[((art.height - side + r) * art.width + art.width - side + c) * 4], &spx[(sy * 32 + sx) * 4]);
    }
  }
  return art;
}

void expect_same(const IconArtwork& got, const IconArtwork& want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.row_pitch, want.width * 4);
  EXPECT_TRUE(got.pixels == want.pixels);
}

class Artwork : public ::testing::Test {
 protected:
  void SetUp() override {
    windows::drop_image_caches();
    CaptureSink::get().take();
    ASSERT_TRUE(rig.backend->list_icons());
  }
  void TearDown() override {
    // Every bitmap, icon and device context handed out was given back.
    EXPECT_EQ(rig.desk->live_bitmaps(), 0u);
    EXPECT_EQ(rig.desk->live_icons(), 0u);
    EXPECT_EQ(rig.desk->open_dcs(), 0u);
    windows::drop_image_caches();
  }

  std::string id(std::u16string_view name) const {
    for (const auto& it : rig.desk->items()) {
      if (it.name == name) return windows::icon_id(it.name, it.path);
    }
    ADD_FAILURE() << "no item of that name";
    return {};
  }
  CoreResult<windows::FetchedArtwork> fetch(std::u16string_view name, std::uint32_t size, bool shortcut = false,
                                            bool shield = false) {
    return windows::fetch_icon_artwork(*rig.backend, id(name), size, shortcut, shield);
  }
  IconArtwork icon(std::u16string_view name, std::int32_t size) { return artwork_of(vd::icon_picture(name, size)); }

  VirtualRig rig{artwork_desktop()};
};

TEST_F(Artwork, ThumbnailForPicturesIconOtherwise) {
  struct Case {
    std::u16string name;
    std::uint32_t size;
    Picture expected;
  };
  const std::vector<Case> cases = {
      // The Shell's bitmaps are premultiplied already; a JPEG's thumbnail
      // comes with alpha 0 everywhere and is opaque all the same.
      {u"holiday.jpg", 64, vd::thumbnail_picture(u"holiday.jpg", 64, 48)},
      {u"logo.png", 64, vd::thumbnail_picture(u"logo.png", 64, 48)},
      // No thumbnail: the icon-only request answers.
      {u"Projects", 48, vd::icon_picture(u"Projects", 48)},
      {u"Recycle Bin", 32, vd::icon_picture(u"Recycle Bin", 32)},
      // The Shell's next larger icon is kept as delivered.
      {u"Terminal", 40, vd::icon_picture(u"Terminal", 48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    auto r = fetch(c.name, c.size);
    ASSERT_TRUE(r) << r.error().detail;
    expect_same(r->artwork, artwork_of(c.expected));
    EXPECT_FALSE(r->arrow);
  }
  // The icons have transparent corners that still carry colour in their
  // straight picture: premultiplied, they are all zero.
  auto r = fetch(u"Projects", 48);
  ASSERT_TRUE(r);
  EXPECT_NE(vd::icon_picture(u"Projects", 48).bgra[0], 0);
  EXPECT_EQ(std::vector<std::uint8_t>(r->artwork.pixels.begin(), r->artwork.pixels.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(Artwork, BitmapsComeBackTopDownAndPremultiplied) {
  using windows::BitmapAlpha;
  struct Case {
    const char* what;
    BitmapAlpha alpha;
    std::vector<std::uint8_t> bgra, expected;  // 2 x 2, rows top-down
  };
  const std::vector<Case> cases = {
      {"straight", BitmapAlpha::Straight,
       {200, 100, 50, 128, 10, 20, 30, 0, 255, 255, 255, 255, 9, 3, 250, 1},
       {100, 50, 25, 128, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 1, 1}},
      {"premultiplied already", BitmapAlpha::Premultiplied,
       {100, 50, 25, 128, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 1, 1},
       {100, 50, 25, 128, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 1, 1}},
      // No alpha anywhere: a picture without an alpha channel, opaque.
      {"alpha 0 everywhere", BitmapAlpha::Premultiplied,
       {200, 100, 50, 0, 10, 20, 30, 0, 255, 255, 255, 0, 9, 3, 250, 0},
       {200, 100, 50, 255, 10, 20, 30, 255, 255, 255, 255, 255, 9, 3, 250, 255}},
      {"alpha 0 everywhere, straight", BitmapAlpha::Straight,
       {200, 100, 50, 0, 10, 20, 30, 0, 255, 255, 255, 0, 9, 3, 250, 0},
       {200, 100, 50, 255, 10, 20, 30, 255, 255, 255, 255, 255, 9, 3, 250, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HBITMAP bmp = rig.desk->create_bitmap(Picture{2, 2, c.bgra});
    auto r = windows::hbitmap_to_pixels(*rig.desk, bmp, c.alpha);
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->width, 2u);
    EXPECT_EQ(r->height, 2u);
    EXPECT_EQ(r->row_pitch, 8u);
    EXPECT_EQ(r->pixels, c.expected);
    // The bitmap is still the caller's.
    EXPECT_EQ(rig.desk->DeleteObject(bmp), 1);
  }
}

TEST_F(Artwork, BitmapReadBackFailures) {
  struct Case {
    const char* fault;  // nullptr: none
    Picture picture;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GetObjectW", Picture{1, 1, {1, 2, 3, 4}}, "GetObjectW(HBITMAP) returned 0 bytes"},
      {nullptr, Picture{0, 0, {}}, "GetObjectW(HBITMAP) reported zero size"},
      {"GetDC", Picture{1, 1, {1, 2, 3, 4}}, "GetDC(NULL) returned invalid HDC"},
      {"GetDIBits", Picture{1, 1, {1, 2, 3, 4}}, "GetDIBits returned 0 scanlines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.fault) rig.fail(c.fault, kE_FAIL, 0, 1);
    const HBITMAP bmp = rig.desk->create_bitmap(c.picture);
    auto r = windows::hbitmap_to_pixels(*rig.desk, bmp, windows::BitmapAlpha::Straight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
    EXPECT_EQ(r.error().detail, c.message);
    EXPECT_EQ(rig.desk->open_dcs(), 0u);
    rig.desk->DeleteObject(bmp);
  }
}

TEST_F(Artwork, IconsToPixels) {
  // A colour icon: its colour bitmap's alpha is the transparency; both of
  // the bitmaps GetIconInfo hands out are deleted (checked on tear-down).
  const Picture color{1, 2, {40, 80, 120, 51, 1, 2, 3, 255}};
  const HICON colour_icon = rig.desk->create_icon(color, Picture{1, 2, {0, 0, 0, 0, 0, 0, 0, 0}});
  auto r = windows::hicon_to_pixels(*rig.desk, colour_icon);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->pixels, (std::vector<std::uint8_t>{8, 16, 24, 51, 1, 2, 3, 255}));
  EXPECT_EQ(rig.desk->DestroyIcon(colour_icon), 1);

  const HICON mono = rig.desk->create_icon(std::nullopt, Picture{1, 2, {0, 0, 0, 0, 255, 255, 255, 255}});
  r = windows::hicon_to_pixels(*rig.desk, mono);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
  EXPECT_EQ(r.error().detail, "HICON has no color bitmap (mask-only icons are not supported for overlays)");
  EXPECT_EQ(rig.desk->live_bitmaps(), 0u);  // the mask went too

  rig.fail("GetIconInfo", kE_FAIL, 0, 1);
  r = windows::hicon_to_pixels(*rig.desk, mono);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "GetIconInfo failed: Unspecified error (0x80004005)");
  EXPECT_EQ(rig.desk->DestroyIcon(mono), 1);
}

TEST_F(Artwork, FetchFailures) {
  auto fault = [](const char* call, HRESULT hr, std::uint32_t skip = 0,
                  std::optional<std::uint32_t> times = std::nullopt) {
    return Fault{call, hr, skip, times, std::nullopt};
  };
  struct Case {
    std::vector<Fault> faults;
    std::u16string item;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{fault("SHCreateItemFromIDList", kE_FAIL)},
       u"Projects",
       "SHCreateItemFromIDList failed: Unspecified error (0x80004005)"},
      {{fault("IShellItem::QueryInterface", kE_NOINTERFACE)},
       u"Projects",
       "IShellItem -> IShellItemImageFactory cast failed: No such interface supported (0x80004002)"},
      // The thumbnail would exist but fails; the fallback's error is the one
      // reported.
      {{fault("IShellItemImageFactory::GetImage", kE_FAIL, 0, 1),
        fault("IShellItemImageFactory::GetImage", kE_ACCESSDENIED, 1, 1)},
       u"holiday.jpg",
       "IShellItemImageFactory::GetImage (thumbnail + icon fallback) failed: Access is denied. (0x80070005)"},
      {{fault("IShellItemImageFactory::GetImage", kE_ACCESSDENIED, 1, 1)},
       u"Projects",
       "IShellItemImageFactory::GetImage (thumbnail + icon fallback) failed: Access is denied. (0x80070005)"},
      // A failing conversion fails the fetch; the bitmap is deleted all the
      // same.
      {{fault("GetDIBits", kE_FAIL)}, u"Projects", "GetDIBits returned 0 scanlines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    rig.desk->clear_faults();
    for (const Fault& f : c.faults) ASSERT_TRUE(rig.desk->fail(f));
    auto r = fetch(c.item, 48, true, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
    EXPECT_EQ(r.error().detail, c.message);
    EXPECT_EQ(rig.desk->live_bitmaps(), 0u);
  }
  // An item deleted since it was listed, and an id never listed.
  rig.desk->clear_faults();
  rig.desk->remove_items(u"Projects");
  auto r = windows::fetch_icon_artwork(*rig.backend, windows::icon_id(u"Projects", kDesk + u"Projects"), 48, false,
                                       false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "SHCreateItemFromIDList failed: The parameter is incorrect. (0x80070057)");
  EXPECT_FALSE(windows::fetch_icon_artwork(*rig.backend, "beef", 48, false, false));
}

TEST_F(Artwork, ShortcutArrowIsCutFromTheJumboOverlay) {
  auto r = fetch(u"Terminal", 48, true);
  ASSERT_TRUE(r) << r.error().detail;
  expect_same(r->artwork, icon(u"Terminal", 48));
  ASSERT_TRUE(r->arrow);
  EXPECT_EQ(r->arrow->width, 100u);
  EXPECT_EQ(r->arrow->height, 100u);
  EXPECT_EQ(r->arrow->row_pitch, 400u);
  EXPECT_EQ(r->arrow->pixels, arrow_crop(vd::shortcut_overlay_picture(256, 256)));
  // The crop is the arrow tile, not empty picture around it.
  for (std::size_t i = 3; i < r->arrow->pixels.size(); i += 4) ASSERT_NE(r->arrow->pixels[i], 0) << i;

  // Overlay index 0: no arrow, and no image list is needed.
  r = fetch(u"Projects", 48, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->arrow);
  EXPECT_EQ(rig.desk->calls("SHGetImageList"), 1u);
  // Not asked for: the Shell is not even consulted.
  const std::uint64_t infos = rig.desk->calls("SHGetFileInfoW");
  r = fetch(u"Terminal", 48, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->arrow);
  EXPECT_EQ(rig.desk->calls("SHGetFileInfoW"), infos);
}

TEST_F(Artwork, ArrowNeedsAnOverlayPictureOfAtLeast100By256) {
  struct Case {
    std::int32_t width, height;
    bool arrow;
  };
  const std::vector<Case> cases = {
      {256, 256, true}, {100, 256, true}, {300, 300, true}, {99, 256, false}, {256, 255, false}, {48, 48, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    rig.desk->set_jumbo_overlay_size(c.width, c.height);
    auto r = fetch(u"Terminal", 32, true);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->arrow.has_value(), c.arrow);
    if (c.arrow) {
      EXPECT_EQ(r->arrow->pixels, arrow_crop(vd::shortcut_overlay_picture(c.width, c.height)));
    }
  }
}

TEST_F(Artwork, ArrowFailuresOnlyLeaveTheArrowOut) {
  for (const char* call : {"SHGetFileInfoW", "SHGetImageList", "IImageList::GetOverlayImage", "IImageList::GetIcon",
                           "GetIconInfo"}) {
    SCOPED_TRACE(call);
    windows::drop_image_caches();
    rig.fail(call, kE_FAIL, 0, 1);
    auto r = fetch(u"Terminal", 48, true);
    ASSERT_TRUE(r) << r.error().detail;
    expect_same(r->artwork, icon(u"Terminal", 48));
    EXPECT_FALSE(r->arrow);
  }
}

TEST(ShieldComposite, PlacementBySize) {
  struct Case {
    std::uint32_t width, height;
    std::uint32_t side;  // 0: no shield
  };
  const std::vector<Case> cases = {
      {48, 48, 24}, {32, 32, 16}, {20, 20, 16}, {10, 10, 10}, {33, 40, 16}, {34, 34, 17}, {256, 256, 128},
      {10, 16, 10},
      // Not tall enough for the square.
      {64, 20, 0}, {20, 12, 0},
  };
  // A 2 x 2 opaque shield: each quarter of the square shows one of its
  // pixels; the artwork is opaque grey.
  const IconArtwork shield{{10, 20, 200, 255, 11, 20, 200, 255, 10, 21, 200, 255, 11, 21, 200, 255}, 2, 2, 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    IconArtwork art;
    art.width = c.width;
    art.height = c.height;
    art.row_pitch = c.width * 4;
    art.pixels.assign(static_cast<std::size_t>(art.row_pitch) * c.height, 0x40);
    for (std::size_t i = 3; i < art.pixels.size(); i += 4) art.pixels[i] = 255;
    windows::composite_shield(art, shield);
    const std::uint32_t x0 = c.width - c.side, y0 = c.height - c.side;
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const std::uint8_t* px = &art.pixels[(y * c.width + x) * 4];
        const bool inside = c.side != 0 && x >= x0 && y >= y0;
        std::vector<std::uint8_t> want{0x40, 0x40, 0x40, 255};
        if (inside) {
          const bool right = (x - x0) * 2 >= c.side, bottom = (y - y0) * 2 >= c.side;
          want = {static_cast<std::uint8_t>(right ? 11 : 10), static_cast<std::uint8_t>(bottom ? 21 : 20), 200, 255};
        }
        ASSERT_EQ(std::vector<std::uint8_t>(px, px + 4), want) << "at " << x << "," << y;
      }
    }
  }
}

TEST(ShieldComposite, PremultipliedOver) {
  struct Case {
    std::vector<std::uint8_t> dst, src, want;
  };
  const std::vector<Case> cases = {
      {{100, 50, 200, 255}, {64, 32, 0, 128}, {114, 57, 100, 255}},
      {{100, 50, 200, 255}, {0, 0, 0, 0}, {100, 50, 200, 255}},
      {{100, 50, 200, 255}, {1, 2, 3, 255}, {1, 2, 3, 255}},
      {{0, 0, 0, 0}, {30, 60, 90, 128}, {30, 60, 90, 128}},
      // A source that is not really premultiplied saturates instead of
      // wrapping.
      {{255, 255, 255, 255}, {255, 0, 0, 0}, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    IconArtwork art{c.dst, 1, 1, 4};
    windows::composite_shield(art, IconArtwork{c.src, 1, 1, 4});
    EXPECT_EQ(art.pixels, c.want);
  }
  // Nothing to draw from or onto.
  IconArtwork art{{1, 2, 3, 4}, 1, 1, 4};
  windows::composite_shield(art, IconArtwork{});
  EXPECT_EQ(art.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(Artwork, ShieldOnItemsThatNeedElevation) {
  auto r = fetch(u"Setup", 48, false, true);
  ASSERT_TRUE(r) << r.error().detail;
  expect_same(r->artwork, with_shield(icon(u"Setup", 48), 24));

  // Small icons get a 16-pixel shield.
  r = fetch(u"Setup", 32, false, true);
  ASSERT_TRUE(r);
  expect_same(r->artwork, with_shield(icon(u"Setup", 32), 16));

  // Arrow and shield together.
  r = fetch(u"Admin Console", 48, true, true);
  ASSERT_TRUE(r);
  expect_same(r->artwork, with_shield(icon(u"Admin Console", 48), 24));
  EXPECT_TRUE(r->arrow);

  // No shield where the item needs none, or where none was asked for.
  r = fetch(u"Projects", 48, false, true);
  ASSERT_TRUE(r);
  expect_same(r->artwork, icon(u"Projects", 48));
  const std::uint64_t binds = rig.desk->calls("SHBindToParent");
  r = fetch(u"Setup", 48, false, false);
  ASSERT_TRUE(r);
  expect_same(r->artwork, icon(u"Setup", 48));
  EXPECT_EQ(rig.desk->calls("SHBindToParent"), binds);
}

TEST_F(Artwork, ShieldFailuresOnlyLeaveTheShieldOut) {
  for (const char* call : {"SHBindToParent", "IShellFolder::GetUIObjectOf", "IExtractIconW::GetIconLocation",
                           "SHGetStockIconInfo", "GetIconInfo"}) {
    SCOPED_TRACE(call);
    windows::drop_image_caches();
    rig.fail(call, kE_FAIL, 0, 1);
    auto r = fetch(u"Setup", 48, false, true);
    ASSERT_TRUE(r) << r.error().detail;
    expect_same(r->artwork, icon(u"Setup", 48));
  }
}

TEST_F(Artwork, CachesLoadOncePerThreadUntilDropped) {
  auto& sink = CaptureSink::get();
  // Dropping empty caches says nothing.
  windows::drop_image_caches();
  EXPECT_TRUE(sink.take().empty());

  // A failed image list is not kept: the next fetch asks again.
  rig.fail("SHGetImageList", kE_FAIL, 0, 1);
  auto r = fetch(u"Admin Console", 48, true, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->arrow);
  for (int i = 0; i < 2; ++i) {
    r = fetch(u"Admin Console", 48, true, true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->arrow);
  }
  EXPECT_EQ(rig.desk->calls("SHGetImageList"), 2u);
  EXPECT_EQ(rig.desk->calls("SHGetStockIconInfo"), 1u);

  // Another thread has caches of its own.
  std::thread other([&] {
    ASSERT_TRUE(succeeded(rig.desk->CoInitializeEx(kCOINIT_APARTMENTTHREADED)));
    auto o = fetch(u"Admin Console", 48, true, true);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->arrow);
    windows::drop_image_caches();
    rig.desk->CoUninitialize();
  });
  other.join();
  EXPECT_EQ(rig.desk->calls("SHGetImageList"), 3u);
  EXPECT_EQ(rig.desk->calls("SHGetStockIconInfo"), 2u);
  sink.take();

  windows::drop_image_caches();
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "dropped cached SHIL_JUMBO image list");
  EXPECT_EQ(events[1].message, "dropped cached shield bitmap");
  for (const log::Event& e : events) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "tdr_platform_windows::imaging");
  }
  r = fetch(u"Admin Console", 48, true, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(rig.desk->calls("SHGetImageList"), 4u);
  EXPECT_EQ(rig.desk->calls("SHGetStockIconInfo"), 3u);
}

TEST_F(Artwork, FailedShieldIsRetriedOnlyAfterTheCachesDrop) {
  rig.fail("SHGetStockIconInfo", kE_FAIL, 0, 1);
  for (int i = 0; i < 2; ++i) {
    auto r = fetch(u"Setup", 48, false, true);
    ASSERT_TRUE(r);
    expect_same(r->artwork, icon(u"Setup", 48));
  }
  EXPECT_EQ(rig.desk->calls("SHGetStockIconInfo"), 1u);

  windows::drop_image_caches();
  EXPECT_EQ(CaptureSink::get().named("dropped cached shield bitmap").size(), 1u);
  auto r = fetch(u"Setup", 48, false, true);
  ASSERT_TRUE(r);
  expect_same(r->artwork, with_shield(icon(u"Setup", 48), 24));
  EXPECT_EQ(rig.desk->calls("SHGetStockIconInfo"), 2u);
}

}  // namespace
}  // namespace tdr::test
