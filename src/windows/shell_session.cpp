// The backend's one connection to Explorer's desktop folder view: COM set-up,
// the chain from ShellWindows to IFolderView2, the folder flag word, repaints
// and hiding the real icons.

#include <cstdio>
#include <exception>

#include "common/log.hpp"
#include "windows/error_text.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::windows {

using namespace platform;

namespace {

constexpr const char* kComTarget = "tdr_platform_windows::com";
constexpr const char* kBackendTarget = "tdr_platform_windows::backend";

std::string hex_lower(std::uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

CoreError WindowsBackend::shell_failure(const char* prefix, HRESULT hr, bool described) {
  return CoreError::make(ErrorKind::BackendUnavailable, prefix + error_text(*platform_, hr, described));
}

void WindowsBackend::drop_view() {
  if (view_) reconnecting_ = true;
  view_.reset();
}

CoreResult<Com<IFolderView2>> WindowsBackend::acquire_view() {
  // The list view's rectangle and the virtual screen are read in physical
  // pixels, as the Shell's item positions are.
  make_thread_dpi_aware();
  if (!com_initialized_) {
    const HRESULT hr = platform_->CoInitializeEx(kCOINIT_APARTMENTTHREADED);
    if (failed(hr)) return fail(shell_failure("CoInitializeEx failed: ", hr));
    com_initialized_ = true;  // S_FALSE too: it must be balanced all the same
  }
  if (view_) {
    if (platform_->IsWindow(view_->window)) return view_->folder_view;
    // Explorer restarted (or rebuilt its view) since the last call: the
    // cached proxy is dead and would answer every call with
    // RPC_S_SERVER_UNAVAILABLE or RPC_E_DISCONNECTED. Connect afresh.
    TDR_EVENT(log::Level::Info, kComTarget, "desktop view window gone; reconnecting to Explorer",
              {"hwnd", hex_lower(view_->window, 0)});
    drop_view();
  }

  // A call that succeeds without handing back its object counts as failed
  // with S_OK; every interface taken on the way is released when this
  // function returns, whichever way it returns.
  // `described`: the object called says its failures leave a description
  // (CoCreateInstance has no object to ask).
  auto step = [&](HRESULT hr, bool got, const char* prefix, bool described = false) -> std::optional<CoreError> {
    if (failed(hr)) return shell_failure(prefix, hr, described);
    if (!got) return shell_failure(prefix, kS_OK);
    return std::nullopt;
  };

  Com<IShellWindows> windows;
  HRESULT hr = platform_->CoCreateInstance(CLSID::ShellWindows, kCLSCTX_LOCAL_SERVER, &windows);
  if (auto e = step(hr, windows != nullptr, "CoCreateInstance(ShellWindows) failed: ")) {
    return fail(std::move(*e));
  }

  Com<IDispatch> dispatch;
  {
    VARIANT loc{VARIANT::Type::I4, kCSIDL_DESKTOP};
    VARIANT root{};
    std::int32_t hwnd = 0;  // not used: the view gives its own window below
    hr = windows->FindWindowSW(&loc, &root, kSWC_DESKTOP, &hwnd, kSWFO_NEEDDISPATCH, &dispatch);
    // A connection lost to a restart: the new Explorer builds its windows
    // before it registers its desktop, so "no such window" is waited out
    // for a bounded while before it counts.
    if (reconnecting_ && hr == kS_FALSE) {
      const std::uint64_t deadline = platform_->GetTickCount64() + kReconnectWaitMs;
      while (hr == kS_FALSE && !dispatch && platform_->GetTickCount64() < deadline) {
        platform_->Sleep(50);
        hr = windows->FindWindowSW(&loc, &root, kSWC_DESKTOP, &hwnd, kSWFO_NEEDDISPATCH, &dispatch);
      }
    }
    (void)platform_->VariantClear(&loc);
    (void)platform_->VariantClear(&root);
    // S_FALSE means no such window: no dispatch comes back.
    if (auto e = step(hr, dispatch != nullptr, "IShellWindows::FindWindowSW(CSIDL_DESKTOP) failed: ",
                      failed(hr) && describes_failures(*windows))) {
      return fail(std::move(*e));
    }
  }

  Com<IServiceProvider> provider;
  hr = dispatch->QueryInterface(&provider);
  if (auto e = step(hr, provider != nullptr, "IDispatch \xE2\x86\x92 IServiceProvider cast failed: ",
                    failed(hr) && describes_failures(*dispatch))) {
    return fail(std::move(*e));
  }

  Com<IShellBrowser> browser;
  hr = provider->QueryService(SID::STopLevelBrowser, &browser);
  if (auto e = step(hr, browser != nullptr, "IServiceProvider::QueryService(SID_STopLevelBrowser) failed: ",
                    failed(hr) && describes_failures(*provider))) {
    return fail(std::move(*e));
  }

  Com<IShellView> view;
  hr = browser->QueryActiveShellView(&view);
  if (auto e = step(hr, view != nullptr, "IShellBrowser::QueryActiveShellView failed: ",
                    failed(hr) && describes_failures(*browser))) {
    return fail(std::move(*e));
  }

  HWND window = 0;
  hr = view->GetWindow(&window);
  if (auto e = step(hr, true, "IShellView::GetWindow failed: ", failed(hr) && describes_failures(*view))) {
    return fail(std::move(*e));
  }

  Com<IFolderView2> folder_view;
  hr = view->QueryInterface(&folder_view);
  if (auto e = step(hr, folder_view != nullptr, "IShellView \xE2\x86\x92 IFolderView2 cast failed: ",
                    failed(hr) && describes_failures(*view))) {
    return fail(std::move(*e));
  }

  view_ = DesktopView{window, folder_view};
  reconnecting_ = false;
  return folder_view;
}

// ---- flags --------------------------------------------------------------------

CoreResult<std::uint32_t> WindowsBackend::get_flags() {
  auto view = acquire_view();
  if (!view) return fail(std::move(view).error());
  DWORD flags = 0;
  const HRESULT hr = (*view)->GetCurrentFolderFlags(&flags);
  if (failed(hr)) {
    const bool described = describes_failures(**view);
    drop_view();
    return fail(shell_failure("IFolderView2::GetCurrentFolderFlags failed: ", hr, described));
  }
  return flags;
}

CoreResult<Unit> WindowsBackend::apply_flags(std::uint32_t mask, std::uint32_t values) {
  auto view = acquire_view();
  if (!view) return fail(std::move(view).error());
  const HRESULT hr = (*view)->SetCurrentFolderFlags(mask, values);
  if (failed(hr)) {
    const bool described = describes_failures(**view);
    drop_view();
    return fail(shell_failure("IFolderView2::SetCurrentFolderFlags failed: ", hr, described));
  }
  return Unit{};
}

// ---- repaint ------------------------------------------------------------------

void WindowsBackend::redraw_view() {
  if (!view_) {
    TDR_EVENT(log::Level::Debug, kComTarget, "RedrawWindow skipped: no cached folder-view HWND");
    return;
  }
  const HWND hwnd = view_->window;
  // Invalidated only: Explorer paints when its thread next runs. An
  // immediate repaint (RDW_UPDATENOW) would wait for that thread, for as
  // long as a hung Explorer stays hung.
  if (platform_->RedrawWindow(hwnd, kRDW_INVALIDATE | kRDW_ALLCHILDREN)) return;
  const HRESULT hr = hresult_from_win32(platform_->GetLastError());
  TDR_EVENT(log::Level::Warn, kComTarget, "RedrawWindow returned FALSE", {"hwnd", hex_lower(hwnd, 0)},
            {"hresult", hex_lower(static_cast<std::uint32_t>(hr), 8)}, {"message", system_text(*platform_, hr)});
}

// ---- hiding the real icons --------------------------------------------------------

namespace {
constexpr const char16_t* kRecordKey = u"Software\\tandril";
constexpr const char16_t* kRecordValue = u"HideIconsSet";
}  // namespace

bool WindowsBackend::hide_record() {
  DWORD value = 0, size = sizeof value;
  const LONG s = platform_->RegGetValueW(kHKEY_CURRENT_USER, kRecordKey, kRecordValue, kRRF_RT_REG_DWORD, nullptr,
                                         &value, &size);
  if (s != kERROR_SUCCESS && s != kERROR_FILE_NOT_FOUND) {
    TDR_EVENT(log::Level::Warn, kBackendTarget, "could not read the hidden-icons record",
              {"message", system_text(*platform_, hresult_from_win32(static_cast<DWORD>(s)))});
  }
  return s == kERROR_SUCCESS && value != 0;
}

void WindowsBackend::set_hide_record(bool set) {
  const DWORD one = 1;
  const LONG s = set ? platform_->RegSetKeyValueW(kHKEY_CURRENT_USER, kRecordKey, kRecordValue, kREG_DWORD, &one,
                                                  sizeof one)
                     : platform_->RegDeleteKeyValueW(kHKEY_CURRENT_USER, kRecordKey, kRecordValue);
  if (s == kERROR_SUCCESS || (!set && s == kERROR_FILE_NOT_FOUND)) return;
  TDR_EVENT(log::Level::Warn, kBackendTarget,
            set ? "could not record that we hid the desktop icons" : "could not remove the hidden-icons record",
            {"message", system_text(*platform_, hresult_from_win32(static_cast<DWORD>(s)))});
}

void WindowsBackend::clear_stale_hide_flag() {
  auto flags = get_flags();
  if (!flags) return;
  const bool ours = hide_record();
  if ((*flags & FWF_HIDEICONS) == 0) {
    platform_->overlay_slot().hide_flag_left.store(false);
    if (ours) set_hide_record(false);  // the flag went without the record: the user showed the icons
    return;
  }
  if (!ours) {
    TDR_EVENT(log::Level::Info, kBackendTarget,
              "desktop icons are hidden by the user's setting; the run plays on the overlay and leaves them hidden",
              {"flags", hex_lower(*flags, 8)});
    return;
  }
  TDR_EVENT(log::Level::Warn, kBackendTarget,
            "found stale FWF_HIDEICONS at overlay session start \xE2\x80\x94 assuming a prior session crashed; "
            "clearing",
            {"flags", hex_lower(*flags, 8)});
  if (apply_flags(FWF_HIDEICONS, 0)) {
    set_hide_record(false);
    platform_->overlay_slot().hide_flag_left.store(false);
  }
}

void ShellHideGuard::hide(WindowsBackend& backend) {
  // Each step is recorded before it is taken, so that an exception in the
  // middle of one still has it undone by restore().
  // A flag already set is the user's own (a stale one of ours was cleared
  // as the session began): it stays as it is, and so it is left. One the
  // record still calls ours is an earlier run's that the Shell would not let
  // us clear: this guard takes it over and clears it with its own.
  bool ours_already = false;
  if (auto flags = backend.get_flags(); flags && (*flags & FWF_HIDEICONS) != 0) {
    ours_already = backend.hide_record();
    user_hidden_ = !ours_already;
  }
  flag_set_ = !user_hidden_;
  // The record goes first, so that a crash right after the write is
  // recognised as ours.
  if (flag_set_ && !ours_already) {
    backend.set_hide_record(true);
    if (auto r = backend.apply_flags(FWF_HIDEICONS, FWF_HIDEICONS); !r) {
      flag_set_ = false;
      backend.set_hide_record(false);
      TDR_EVENT(log::Level::Warn, kBackendTarget,
                "failed to set FWF_HIDEICONS; falling back to SysListView32 hide only", {"error", r.error().message()});
    }
  }
  backend.redraw_view();
  // A refused flag write dropped the connection; without a window to look in
  // the ListView could not be hidden either, and the icons would show under
  // the overlay. One reconnection, whose failure leaves the flag alone.
  if (!backend.view_window()) (void)backend.acquire_view();
  if (const HWND view = backend.view_window()) {
    if (const HWND lv = platform_->FindWindowExW(view, 0, u"SysListView32", nullptr)) {
      listview_hidden_ = true;
      listview_ = lv;
      platform_->ShowWindowAsync(lv, kSW_HIDE);
    }
  }
  TDR_EVENT(log::Level::Debug, kBackendTarget, "real icons hidden", {"flag_set", flag_set_},
            {"user_hidden", user_hidden_},
            {"syslistview_hidden", listview_hidden_});
}

bool ShellHideGuard::restore_once(WindowsBackend& backend, std::optional<CoreError>& error) {
  if (listview_hidden_) {
    // FALSE with an invalid handle: the window died with its Explorer, and
    // the new one was never hidden. Asynchronous: a hung Explorer must not
    // hold the worker.
    if (platform_->ShowWindowAsync(listview_, kSW_SHOW) || !platform_->IsWindow(listview_)) listview_hidden_ = false;
  }
  if (flag_set_) {
    auto r = backend.apply_flags(FWF_HIDEICONS, 0);
    // A connection that went stale during the session (Explorer restarted)
    // was dropped by the failed write; reconnect at once.
    if (!r) r = backend.apply_flags(FWF_HIDEICONS, 0);
    if (r) {
      flag_set_ = false;
      backend.set_hide_record(false);
    } else {
      error = std::move(r).error();
    }
  }
  return !listview_hidden_ && !flag_set_;
}

void ShellHideGuard::restore(WindowsBackend& backend) {
  // A refused write is often transient (the Shell busy, the view being
  // rebuilt): the steps still to do are tried again after each pause, about
  // 1.6 s in all, before the icons are given up for now.
  static constexpr DWORD kPauses[] = {25, 50, 100, 200, 400, 800};
  std::optional<CoreError> error;
  bool done = restore_once(backend, error);
  for (const DWORD pause : kPauses) {
    if (done) break;
    platform_->Sleep(pause);
    done = restore_once(backend, error);
  }
  if (flag_set_ && error) {
    TDR_EVENT(log::Level::Error, kBackendTarget,
              "failed to clear FWF_HIDEICONS \xE2\x80\x94 desktop icons may stay hidden",
              {"error", error->message()});
  }
  TDR_EVENT(log::Level::Debug, kBackendTarget, "real icons restored");
}

ShellHideGuard::~ShellHideGuard() {
  if (listview_hidden_) platform_->ShowWindowAsync(listview_, kSW_SHOW);
  if (flag_set_) {
    TDR_EVENT(log::Level::Warn, kBackendTarget,
              "ShellHideGuard dropped with FWF_HIDEICONS still set \xE2\x80\x94 the next begin_overlay_session will "
              "clear it");
  }
}

}  // namespace tdr::windows
