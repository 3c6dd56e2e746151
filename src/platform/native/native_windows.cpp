// Window classes of our own. The seam's window procedure takes handles as
// numbers; the system calls a procedure that takes them as handles. Each
// class registered through the seam gets the same system procedure, which
// finds the seam's procedure by the window's class atom.

#include "platform/native/objects.hpp"

#include <mutex>
#include <unordered_map>

namespace tdr::platform::native {

namespace {

std::mutex g_procs_mutex;
std::unordered_map<::ATOM, platform::WNDPROC> g_procs;

platform::WNDPROC seam_proc_of(::HWND hwnd) {
  const auto atom = static_cast<::ATOM>(::GetClassLongPtrW(hwnd, GCW_ATOM));
  std::lock_guard g(g_procs_mutex);
  const auto it = g_procs.find(atom);
  return it == g_procs.end() ? nullptr : it->second;
}

::LRESULT CALLBACK forward_message(::HWND hwnd, ::UINT msg, ::WPARAM wParam, ::LPARAM lParam) {
  if (platform::WNDPROC proc = seam_proc_of(hwnd)) {
    return static_cast<::LRESULT>(proc(from_handle(hwnd), msg, wParam, lParam));
  }
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

::ATOM register_seam_class(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != kWNDCLASSEXW_SIZE || !wc->lpfnWndProc || !wc->lpszClassName) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ::WNDCLASSEXW real{};
  real.cbSize = static_cast<::UINT>(sizeof real);
  real.style = wc->style;
  real.lpfnWndProc = forward_message;
  real.hInstance = ::GetModuleHandleW(nullptr);
  real.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  real.lpszClassName = wide(wc->lpszClassName);
  // The procedure is known before the first message can arrive: creating a
  // window sends messages before CreateWindowExW returns.
  std::lock_guard g(g_procs_mutex);
  const ::ATOM atom = ::RegisterClassExW(&real);
  if (atom) g_procs[atom] = wc->lpfnWndProc;
  return atom;
}

}  // namespace tdr::platform::native
