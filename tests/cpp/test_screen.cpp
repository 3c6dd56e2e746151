// The virtual screen: wallpaper, Explorer's icons while they are shown, and
// the composed content of our windows above them. Expected pixels come from
// the Shell's pictures and the placement rules, worked out here.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/virtual/draw/imaging.hpp"
#include "pixels.hpp"
#include "virtual_rig.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using platform::virtual_desktop::ItemSpec;
using platform::virtual_desktop::MonitorSpec;
using platform::virtual_desktop::Picture;
using Screen = VirtualDesktop::Screen;

Bgra at(const Screen& s, int x, int y) {
  const std::size_t i = (std::size_t(y - s.top) * s.width + std::size_t(x - s.left)) * 4;
  return {s.pixels[i], s.pixels[i + 1], s.pixels[i + 2], s.pixels[i + 3]};
}

bool near(Bgra got, Bgra want, int tolerance = 1) {
  return std::abs(got.b - want.b) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.r - want.r) <= tolerance && std::abs(got.a - want.a) <= tolerance;
}

// The documented wallpaper: a vertical gradient over each monitor.
Bgra wallpaper(const RECT& monitor, int y) {
  const auto top = VirtualDesktop::kWallpaperTop, bottom = VirtualDesktop::kWallpaperBottom;
  const double t = double(y - monitor.top) / double(monitor.bottom - monitor.top - 1);
  const auto mix = [&](int a, int b) { return int(std::lround(a + (b - a) * t)); };
  return {mix(top.b, bottom.b), mix(top.g, bottom.g), mix(top.r, bottom.r), 255};
}

// A straight pixel "over" an opaque one, in premultiplied 8-bit channels.
Bgra over(const Picture& p, int x, int y, Bgra under) {
  const std::uint8_t* s = &p.bgra[(std::size_t(y) * p.width + x) * 4];
  const int a = s[3];
  const auto ch = [&](int c, int d) { return (c * a + 127) / 255 + (d * (255 - a) + 127) / 255; };
  return {ch(s[0], under.b), ch(s[1], under.g), ch(s[2], under.r), 255};
}

constexpr RECT kMain{0, 0, 400, 300};
constexpr RECT kLeft{-200, 100, 0, 250};  // a 192 DPI monitor left of the main one, lower down
const std::u16string kDesk = u"C:\\Users\\someone\\Desktop\\";

// Explorer holds item positions in the list view's client coordinates: the
// list view spans the virtual screen, whose top-left is (-200, 0) here.
constexpr POINT held(int screen_x, int screen_y) { return POINT{screen_x + 200, screen_y}; }

DesktopSpec small_desktop() {
  DesktopSpec d;
  d.monitors.push_back({u"\\\\.\\DISPLAY1", kMain, RECT{0, 0, 400, 260}, 96, true});
  d.monitors.push_back({u"\\\\.\\DISPLAY2", kLeft, kLeft, 192, false});
  d.items = {
      {u"plain.txt", kDesk + u"plain.txt", held(20, 20)},
      {u"pic.png", kDesk + u"pic.png", held(120, 20)},
      {u"Link", kDesk + u"Link.lnk", held(220, 20)},
      {u"setup.exe", kDesk + u"setup.exe", held(20, 150), /*shield=*/true},
      {u"Big", std::nullopt, held(-180, 110)},
  };
  return d;
}

// Where the main monitor shows nothing but wallpaper.
const std::vector<POINT> kBareMain = {{0, 0}, {399, 0}, {0, 299}, {399, 299}, {100, 5}, {300, 200}, {200, 120}};

TEST(Screen, WallpaperPerMonitorAndBlackOutside) {
  auto desk = VirtualDesktop::create(small_desktop());
  const Screen s = desk->screen();
  // The union of the monitors, from its top-left.
  EXPECT_EQ(s.left, -200);
  EXPECT_EQ(s.top, 0);
  ASSERT_EQ(s.width, 600u);
  ASSERT_EQ(s.height, 300u);
  ASSERT_EQ(s.pixels.size(), 600u * 300u * 4u);
  for (const POINT p : kBareMain) EXPECT_EQ(at(s, p.x, p.y), wallpaper(kMain, p.y)) << p.x << ", " << p.y;
  // Each monitor has a gradient of its own, over its own rows.
  for (const POINT p : std::vector<POINT>{{-200, 100}, {-1, 100}, {-100, 249}, {-10, 180}}) {
    EXPECT_EQ(at(s, p.x, p.y), wallpaper(kLeft, p.y)) << p.x << ", " << p.y;
  }
  EXPECT_NE(at(s, -10, 100), at(s, 10, 100));
  // Above and below the left monitor nothing shows.
  for (const POINT p : std::vector<POINT>{{-200, 0}, {-1, 99}, {-100, 250}, {-1, 299}}) {
    EXPECT_EQ(at(s, p.x, p.y), (Bgra{0, 0, 0, 255})) << p.x << ", " << p.y;
  }
}

TEST(Screen, NoMonitorsNoPixels) {
  DesktopSpec d = small_desktop();
  d.monitors.clear();
  const Screen s = VirtualDesktop::create(std::move(d))->screen();
  EXPECT_EQ(s.width, 0u);
  EXPECT_EQ(s.height, 0u);
  EXPECT_TRUE(s.pixels.empty());
}

// The picture the Shell hands out for an item, drawn at (x0, y0) over the
// wallpaper; inside `mark` (the arrow's or the shield's square) the screen
// must differ from the bare picture at the square's centre instead.
struct PictureCase {
  const char* what;
  Picture picture;
  RECT monitor;
  int x0, y0;
  std::optional<RECT> mark;
};

TEST(Screen, RealIconsWhereExplorerAndTheOverlayPutThem) {
  auto desk = VirtualDesktop::create(small_desktop());
  const Screen s = desk->screen();
  namespace vd = platform::virtual_desktop;
  const std::vector<PictureCase> cases = {
      // 48-pixel box at the position shifted down by 5; the icon fills it.
      {"icon", vd::icon_picture(u"plain.txt", 48), kMain, 20, 25, std::nullopt},
      // A 48 x 36 thumbnail sits on the box's bottom edge, 2 pixels up and
      // left: the margin is max(round(48 / 20), 2) + 2 above the bottom.
      {"thumbnail", vd::thumbnail_picture(u"pic.png", 48, 36), kMain, 118, 33, std::nullopt},
      // The arrow: a 17-pixel square in the box's lower-left corner.
      {"shortcut", vd::icon_picture(u"Link", 48), kMain, 220, 25, RECT{220, 56, 237, 73}},
      // The shield: the lower-right quarter of the icon.
      {"shield", vd::icon_picture(u"setup.exe", 48), kMain, 20, 155, RECT{44, 179, 68, 203}},
      // At 192 DPI the box is 96 and the Shell's 96-pixel icon fills it.
      {"192 dpi", vd::icon_picture(u"Big", 96), kLeft, -180, 115, std::nullopt},
  };
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.what);
    int mismatches = 0;
    for (int y = 0; y < c.picture.height; ++y) {
      for (int x = 0; x < c.picture.width; ++x) {
        const int sx = c.x0 + x, sy = c.y0 + y;
        if (c.mark && sx >= c.mark->left && sx < c.mark->right && sy >= c.mark->top && sy < c.mark->bottom) continue;
        const Bgra want = over(c.picture, x, y, wallpaper(c.monitor, sy));
        if (!near(at(s, sx, sy), want) && ++mismatches <= 5) {
          ADD_FAILURE() << "at " << sx << ", " << sy << ": " << at(s, sx, sy) << " want " << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    // Just outside the picture the wallpaper shows (the title is further down).
    EXPECT_EQ(at(s, c.x0 - 1, c.y0 + 10), wallpaper(c.monitor, c.y0 + 10));
    EXPECT_EQ(at(s, c.x0 + c.picture.width, c.y0 + 10), wallpaper(c.monitor, c.y0 + 10));
    EXPECT_EQ(at(s, c.x0 + 10, c.y0 - 1), wallpaper(c.monitor, c.y0 - 1));
    if (c.mark) {
      const int cx = (c.mark->left + c.mark->right) / 2, cy = (c.mark->top + c.mark->bottom) / 2;
      const Bgra bare = over(c.picture, cx - c.x0, cy - c.y0, wallpaper(c.monitor, cy));
      EXPECT_FALSE(near(at(s, cx, cy), bare, 8)) << "nothing drawn over the icon at " << cx << ", " << cy;
    }
  }
}

// The title: white text with a dark shadow, centred under the box.
TEST(Screen, TitleCentredUnderTheBox) {
  auto desk = VirtualDesktop::create(small_desktop());
  const Screen s = desk->screen();
  // "plain.txt": box 20..68 wide, its bottom at 73; the title starts 4 below.
  int first = 1000, last = -1, dark = 0;
  for (int y = 73; y < 73 + 40; ++y) {
    for (int x = 0; x < 100; ++x) {
      const Bgra c = at(s, x, y);
      if (c.b > 200 && c.g > 200 && c.r > 200) {
        first = std::min(first, x);
        last = std::max(last, x);
        EXPECT_GE(y, 77);
      }
      const Bgra w = wallpaper(kMain, y);
      if (c.b + c.g + c.r < w.b + w.g + w.r - 40) ++dark;
    }
  }
  ASSERT_LE(first, last) << "no title drawn";
  EXPECT_NEAR((first + last + 1) / 2.0, 44.0, 3.0);
  EXPECT_GT(last - first, 20);  // nine characters, not one
  EXPECT_GT(dark, 0) << "no shadow";
}

TEST(Screen, NothingOfTheIconsWhileExplorerHidesThem) {
  struct Case {
    const char* what;
    std::function<void(VirtualDesktop&)> hide;
  };
  const std::vector<Case> cases = {
      {"FWF_NOICONS", [](VirtualDesktop& d) { d.set_flags(d.flags() | kFWF_NOICONS); }},
      {"ListView hidden", [](VirtualDesktop& d) { d.ShowWindow(d.listview_window(), kSW_HIDE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto desk = VirtualDesktop::create(small_desktop());
    const auto bare = [&](const Screen& s) {
      for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 400; ++x) {
          if (at(s, x, y) != wallpaper(kMain, y)) return false;
        }
      }
      for (int y = kLeft.top; y < kLeft.bottom; ++y) {
        for (int x = kLeft.left; x < kLeft.right; ++x) {
          if (at(s, x, y) != wallpaper(kLeft, y)) return false;
        }
      }
      return true;
    };
    EXPECT_FALSE(bare(desk->screen()));
    c.hide(*desk);
    ASSERT_FALSE(desk->icons_visible());
    EXPECT_TRUE(bare(desk->screen()));
  }
}

LRESULT quiet_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// A window of our own with content committed, as the composition device
// presents it.
HWND composed_window(VirtualDesktop& desk, RECT rect, VirtualDesktop::ComposedSurface content) {
  const HWND w = desk.CreateWindowExW(kWS_EX_TOOLWINDOW, u"ScreenTest", u"", kWS_POPUP, rect.left, rect.top,
                                      rect.right - rect.left, rect.bottom - rect.top, 0, 0);
  EXPECT_NE(w, 0u);
  desk.ShowWindow(w, kSW_SHOWNOACTIVATE);
  auto g = desk.lock();
  desk.present_locked(w, std::move(content));
  return w;
}

VirtualDesktop::ComposedSurface filled(std::uint32_t w, std::uint32_t h,
                                       const std::function<Bgra(std::uint32_t, std::uint32_t)>& colour) {
  VirtualDesktop::ComposedSurface s{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Bgra c = colour(x, y);
      std::uint8_t* p = &s.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = std::uint8_t(c.a);
    }
  }
  return s;
}

TEST(Screen, OurWindowsComposeOverTheIconsWhereTheyHaveAlpha) {
  auto desk = VirtualDesktop::create(small_desktop());
  WNDCLASSEXW wc;
  wc.cbSize = kWNDCLASSEXW_SIZE;
  wc.lpfnWndProc = quiet_proc;
  wc.lpszClassName = u"ScreenTest";
  ASSERT_NE(desk->RegisterClassExW(&wc), 0);

  // Over the "plain.txt" icon (20..68 x 25..73): transparent columns 0-19,
  // opaque red 20-29, half-transparent premultiplied green 30-39.
  const Bgra red{0, 0, 200, 255}, green{0, 100, 0, 128};
  const HWND w = composed_window(*desk, RECT{10, 10, 50, 60}, filled(40, 50, [&](std::uint32_t x, std::uint32_t) {
                                   return x < 20 ? Bgra{} : x < 30 ? red : green;
                                 }));
  const Picture icon = platform::virtual_desktop::icon_picture(u"plain.txt", 48);
  const auto icon_at = [&](int x, int y) { return over(icon, x - 20, y - 25, wallpaper(kMain, y)); };
  const auto green_over = [&](Bgra d) {
    const auto ch = [&](int c, int u) { return c + (u * 127 + 127) / 255; };
    return Bgra{ch(green.b, d.b), ch(green.g, d.g), ch(green.r, d.r), 255};
  };

  Screen s = desk->screen();
  EXPECT_EQ(at(s, 25, 40), icon_at(25, 40)) << "transparent: the icon shows through";
  EXPECT_EQ(at(s, 15, 40), wallpaper(kMain, 40)) << "transparent: the wallpaper shows through";
  EXPECT_EQ(at(s, 35, 40), red) << "opaque over the icon";
  EXPECT_EQ(at(s, 35, 15), red) << "opaque over the wallpaper";
  EXPECT_TRUE(near(at(s, 45, 40), green_over(icon_at(45, 40)))) << at(s, 45, 40);
  EXPECT_EQ(at(s, 35, 60), icon_at(35, 60)) << "below the window's rectangle";
  EXPECT_EQ(at(s, 55, 40), icon_at(55, 40)) << "right of the window's rectangle";

  // A window above takes over where both are opaque; raising the first
  // one brings it back; hidden, neither shows.
  const Bgra blue{220, 0, 0, 255};
  const HWND above = composed_window(*desk, RECT{30, 30, 40, 40},
                                     filled(10, 10, [&](std::uint32_t, std::uint32_t) { return blue; }));
  EXPECT_EQ(at(desk->screen(), 35, 35), blue);
  ASSERT_TRUE(desk->SetWindowPos(w, kHWND_TOP, 0, 0, 0, 0, kSWP_NOMOVE | kSWP_NOSIZE));
  EXPECT_EQ(at(desk->screen(), 35, 35), red);
  desk->ShowWindow(w, kSW_HIDE);
  desk->ShowWindow(above, kSW_HIDE);
  s = desk->screen();
  EXPECT_EQ(at(s, 35, 35), icon_at(35, 35));
  EXPECT_EQ(at(s, 35, 15), wallpaper(kMain, 15));
}

// A layered window stays off the screen, content committed or not, until
// its attributes are set; then its constant alpha scales what it shows.
TEST(Screen, ALayeredWindowShowsOnlyOnceItsAttributesAreSet) {
  auto desk = VirtualDesktop::create(small_desktop());
  WNDCLASSEXW wc;
  wc.cbSize = kWNDCLASSEXW_SIZE;
  wc.lpfnWndProc = quiet_proc;
  wc.lpszClassName = u"ScreenTest";
  ASSERT_NE(desk->RegisterClassExW(&wc), 0);
  const Bgra red{0, 0, 200, 255};
  const HWND w = desk->CreateWindowExW(kWS_EX_LAYERED | kWS_EX_TRANSPARENT, u"ScreenTest", u"", kWS_POPUP, 300, 150,
                                       20, 20, 0, 0);
  ASSERT_NE(w, 0u);
  desk->ShowWindow(w, kSW_SHOWNOACTIVATE);
  {
    auto g = desk->lock();
    desk->present_locked(w, filled(20, 20, [&](std::uint32_t, std::uint32_t) { return red; }));
  }
  EXPECT_EQ(at(desk->screen(), 310, 160), wallpaper(kMain, 160));

  ASSERT_TRUE(desk->SetLayeredWindowAttributes(w, 0, 128, kLWA_ALPHA));
  const Bgra under = wallpaper(kMain, 160);
  const auto half = [](int c, int u) { return (c * 128 + 127) / 255 + (u * 127 + 127) / 255; };
  EXPECT_TRUE(near(at(desk->screen(), 310, 160), Bgra{half(0, under.b), half(0, under.g), half(200, under.r), 255}))
      << at(desk->screen(), 310, 160);
  ASSERT_TRUE(desk->SetLayeredWindowAttributes(w, 0, 255, kLWA_ALPHA));
  EXPECT_EQ(at(desk->screen(), 310, 160), red);

  // Only a layered window takes them.
  const HWND plain = composed_window(*desk, RECT{0, 0, 10, 10}, filled(10, 10, [](auto, auto) { return Bgra{}; }));
  EXPECT_FALSE(desk->SetLayeredWindowAttributes(plain, 0, 255, kLWA_ALPHA));
  EXPECT_EQ(desk->GetLastError(), kERROR_INVALID_PARAMETER);
  EXPECT_FALSE(desk->SetLayeredWindowAttributes(0x7777, 0, 255, kLWA_ALPHA));
}

// The overlay's first frame draws an unmoved icon where Explorer drew it:
// when it takes over, the screen does not change around that icon. The
// overlay window has one DPI, its biggest monitor's; each icon, its title
// too, is drawn at the DPI of the monitor it is on, as Explorer draws it.
TEST(Screen, NoJumpWhenTheOverlayTakesOver) {
  struct Case {
    const char* what;
    DesktopSpec desktop;
    std::vector<std::size_t> still;
  };
  const Case cases[] = {
      {"one monitor: a virtual item, a picture, a shortcut", platform::virtual_desktop::sample_desktop(), {0, 7, 9}},
      {"a 96 DPI monitor and a 192 DPI one left of it", small_desktop(), {0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualRig rig(c.desktop);
    auto listed = rig.backend->list_icons();
    ASSERT_TRUE(listed);
    auto monitors = rig.backend->list_monitors();
    ASSERT_TRUE(monitors);
    std::vector<backend::OverlayInstance> instances;
    for (std::size_t i : c.still) {
      backend::OverlayInstance inst;
      inst.id = (*listed)[i].id;
      inst.origin = inst.target = (*listed)[i].position;
      inst.stationary = true;
      instances.push_back(std::move(inst));
    }
    const Screen before = rig.desk->screen();
    ASSERT_TRUE(rig.backend->begin_overlay_session(instances, {}));
    ASSERT_TRUE(rig.backend->commit_overlay_frame({}));
    ASSERT_FALSE(rig.desk->icons_visible());
    const Screen after = rig.desk->screen();
    for (std::size_t i : c.still) {
      const motion::Point p = (*listed)[i].position;
      SCOPED_TRACE((*listed)[i].display_name);
      float scale = 1.0f;
      for (const motion::MonitorInfo& m : *monitors) {
        if (m.bounds.contains(p)) scale = m.scale_factor;
      }
      int differing = 0;
      // The cell: the box and the title under it, on the screen.
      const int x0 = std::max(p.x - int(14 * scale), after.left);
      const int x1 = std::min(p.x + int(62 * scale), after.left + int(after.width));
      const int y1 = std::min(p.y + int(100 * scale), after.top + int(after.height));
      for (int y = p.y; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          if (!near(at(after, x, y), at(before, x, y), 2) && ++differing <= 5) {
            ADD_FAILURE() << "at " << x << ", " << y << ": " << at(after, x, y) << " was " << at(before, x, y);
          }
        }
      }
      EXPECT_EQ(differing, 0);
    }
    ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
    EXPECT_EQ(rig.desk->screen().pixels, before.pixels);
  }
}

}  // namespace
}  // namespace tdr::test
