// The overlay session on the virtual desktop: the window and its place in
// the z-order, the first frame (teleport and hide), polling with its abort
// reasons, the real icons' visibility, finalization, the one-overlay rule,
// and a run cut short by an exception.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>

#include "common/utf16.hpp"
#include "engine/controller.hpp"
#include "engine/handle.hpp"
#include "virtual_rig.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using backend::FrameEntry;
using backend::Move;
using backend::OverlayInstance;
using windows::FWF_HIDEICONS;

struct OverlayRig : VirtualRig {
  explicit OverlayRig(DesktopSpec spec = platform::virtual_desktop::sample_desktop()) : VirtualRig(std::move(spec)) {
    auto listed = backend->list_icons();
    EXPECT_TRUE(listed);
    icons = std::move(*listed);
  }

  // Icons 4 and 5 move; 0 stays where it is.
  std::vector<OverlayInstance> instances() const {
    std::vector<OverlayInstance> out;
    // The origin comes from the snapshot, not from the live desktop, so calling `instances()`
    // again after a run still describes the original starting places.
    auto add = [&](std::size_t i, motion::Point target, bool stationary) {
      OverlayInstance inst;
      inst.id = icons[i].id;
      inst.origin = icons[i].position;
      inst.target = target;
      inst.stationary = stationary;
      out.push_back(std::move(inst));
    };
    add(4, {600, 300}, false);
    add(5, {700, 300}, false);
    // The stationary instance has its own position as target. It belongs to the session but gets
    // no entry in `frame` and is not counted as teleported.
    add(0, icons[0].position, true);
    return out;
  }
  // Builds the drawn positions at progress t, with x running from 12 to the target's x: for icon
  // 4, t = 0.5 gives 12 + 294 = 306. The cast drops the fraction, so t = 0.1 gives 12 + 58 = 70.
  // The y values stay at 404 and 504 and never reach the targets' 300, so a drawn position can't
  // be mistaken for a teleported one.
  std::vector<FrameEntry> frame(float t) const {
    return {{icons[4].id, {12 + static_cast<int>(588 * t), 404}, t, t},
            {icons[5].id, {12 + static_cast<int>(688 * t), 504}, t, t}};
  }
  // Reads the real icon from the virtual desktop, bypassing the backend. The index is the same as
  // in `icons`, which relies on the desktop keeping its items in listing order.
  motion::Point position(std::size_t i) const {
    const auto items = desk->items();
    return {items[i].position.x, items[i].position.y};
  }
  // Yields 0 when no overlay window exists. Tests that check for destruction save the handle
  // first, since a lookup by class name can't tell them what became of a particular window.
  HWND overlay_window() const { return desk->FindWindowW(u"TandrilOverlay", nullptr); }

  std::vector<backend::IconSnapshot> icons;
};

TEST(Overlay, PreparedShowsNothingAndTouchesNothing) {
  OverlayRig rig;
  const DWORD flags = rig.desk->flags();
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  const HWND w = rig.overlay_window();
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(rig.desk->IsWindowVisible(w));
  const auto win = rig.desk->window(w);
  ASSERT_TRUE(win);
  // The whole virtual screen, its right and bottom edges exclusive.
  EXPECT_EQ(win->rect, (RECT{0, 0, 1920, 1080}));
  const auto surface = rig.desk->composed_surface(w);
  ASSERT_TRUE(surface);
  EXPECT_EQ(std::make_pair(surface->width, surface->height), std::make_pair(1920u, 1080u));
  EXPECT_EQ(win->ex_style & 0x082800A0u, 0x082800A0u);
  EXPECT_EQ(win->layered_alpha, std::optional<BYTE>(255)) << "opaque, so the surface's alpha decides";
  // Made on a per-monitor aware thread, it has its monitor's DPI.
  EXPECT_EQ(win->dpi_awareness, kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Directly under the task bar, above the desktop's own windows.
  const auto z = rig.desk->z_order();
  EXPECT_EQ(z[0], rig.desk->FindWindowW(u"Shell_TrayWnd", nullptr));
  EXPECT_EQ(z[1], w);
  EXPECT_EQ(rig.desk->flags(), flags);
  EXPECT_TRUE(rig.desk->icons_visible());
  EXPECT_EQ(rig.position(4), rig.icons[4].position);

  rig.backend->discard_prepared_session();
  EXPECT_FALSE(rig.desk->IsWindow(w));
  EXPECT_EQ(rig.position(4), rig.icons[4].position);
  // The process may open another one now.
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  EXPECT_TRUE(static_cast<bool>(rig.backend->finalize_overlay_session({})));
}

TEST(Overlay, FirstFrameTeleportsAndHidesThenFinalizationRestores) {
  OverlayRig rig;
  auto& sink = CaptureSink::get();
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  const std::uint64_t seen = rig.desk->moves_seen();
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
  EXPECT_TRUE(rig.desk->IsWindowVisible(rig.overlay_window()));
  // Hidden first, then moved: nobody sees the real icons at their targets.
  EXPECT_EQ(rig.desk->moves_seen(), seen);
  EXPECT_EQ(rig.position(4), (motion::Point{600, 300}));
  EXPECT_EQ(rig.position(5), (motion::Point{700, 300}));
  EXPECT_FALSE(rig.desk->icons_visible());
  EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, FWF_HIDEICONS);
  const auto teleported = sink.named("teleported real icons to targets");
  ASSERT_EQ(teleported.size(), 1u);
  EXPECT_EQ(field(teleported[0], "icons"), "2");

  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.5f)));
  // The run stopped half-way: icon 4 ends where it is, icon 5 is not named
  // and stays at its teleport target; an unknown id is missing.
  auto outcome = rig.backend->finalize_overlay_session({{rig.icons[4].id, {300, 404}}, {"beef", {1, 1}}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(rig.desk->moves_seen(), seen) << "the final positions are written before the icons come back";
  EXPECT_EQ(outcome->missing_ids, (std::vector<std::string>{"beef"}));
  EXPECT_EQ(outcome->moved_ids, (std::vector<std::string>{rig.icons[4].id}));
  EXPECT_EQ(rig.position(4), (motion::Point{300, 404}));
  EXPECT_EQ(rig.position(5), (motion::Point{700, 300}));
  EXPECT_TRUE(rig.desk->icons_visible());
  EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, 0u);
  EXPECT_EQ(rig.overlay_window(), 0u);
  const auto finalized = sink.named("overlay session finalized");
  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(field(finalized[0], "moved"), "1");
  EXPECT_EQ(field(finalized[0], "missing"), "1");
}

TEST(Overlay, OneSessionPerBackendAndPerMachine) {
  // Each virtual desktop is a machine of its own, with its own overlay; two
  // backends on one desktop share its one.
  OverlayRig rig;
  OverlayRig other;
  windows::WindowsBackend same_desktop(rig.desk);
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  auto again = rig.backend->begin_overlay_session(rig.instances(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::OverlayUnavailable);
  EXPECT_EQ(again.error().detail, "an overlay session is already open on this backend");
  auto second = same_desktop.begin_overlay_session(rig.instances(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail, "another overlay session is already active in this process");
  ASSERT_TRUE(other.backend->begin_overlay_session(other.instances(), {}));
  ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
  ASSERT_TRUE(same_desktop.begin_overlay_session(rig.instances(), {}));
  same_desktop.discard_prepared_session();
  other.backend->discard_prepared_session();
}

TEST(Overlay, ARefusedSessionLeavesTheLiveOneAlone) {
  // Two backends on one desktop: the first one's session is live, so the
  // hide flag is set, but it is not a crashed session's leftover.
  OverlayRig rig;
  windows::WindowsBackend second(rig.desk);
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
  ASSERT_FALSE(rig.desk->icons_visible());
  const DWORD flags = rig.desk->flags();
  ASSERT_EQ(flags & FWF_HIDEICONS, FWF_HIDEICONS);
  // The count of flag writes is compared as well as the flags, because clearing the hide flag and
  // setting it again would leave equal flags but make the icons flash.
  const auto writes = rig.desk->calls("IFolderView2::SetCurrentFolderFlags");

  // The refusal has to come before the clearing of a stale hide flag. In the other order, the
  // second backend would show the real icons beneath the first one's running overlay.
  auto refused = second.begin_overlay_session(rig.instances(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "another overlay session is already active in this process");
  EXPECT_EQ(rig.desk->flags(), flags);
  EXPECT_EQ(rig.desk->calls("IFolderView2::SetCurrentFolderFlags"), writes);
  EXPECT_FALSE(rig.desk->icons_visible());
  EXPECT_TRUE(CaptureSink::get().named("found stale FWF_HIDEICONS at overlay session start \xE2\x80\x94 assuming a "
                                       "prior session crashed; clearing")
                  .empty());

  // The first session goes on and ends as it would have alone.
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.5f)));
  ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
  EXPECT_TRUE(rig.desk->icons_visible());
  EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, 0u);
  // Being refused leaves no trace in the second backend: it can open a session as soon as the slot
  // is free.
  ASSERT_TRUE(second.begin_overlay_session(rig.instances(), {}));
  second.discard_prepared_session();
}

TEST(Overlay, CommitWithoutSessionAndPollWithout) {
  OverlayRig rig;
  // Committing positions fails with a message that names `commit_overlay_frame`, so callers of
  // either method see the same text.
  auto r = rig.backend->commit_overlay_positions({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::OverlayUnavailable);
  EXPECT_EQ(r.error().detail, "commit_overlay_frame called with no active overlay session");
  rig.backend->drop_view();
  // With no session there is nothing to abort, so both polls succeed even after the view was
  // dropped.
  EXPECT_TRUE(rig.backend->poll_overlay());
  EXPECT_TRUE(rig.backend->poll_prepared_session());
  // Finalizing without a session succeeds with an empty outcome, so a caller may finalize without
  // first checking whether a session is open.
  auto outcome = rig.backend->finalize_overlay_session({});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, backend::FinalCommitOutcome{});
}

// Each case raises one event in the middle of a run and expects the next commit to fail with that
// event's reason. Passing the current monitors back to `change_display` shows that the
// notification itself cancels the session, even when the layout is the same.
TEST(Overlay, AbortReasons) {
  struct Case {
    const char* reason;
    std::function<void(VirtualDesktop&)> event;
  };
  const std::vector<Case> cases = {
      {"Explorer restarted (TaskbarCreated broadcast)", [](VirtualDesktop& d) { d.restart_explorer(); }},
      {"display topology changed (WM_DISPLAYCHANGE)", [](VirtualDesktop& d) { d.change_display(d.monitors()); }},
      {"monitor DPI changed (WM_DPICHANGED)", [](VirtualDesktop& d) { d.change_dpi(u"\\\\.\\DISPLAY1", 120); }},
      {"shell view HWND is no longer valid", [](VirtualDesktop& d) { d.destroy_view_window(); }},
  };
  // Each case gets its own rig, and the finalization at the end frees the process's overlay for
  // the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    OverlayRig rig;
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
    c.event(*rig.desk);
    // Nothing polls between the event and this call: committing a frame checks for abort reasons
    // by itself.
    auto r = rig.backend->commit_overlay_frame(rig.frame(0.1f));
    ASSERT_FALSE(r);
    // The kind separates a session that was cut off, `OverlayCancelled`, from one that could not
    // be had, `OverlayUnavailable`.
    EXPECT_EQ(r.error().kind, ErrorKind::OverlayCancelled);
    EXPECT_EQ(r.error().detail, c.reason);
    // The engine finalizes next: the icons end at their targets, visible,
    // with the hide flag clear, even though the connection went stale.
    auto outcome = rig.backend->finalize_overlay_session(
        {{rig.icons[4].id, {600, 300}}, {rig.icons[5].id, {700, 300}}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(rig.position(4), (motion::Point{600, 300}));
    EXPECT_EQ(rig.position(5), (motion::Point{700, 300}));
    EXPECT_TRUE(rig.desk->icons_visible());
    EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, 0u);
  }
}

// The first ShowWindow of a process may be given what the program that
// started it asked for (STARTF_USESHOWWINDOW) in place of its own command:
// the overlay shows where it is, not hidden or minimized, however the host
// was started.
TEST(Overlay, ShowsHoweverTheHostWasStarted) {
  struct Case {
    const char* what;
    int show;
  };
  const Case cases[] = {
      {"a program started hidden (SW_HIDE)", 0},
      {"a shortcut set to run minimized (SW_SHOWMINNOACTIVE)", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopSpec spec = platform::virtual_desktop::sample_desktop();
    spec.host_startup_show = c.show;
    OverlayRig rig(std::move(spec));
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
    const auto win = rig.desk->window(rig.overlay_window());
    ASSERT_TRUE(win);
    EXPECT_TRUE(win->visible);
    EXPECT_FALSE(win->iconic);
    EXPECT_FALSE(rig.desk->icons_visible());
    ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
  }
}

constexpr DWORD kWS_VISIBLE = 0x10000000u;
LRESULT other_program(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Just above the desktop's own windows, below every application window,
// however many hidden windows (a machine has hundreds: tray programs' and
// COM's, tool tips, IME windows) have sunk between the lowest application
// window and the desktop.
TEST(Overlay, SitsDirectlyAboveTheDesktopWhateverIsHiddenBetween) {
  for (const int hidden : {3, 1500}) {
    SCOPED_TRACE(hidden);
    OverlayRig rig;
    WNDCLASSEXW wc{};
    wc.cbSize = kWNDCLASSEXW_SIZE;
    wc.lpfnWndProc = other_program;
    wc.lpszClassName = u"OtherProgram";
    ASSERT_NE(rig.desk->RegisterClassExW(&wc), 0);
    // Each new window opens at the top: the hidden ones end below the
    // application's window opened after them.
    for (int i = 0; i < hidden; ++i) {
      ASSERT_NE(rig.desk->CreateWindowExW(0, u"OtherProgram", u"", kWS_POPUP, 0, 0, 1, 1, 0, 0), 0u);
    }
    const HWND app = rig.desk->CreateWindowExW(0, u"OtherProgram", u"Editor", kWS_POPUP | kWS_VISIBLE, 100, 100,
                                               800, 600, 0, 0);
    ASSERT_NE(app, 0u);
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    const HWND w = rig.overlay_window();
    const auto z = rig.desk->z_order();
    const auto at = std::find(z.begin(), z.end(), w);
    ASSERT_NE(at, z.end());
    EXPECT_LT(std::find(z.begin(), z.end(), app), at) << "the overlay covers the application's window";
    // Nothing but the desktop's own windows below it.
    int others_below = 0;
    for (auto below = at + 1; below != z.end(); ++below) {
      const auto win = rig.desk->window(*below);
      ASSERT_TRUE(win);
      if (win->cls != u"WorkerW" && win->cls != u"Progman") ++others_below;
    }
    EXPECT_EQ(others_below, 0);
    ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
  }
}

// The overlay spans every monitor but has one DPI, its biggest monitor's,
// and hears WM_DPICHANGED only when that one changes: a change on any other
// monitor ends the run all the same, its icons being drawn at the old scale.
TEST(Overlay, ADpiChangeOnAnyMonitorEndsTheRun) {
  for (const char16_t* device : {u"\\\\.\\DISPLAY1", u"\\\\.\\DISPLAY2"}) {
    SCOPED_TRACE(utf8_from_utf16(device));
    DesktopSpec spec = platform::virtual_desktop::sample_desktop();
    spec.monitors.push_back({u"\\\\.\\DISPLAY2", RECT{1920, 0, 3200, 1024}, RECT{1920, 0, 3200, 1024}, 96, false});
    OverlayRig rig(std::move(spec));
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
    ASSERT_TRUE(rig.desk->change_dpi(device, 144));
    auto r = rig.backend->commit_overlay_frame(rig.frame(0.1f));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::OverlayCancelled);
    EXPECT_EQ(r.error().detail, "monitor DPI changed (WM_DPICHANGED)");
    ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
    EXPECT_TRUE(rig.desk->icons_visible());
  }
}

// Windows hands sent messages to the overlay's procedure inside calls that
// have nothing to do with polling: whichever call of the worker meets a
// display change first, the next poll reports it.
TEST(Overlay, MessagesSentOutsideThePollAreNotLost) {
  struct Case {
    const char* call;
    std::function<void(windows::WindowsBackend&)> make;
  };
  const std::vector<Case> cases = {
      {"a call into Explorer", [](windows::WindowsBackend& b) { EXPECT_TRUE(b.get_flags()); }},
      {"SendMessageTimeoutW",
       [](windows::WindowsBackend& b) {
         auto icons = b.list_icons();
         ASSERT_TRUE(icons);
         EXPECT_TRUE(b.desktop_info(*icons));
       }},
      {"ShowWindow", [](windows::WindowsBackend& b) { EXPECT_TRUE(b.set_real_icons_visible(true)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    OverlayRig rig;
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
    rig.desk->change_display(rig.desk->monitors());
    c.make(*rig.backend);
    auto r = rig.backend->poll_overlay();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "display topology changed (WM_DISPLAYCHANGE)");
    ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
  }
}

// What the procedure does not handle goes on to DefWindowProcW, also when
// it arrives outside a poll: showing the window sends WM_SHOWWINDOW.
TEST(Overlay, UnhandledMessagesReachDefWindowProc) {
  OverlayRig rig;
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  const std::uint64_t before = rig.desk->calls("DefWindowProcW");
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
  EXPECT_GT(rig.desk->calls("DefWindowProcW"), before);
  ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
}

TEST(Overlay, TheReasonIsReportedOnce) {
  OverlayRig rig;
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
  rig.desk->change_display(rig.desk->monitors());
  // Reporting a notification consumes it, so the second poll succeeds although the session is
  // still open. A caller must act on the first error, because it will not be repeated.
  auto first = rig.backend->poll_overlay();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().detail, "display topology changed (WM_DISPLAYCHANGE)");
  EXPECT_TRUE(rig.backend->poll_overlay());
  // After a restart the broadcast is reported first; the cached view's
  // window died with Explorer, which the health check reports next.
  rig.desk->restart_explorer();
  auto restarted = rig.backend->poll_overlay();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().detail, "Explorer restarted (TaskbarCreated broadcast)");
  auto dead_view = rig.backend->poll_overlay();
  ASSERT_FALSE(dead_view);
  EXPECT_EQ(dead_view.error().detail, "shell view HWND is no longer valid");
  // Finalization still succeeds after the view was reported dead.
  ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
}

TEST(Overlay, RealIconVisibility) {
  OverlayRig rig;
  // Asking for visible icons is refused without a session, even though they are visible already.
  auto none = rig.backend->set_real_icons_visible(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "real-icon visibility requires a live overlay");
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
  ASSERT_TRUE(rig.backend->set_real_icons_visible(true));
  EXPECT_TRUE(rig.desk->icons_visible());
  ASSERT_TRUE(rig.backend->set_real_icons_visible(false));
  EXPECT_FALSE(rig.desk->icons_visible());
  // Shown again before finalizing, so that finalization finds nothing to restore.
  ASSERT_TRUE(rig.backend->set_real_icons_visible(true));
  // Finalization leaves what the caller chose alone.
  const auto writes = rig.desk->calls("IFolderView2::SetCurrentFolderFlags");
  ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
  // An equal count proves that no flag write took place, which the visibility check alone could
  // not show.
  EXPECT_EQ(rig.desk->calls("IFolderView2::SetCurrentFolderFlags"), writes);
  EXPECT_TRUE(rig.desk->icons_visible());
}

TEST(Overlay, AStaleHideFlagIsClearedAtTheStartOnlyWhenTheRecordSaysItIsOurs) {
  for (const bool ours : {true, false}) {
    OverlayRig rig;
    rig.desk->set_flags(rig.desk->flags() | FWF_HIDEICONS);
    if (ours) rig.desk->set_registry_dword(u"SOFTWARE\\Tandril", u"hideiconsset", 1);
    ASSERT_FALSE(rig.desk->icons_visible());
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    EXPECT_EQ(rig.desk->icons_visible(), ours);
    EXPECT_EQ(rig.desk->registry_dword(u"Software\\tandril", u"HideIconsSet"), std::nullopt);
    rig.backend->discard_prepared_session();
  }
}

// A run whose flag the Shell would not clear leaves it set with the record
// saying it is ours; a session meanwhile (drawn, or prepared and dropped)
// must neither take it for the user's nor forget it, or nothing would clear
// it once the Shell takes writes again.
TEST(Overlay, AFlagWhoseClearingWasRefusedOutlivesTheNextSession) {
  struct Case {
    const char* name;
    bool refused_through_the_second;
    bool second_draws;
  };
  const Case cases[] = {
      {"drawn while refused", true, true},
      {"drawn after the refusals", false, true},
      {"prepared and dropped while refused", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayRig rig;
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
    rig.fail("IFolderView2::SetCurrentFolderFlags", kE_ACCESSDENIED, 0, 1'000'000);
    ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
    ASSERT_EQ(rig.desk->flags() & FWF_HIDEICONS, FWF_HIDEICONS);
    ASSERT_EQ(rig.desk->registry_dword(u"Software\\tandril", u"HideIconsSet"), 1u);
    if (!c.refused_through_the_second) rig.desk->clear_faults();
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    if (c.second_draws) {
      ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
      EXPECT_FALSE(rig.desk->icons_visible());
      ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
    } else {
      rig.backend->discard_prepared_session();
    }
    rig.desk->clear_faults();
    // The idle worker's retry, then the backend's end.
    (void)rig.backend->retry_restore();
    EXPECT_TRUE(rig.desk->icons_visible());
    rig.backend.reset();
    EXPECT_TRUE(rig.desk->icons_visible());
    EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, 0u);
    EXPECT_EQ(rig.desk->registry_dword(u"Software\\tandril", u"HideIconsSet"), std::nullopt);
  }
}

TEST(Overlay, ARecordThatCannotBeWrittenStillHidesAndRestores) {
  OverlayRig rig;
  rig.desk->fail({"RegSetKeyValueW", hresult_from_win32(kERROR_ACCESS_DENIED), 0, std::nullopt, std::nullopt});
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
  EXPECT_FALSE(rig.desk->icons_visible());
  ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
  EXPECT_TRUE(rig.desk->icons_visible());
  EXPECT_EQ(rig.desk->registry_dword(u"Software\\tandril", u"HideIconsSet"), std::nullopt);
}

TEST(Overlay, DestroyingTheBackendRestoresTheDesktop) {
  OverlayRig rig;
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
  ASSERT_FALSE(rig.desk->icons_visible());
  const HWND w = rig.overlay_window();
  // The session is still live and is not finalized, so the backend's destructor has to do all the
  // restoring.
  rig.backend.reset();
  EXPECT_TRUE(rig.desk->icons_visible());
  EXPECT_EQ(rig.desk->flags() & FWF_HIDEICONS, 0u);
  EXPECT_FALSE(rig.desk->IsWindow(w));
  // And the process's overlay is free again.
  OverlayRig next;
  ASSERT_TRUE(next.backend->begin_overlay_session(next.instances(), {}));
  next.backend->discard_prepared_session();
}

TEST(Overlay, AWindowThePlatformWouldNotDestroyIsHiddenThenDestroyedLater) {
  // The session ends while DestroyWindow fails: the window is hidden at once
  // and destroyed at the backend's next try, before the next session or
  // when the backend goes.
  for (const bool next_session : {true, false}) {
    SCOPED_TRACE(next_session ? "next session" : "backend gone");
    OverlayRig rig;
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    ASSERT_TRUE(rig.backend->commit_overlay_frame(rig.frame(0.0f)));
    const HWND w = rig.overlay_window();
    ASSERT_TRUE(rig.desk->IsWindowVisible(w));
    // The failure hits the attempt made by finalization; the later attempt goes through, and both
    // branches depend on that.
    rig.fail("DestroyWindow", kE_FAIL, 0, 1);
    // The failed destruction is not reported to the caller: the finalization itself counts as
    // successful.
    ASSERT_TRUE(rig.backend->finalize_overlay_session({}));
    ASSERT_TRUE(rig.desk->IsWindow(w));
    EXPECT_FALSE(rig.desk->IsWindowVisible(w));
    if (next_session) {
      ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
      // The new session's window exists by now, so this check tells the old window from the new
      // one by its handle.
      EXPECT_FALSE(rig.desk->IsWindow(w));
      rig.backend->discard_prepared_session();
    } else {
      rig.backend.reset();
      EXPECT_FALSE(rig.desk->IsWindow(w));
    }
  }
}

TEST(Overlay, CreationFailuresReleaseTheProcessOverlay) {
  struct Case {
    const char* call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"CreateWindowExW", "CreateWindowExW: HRESULT 0x80004005 \xE2\x80\x94 Unspecified error"},
      {"RegisterClassExW", "RegisterClassExW: HRESULT 0x80004005 \xE2\x80\x94 Unspecified error"},
      // Without its attributes the layered window would never be seen.
      {"SetLayeredWindowAttributes",
       "SetLayeredWindowAttributes: HRESULT 0x80004005 \xE2\x80\x94 Unspecified error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    OverlayRig rig;
    rig.fail(c.call, kE_FAIL, 0, 1);
    auto r = rig.backend->begin_overlay_session(rig.instances(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::OverlayUnavailable);
    EXPECT_EQ(r.error().detail, c.message);
    EXPECT_EQ(rig.overlay_window(), 0u) << "the window goes with the failed session";
    ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
    rig.backend->discard_prepared_session();
  }
}

TEST(Overlay, AnEffectThatCannotBeDrawnFailsBeforeAnythingChanges) {
  OverlayRig rig;
  auto instances = rig.instances();
  // A default-constructed effect is rejected, and one bad instance is enough to refuse the whole
  // session.
  instances[0].effect = effects::Effect{};  // any effect at all
  auto r = rig.backend->begin_overlay_session(instances, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidEffect);
  EXPECT_EQ(r.error().detail, "empty shader, non-finite constants or padding > 256");
  EXPECT_TRUE(rig.desk->icons_visible());
  // The same icons without an effect are accepted, so the rejected attempt did not hold on to the
  // overlay.
  ASSERT_TRUE(rig.backend->begin_overlay_session(rig.instances(), {}));
  rig.backend->discard_prepared_session();
}

// A run that throws on the worker while the real icons are hidden ends with
// an error and gives the desktop back: icons shown, the hide flag cleared,
// the overlay gone, and the controller still serving.
TEST(Overlay, ARunCutShortByAnExceptionGivesTheDesktopBack) {
  OverlayRig rig;
  const DWORD flags = rig.desk->flags();
  // The controller takes over the backend, so `rig.backend` is empty from here on; the test
  // watches through `rig.desk` and acts through the controller.
  auto made = engine::Controller::spawn(std::move(rig.backend));
  ASSERT_TRUE(made.ok());
  engine::Controller& c = **made;
  ASSERT_TRUE(c.list_icons().ok());
  engine::IconAnimationSpec spec;
  spec.id = rig.icons[4].id;
  spec.target = {600, 300};
  // The tick callback is attached only after `animate` has started the run. A minute's duration
  // leaves plenty of ticks for it and keeps the run from completing first.
  spec.duration = motion::Duration::fixed(TimeSpan::from_millis(60000));
  spec.curve_x = spec.curve_y = motion::Curve::easing(motion::Easing::Linear);
  auto h = c.animate({spec}, {});
  ASSERT_TRUE(h.ok());
  // Written by the callback on the worker and read here only after `wait()` has returned.
  bool hidden_while_running = false;
  (*h)->on_tick([&](const engine::TickContext&) {
    hidden_while_running = !rig.desk->icons_visible();
    // The exception leaves user code in the middle of a run. `std::bad_alloc` is what becomes "out
    // of memory" in the finish reason.
    throw std::bad_alloc();
  });
  EXPECT_EQ((*h)->wait(), engine::FinishReason::error("desktop backend is unavailable: animation: out of memory"));
  EXPECT_TRUE(hidden_while_running);
  EXPECT_TRUE(rig.desk->icons_visible());
  EXPECT_EQ(rig.desk->flags(), flags);
  EXPECT_EQ(rig.overlay_window(), 0u);
  // A run that ended with an error still has a final commit, since the session was finalized on
  // the way out.
  ASSERT_TRUE((*h)->final_commit().has_value());
  EXPECT_TRUE(c.list_icons().ok());
  // The one overlay of the process was released: the next run gets it.
  auto next = c.animate({}, {});
  // An empty list of icons is a valid run and ends as completed.
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)->wait(), engine::FinishReason::completed());
}

}  // namespace
}  // namespace tdr::test

namespace tdr::test {
namespace {

// A run's ticks wait on a high-resolution timer where there is one, else
// with the system timer raised to 1 ms; both are given back at the end.
TEST(TickPacing, AHighResolutionTimerElseTheSystemTimerAt1Ms) {
  for (const bool high_resolution : {true, false}) {
    SCOPED_TRACE(high_resolution ? "high-resolution timer" : "timeBeginPeriod");
    OverlayRig rig;
    if (!high_resolution) {
      rig.desk->fail({"CreateWaitableTimerExW", hresult_from_win32(kERROR_INVALID_PARAMETER), 0, std::nullopt,
                      std::nullopt});
    }
    rig.backend->begin_tick_pacing();
    EXPECT_EQ(rig.desk->open_timers(), high_resolution ? 1u : 0u);
    EXPECT_EQ(rig.desk->timer_period(), high_resolution ? 0u : 1u);
    const std::int64_t lead = rig.backend->tick_pacing_lead_ns();
    if (high_resolution) {
      // Longer than the system tick, so the coarse wait never runs late.
      EXPECT_GT(lead, 15'625'000);
      const auto start = std::chrono::steady_clock::now();
      rig.backend->wait_tick(8'000'000);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, std::chrono::milliseconds(8));
      EXPECT_LT(took, std::chrono::milliseconds(500));
      EXPECT_EQ(rig.desk->calls("WaitForSingleObject"), 1u);
    } else {
      EXPECT_EQ(lead, 0);
    }
    rig.backend->begin_tick_pacing();  // a second begin takes nothing more
    EXPECT_EQ(rig.desk->open_timers() + rig.desk->timer_period(), 1u);
    rig.backend->end_tick_pacing();
    EXPECT_EQ(rig.desk->open_timers(), 0u);
    EXPECT_EQ(rig.desk->timer_period(), 0u);
    rig.backend->end_tick_pacing();  // nothing left to give back
    EXPECT_EQ(rig.desk->calls("timeEndPeriod") + rig.desk->calls("CloseHandle"), 1u);
  }
}

}  // namespace
}  // namespace tdr::test
