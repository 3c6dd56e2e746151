// The desktop backend on the native platform, end to end: what works under
// Wine gives its results, and what Wine lacks comes back as an error that
// names the failing call, never as a crash.

#include <algorithm>
#include <string>
#include <thread>

#include "effects/effect.hpp"
#include "native_rig.hpp"
#include "platform/hlsl_compiler.hpp"
#include "windows/artwork.hpp"
#include "windows/painter.hpp"
#include "windows/sprite_renderer.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::test {
namespace {

std::shared_ptr<platform::Platform> native_ptr() { return platform::native::make_native_platform(); }

TEST(NativeBackend, MonitorsAreTheDisplay) {
  windows::WindowsBackend backend(native_ptr());
  auto monitors = backend.list_monitors();
  ASSERT_TRUE(monitors) << monitors.error().message();
  ASSERT_EQ(monitors->size(), 1u);
  const motion::MonitorInfo& m = (*monitors)[0];
  EXPECT_TRUE(m.is_primary);
  EXPECT_EQ(m.bounds.left, 0);
  EXPECT_EQ(m.bounds.top, 0);
  EXPECT_EQ(m.bounds.right, kScreenWidth);
  EXPECT_EQ(m.bounds.bottom, kScreenHeight);
  EXPECT_EQ(m.scale_factor, 1.0f);
  EXPECT_FALSE(m.name.empty());
}

// Wine's desktop view answers the connection but not the items, the flags
// or the positions: each request fails with the view's E_NOTIMPL and its text.
TEST(NativeBackend, WinesMissingFolderViewCallsAreCleanErrors) {
  windows::WindowsBackend backend(native_ptr());
  auto expect_not_implemented = [](const CoreError& e) {
    const std::string text = e.message();
    EXPECT_NE(text.find("0x80004001"), std::string::npos) << text;
    EXPECT_NE(text.find("Not implemented"), std::string::npos) << text;
  };
  auto icons = backend.list_icons();
  ASSERT_FALSE(icons);
  expect_not_implemented(icons.error());
  auto flags = backend.get_flags();
  ASSERT_FALSE(flags);
  expect_not_implemented(flags.error());
  auto applied = backend.apply_flags(platform::kFWF_NOICONS, 0);
  ASSERT_FALSE(applied);
  expect_not_implemented(applied.error());
}

// The off-screen scene needs Direct3D 11, Direct2D and DirectWrite only,
// all of which Wine has: an empty scene renders a transparent frame, also
// after the staging texture of the one before was discarded.
TEST(NativeBackend, AnEmptySceneRendersTransparent) {
  windows::WindowsBackend backend(native_ptr());
  backend::Canvas canvas;
  canvas.width = 64;
  canvas.height = 48;
  auto scene = backend.prepare_scene(canvas, {}, {});
  ASSERT_TRUE(scene) << scene.error().message();
  for (const double seconds : {0.25, 0.5}) {
    auto frame = (*scene)->render_scene_frame({}, seconds, {});
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 48u);
    EXPECT_EQ(frame->seconds, seconds);
    ASSERT_EQ(frame->pixels.size(), 64u * 48u * 4u);
    EXPECT_TRUE(std::all_of(frame->pixels.begin(), frame->pixels.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// Without DirectComposition (or, before it, without the desktop's items) no
// overlay can be made: the session fails with the step's error and leaves
// nothing behind, so a second attempt fails the same way.
TEST(NativeBackend, OverlaySessionFailsCleanlyWithoutComposition) {
  windows::WindowsBackend backend(native_ptr());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto begun = backend.begin_overlay_session({}, {});
    ASSERT_FALSE(begun);
    const std::string text = begun.error().message();
    EXPECT_NE(text.find("0x80004001"), std::string::npos) << text;
    EXPECT_NE(text.find("DCompositionCreateDevice"), std::string::npos) << text;
  }
}

// What the doctor asks of the worker, on a real system: the worker's thread
// made per-monitor aware (V1 where the system refuses V2, as Wine 8 does),
// the process's awareness as the thread had it, the device's feature level
// and whether DirectComposition is there (not under Wine).
TEST(NativeBackend, PlatformFactsOfThisSystem) {
  // What a new thread has, as the system tells it: Wine 8 makes a program
  // without a DPI manifest per-monitor aware (V1), Windows leaves it unaware.
  backend::DpiAwareness process = backend::DpiAwareness::Unknown;
  std::thread([&] {
    platform::Platform& p = native();
    const std::intptr_t context = p.GetThreadDpiAwarenessContext();
    if (p.AreDpiAwarenessContextsEqual(context, platform::kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
      process = backend::DpiAwareness::PerMonitorV2;
      return;
    }
    switch (p.GetAwarenessFromDpiAwarenessContext(context)) {
      case platform::kDPI_AWARENESS_UNAWARE: process = backend::DpiAwareness::Unaware; break;
      case platform::kDPI_AWARENESS_SYSTEM_AWARE: process = backend::DpiAwareness::System; break;
      case platform::kDPI_AWARENESS_PER_MONITOR_AWARE: process = backend::DpiAwareness::PerMonitor; break;
      default: break;
    }
  }).join();
  ASSERT_NE(process, backend::DpiAwareness::Unknown);
  std::thread([&] {
    windows::WindowsBackend backend(native_ptr());
    auto f = backend.platform_facts();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(f->worker_dpi_awareness == backend::DpiAwareness::PerMonitorV2 ||
                f->worker_dpi_awareness == backend::DpiAwareness::PerMonitor)
        << static_cast<int>(f->worker_dpi_awareness) << " " << f->worker_dpi_error;
    EXPECT_EQ(f->worker_dpi_error, "");
    EXPECT_EQ(f->process_dpi_awareness, process);
    ASSERT_TRUE(f->feature_level) << f->device_error;
    EXPECT_TRUE(*f->feature_level == platform::kD3D_FEATURE_LEVEL_11_0 ||
                *f->feature_level == platform::kD3D_FEATURE_LEVEL_11_1)
        << std::hex << *f->feature_level;
    EXPECT_NE(f->adapter, "") << "the adapter names itself";
    if (f->composition) {
      EXPECT_EQ(f->composition_error, "");
    } else {
      EXPECT_NE(f->composition_error.find("DCompositionCreateDevice: HRESULT 0x80004001"), std::string::npos)
          << f->composition_error;
    }
  }).join();
}

}  // namespace
}  // namespace tdr::test

namespace tdr::test {
namespace {

// An item's artwork from the real Shell: the picture at (at least) the size
// asked for, with real pixels. Wine's image factory answers every request
// with a 1 x 1 placeholder: the fetch fails with that, rather than handing
// a one-pixel icon to the renderers.
TEST(NativeBackend, ArtworkComesFromTheShellOrFailsOnAPlaceholder) {
  auto p = native_ptr();
  Apartment sta;
  platform::PIDL item = platform::native::parse_display_name(u"C:\\windows\\notepad.exe");
  ASSERT_TRUE(item);
  for (const bool shield : {false, true}) {
    SCOPED_TRACE(shield);
    auto fetched = windows::fetch_icon_artwork(*p, item.get(), 48, true, shield);
    if (!fetched) {
      const std::string text = fetched.error().message();
      EXPECT_NE(text.find("1 x 1 placeholder for a 48-pixel icon"), std::string::npos) << text;
      continue;
    }
    const backend::IconArtwork& a = fetched->artwork;
    EXPECT_GE(a.width, 48u);
    EXPECT_GE(a.height, 48u);
    ASSERT_EQ(a.pixels.size(), std::size_t{a.row_pitch} * a.height);
    std::size_t opaque = 0;
    for (std::size_t i = 3; i < a.pixels.size(); i += 4) opaque += a.pixels[i] != 0;
    EXPECT_GT(opaque, a.pixels.size() / 4 / 10);
    EXPECT_FALSE(fetched->arrow);  // not a shortcut
  }
  windows::drop_image_caches();
}

}  // namespace
}  // namespace tdr::test

namespace tdr::test {
namespace {

// The sprite renderer over the real devices, for one plain 32 x 32 icon with
// an effect. It paints the atlas with Direct2D and makes its views and
// states; its own sprite program is compiled from our HLSL prelude, which
// Wine's D3DCompile cannot compile: there the preparation fails with the
// compiler's message (file and line), as compiling the program alone does,
// and nothing crashes. On Windows the program compiles and a frame is drawn.
TEST(NativeSpriteRenderer, PreparesOrReportsTheCompilersError) {
  using platform::Com;
  auto p = native_ptr();
  Com<platform::ID3D11Device> device;
  Com<platform::ID3D11DeviceContext> immediate;
  ASSERT_EQ(p->D3D11CreateDevice(nullptr, platform::kD3D_DRIVER_TYPE_HARDWARE, 0,
                                 platform::kD3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, platform::kD3D11_SDK_VERSION,
                                 &device, nullptr, &immediate),
            platform::kS_OK);
  Com<platform::IDXGIDevice> dxgi;
  ASSERT_EQ(device->QueryInterface(&dxgi), platform::kS_OK);
  Com<platform::ID2D1Device> d2d;
  ASSERT_EQ(p->D2D1CreateDevice(dxgi.get(), nullptr, &d2d), platform::kS_OK);
  Com<platform::ID2D1DeviceContext> dc;
  ASSERT_EQ(d2d->CreateDeviceContext(platform::kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &dc), platform::kS_OK);
  auto format = windows::create_label_format(*p, 96);
  ASSERT_TRUE(format) << format.error().message();
  auto brushes = windows::create_painter_brushes(*p, *dc, {"placeholder", "label", "shadow"});
  ASSERT_TRUE(brushes) << brushes.error().message();

  backend::OverlayInstance icon;
  icon.id = "icon";
  icon.artwork = backend::IconArtwork{std::vector<std::uint8_t>(32 * 32 * 4, 0xFF), 32, 32, 32 * 4};
  icon.box_width = icon.box_height = 32;
  icon.origin = {10, 10};
  icon.target = {60, 10};
  icon.effect = effects::Effect{};
  windows::IconResourceMap resources;
  resources.emplace(icon.id, windows::build_icon_resources(*p, *dc, *format, icon));

  auto renderer = windows::prepare_sprite_renderer(*p, device, *dc, *brushes, resources, {icon});
  auto program = effects::compile_shader(effects::ShaderSourceDesc{}, *platform::default_hlsl_compiler());
  if (under_wine()) {
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().kind, ErrorKind::InvalidEffect);
    EXPECT_NE(program.error().detail.find("tdr.hlsl:"), std::string::npos) << program.error().detail;
    ASSERT_FALSE(renderer);
    EXPECT_EQ(renderer.error().kind, ErrorKind::InvalidEffect);
    EXPECT_EQ(renderer.error().detail, program.error().detail);
    return;
  }
  ASSERT_TRUE(program) << program.error().message();
  ASSERT_TRUE(renderer) << renderer.error().message();
}

}  // namespace
}  // namespace tdr::test

namespace tdr::test {
namespace {

// The run's tick pacing on the real system: a timer that fires when asked
// (high-resolution where the system has one), or the system timer at 1 ms,
// and everything given back.
TEST(NativeBackend, TickPacingWaitsAndGivesItsTimerBack) {
  windows::WindowsBackend backend(platform::native::make_native_platform());
  backend.begin_tick_pacing();
  const std::int64_t lead = backend.tick_pacing_lead_ns();
  const std::uint64_t start = native().GetTickCount64();
  backend.wait_tick(20'000'000);
  const std::uint64_t took = native().GetTickCount64() - start;
  if (lead > 0) {
    // GetTickCount64 itself moves on the system tick: a generous margin.
    EXPECT_GE(took, 4u);
    EXPECT_LT(took, 1000u);
  }
  backend.end_tick_pacing();
  // The raw calls the backend makes, as the system answers them.
  const platform::HANDLE timer =
      native().CreateWaitableTimerExW(platform::kCREATE_WAITABLE_TIMER_HIGH_RESOLUTION, platform::kTIMER_ALL_ACCESS);
  if (timer) {
    EXPECT_TRUE(native().SetWaitableTimer(timer, -50'000));  // 5 ms
    EXPECT_EQ(native().WaitForSingleObject(timer, 1000), platform::kWAIT_OBJECT_0);
    EXPECT_TRUE(native().CloseHandle(timer));
  } else {
    EXPECT_EQ(native().GetLastError(), platform::kERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(native().timeBeginPeriod(1), platform::kTIMERR_NOERROR);
  EXPECT_EQ(native().timeEndPeriod(1), platform::kTIMERR_NOERROR);
}

}  // namespace
}  // namespace tdr::test
