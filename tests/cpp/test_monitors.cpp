// Monitors and grid metrics against the virtual desktop.

#include <gtest/gtest.h>

#include <functional>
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

// The contexts the system hands back are its own values: a caller that
// compares them with the constants it passed in is wrong on Windows, and
// here too. They are told apart with AreDpiAwarenessContextsEqual and
// GetAwarenessFromDpiAwarenessContext, which know both.
TEST(DpiAwareness, ContextsHandedBackAreTheSystemsOwn) {
  struct Case {
    std::intptr_t set;
    int awareness;
  };
  const std::vector<Case> cases = {
      {kDPI_AWARENESS_CONTEXT_UNAWARE, kDPI_AWARENESS_UNAWARE},
      {kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE, kDPI_AWARENESS_SYSTEM_AWARE},
      {kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE, kDPI_AWARENESS_PER_MONITOR_AWARE},
      {kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, kDPI_AWARENESS_PER_MONITOR_AWARE},
      {kDPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED, kDPI_AWARENESS_UNAWARE},
  };
  DesktopSpec spec = two_monitors();
  spec.host_dpi_awareness = kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE;
  auto desk = VirtualDesktop::create(spec);
  std::thread([&] {
    // A new thread has the process's awareness until it sets its own.
    const std::intptr_t first = desk->GetThreadDpiAwarenessContext();
    EXPECT_NE(first, kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
    EXPECT_TRUE(desk->AreDpiAwarenessContextsEqual(first, kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE));
    std::intptr_t previous = first;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.set);
      const std::intptr_t before = desk->SetThreadDpiAwarenessContext(c.set);
      ASSERT_NE(before, 0);
      EXPECT_TRUE(desk->AreDpiAwarenessContextsEqual(before, previous));
      const std::intptr_t now = desk->GetThreadDpiAwarenessContext();
      EXPECT_NE(now, c.set) << "the system's value, not the constant";
      EXPECT_TRUE(desk->AreDpiAwarenessContextsEqual(now, c.set));
      EXPECT_EQ(desk->GetAwarenessFromDpiAwarenessContext(now), c.awareness);
      EXPECT_EQ(desk->GetAwarenessFromDpiAwarenessContext(c.set), c.awareness);
      EXPECT_EQ(desk->thread_dpi_awareness(std::this_thread::get_id()), c.set);
      previous = now;
    }
    // V1 and V2 are both per-monitor aware but not the same context.
    EXPECT_FALSE(desk->AreDpiAwarenessContextsEqual(kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE,
                                                    kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
    // A value handed back goes in again, as a saved context does.
    ASSERT_NE(desk->SetThreadDpiAwarenessContext(first), 0);
    EXPECT_EQ(desk->thread_dpi_awareness(std::this_thread::get_id()), kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
    EXPECT_EQ(desk->GetAwarenessFromDpiAwarenessContext(7), kDPI_AWARENESS_INVALID);
    EXPECT_FALSE(desk->AreDpiAwarenessContextsEqual(7, 7));
  }).join();
}

// What the worker tells of the platform: the process's awareness (the
// host's choice), the worker's as it made itself aware, the device's feature
// level and whether DirectComposition is there, each with why when not.
TEST(PlatformFacts, WhatTheWorkerFinds) {
  using A = backend::DpiAwareness;
  struct Case {
    const char* machine;
    std::optional<std::intptr_t> host;
    std::function<void(VirtualRig&)> arrange;
    A process, worker;
    bool worker_error;
    std::optional<std::uint32_t> level;
    const char* device_error;       // a part of it; "" for none
    bool composition;
    const char* composition_error;  // a part of it; "" for none
    bool adapter_named = true;      // when there is a device
  };
  const auto nothing = [](VirtualRig&) {};
  const std::vector<Case> cases = {
      {"an ordinary desktop", std::nullopt, nothing, A::Unaware, A::PerMonitorV2, false, kD3D_FEATURE_LEVEL_11_1, "",
       true, ""},
      {"a system-aware host", kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE, nothing, A::System, A::PerMonitorV2, false,
       kD3D_FEATURE_LEVEL_11_1, "", true, ""},
      {"a per-monitor V2 host", kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, nothing, A::PerMonitorV2,
       A::PerMonitorV2, false, kD3D_FEATURE_LEVEL_11_1, "", true, ""},
      {"a Windows without V2 (before 1703)", std::nullopt,
       [](VirtualRig& r) { r.fail("SetThreadDpiAwarenessContext", hresult_from_win32(kERROR_INVALID_PARAMETER), 0, 1); },
       A::Unaware, A::PerMonitor, false, kD3D_FEATURE_LEVEL_11_1, "", true, ""},
      {"no thread awareness at all", kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE,
       [](VirtualRig& r) { r.fail("SetThreadDpiAwarenessContext", hresult_from_win32(kERROR_INVALID_PARAMETER)); },
       A::System, A::System, true, kD3D_FEATURE_LEVEL_11_1, "", true, ""},
      {"a GPU at 11_0", std::nullopt, [](VirtualRig& r) { r.desk->set_gpu_feature_level(kD3D_FEATURE_LEVEL_11_0); },
       A::Unaware, A::PerMonitorV2, false, kD3D_FEATURE_LEVEL_11_0, "", true, ""},
      {"a GPU at 10_1", std::nullopt, [](VirtualRig& r) { r.desk->set_gpu_feature_level(kD3D_FEATURE_LEVEL_10_1); },
       A::Unaware, A::PerMonitorV2, false, std::nullopt, "no Direct3D feature level 11_0 or higher", false,
       "not tried"},
      {"no composition", std::nullopt, [](VirtualRig& r) { r.fail("DCompositionCreateDevice", kE_NOTIMPL); },
       A::Unaware, A::PerMonitorV2, false, kD3D_FEATURE_LEVEL_11_1, "", false, "DCompositionCreateDevice: HRESULT"},
      {"an adapter that will not say its name", std::nullopt,
       [](VirtualRig& r) { r.fail("IDXGIDevice::GetAdapter", kE_FAIL); }, A::Unaware, A::PerMonitorV2, false,
       kD3D_FEATURE_LEVEL_11_1, "", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    DesktopSpec spec = platform::virtual_desktop::sample_desktop();
    spec.host_dpi_awareness = c.host;
    // On a thread of its own, as the controller's worker: a new thread has
    // the process's awareness.
    std::thread([&] {
      VirtualRig rig(spec);
      c.arrange(rig);
      auto f = rig.backend->platform_facts();
      ASSERT_TRUE(f) << f.error().detail;
      EXPECT_EQ(f->process_dpi_awareness, c.process);
      EXPECT_EQ(f->worker_dpi_awareness, c.worker);
      EXPECT_EQ(!f->worker_dpi_error.empty(), c.worker_error) << f->worker_dpi_error;
      EXPECT_EQ(f->feature_level, c.level);
      if (*c.device_error) {
        EXPECT_NE(f->device_error.find(c.device_error), std::string::npos) << f->device_error;
      } else {
        EXPECT_EQ(f->device_error, "");
      }
      // The adapter is the Vulkan device the simulation draws with.
      EXPECT_EQ(f->adapter, c.level && c.adapter_named ? platform::virtual_desktop::vulkan_device_name() : "");
      EXPECT_EQ(f->composition, c.composition);
      if (*c.composition_error) {
        EXPECT_NE(f->composition_error.find(c.composition_error), std::string::npos) << f->composition_error;
      } else {
        EXPECT_EQ(f->composition_error, "");
      }
      // Nothing was shown: no window of ours, no composition target.
      EXPECT_EQ(rig.desk->calls("CreateWindowExW"), 0u);
      EXPECT_TRUE(rig.desk->icons_visible());
    }).join();
  }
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
