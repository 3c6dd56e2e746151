// The Shell connection, flags, repaint and the hide guard, against the
// virtual desktop.

#include <gtest/gtest.h>

#include "virtual_rig.hpp"
#include "windows/error_text.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using windows::FWF_HIDEICONS;
using windows::ShellHideGuard;

std::string error_message(const CoreError& e) {
  EXPECT_EQ(e.kind, ErrorKind::BackendUnavailable);
  return e.detail;
}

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
    rig.fail(c.call, kE_ACCESSDENIED, 0, 1);
    auto r = rig.backend->get_flags();
    ASSERT_FALSE(r);
    EXPECT_EQ(error_message(r.error()), std::string(c.prefix) + "Access is denied. (0x80070005)");
    // Nothing is retried within the operation; the next one starts over and
    // gets through.
    EXPECT_EQ(rig.desk->calls("IFolderView2::GetCurrentFolderFlags"), 0u);
    ASSERT_TRUE(rig.backend->get_flags());
    EXPECT_EQ(rig.desk->calls("CoCreateInstance"), 2u);
  }
}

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
  // The thread's error information wins over the system table.
  ASSERT_TRUE(rig.desk->fail(Fault{"CoCreateInstance", kE_FAIL, 0, 1, u"Explorer is busy  \r\n"}));
  auto r = rig.backend->get_flags();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "CoCreateInstance(ShellWindows) failed: Explorer is busy (0x80004005)");
  // Codes of facility NT come from ntdll's table, bit cleared; unknown codes
  // are the number alone.
  EXPECT_EQ(windows::error_text(p, hresult(0xD0000022)),
            "{Access Denied}\r\nA process has requested access to an object, but has not been granted those access "
            "rights. (0xD0000022)");
  EXPECT_EQ(windows::error_text(p, hresult(0x8123ABCD)), "0x8123ABCD");
  EXPECT_EQ(windows::error_text(p, hresult_from_win32(kERROR_TIMEOUT)),
            "This operation returned because the timeout period expired. (0x800705B4)");
}

TEST(ShellSession, ComIsInitialisedOnceAndReleasedWithTheBackend) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  ASSERT_TRUE(rig.backend->list_icons());
  EXPECT_EQ(rig.desk->calls("CoInitializeEx"), 1u);
  EXPECT_EQ(rig.desk->com_apartments(), 1u);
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
    rig.backend.reset();
    EXPECT_EQ(rig.desk->com_apartments(), 0u);
  }
  {
    // A thread already in the other apartment: S_FALSE is success, a mode
    // clash is not.
    VirtualRig rig;
    ASSERT_EQ(rig.desk->CoInitializeEx(kCOINIT_MULTITHREADED), kS_OK);
    auto r = rig.backend->get_flags();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "CoInitializeEx failed: Cannot change thread mode after it is set. (0x80010106)");
    rig.desk->CoUninitialize();
  }
}

TEST(ShellSession, TheViewIsCachedUntilAShellCallFails) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->get_flags());
  ASSERT_TRUE(rig.backend->get_flags());
  EXPECT_EQ(rig.desk->calls("CoCreateInstance"), 1u);
  EXPECT_EQ(rig.backend->view_window(), rig.desk->view_window());

  struct Case {
    const char* call;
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
  std::uint64_t connections = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    rig.fail(c.call, kE_FAIL, 0, 1);
    auto r = c.op(*rig.backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, c.message);
    EXPECT_EQ(rig.backend->view_window(), 0u);
    ASSERT_TRUE(rig.backend->get_flags());
    EXPECT_EQ(rig.desk->calls("CoCreateInstance"), ++connections);
  }
}

TEST(ShellSession, FlagsKeepBitsOutsideTheMask) {
  VirtualRig rig;
  rig.desk->set_flags(0x00F0);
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
  sink.take();
  rig.backend->redraw_view();
  const auto failed_events = sink.named("RedrawWindow returned FALSE");
  ASSERT_EQ(failed_events.size(), 1u);
  const log::Event& e = failed_events[0];
  EXPECT_EQ(e.level, log::Level::Warn);
  char hwnd[32];
  std::snprintf(hwnd, sizeof hwnd, "0x%llx", static_cast<unsigned long long>(rig.backend->view_window()));
  EXPECT_EQ(field(e, "hwnd"), hwnd);
  EXPECT_EQ(field(e, "hresult"), "0x80070578");
  EXPECT_EQ(field(e, "message"), "Invalid window handle.");
}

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
    // Refused twice: the reconnection and retry do not help either.
    rig.fail("IFolderView2::SetCurrentFolderFlags", kE_ACCESSDENIED, 0, 2);
    guard.restore(*rig.backend);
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
  EXPECT_TRUE(CaptureSink::get().named("failed to clear FWF_HIDEICONS \xE2\x80\x94 desktop icons may stay hidden").empty());
}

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
  rig.backend->clear_stale_hide_flag();
  EXPECT_EQ(rig.desk->calls("IFolderView2::SetCurrentFolderFlags"), 0u);
  // A failing read is ignored too.
  rig.fail("IFolderView2::GetCurrentFolderFlags", kE_FAIL, 0, 1);
  rig.backend->clear_stale_hide_flag();
  EXPECT_EQ(rig.desk->calls("IFolderView2::SetCurrentFolderFlags"), 0u);
}

}  // namespace
}  // namespace tdr::test
