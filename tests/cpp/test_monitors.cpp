// Monitors and grid metrics against the virtual desktop.

#include <gtest/gtest.h>

#include <thread>

#include "virtual_rig.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using platform::virtual_desktop::MonitorSpec;

// Two monitors side by side: the primary with a taskbar, a second at
// 150 % scaling above and to the right.
DesktopSpec two_monitors() {
  DesktopSpec d = platform::virtual_desktop::sample_desktop();
  d.monitors = {
      {u"\\\\.\\DISPLAY1", RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, 96, true},
      {u"\\\\.\\DISPLAY2", RECT{1920, -200, 4480, 1240}, RECT{1920, -200, 4480, 1240}, 144, false},
  };
  d.items.clear();
  return d;
}

backend::IconSnapshot icon_at(std::int32_t x, std::int32_t y) { return {"00", "x", std::nullopt, true, {x, y}}; }

TEST(ListMonitors, FieldsFromTheWindowManager) {
  VirtualRig rig(two_monitors());
  auto r = rig.backend->list_monitors();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const motion::MonitorInfo& a = (*r)[0];
  const motion::MonitorInfo& b = (*r)[1];
  EXPECT_EQ(a.id, "\\\\.\\DISPLAY1");
  EXPECT_EQ(a.name, a.id);
  EXPECT_EQ(a.bounds, (motion::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(a.work_area, (motion::Rect{0, 0, 1920, 1040}));
  EXPECT_EQ(a.scale_factor, 1.0f);
  EXPECT_TRUE(a.is_primary);
  EXPECT_EQ(b.bounds, (motion::Rect{1920, -200, 4480, 1240}));
  EXPECT_EQ(b.scale_factor, 1.5f);
  EXPECT_FALSE(b.is_primary);
}

// DPI awareness is per thread, and the host may have chosen the process's
// before us. Whatever it chose, the backend's thread sees physical pixels,
// and the rest of the host keeps its awareness.
TEST(ListMonitors, PhysicalPixelsWhateverTheHostChose) {
  struct Case {
    const char* host;
    std::optional<std::intptr_t> awareness;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt},
      {"unaware, by its manifest", kDPI_AWARENESS_CONTEXT_UNAWARE},
      {"system aware", kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DesktopSpec spec = two_monitors();
    spec.monitors[0].dpi = 120;
    spec.host_dpi_awareness = c.awareness;
    // The backend runs on a worker thread of its own, as the controller's.
    auto desk = VirtualDesktop::create(spec);
    std::thread([&] {
      windows::WindowsBackend backend(desk);
      auto r = backend.list_monitors();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0].bounds, (motion::Rect{0, 0, 1920, 1080}));
      EXPECT_EQ((*r)[0].work_area, (motion::Rect{0, 0, 1920, 1040}));
      EXPECT_EQ((*r)[0].scale_factor, 1.25f);
      EXPECT_EQ((*r)[1].bounds, (motion::Rect{1920, -200, 4480, 1240}));
      EXPECT_EQ((*r)[1].scale_factor, 1.5f);
      auto icons = backend.list_icons();
      ASSERT_TRUE(icons);
      auto info = backend.desktop_info(*icons);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->bounds, (motion::Rect{0, -200, 4480, 1240}));
    }).join();
    const std::intptr_t host = c.awareness.value_or(kDPI_AWARENESS_CONTEXT_UNAWARE);
    EXPECT_EQ(desk->thread_dpi_awareness(std::this_thread::get_id()), host) << "the host's own threads";
  }
}

// What an unaware thread sees, as Windows virtualises it.
TEST(ListMonitors, AnUnawareThreadSeesScaledRectangles) {
  DesktopSpec spec = two_monitors();
  auto desk = VirtualDesktop::create(spec);
  std::vector<RECT> seen;
  ASSERT_TRUE(desk->EnumDisplayMonitors([&](HMONITOR, const RECT& r) {
    seen.push_back(r);
    return BOOL{1};
  }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (RECT{0, 0, 1920, 1080}));
  EXPECT_EQ(seen[1], (RECT{1280, -133, 2987, 827}));  // 144 dpi, seen at 96
  EXPECT_EQ(desk->GetSystemMetrics(kSM_CXVIRTUALSCREEN), 2987);
  EXPECT_NE(desk->SetThreadDpiAwarenessContext(kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2), 0);
  EXPECT_EQ(desk->GetSystemMetrics(kSM_CXVIRTUALSCREEN), 4480);
  EXPECT_EQ(desk->SetThreadDpiAwarenessContext(7), 0) << "not a context";
}

TEST(ListMonitors, Failures) {
  {
    // A monitor whose information cannot be read is left out.
    VirtualRig rig(two_monitors());
    rig.fail("GetMonitorInfoW", kE_FAIL, 0, 1);
    auto r = rig.backend->list_monitors();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, "\\\\.\\DISPLAY2");
  }
  {
    // DPI that cannot be read, or reads 0, is 96.
    DesktopSpec spec = two_monitors();
    spec.monitors[1].dpi = 0;
    VirtualRig rig(spec);
    rig.fail("GetDpiForMonitor", kE_INVALIDARG, 0, 1);
    auto r = rig.backend->list_monitors();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].scale_factor, 1.0f);
    EXPECT_EQ((*r)[1].scale_factor, 1.0f);
  }
  {
    VirtualRig rig;
    rig.fail("EnumDisplayMonitors", kE_FAIL, 0, 1);
    auto r = rig.backend->list_monitors();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
    EXPECT_EQ(r.error().detail, "EnumDisplayMonitors returned FALSE");
  }
}

TEST(DesktopInfo, SampleDesktop) {
  VirtualRig rig;
  auto icons = rig.backend->list_icons();
  ASSERT_TRUE(icons);
  auto info = rig.backend->desktop_info(*icons);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bounds, (motion::Rect{0, 0, 1920, 1080}));
  ASSERT_EQ(info->grids.size(), 1u);
  const motion::IconGrid& g = info->grids[0];
  EXPECT_EQ(g.monitor_id, "\\\\.\\DISPLAY1");
  EXPECT_EQ(g.work_area, (motion::Rect{0, 0, 1920, 1040}));
  EXPECT_EQ(g.icon_size, (motion::Size{48, 48}));
  EXPECT_EQ(g.cell_size, (motion::Size{75, 100}));
  EXPECT_EQ(g.origin, (motion::Point{12, 4}));
  EXPECT_TRUE(g.origin_inferred);
}

TEST(DesktopInfo, OriginVoteAndIconSizePerMonitor) {
  struct Case {
    const char* name;
    std::vector<backend::IconSnapshot> icons;
    int shell_icon_size;
    std::optional<motion::Point> origin1, origin2;
    std::int32_t icon1, icon2;
  };
  const std::vector<Case> cases = {
      {"no icons: no origins", {}, 48, std::nullopt, std::nullopt, 48, 72},
      {"majority wins; the taskbar and other monitors do not vote",
       {icon_at(12, 4), icon_at(87, 104), icon_at(50, 50), icon_at(12, 1045), icon_at(12, 1045), icon_at(1930, 0)},
       48, motion::Point{12, 4}, motion::Point{1930, -200}, 48, 72},
      {"an even split has no origin", {icon_at(12, 4), icon_at(50, 50)}, 48, std::nullopt, std::nullopt, 48, 72},
      {"negative offsets wrap into the cell", {icon_at(1920 + 10, -200 + 5)}, 48, std::nullopt,
       motion::Point{1930, -195}, 48, 72},
      {"tiny Shell icons are at least 16", {}, 10, std::nullopt, std::nullopt, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSpec spec = two_monitors();
    spec.icon_size = c.shell_icon_size;
    VirtualRig rig(spec);
    auto info = rig.backend->desktop_info(c.icons);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bounds, (motion::Rect{0, -200, 4480, 1240}));
    ASSERT_EQ(info->grids.size(), 2u);
    EXPECT_EQ(info->grids[0].origin, c.origin1);
    EXPECT_EQ(info->grids[1].origin, c.origin2);
    EXPECT_EQ(info->grids[0].icon_size, (motion::Size{c.icon1, c.icon1}));
    EXPECT_EQ(info->grids[1].icon_size, (motion::Size{c.icon2, c.icon2}));
    EXPECT_TRUE(info->grids[1].origin_inferred);
  }
}

TEST(DesktopInfo, Failures) {
  struct Case {
    const char* name;
    std::function<void(VirtualRig&)> arrange;
    ErrorKind kind;
    std::string message;
    bool drops_view;
  };
  const std::vector<Case> cases = {
      {"icon size query",
       [](VirtualRig& r) { r.fail("IFolderView2::GetViewModeAndIconSize", kE_FAIL, 0, 1); },
       ErrorKind::BackendUnavailable, "icon size query failed: Unspecified error (0x80004005)", true},
      {"no ListView", [](VirtualRig& r) { r.fail("FindWindowExW", kE_FAIL, 0, 1); },
       ErrorKind::BackendUnavailable, "desktop ListView is unavailable", false},
      {"spacing query", [](VirtualRig& r) { r.fail("SendMessageTimeoutW", kE_FAIL, 0, 1); },
       ErrorKind::BackendUnavailable, "live desktop grid spacing is unavailable", true},
      {"monitor enumeration", [](VirtualRig& r) { r.fail("EnumDisplayMonitors", kE_FAIL, 0, 1); },
       ErrorKind::BackendUnavailable, "EnumDisplayMonitors returned FALSE", false},
      {"no monitors", [](VirtualRig& r) { r.desk->change_display({}); }, ErrorKind::BackendUnavailable,
       "no desktop monitors", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualRig rig;
    ASSERT_TRUE(rig.backend->get_flags());
    c.arrange(rig);
    auto r = rig.backend->desktop_info({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().detail, c.message);
    EXPECT_EQ(rig.backend->view_window() == 0, c.drops_view);
  }
  {
    DesktopSpec spec = two_monitors();
    spec.icon_size = 0;
    VirtualRig rig(spec);
    auto r = rig.backend->desktop_info({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "invalid Shell icon size");
  }
  {
    // The grid's own checks come back as they are.
    DesktopSpec spec = two_monitors();
    spec.monitors[0].work_area = RECT{0, 0, 0, 0};
    VirtualRig rig(spec);
    auto r = rig.backend->desktop_info({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidGrid);
  }
}

TEST(DesktopInfo, AHungListViewCostsAtMostTheTimeout) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  rig.desk->hang_listview(true);
  const std::uint64_t start = rig.desk->GetTickCount64();
  auto r = rig.backend->desktop_info({});
  const std::uint64_t waited = rig.desk->GetTickCount64() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "live desktop grid spacing is unavailable");
  EXPECT_GE(waited, 1000u);
  EXPECT_EQ(rig.backend->view_window(), 0u);
  rig.desk->hang_listview(false);
  EXPECT_TRUE(rig.backend->desktop_info({}));
}

}  // namespace
}  // namespace tdr::test
