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

CoreError WindowsBackend::shell_failure(const char* prefix, HRESULT hr) {
  return CoreError::make(ErrorKind::BackendUnavailable, prefix + error_text(*platform_, hr));
}

void WindowsBackend::drop_view() { view_.reset(); }

CoreResult<Com<IFolderView2>> WindowsBackend::acquire_view() {
  if (!com_initialized_) {
    const HRESULT hr = platform_->CoInitializeEx(kCOINIT_APARTMENTTHREADED);
    if (failed(hr)) return fail(shell_failure("CoInitializeEx failed: ", hr));
    com_initialized_ = true;  // S_FALSE too: it must be balanced all the same
  }
  if (view_) return view_->folder_view;

  // A call that succeeds without handing back its object counts as failed
  // with S_OK; every interface taken on the way is released when this
  // function returns, whichever way it returns.
  auto step = [&](HRESULT hr, bool got, const char* prefix) -> std::optional<CoreError> {
    if (failed(hr)) return shell_failure(prefix, hr);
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
    (void)platform_->VariantClear(&loc);
    (void)platform_->VariantClear(&root);
    // S_FALSE means no such window: no dispatch comes back.
    if (auto e = step(hr, dispatch != nullptr, "IShellWindows::FindWindowSW(CSIDL_DESKTOP) failed: ")) {
      return fail(std::move(*e));
    }
  }

  Com<IServiceProvider> provider;
  hr = dispatch->QueryInterface(&provider);
  if (auto e = step(hr, provider != nullptr,
                    "IDispatch \xE2\x86\x92 IServiceProvider cast failed: ")) {
    return fail(std::move(*e));
  }

  Com<IShellBrowser> browser;
  hr = provider->QueryService(SID::STopLevelBrowser, &browser);
  if (auto e = step(hr, browser != nullptr,
                    "IServiceProvider::QueryService(SID_STopLevelBrowser) failed: ")) {
    return fail(std::move(*e));
  }

  Com<IShellView> view;
  hr = browser->QueryActiveShellView(&view);
  if (auto e = step(hr, view != nullptr,
                    "IShellBrowser::QueryActiveShellView failed: ")) {
    return fail(std::move(*e));
  }

  HWND window = 0;
  hr = view->GetWindow(&window);
  if (auto e = step(hr, true, "IShellView::GetWindow failed: ")) return fail(std::move(*e));

  Com<IFolderView2> folder_view;
  hr = view->QueryInterface(&folder_view);
  if (auto e = step(hr, folder_view != nullptr,
                    "IShellView \xE2\x86\x92 IFolderView2 cast failed: ")) {
    return fail(std::move(*e));
  }

  view_ = DesktopView{window, folder_view};
  return folder_view;
}

// ---- flags --------------------------------------------------------------------

CoreResult<std::uint32_t> WindowsBackend::get_flags() {
  auto view = acquire_view();
  if (!view) return fail(std::move(view).error());
  DWORD flags = 0;
  const HRESULT hr = (*view)->GetCurrentFolderFlags(&flags);
  if (failed(hr)) {
    drop_view();
    return fail(shell_failure("IFolderView2::GetCurrentFolderFlags failed: ", hr));
  }
  return flags;
}

CoreResult<Unit> WindowsBackend::apply_flags(std::uint32_t mask, std::uint32_t values) {
  auto view = acquire_view();
  if (!view) return fail(std::move(view).error());
  const HRESULT hr = (*view)->SetCurrentFolderFlags(mask, values);
  if (failed(hr)) {
    drop_view();
    return fail(shell_failure("IFolderView2::SetCurrentFolderFlags failed: ", hr));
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
  if (platform_->RedrawWindow(hwnd, kRDW_INVALIDATE | kRDW_ALLCHILDREN | kRDW_UPDATENOW)) return;
  const HRESULT hr = hresult_from_win32(platform_->GetLastError());
  TDR_EVENT(log::Level::Warn, kComTarget, "RedrawWindow returned FALSE", {"hwnd", hex_lower(hwnd, 0)},
            {"hresult", hex_lower(static_cast<std::uint32_t>(hr), 8)}, {"message", system_text(*platform_, hr)});
}

// ---- hiding the real icons --------------------------------------------------------

void WindowsBackend::clear_stale_hide_flag() {
  auto flags = get_flags();
  if (!flags) return;
  if ((*flags & FWF_HIDEICONS) == 0) {
    platform_->overlay_slot().hide_flag_left.store(false);
    return;
  }
  TDR_EVENT(log::Level::Warn, kBackendTarget,
            "found stale FWF_HIDEICONS at overlay session start \xE2\x80\x94 assuming a prior session crashed; "
            "clearing",
            {"flags", hex_lower(*flags, 8)});
  if (apply_flags(FWF_HIDEICONS, 0)) platform_->overlay_slot().hide_flag_left.store(false);
}

void ShellHideGuard::hide(WindowsBackend& backend) {
  // Each step is recorded before it is taken, so that an exception in the
  // middle of one still has it undone by restore().
  flag_set_ = true;
  if (auto r = backend.apply_flags(FWF_HIDEICONS, FWF_HIDEICONS); !r) {
    flag_set_ = false;
    TDR_EVENT(log::Level::Warn, kBackendTarget, "failed to set FWF_HIDEICONS; falling back to SysListView32 hide only",
              {"error", r.error().message()});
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
      platform_->ShowWindow(lv, kSW_HIDE);
    }
  }
  TDR_EVENT(log::Level::Debug, kBackendTarget, "real icons hidden", {"flag_set", flag_set_},
            {"syslistview_hidden", listview_hidden_});
}

bool ShellHideGuard::restore_once(WindowsBackend& backend, std::optional<CoreError>& error) {
  if (listview_hidden_) {
    // FALSE with an invalid handle: the window died with its Explorer, and
    // the new one was never hidden.
    if (platform_->ShowWindow(listview_, kSW_SHOW) || !platform_->IsWindow(listview_)) listview_hidden_ = false;
  }
  if (flag_set_) {
    auto r = backend.apply_flags(FWF_HIDEICONS, 0);
    // A connection that went stale during the session (Explorer restarted)
    // was dropped by the failed write; reconnect at once.
    if (!r) r = backend.apply_flags(FWF_HIDEICONS, 0);
    if (r) {
      flag_set_ = false;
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
  if (listview_hidden_) platform_->ShowWindow(listview_, kSW_SHOW);
  if (flag_set_) {
    TDR_EVENT(log::Level::Warn, kBackendTarget,
              "ShellHideGuard dropped with FWF_HIDEICONS still set \xE2\x80\x94 the next begin_overlay_session will "
              "clear it");
  }
}

}  // namespace tdr::windows
