// Windows of our own on the simulated desktop: classes, creation and
// destruction, z-order, per-thread message queues and dispatch, DPI and the
// virtual screen's metrics.

#include <algorithm>
#include <thread>

#include "platform/virtual/shell/virtual_desktop.hpp"

namespace tdr::platform::virtual_desktop {

namespace {

constexpr HINSTANCE kModule = 0x400000;  // where the process image is mapped
constexpr DWORD kWS_VISIBLE = 0x10000000u;
constexpr UINT kGW_HWNDNEXT = 2;

}  // namespace

std::vector<HWND> VirtualDesktop::z_order() const {
  auto g = lock();
  return z_order_;
}

std::optional<VirtualDesktop::Window> VirtualDesktop::window(HWND hwnd) const {
  auto g = lock();
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

HINSTANCE VirtualDesktop::GetModuleHandleW(const char16_t*) {
  auto g = lock();
  if (auto r = enter_locked("GetModuleHandleW")) {
    set_last_error_from(*r);
    return 0;
  }
  return kModule;
}

ATOM VirtualDesktop::RegisterClassExW(const WNDCLASSEXW* wc) {
  auto g = lock();
  if (auto r = enter_locked("RegisterClassExW")) {
    set_last_error_from(*r);
    return 0;
  }
  if (!wc || wc->cbSize != kWNDCLASSEXW_SIZE || !wc->lpszClassName || !wc->lpfnWndProc) {
    set_last_error_from(hresult_from_win32(kERROR_INVALID_PARAMETER));
    return 0;
  }
  const std::u16string name(wc->lpszClassName);
  if (classes_.count(name)) {
    set_last_error_from(hresult_from_win32(kERROR_CLASS_ALREADY_EXISTS));
    return 0;
  }
  classes_[name] = wc->lpfnWndProc;
  return static_cast<ATOM>(0xC100 + classes_.size());
}

HWND VirtualDesktop::CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* windowName,
                                     DWORD style, int x, int y, int width, int height, HWND parent, HINSTANCE) {
  auto g = lock();
  if (auto r = enter_locked("CreateWindowExW")) {
    set_last_error_from(*r);
    return 0;
  }
  auto cls = className ? classes_.find(className) : classes_.end();
  if (cls == classes_.end()) {
    set_last_error_from(hresult_from_win32(kERROR_CANNOT_FIND_WND_CLASS));
    return 0;
  }
  if (parent != 0 && !window_alive_locked(parent)) {
    set_last_error_from(hresult_from_win32(kERROR_INVALID_WINDOW_HANDLE));
    return 0;
  }
  const HWND h = create_window_locked(parent, cls->first, windowName ? windowName : u"", exStyle);
  Window& w = windows_.at(h);
  w.visible = (style & kWS_VISIBLE) != 0;
  w.rect = RECT{x, y, x + width, y + height};
  w.owner = std::this_thread::get_id();
  w.proc = cls->second;
  auto aware = thread_dpi_awareness_.find(w.owner);
  w.dpi_awareness = aware == thread_dpi_awareness_.end() ? process_dpi_awareness_ : aware->second;
  return h;
}

BOOL VirtualDesktop::DestroyWindow(HWND hwnd) {
  WNDPROC proc = nullptr;
  {
    auto g = lock();
    if (auto r = enter_locked("DestroyWindow")) {
      set_last_error_from(*r);
      return 0;
    }
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) {
      set_last_error_from(hresult_from_win32(kERROR_INVALID_WINDOW_HANDLE));
      return 0;
    }
    // Only the thread that made a window may destroy it.
    if (it->second.owner != std::this_thread::get_id()) {
      set_last_error_from(hresult_from_win32(kERROR_ACCESS_DENIED));
      return 0;
    }
    proc = it->second.proc;
  }
  // WM_DESTROY is sent, not posted: the procedure runs now, without our lock.
  if (proc) proc(hwnd, kWM_DESTROY, 0, 0);
  auto g = lock();
  destroy_window_locked(hwnd);
  return 1;
}

BOOL VirtualDesktop::SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  WNDPROC proc = nullptr;
  {
    auto g = lock();
    if (auto r = enter_locked("SetWindowPos")) {
      set_last_error_from(*r);
      return 0;
    }
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || (insertAfter > kHWND_BOTTOM && insertAfter != kHWND_TOPMOST &&
                                 insertAfter != kHWND_NOTOPMOST && !window_alive_locked(insertAfter))) {
      set_last_error_from(hresult_from_win32(kERROR_INVALID_WINDOW_HANDLE));
      return 0;
    }
    proc = it->second.proc;
  }
  // A window of ours hears of the change from inside the call, before and
  // after it (WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED; no WM_SHOWWINDOW,
  // which only ShowWindow sends).
  constexpr UINT kWM_WINDOWPOSCHANGING = 0x0046, kWM_WINDOWPOSCHANGED = 0x0047;
  if (proc) proc(hwnd, kWM_WINDOWPOSCHANGING, 0, 0);
  {
    auto g = lock();
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) {
      set_last_error_from(hresult_from_win32(kERROR_INVALID_WINDOW_HANDLE));
      return 0;
    }
    Window& w = it->second;
    if (!(flags & kSWP_NOMOVE)) {
      w.rect.right += x - w.rect.left;
      w.rect.bottom += y - w.rect.top;
      w.rect.left = x;
      w.rect.top = y;
    }
    if (!(flags & kSWP_NOSIZE)) {
      w.rect.right = w.rect.left + cx;
      w.rect.bottom = w.rect.top + cy;
    }
    if (w.parent == 0 && !(flags & kSWP_NOZORDER) && (insertAfter <= kHWND_BOTTOM || insertAfter == kHWND_TOPMOST ||
                                                      insertAfter == kHWND_NOTOPMOST || window_alive_locked(insertAfter))) {
      raise_window_locked(hwnd, insertAfter);
    }
    // Shown or hidden as it stands (a minimized window stays minimized); no
    // startup override applies here, which is ShowWindow's alone.
    if (flags & kSWP_SHOWWINDOW) w.visible = true;
    if (flags & kSWP_HIDEWINDOW) w.visible = false;
  }
  if (proc) proc(hwnd, kWM_WINDOWPOSCHANGED, 0, 0);
  return 1;
}

BOOL VirtualDesktop::SetLayeredWindowAttributes(HWND hwnd, COLORREF, BYTE alpha, DWORD flags) {
  auto g = lock();
  if (auto r = enter_locked("SetLayeredWindowAttributes")) {
    set_last_error_from(*r);
    return 0;
  }
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) {
    set_last_error_from(hresult_from_win32(kERROR_INVALID_WINDOW_HANDLE));
    return 0;
  }
  if (!(it->second.ex_style & kWS_EX_LAYERED)) {
    set_last_error_from(hresult_from_win32(kERROR_INVALID_PARAMETER));
    return 0;
  }
  // The colour key is accepted and not drawn: nothing here asks for one.
  it->second.layered_alpha = (flags & kLWA_ALPHA) ? alpha : BYTE{255};
  return 1;
}

HWND VirtualDesktop::FindWindowW(const char16_t* className, const char16_t* windowName) {
  auto g = lock();
  for (HWND h : z_order_) {
    const Window& w = windows_.at(h);
    if (className && std::u16string_view(className) != w.cls) {
      // Class names compare without regard to ASCII case.
      std::u16string_view a(className), b(w.cls);
      auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
      if (a.size() != b.size() ||
          !std::equal(a.begin(), a.end(), b.begin(), [&](char16_t p, char16_t q) { return fold(p) == fold(q); }))
        continue;
    }
    if (windowName && w.title != windowName) continue;
    return h;
  }
  return 0;
}

HWND VirtualDesktop::GetWindow(HWND hwnd, UINT cmd) {
  auto g = lock();
  auto at = std::find(z_order_.begin(), z_order_.end(), hwnd);
  if (at == z_order_.end()) return 0;
  if (cmd == kGW_HWNDPREV) return at == z_order_.begin() ? 0 : *(at - 1);
  if (cmd == kGW_HWNDNEXT) return at + 1 == z_order_.end() ? 0 : *(at + 1);
  return 0;
}

int VirtualDesktop::GetClassNameW(HWND hwnd, char16_t* className, int maxCount) {
  auto g = lock();
  auto it = windows_.find(hwnd);
  if (it == windows_.end() || !className || maxCount <= 0) return 0;
  const auto n = static_cast<int>(std::min<std::size_t>(it->second.cls.size(), static_cast<std::size_t>(maxCount - 1)));
  std::copy_n(it->second.cls.begin(), n, className);
  className[n] = 0;
  return n;
}

BOOL VirtualDesktop::IsWindowVisible(HWND hwnd) {
  auto g = lock();
  // Visible only when every ancestor is too.
  for (HWND h = hwnd; h != 0;) {
    auto it = windows_.find(h);
    if (it == windows_.end() || !it->second.visible) return 0;
    h = it->second.parent;
  }
  return hwnd != 0;
}

BOOL VirtualDesktop::GetWindowRect(HWND hwnd, RECT* rect) {
  auto g = lock();
  if (auto r = enter_locked("GetWindowRect")) {
    set_last_error_from(*r);
    return 0;
  }
  auto it = windows_.find(hwnd);
  if (it == windows_.end() || !rect) {
    set_last_error_from(hresult_from_win32(it == windows_.end() ? kERROR_INVALID_WINDOW_HANDLE
                                                                : kERROR_INVALID_PARAMETER));
    return 0;
  }
  // Virtualised for a caller that is not per-monitor aware, at the system DPI.
  *rect = scaled_locked(it->second.rect, system_dpi_locked());
  return 1;
}

UINT VirtualDesktop::GetDpiForWindow(HWND hwnd) {
  auto g = lock();
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return 0;
  return window_dpi_locked(it->second);
}

UINT VirtualDesktop::window_dpi_locked(const Window& window) const {
  // The monitor holding most of the window decides.
  const RECT& r = window.rect;
  std::int64_t best = 0;
  UINT dpi = 96;
  for (const Monitor& m : monitors_) {
    const std::int64_t w = std::int64_t{std::min(r.right, m.spec.bounds.right)} - std::max(r.left, m.spec.bounds.left);
    const std::int64_t h = std::int64_t{std::min(r.bottom, m.spec.bounds.bottom)} - std::max(r.top, m.spec.bounds.top);
    if (w > 0 && h > 0 && w * h > best) {
      best = w * h;
      dpi = m.spec.dpi;
    }
  }
  // A window that is not per-monitor aware is drawn at 96 DPI (the system's
  // when system aware) and scaled by the system.
  const std::intptr_t a = window.dpi_awareness;
  if (a == kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE || a == kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) return dpi;
  return a == kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE ? system_dpi_locked() : 96;
}

int VirtualDesktop::GetSystemMetrics(int index) {
  auto g = lock();
  if (monitors_.empty()) return 0;
  // The union of the monitors as the caller sees them.
  RECT u = scaled_locked(monitors_.front().spec.bounds, monitors_.front().spec.dpi);
  for (const Monitor& m : monitors_) {
    const RECT b = scaled_locked(m.spec.bounds, m.spec.dpi);
    u.left = std::min(u.left, b.left);
    u.top = std::min(u.top, b.top);
    u.right = std::max(u.right, b.right);
    u.bottom = std::max(u.bottom, b.bottom);
  }
  switch (index) {
    case kSM_XVIRTUALSCREEN: return u.left;
    case kSM_YVIRTUALSCREEN: return u.top;
    case kSM_CXVIRTUALSCREEN: return u.right - u.left;
    case kSM_CYVIRTUALSCREEN: return u.bottom - u.top;
    default: return 0;
  }
}

UINT VirtualDesktop::RegisterWindowMessageW(const char16_t* name) {
  auto g = lock();
  if (!name || !*name) return 0;
  auto [it, added] = registered_messages_.try_emplace(name, 0);
  if (added) it->second = static_cast<UINT>(0xC000 + registered_messages_.size());
  return it->second;
}

BOOL VirtualDesktop::PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
  // Sent messages go straight to their procedures; only posted ones come back.
  deliver_sent_messages();
  auto g = lock();
  auto q = queues_.find(std::this_thread::get_id());
  if (q == queues_.end() || !msg) return 0;
  auto& queue = q->second;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (hwnd != 0 && it->hwnd != hwnd) continue;
    if ((filterMin || filterMax) && (it->message < filterMin || it->message > filterMax)) continue;
    *msg = *it;
    if (removeMsg & kPM_REMOVE) queue.erase(it);
    return 1;
  }
  return 0;
}

BOOL VirtualDesktop::TranslateMessage(const MSG*) { return 0; }  // no keyboard input here

LRESULT VirtualDesktop::DispatchMessageW(const MSG* msg) {
  WNDPROC proc = nullptr;
  {
    auto g = lock();
    auto it = msg ? windows_.find(msg->hwnd) : windows_.end();
    if (it == windows_.end()) return 0;
    proc = it->second.proc;
  }
  // The procedure may call back into the desktop.
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

LRESULT VirtualDesktop::DefWindowProcW(HWND, UINT, WPARAM, LPARAM) {
  auto g = lock();
  ++call_count_locked("DefWindowProcW");
  return 0;
}

void VirtualDesktop::PostQuitMessage(int exitCode) {
  auto g = lock();
  queues_[std::this_thread::get_id()].push_back(MSG{0, kWM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

}  // namespace tdr::platform::virtual_desktop
