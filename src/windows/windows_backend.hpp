#pragma once
// WindowsBackend: the desktop backend over the Shell's desktop folder view,
// written once against the platform seam. Built with the real platform it
// drives the Windows desktop; built with a VirtualDesktop it drives the
// simulation.
//
// Only the worker thread that owns the backend calls it; COM runs in a
// single-threaded apartment on that thread and nothing here takes a lock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "platform/platform.hpp"

namespace tdr::windows {

using platform::Com;
using platform::HRESULT;
using platform::HWND;

// The folder-view bit that makes the Shell hide the desktop's icons
// (FWF_NOICONS).
inline constexpr std::uint32_t FWF_HIDEICONS = platform::kFWF_NOICONS;

// The id of one desktop item: four lower-case hex digits per UTF-16 unit of
// its source text, up to the first NUL. The source text is the path after
// its fourth backslash (the whole path when it has fewer), or the display
// name for an item without a path.
std::string icon_id(std::u16string_view display_name, const std::optional<std::u16string>& path);

class WindowsBackend;
struct OverlaySession;  // overlay.cpp

// How the real icons were hidden during an overlay session, and how they
// come back.
class ShellHideGuard {
 public:
  explicit ShellHideGuard(std::shared_ptr<platform::Platform> platform) : platform_(std::move(platform)) {}
  // Dropped without a backend at hand: shows the ListView again and warns
  // when the hide flag is still set (the next session clears it).
  ~ShellHideGuard();
  ShellHideGuard(const ShellHideGuard&) = delete;
  ShellHideGuard& operator=(const ShellHideGuard&) = delete;

  // Never fails as a whole: each step's failure is logged and the rest run.
  // restore tries the steps still to do again, with a bounded back-off,
  // while a write is refused; what is still left after it shows in
  // listview_hidden() and flag_set().
  void hide(WindowsBackend& backend);
  void restore(WindowsBackend& backend);
  // One try of each step still to do, silent; true when nothing is left.
  // The last refusal goes to `error`.
  bool restore_once(WindowsBackend& backend, std::optional<CoreError>& error);

  // The real icons were hidden both ways by a request from the caller, or
  // shown again by one: finalization then has nothing left to restore.
  void mark_hidden(HWND listview) {
    listview_hidden_ = true;
    flag_set_ = !user_hidden_;
    listview_ = listview;
  }
  void mark_shown() { listview_hidden_ = flag_set_ = false; }
  // The user keeps the desktop's icons hidden: the flag was set before we
  // came and is theirs to clear.
  bool user_hidden() const { return user_hidden_; }

  bool listview_hidden() const { return listview_hidden_; }
  HWND listview() const { return listview_; }
  bool flag_set() const { return flag_set_; }

 private:
  std::shared_ptr<platform::Platform> platform_;
  bool listview_hidden_ = false;
  HWND listview_ = 0;
  bool flag_set_ = false;
  bool user_hidden_ = false;
};

class WindowsBackend final : public backend::DesktopBackend {
 public:
  // Touches no system resource: COM and the Shell connection are set up by
  // the first operation, on the worker thread.
  explicit WindowsBackend(std::shared_ptr<platform::Platform> platform);
  ~WindowsBackend() override;
  WindowsBackend(const WindowsBackend&) = delete;
  WindowsBackend& operator=(const WindowsBackend&) = delete;

  CoreResult<std::vector<backend::IconSnapshot>> list_icons() override;
  CoreResult<std::uint32_t> get_flags() override;
  CoreResult<Unit> apply_flags(std::uint32_t mask, std::uint32_t values) override;
  CoreResult<std::vector<std::string>> set_positions(const std::vector<backend::Move>& moves) override;
  CoreResult<std::vector<motion::MonitorInfo>> list_monitors() override;
  CoreResult<motion::DesktopInfo> desktop_info(const std::vector<backend::IconSnapshot>& icons) override;
  CoreResult<Unit> begin_overlay_session(std::vector<backend::OverlayInstance> instances,
                                         const backend::OverlayFeatures& features) override;
  CoreResult<Unit> commit_overlay_positions(const std::vector<backend::Move>& moves) override;
  CoreResult<Unit> commit_overlay_frame(const std::vector<backend::FrameEntry>& frame) override;
  void discard_prepared_session() override;
  CoreResult<Unit> poll_prepared_session() override;
  CoreResult<std::unique_ptr<backend::SceneRenderer>> prepare_scene(
      const backend::Canvas& canvas, std::vector<backend::OverlayInstance> instances,
      const backend::OverlayFeatures& features) override;
  CoreResult<backend::CapturedFrame> capture_overlay_frame(double seconds) override;
  CoreResult<Unit> set_real_icons_visible(bool visible) override;
  // One listing; `enumeration_failed` tells a failure of the enumerator
  // itself from the others.
  CoreResult<std::vector<backend::IconSnapshot>> list_icons_once(bool& enumeration_failed);
  bool retry_restore() override;
  // Takes the messages sent and posted to the worker's thread while it is
  // idle: once it is in COM's apartment or has a window of ours, every
  // kIdlePumpPeriod.
  std::optional<std::chrono::milliseconds> pump_idle() override;
  static constexpr std::chrono::milliseconds kIdlePumpPeriod{50};
  CoreResult<Unit> poll_overlay() override;
  CoreResult<backend::FinalCommitOutcome> finalize_overlay_session(
      const std::vector<backend::Move>& final_positions) override;
  // A high-resolution waitable timer for the run, else the system timer at
  // 1 ms (timeBeginPeriod) for the run's length.
  void begin_tick_pacing() override;
  void end_tick_pacing() override;
  std::int64_t tick_pacing_lead_ns() const override;
  void wait_tick(std::int64_t nanoseconds) override;
  CoreResult<backend::SnapshotResult> render_overlay_snapshot(std::uint32_t width, std::uint32_t height,
                                                              float dpi_scale, const std::vector<backend::Move>& moves,
                                                              const backend::OverlayFeatures& features) override;

  // ---- internal operations, shared with the overlay and artwork code -----------
  // A referenced folder view, connecting (and initialising COM) on first need.
  CoreResult<Com<platform::IFolderView2>> acquire_view();
  // Forgets the cached connection so that the next operation reconnects.
  void drop_view();
  // Repaints the desktop view window; failures are logged only.
  void redraw_view();
  // The cached view's window, 0 when there is no cached view.
  HWND view_window() const { return view_ ? view_->window : 0; }
  // First step of an overlay session: a hide flag left set by a run that
  // died (the record says we set it) is cleared; one the user set is left.
  // Failures are ignored.
  void clear_stale_hide_flag();
  // The per-user record that we set the hide flag (HKCU\Software\tandril,
  // value HideIconsSet), so that a later run tells our stale flag from the
  // user's own "Show desktop icons: off". Failures are logged only.
  bool hide_record();
  void set_hide_record(bool set);
  // After the final write of a session: the first icon of `finals` seen at
  // its target (within 4 pixels) within 250 ms, or nothing.
  std::vector<std::string> confirm_landing(const std::vector<backend::Move>& finals,
                                           const std::vector<std::string>& missing);
  // Cache lookups for the artwork and overlay code.
  const platform::ITEMIDLIST* item_id_list(const std::string& id) const;
  const std::string* display_name(const std::string& id) const;

  platform::Platform& platform() { return *platform_; }
  // Makes the calling thread per-monitor DPI aware, once per thread, so that
  // monitors, metrics and window rectangles come in physical pixels as
  // Explorer's item positions do. Per thread, not per process: the host
  // may have chosen the process's awareness already, and keeps it.
  void make_thread_dpi_aware();
  // What the backend's devices and the worker's DPI awareness are; makes a
  // device and a composition device, and shows nothing.
  CoreResult<backend::PlatformFacts> platform_facts() override;

 private:
  enum class Slot { None, Prepared, Live };
  void destroy_session();
  void destroy_undestroyed_windows();
  CoreResult<Unit> poll();
  // The hide guard's restore, then the guard dropped; nothing without one.
  void restore_real_icons();
  CoreResult<Unit> draw_and_present(const std::vector<backend::FrameEntry>& entries);
  // One committed frame: poll, draw and present; the first one also
  // teleports and hides the real icons.
  CoreResult<Unit> commit_frame(const std::vector<backend::FrameEntry>& entries);
  struct DesktopView {
    HWND window = 0;
    Com<platform::IFolderView2> folder_view;
  };
  // What the last listing learned of each id: one entry for both, so that
  // a listing hashes each id once per lookup, not once per cache.
  struct CachedItem {
    platform::PIDL pidl;
    std::string name;
  };
  using ItemCache = std::unordered_map<std::string, CachedItem>;

  // `described`: the failing object says its failures leave a description.
  CoreError shell_failure(const char* prefix, HRESULT hr, bool described = false);
  void clear_cache();
  // Item positions cross the Shell in the desktop list view's client
  // coordinates; ours are virtual-screen pixels. The list view's client
  // origin on the screen, read from its window (it has no frame); when that
  // cannot be read, the virtual screen's top-left, which it spans.
  platform::POINT listview_origin();

  std::shared_ptr<platform::Platform> platform_;
  bool com_initialized_ = false;
  std::optional<std::thread::id> dpi_aware_thread_;
  // What make_thread_dpi_aware did on that thread: the awareness it set
  // (Unknown when none took, with the reason) and the process's context,
  // which the thread had before (0 when no call took).
  struct WorkerDpi {
    backend::DpiAwareness set = backend::DpiAwareness::Unknown;
    std::intptr_t process_context = 0;
    std::string error;
  };
  WorkerDpi worker_dpi_;
  backend::DpiAwareness dpi_awareness_of(std::intptr_t context);
  std::optional<DesktopView> view_;
  // A connection was lost: the next one waits (at most kReconnectWaitMs)
  // for a restarted Explorer to register its desktop.
  bool reconnecting_ = false;
  static constexpr std::uint64_t kReconnectWaitMs = 2000;
  ItemCache items_;

  // The overlay slot: the session, the icons to teleport at the first frame
  // (then the teleported ones, for finalization) and, while Live, the guard
  // of the hidden real icons.
  Slot slot_ = Slot::None;
  std::unique_ptr<OverlaySession> session_;
  // Overlay windows the platform would not destroy when their session
  // ended; tried again before the next session and when the backend goes.
  std::vector<platform::HWND> undestroyed_windows_;
  std::vector<backend::Move> teleports_;
  std::optional<ShellHideGuard> guard_;

  // Tick pacing: the run's timer, or the raised system timer resolution.
  platform::HANDLE pacing_timer_ = 0;
  bool period_raised_ = false;
};

}  // namespace tdr::windows
