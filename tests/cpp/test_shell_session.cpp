// The Shell connection, flags, repaint and the hide guard, against the
// virtual desktop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "engine/controller.hpp"
#include "engine/handle.hpp"
#include "virtual_rig.hpp"
#include "windows/error_text.hpp"
#include "windows/painter.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using windows::FWF_HIDEICONS;
using windows::ShellHideGuard;

// The EXPECT on the kind does not stop the test, so the detail is still returned and compared.
// Each text check that goes through here therefore also pins the error kind.
std::string error_message(const CoreError& e) {
  EXPECT_EQ(e.kind, ErrorKind::BackendUnavailable);
  return e.detail;
}

// The connection is a chain of COM calls, and each row breaks one link. The order of the rows is
// the order of the chain, from the ShellWindows object to the folder view. A message prefix that
// names the wrong step would send whoever reads the log to the wrong call.
TEST(ShellSession, EachStepOfTheConnectionNamesItsCall) {
  struct Case {
    const char* call;
    const char* prefix;
  };
  const Case cases[] = {
      {"CoCreateInstance", "CoCreateInstance(ShellWindows) failed: "},
      {"IShellWindows::FindWindowSW", "IShellWindows::FindWindowSW(CSIDL_DESKTOP) failed: "},
      {"IDispatch::QueryInterface", "IDispatch \xE2\x86\x92 IServiceProvider cast failed: "},
      {"IServiceProvider::QueryService", "IServiceProvider::QueryService(SID_STopLevelBrowser) failed: "},
      {"IShellBrowser::QueryActiveShellView", "IShellBrowser::QueryActiveShellView failed: "},
      {"IShellView::GetWindow", "IShellView::GetWindow failed: "},
      {"IShellView::QueryInterface", "IShellView \xE2\x86\x92 IFolderView2 cast failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    VirtualRig rig;
    // The last argument is how many times the call fails. With 1, the first connection attempt
    // uses up the fault and the second get_flags() below runs undisturbed.
    rig.fail(c.call, kE_ACCESSDENIED, 0, 1);
    auto r = rig.backend->get_flags();
    ASSERT_FALSE(r);
    // The detail is the step's prefix, the system's text for the code, then the code itself in
    // brackets as eight hex digits.
    EXPECT_EQ(error_message(r.error()), std::string(c.prefix) + "Access is denied. (0x80070005)");
    // Nothing is retried within the operation; the next one starts over and
    // gets through.
    EXPECT_EQ(rig.desk->calls("IFolderView2::GetCurrentFolderFlags"), 0u);
    ASSERT_TRUE(rig.backend->get_flags());
    // One CoCreateInstance belongs to the failed attempt and one to the repeat. This holds for the
    // row that fails CoCreateInstance itself too, because a refused call is still counted.
    EXPECT_EQ(rig.desk->calls("CoCreateInstance"), 2u);
  }
}

// A COM call can report success and still hand back no object. The session must test the pointer
// as well as the HRESULT, or it would go on to use a null view. The message keeps the code that
// was really returned, which is why it reads as a success text after "failed".
TEST(ShellSession, SuccessWithoutAnObjectCountsAsFailureWithSOk) {
  VirtualRig rig;
  rig.fail("IShellBrowser::QueryActiveShellView", kS_OK, 0, 1);
  auto r = rig.backend->get_flags();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "IShellBrowser::QueryActiveShellView failed: The operation completed successfully. (0x00000000)");
}

TEST(ShellSession, ErrorTextSources) {
  VirtualRig rig;
  Platform& p = *rig.desk;
  // The thread's error information wins over the system table when the
  // failing object says its failures leave a description there.
  ASSERT_TRUE(rig.desk->fail(Fault{"IFolderView2::GetCurrentFolderFlags", kE_FAIL, 0, 1, u"Explorer is busy  \r\n"}));
  auto r = rig.backend->get_flags();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "IFolderView2::GetCurrentFolderFlags failed: Explorer is busy (0x80004005)");
  // No object to ask: a function's failure is the system's text.
  ASSERT_TRUE(rig.desk->fail(Fault{"CoCreateInstance", kE_FAIL, 0, 1, u"Explorer is busy"}));
  r = rig.backend->get_flags();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "CoCreateInstance(ShellWindows) failed: Unspecified error (0x80004005)");
  // A description another call left behind (a failure the session shrugs
  // off) is not attached to a later failure of something else.
  {
    VirtualRig stale;
    auto icons = stale.backend->list_icons();
    ASSERT_TRUE(icons);
    ASSERT_TRUE(stale.desk->fail(
        Fault{"IFolderView2::GetViewModeAndIconSize", kE_FAIL, 0, 1, u"stale description"}));
    stale.fail("CreateWindowExW", kE_FAIL, 0, 1);
    backend::OverlayInstance inst;
    inst.id = (*icons)[0].id;
    auto begun = stale.backend->begin_overlay_session({inst}, {});
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().detail, "CreateWindowExW: HRESULT 0x80004005 \xE2\x80\x94 Unspecified error");
  }
  // Codes of facility NT come from ntdll's table, bit cleared; unknown codes
  // are the number alone.
  EXPECT_EQ(windows::error_text(p, hresult(0xD0000022)),
            "{Access Denied}\r\nA process has requested access to an object, but has not been granted those access "
            "rights. (0xD0000022)");
  EXPECT_EQ(windows::error_text(p, hresult(0x8123ABCD)), "0x8123ABCD");
  EXPECT_EQ(windows::error_text(p, hresult_from_win32(kERROR_TIMEOUT)),
            "This operation returned because the timeout period expired. (0x800705B4)");
}

// Every code the graphics stack returns carries words, where the system's
// table has none of its own: the device losses above all, which used to end
// their messages in a bare dash.
TEST(ShellSession, GraphicsCodesCarryTheirWords) {
  VirtualRig rig;
  Platform& p = *rig.desk;
  struct Case {
    std::uint32_t code;
    const char* words;
  };
  const Case cases[] = {
      {0x887A0001, "call that is invalid"},         // DXGI_ERROR_INVALID_CALL
      {0x887A0004, "not supported on this system"},  // DXGI_ERROR_UNSUPPORTED (the system's own)
      {0x887A0005, "GPU device instance has been suspended"},  // DXGI_ERROR_DEVICE_REMOVED
      {0x887A0006, "GPU will not respond to more commands"},   // DXGI_ERROR_DEVICE_HUNG
      {0x887A0007, "some other application submitted invalid commands"},  // DXGI_ERROR_DEVICE_RESET
      {0x887A000A, "GPU was busy"},                   // DXGI_ERROR_WAS_STILL_DRAWING
      {0x887A0020, "driver's state is probably corrupt"},  // DXGI_ERROR_DRIVER_INTERNAL_ERROR
      {0x887C0002, "file was not found"},             // D3D11_ERROR_FILE_NOT_FOUND
      {0x88990001, "not in the correct state"},       // D2DERR_WRONG_STATE
      {0x8899000C, "presentation error"},             // D2DERR_RECREATE_TARGET
      {0x88990016, "Push and pop calls were unbalanced"},  // D2DERR_PUSH_POP_UNBALANCED
      {0x88980801, "between BeginDraw and EndDraw"},  // DCOMPOSITION_ERROR_SURFACE_BEING_RENDERED
  };
  for (const Case& c : cases) {
    const HRESULT hr = hresult(c.code);
    const std::string hex = windows::hresult_hex(hr);
    const std::string text = windows::error_text(p, hr);
    EXPECT_NE(text.find(c.words), std::string::npos) << hex << ": " << text;
    EXPECT_EQ(text.substr(text.size() - hex.size() - 3), " (" + hex + ")") << text;
    // The overlay's step format and the renderers' form carry the same words.
    const std::string step = windows::overlay_step_error(p, "D3D11CreateDevice", hr).detail;
    EXPECT_EQ(step.rfind("D3D11CreateDevice: HRESULT " + hex + " \u2014 ", 0), 0u) << step;
    EXPECT_NE(step.find(c.words), std::string::npos) << step;
    EXPECT_EQ(windows::d3d_error(p, hr).detail, "D3D11: " + text);
  }
  // A code outside the graphics stack that the system does not know stays a number.
  EXPECT_EQ(windows::graphics_text(hresult(0x80070057)), "");
}

// CoInitializeEx and CoUninitialize must balance on a thread. Two different operations share one
// initialisation, and the matching release comes when the backend is destroyed.
TEST(ShellSession, ComIsInitialisedOnceAndReleasedWithTheBackend) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  ASSERT_TRUE(rig.backend->list_icons());
  EXPECT_EQ(rig.desk->calls("CoInitializeEx"), 1u);
  EXPECT_EQ(rig.desk->com_apartments(), 1u);
  // Only the backend is destroyed here. The virtual desktop stays alive so that its counters can
  // show what the backend released.
  rig.backend.reset();
  EXPECT_EQ(rig.desk->calls("CoUninitialize"), 1u);
  EXPECT_EQ(rig.desk->com_apartments(), 0u);
  EXPECT_EQ(rig.desk->live_item_ids(), 0);  // the id cache freed its lists
}

TEST(ShellSession, ComFailureAndTheApartmentOfAnotherMode) {
  {
    VirtualRig rig;
    rig.fail("CoInitializeEx", kE_OUTOFMEMORY, 0, 1);
    auto r = rig.backend->get_flags();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail,
              "CoInitializeEx failed: Not enough memory resources are available to complete this operation. "
              "(0x8007000E)");
    // Not initialised, so nothing to undo; the next call tries again.
    ASSERT_TRUE(rig.backend->get_flags());
    // One initialisation failed and one succeeded, so only the second is owed a release. The
    // apartment count has to come back to exactly zero.
    rig.backend.reset();
    EXPECT_EQ(rig.desk->com_apartments(), 0u);
  }
  {
    // A thread already in the other apartment: S_FALSE is success, a mode
    // clash is not.
    VirtualRig rig;
    // The test itself puts the thread into the multithreaded apartment first. The backend asks for
    // the other mode and gets 0x80010106, which it must report instead of carrying on in the wrong
    // apartment.
    ASSERT_EQ(rig.desk->CoInitializeEx(kCOINIT_MULTITHREADED), kS_OK);
    auto r = rig.backend->get_flags();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "CoInitializeEx failed: Cannot change thread mode after it is set. (0x80010106)");
    // This pairs with the test's own CoInitializeEx above. The backend's attempt failed, so it has
    // nothing of its own to release.
    rig.desk->CoUninitialize();
  }
}

// Connecting takes several COM calls, so the view is kept between operations. Any of the two flag
// calls failing is taken as a sign that the view may be dead: the cache is dropped, the error is
// returned, and the next operation connects afresh.
TEST(ShellSession, TheViewIsCachedUntilAShellCallFails) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  ASSERT_TRUE(rig.backend->get_flags());
  EXPECT_EQ(rig.desk->calls("CoCreateInstance"), 1u);
  EXPECT_EQ(rig.backend->view_window(), rig.desk->view_window());

  struct Case {
    const char* call;
    // Both operations are brought to one signature so that the loop can treat them alike. The read
    // drops its value and passes on only the error.
    std::function<CoreResult<Unit>(windows::WindowsBackend&)> op;
    const char* message;
  };
  const Case cases[] = {
      {"IFolderView2::SetCurrentFolderFlags", [](auto& b) { return b.apply_flags(1, 1); },
       "IFolderView2::SetCurrentFolderFlags failed: Unspecified error (0x80004005)"},
      {"IFolderView2::GetCurrentFolderFlags",
       [](auto& b) -> CoreResult<Unit> {
         if (auto r = b.get_flags(); !r) return fail(r.error());
         return Unit{};
       },
       "IFolderView2::GetCurrentFolderFlags failed: Unspecified error (0x80004005)"},
  };
  // Starts at 1 for the connection made above. The failing operation runs on the cached view and
  // opens none, so each row adds just the one made by the get_flags() after it: 2, then 3.
  std::uint64_t connections = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    rig.fail(c.call, kE_FAIL, 0, 1);
    auto r = c.op(*rig.backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, c.message);
    // A zero handle shows that the cached view was dropped along with the failure.
    EXPECT_EQ(rig.backend->view_window(), 0u);
    ASSERT_TRUE(rig.backend->get_flags());
    EXPECT_EQ(rig.desk->calls("CoCreateInstance"), ++connections);
  }
}

TEST(ShellSession, FlagsKeepBitsOutsideTheMask) {
  VirtualRig rig;
  rig.desk->set_flags(0x00F0);
  // The first argument is the mask, the second the new value. 0x00F0 without the mask 0x0030
  // leaves 0x00C0; of the value 0x0101 no bit lies inside the mask, so nothing is added. Value
  // bits outside the mask must not leak into the folder's flags.
  ASSERT_TRUE(rig.backend->apply_flags(0x0030, 0x0101));
  EXPECT_EQ(rig.desk->flags(), 0x00C0u);
  EXPECT_EQ(*rig.backend->get_flags(), 0x00C0u);
}

TEST(ShellSession, TheFirstCallAfterAnExplorerRestartReconnects) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  rig.desk->restart_explorer();
  const std::uint64_t start = rig.desk->GetTickCount64();
  auto r = rig.backend->get_flags();
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(rig.backend->view_window(), rig.desk->view_window());
  // It waited for the new Explorer to register its desktop, and no longer.
  const std::uint64_t waited = rig.desk->GetTickCount64() - start;
  EXPECT_GE(waited, 250u);
  EXPECT_LT(waited, 1500u);
}

TEST(ShellSession, AConnectionLostMidCallFailsThatCallAndTheNextReconnects) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  // The proxy dies as the call is made (the window check before it passed).
  rig.desk->fail({"IFolderView2::GetCurrentFolderFlags", kRPC_S_SERVER_UNAVAILABLE, 0, 1, std::nullopt});
  auto r = rig.backend->get_flags();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "IFolderView2::GetCurrentFolderFlags failed: The RPC server is unavailable. (0x800706BA)");
  ASSERT_TRUE(rig.backend->get_flags());
}

TEST(ShellSession, AnExplorerThatNeverRegistersFailsWithinTheBound) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  rig.desk->restart_explorer();
  rig.desk->fail({"IShellWindows::FindWindowSW", kS_FALSE, 0, std::nullopt, std::nullopt});
  const std::uint64_t start = rig.desk->GetTickCount64();
  auto r = rig.backend->get_flags();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "IShellWindows::FindWindowSW(CSIDL_DESKTOP) failed: The operation completed successfully. (0x00000000)");
  const std::uint64_t waited = rig.desk->GetTickCount64() - start;
  EXPECT_GE(waited, 1900u);
  EXPECT_LT(waited, 5000u);
}

TEST(ShellSession, Redraw) {
  VirtualRig rig;
  auto& sink = CaptureSink::get();
  // Nothing has connected yet. A repaint is not worth opening a connection for, so the call is
  // skipped with a debug event and RedrawWindow is never reached.
  rig.backend->redraw_view();
  const auto skipped = sink.named("RedrawWindow skipped: no cached folder-view HWND");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::Debug);
  EXPECT_EQ(skipped[0].target, "tdr_platform_windows::com");
  EXPECT_EQ(rig.desk->calls("RedrawWindow"), 0u);

  ASSERT_TRUE(rig.backend->get_flags());
  rig.backend->redraw_view();
  EXPECT_EQ(rig.desk->calls("RedrawWindow"), 1u);
  EXPECT_TRUE(sink.named("RedrawWindow returned FALSE").empty());

  // A view window that died: logged, nothing returned.
  rig.desk->destroy_view_window();
  // Empties the sink, so that the events checked next come from the repaint of the dead window
  // alone.
  sink.take();
  rig.backend->redraw_view();
  const auto failed_events = sink.named("RedrawWindow returned FALSE");
  ASSERT_EQ(failed_events.size(), 1u);
  const log::Event& e = failed_events[0];
  EXPECT_EQ(e.level, log::Level::Warn);
  char hwnd[32];
  // The handle is read after the failed repaint. A dropped cache would give 0x0 here, so the match
  // also shows that a failed repaint, unlike a failed flag call, leaves the cached view in place.
  std::snprintf(hwnd, sizeof hwnd, "0x%llx", static_cast<unsigned long long>(rig.backend->view_window()));
  EXPECT_EQ(field(e, "hwnd"), hwnd);
  // The last Win32 error, 1400 or 0x578, is logged in its HRESULT form.
  EXPECT_EQ(field(e, "hresult"), "0x80070578");
  EXPECT_EQ(field(e, "message"), "Invalid window handle.");
}

// The guard hides the icons in two independent ways, the folder flag and hiding the ListView
// window, and keeps a separate record of each. Restore has to undo both and leave the other folder
// flags as they were.
TEST(ShellHideGuard, HideAndRestore) {
  VirtualRig rig;
  auto& sink = CaptureSink::get();
  ASSERT_TRUE(rig.backend->get_flags());
  const DWORD before = rig.desk->flags();
  {
    ShellHideGuard guard(rig.desk);
    guard.hide(*rig.backend);
    EXPECT_TRUE(guard.flag_set());
    EXPECT_TRUE(guard.listview_hidden());
    EXPECT_EQ(guard.listview(), rig.desk->listview_window());
    EXPECT_FALSE(rig.desk->listview_visible());
    // Comparing with the earlier flags plus one bit catches a write that would disturb any other
    // flag.
    EXPECT_EQ(rig.desk->flags(), before | FWF_HIDEICONS);
    EXPECT_FALSE(rig.desk->icons_visible());
    const auto hidden = sink.named("real icons hidden");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(field(hidden[0], "flag_set"), "true");
    EXPECT_EQ(field(hidden[0], "syslistview_hidden"), "true");

    guard.restore(*rig.backend);
    EXPECT_FALSE(guard.flag_set());
    EXPECT_FALSE(guard.listview_hidden());
    EXPECT_TRUE(rig.desk->icons_visible());
    EXPECT_EQ(rig.desk->flags(), before);
    EXPECT_EQ(sink.named("real icons restored").size(), 1u);
  }
  // The guard has been destroyed by now. After a full restore its record of the flag is clear, so
  // the destructor has nothing to warn about.
  EXPECT_TRUE(sink.named("ShellHideGuard dropped with FWF_HIDEICONS still set \xE2\x80\x94 the next "
                         "begin_overlay_session will clear it")
                  .empty());
}

TEST(ShellHideGuard, EachStepFailsAlone) {
  auto& sink = CaptureSink::get();
  {
    // The flag cannot be set: the ListView alone hides the icons.
    VirtualRig rig;
    ASSERT_TRUE(rig.backend->get_flags());
    // Only one write is refused. That is enough, since hide() does not repeat it: flag_set() stays
    // false.
    rig.fail("IFolderView2::SetCurrentFolderFlags", kE_FAIL, 0, 1);
    ShellHideGuard guard(rig.desk);
    guard.hide(*rig.backend);
    EXPECT_FALSE(guard.flag_set());
    const auto warned = sink.named("failed to set FWF_HIDEICONS; falling back to SysListView32 hide only");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field(warned[0], "error"),
              "desktop backend is unavailable: IFolderView2::SetCurrentFolderFlags failed: Unspecified error "
              "(0x80004005)");
    // The failed write dropped the view; the guard reconnects to find the
    // ListView.
    EXPECT_TRUE(guard.listview_hidden());
    EXPECT_FALSE(rig.desk->icons_visible());
    // The first connection is the get_flags() above, the second is made by the guard after the
    // refused write had cleared the cache.
    EXPECT_EQ(rig.desk->calls("CoCreateInstance"), 2u);
    guard.restore(*rig.backend);
    EXPECT_TRUE(rig.desk->icons_visible());
  }
  {
    // No ListView found: the flag alone hides them.
    VirtualRig rig;
    ASSERT_TRUE(rig.backend->get_flags());
    rig.fail("FindWindowExW", kE_FAIL, 0, 1);
    ShellHideGuard guard(rig.desk);
    guard.hide(*rig.backend);
    EXPECT_TRUE(guard.flag_set());
    EXPECT_FALSE(guard.listview_hidden());
    // Either measure is enough by itself: here the window is still shown and the flag alone makes
    // the icons disappear.
    EXPECT_FALSE(rig.desk->icons_visible());
    guard.restore(*rig.backend);
    EXPECT_TRUE(rig.desk->icons_visible());
  }
}

TEST(ShellHideGuard, AFailedClearLogsAnErrorThenTheDropWarns) {
  VirtualRig rig;
  auto& sink = CaptureSink::get();
  ASSERT_TRUE(rig.backend->get_flags());
  {
    ShellHideGuard guard(rig.desk);
    guard.hide(*rig.backend);
    sink.take();
    // Refused for good: no retry helps.
    rig.fail("IFolderView2::SetCurrentFolderFlags", kE_ACCESSDENIED, 0, 1000);
    guard.restore(*rig.backend);
    rig.desk->clear_faults();
    EXPECT_TRUE(guard.flag_set());
    EXPECT_TRUE(rig.desk->listview_visible());  // shown before the flag was tried
  }
  const auto events = sink.take();
  std::vector<std::pair<log::Level, std::string>> seen;
  for (const auto& e : events) seen.emplace_back(e.level, e.message);
  const std::vector<std::pair<log::Level, std::string>> expected = {
      {log::Level::Error, "failed to clear FWF_HIDEICONS \xE2\x80\x94 desktop icons may stay hidden"},
      {log::Level::Debug, "real icons restored"},
      {log::Level::Warn,
       "ShellHideGuard dropped with FWF_HIDEICONS still set \xE2\x80\x94 the next begin_overlay_session will clear "
       "it"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, FWF_HIDEICONS);

  // The next session start finds the stale flag and clears it.
  rig.backend->clear_stale_hide_flag();
  const auto stale =
      sink.named("found stale FWF_HIDEICONS at overlay session start \xE2\x80\x94 assuming a prior session crashed; "
                 "clearing");
  ASSERT_EQ(stale.size(), 1u);
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%08x", static_cast<unsigned>(rig.desk->flags() | FWF_HIDEICONS));
  EXPECT_EQ(field(stale[0], "flags"), flags);
  EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, 0u);
  EXPECT_TRUE(rig.desk->icons_visible());
}

TEST(ShellHideGuard, RestoreOutlastsTransientFailures) {
  // Refused a few times in a row (the Shell busy, the view reconnecting):
  // the retries with their back-off clear the flag, within about 2 s.
  for (const std::uint32_t refusals : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(refusals);
    VirtualRig rig;
    auto& sink = CaptureSink::get();
    ASSERT_TRUE(rig.backend->get_flags());
    ShellHideGuard guard(rig.desk);
    guard.hide(*rig.backend);
    sink.take();
    rig.fail("IFolderView2::SetCurrentFolderFlags", kE_FAIL, 0, refusals);
    const auto writes = rig.desk->calls("IFolderView2::SetCurrentFolderFlags");
    const auto started = std::chrono::steady_clock::now();
    guard.restore(*rig.backend);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(guard.flag_set());
    EXPECT_TRUE(rig.desk->icons_visible());
    EXPECT_EQ(rig.desk->calls("IFolderView2::SetCurrentFolderFlags") - writes, refusals + 1);
    EXPECT_TRUE(sink.named("failed to clear FWF_HIDEICONS \xE2\x80\x94 desktop icons may stay hidden").empty());
  }
}

TEST(ShellHideGuard, RestoreGivesUpWithinItsBound) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  ShellHideGuard guard(rig.desk);
  guard.hide(*rig.backend);
  rig.fail("IFolderView2::SetCurrentFolderFlags", kE_FAIL, 0, 1000);
  const auto started = std::chrono::steady_clock::now();
  guard.restore(*rig.backend);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(guard.flag_set());
  EXPECT_EQ(CaptureSink::get().named("failed to clear FWF_HIDEICONS \xE2\x80\x94 desktop icons may stay hidden").size(),
            1u);
  // Once the Shell takes writes again, one more restore finishes the job.
  rig.desk->clear_faults();
  guard.restore(*rig.backend);
  EXPECT_FALSE(guard.flag_set());
  EXPECT_TRUE(rig.desk->icons_visible());
}

// The first attempt to clear the flag hits the dead view and drops it; the second runs on a new
// connection. Without that retry an Explorer restart during a session would leave the icons
// hidden.
TEST(ShellHideGuard, RestoreReconnectsOnceWhenTheViewWentStale) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  ShellHideGuard guard(rig.desk);
  guard.hide(*rig.backend);
  ASSERT_FALSE(rig.desk->icons_visible());
  rig.desk->restart_explorer();  // the cached view is now a dead proxy
  guard.restore(*rig.backend);
  EXPECT_FALSE(guard.flag_set());
  EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, 0u);
  EXPECT_TRUE(rig.desk->icons_visible());
  // The first failed attempt is not an error for the log, because the retry succeeded.
  EXPECT_TRUE(CaptureSink::get().named("failed to clear FWF_HIDEICONS \xE2\x80\x94 desktop icons may stay hidden").empty());
}

// The destructor is given no backend, so it cannot clear the folder flag and can only warn about
// it. The ListView needs no more than the platform the guard was built with, so it is shown again.
TEST(ShellHideGuard, DroppedWithoutABackendShowsTheListView) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  {
    ShellHideGuard guard(rig.desk);
    guard.hide(*rig.backend);
    ASSERT_FALSE(rig.desk->listview_visible());
  }
  EXPECT_TRUE(rig.desk->listview_visible());
  EXPECT_EQ(CaptureSink::get()
                .named("ShellHideGuard dropped with FWF_HIDEICONS still set \xE2\x80\x94 the next "
                       "begin_overlay_session will clear it")
                .size(),
            1u);
}

TEST(ShellHideGuard, StaleFlagCheckWritesOnlyWhenTheBitIsSet) {
  VirtualRig rig;
  // The read finds the bit clear, so there is nothing to write. Writing anyway would be a needless
  // change to the user's folder view at each session start.
  rig.backend->clear_stale_hide_flag();
  EXPECT_EQ(rig.desk->calls("IFolderView2::SetCurrentFolderFlags"), 0u);
  // A failing read is ignored too.
  rig.fail("IFolderView2::GetCurrentFolderFlags", kE_FAIL, 0, 1);
  // With the read failing, the state of the bit is unknown, and no write is made on a guess.
  rig.backend->clear_stale_hide_flag();
  EXPECT_EQ(rig.desk->calls("IFolderView2::SetCurrentFolderFlags"), 0u);
}

// ---- broadcasts: a program that sends a message to every top-level window
// waits for each, COM's hidden window of every single-threaded apartment
// among them ----------------------------------------------------------------

constexpr UINT kWM_SETTINGCHANGE = 0x001A;

TEST(ShellSession, ABroadcastWaitsForEveryApartmentThatTakesNoMessages) {
  struct Case {
    const char* what;
    DWORD mode;
    bool pumps;
    bool answered;
  };
  const Case cases[] = {
      {"single-threaded, waiting without taking messages", kCOINIT_APARTMENTTHREADED, false, false},
      {"single-threaded, taking messages while it waits", kCOINIT_APARTMENTTHREADED, true, true},
      {"multithreaded: no window to answer for", kCOINIT_MULTITHREADED, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualRig rig;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, stop = false;
    std::thread other([&] {
      EXPECT_EQ(rig.desk->CoInitializeEx(c.mode), kS_OK);
      std::unique_lock g(m);
      ready = true;
      cv.notify_all();
      while (!stop) {
        if (c.pumps) {
          g.unlock();
          MSG msg;
          while (rig.desk->PeekMessageW(&msg, 0, 0, 0, kPM_REMOVE)) {
          }
          g.lock();
          cv.wait_for(g, std::chrono::milliseconds(5));
        } else {
          cv.wait(g);
        }
      }
      g.unlock();
      rig.desk->CoUninitialize();
    });
    {
      std::unique_lock g(m);
      cv.wait(g, [&] { return ready; });
    }
    const auto bound = c.answered ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(200);
    EXPECT_EQ(rig.desk->send_broadcast(kWM_SETTINGCHANGE, bound), c.answered);
    {
      std::lock_guard g(m);
      stop = true;
    }
    cv.notify_all();
    other.join();
    // The apartment's window went with it.
    EXPECT_TRUE(rig.desk->send_broadcast(kWM_SETTINGCHANGE, std::chrono::milliseconds(10000)));
  }
}

// The worker's thread is in an apartment from its first Shell call on; while
// it waits for the next request it still takes what is sent to it, before a
// run and after one (whose overlay window came and went).
TEST(ShellSession, AnIdleControllerHoldsNoBroadcaster) {
  VirtualRig rig;
  const std::shared_ptr<VirtualDesktop> desk = rig.desk;
  auto made = engine::Controller::spawn(std::move(rig.backend));
  ASSERT_TRUE(made.ok());
  engine::Controller& c = **made;
  auto icons = c.list_icons();
  ASSERT_TRUE(icons.ok());
  ASSERT_EQ(desk->com_apartments(), 1u);
  EXPECT_TRUE(desk->send_broadcast(kWM_SETTINGCHANGE, std::chrono::milliseconds(10000)));

  engine::IconAnimationSpec spec;
  spec.id = icons->front().id;
  spec.target = {600, 300};
  spec.duration = motion::Duration::fixed(TimeSpan::from_millis(100));
  spec.curve_x = spec.curve_y = motion::Curve::easing(motion::Easing::Linear);
  auto h = c.animate({spec}, {});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->wait(), engine::FinishReason::completed());
  EXPECT_TRUE(desk->send_broadcast(kWM_SETTINGCHANGE, std::chrono::milliseconds(10000)));
}

}  // namespace
}  // namespace tdr::test
