#pragma once
// The small vocabulary of the Windows platform as the seam speaks it: status
// codes, handles, points and rectangles, and the constants the backend uses.
// Constants carry a k prefix so that this header can sit next to the
// system's own headers (where S_OK and friends are macros).

#include <cstdint>

namespace tdr::platform {

using HRESULT = std::int32_t;
using BOOL = int;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using HWND = std::uintptr_t;      // 0 is no window
using HMONITOR = std::uintptr_t;  // 0 is no monitor
using HKEY = std::uintptr_t;
using LONG = std::int32_t;        // a registry call's status: a system error code
using HANDLE = std::uintptr_t;    // 0 is none (CreateWaitableTimerExW's failure)

inline constexpr DWORD kCREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
inline constexpr DWORD kTIMER_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD kINFINITE = 0xFFFFFFFF;
inline constexpr DWORD kWAIT_OBJECT_0 = 0;
inline constexpr DWORD kWAIT_TIMEOUT = 258;
inline constexpr DWORD kWAIT_FAILED = 0xFFFFFFFF;
inline constexpr UINT kTIMERR_NOERROR = 0;
inline constexpr UINT kTIMERR_NOCANDO = 97;

// The predefined key is a LONG widened to a pointer: sign-extended on 64 bits.
inline constexpr HKEY kHKEY_CURRENT_USER =
    static_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000001u)));
inline constexpr DWORD kREG_DWORD = 4;
inline constexpr DWORD kRRF_RT_REG_DWORD = 0x00000010;
inline constexpr LONG kERROR_SUCCESS = 0;
inline constexpr LONG kERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG kERROR_INVALID_HANDLE = 6;
inline constexpr LONG kERROR_MORE_DATA = 234;
inline constexpr LONG kERROR_UNSUPPORTED_TYPE = 1630;

constexpr HRESULT hresult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }
// HRESULT_FROM_WIN32: 0 stays 0, an error code becomes 0x8007xxxx.
constexpr HRESULT hresult_from_win32(DWORD code) {
  return static_cast<HRESULT>(code) <= 0 ? static_cast<HRESULT>(code)
                                         : hresult(0x80070000u | (code & 0xFFFFu));
}

inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kS_FALSE = 1;
inline constexpr HRESULT kE_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT kE_NOINTERFACE = hresult(0x80004002);
inline constexpr HRESULT kE_POINTER = hresult(0x80004003);
inline constexpr HRESULT kE_FAIL = hresult(0x80004005);
inline constexpr HRESULT kE_UNEXPECTED = hresult(0x8000FFFF);
inline constexpr HRESULT kE_ACCESSDENIED = hresult(0x80070005);
inline constexpr HRESULT kE_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HRESULT kE_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT kREGDB_E_CLASSNOTREG = hresult(0x80040154);
inline constexpr HRESULT kCO_E_NOTINITIALIZED = hresult(0x800401F0);
inline constexpr HRESULT kRPC_E_CHANGED_MODE = hresult(0x80010106);
inline constexpr HRESULT kRPC_E_DISCONNECTED = hresult(0x80010108);
inline constexpr HRESULT kRPC_S_SERVER_UNAVAILABLE = hresult(0x800706BA);

// Win32 error codes (GetLastError).
inline constexpr DWORD kERROR_ACCESS_DENIED = 5;
inline constexpr DWORD kERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD kERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD kERROR_TIMEOUT = 1460;

struct POINT {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const POINT&, const POINT&) = default;
};

struct RECT {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const RECT&, const RECT&) = default;
};

// COM
inline constexpr DWORD kCOINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD kCOINIT_MULTITHREADED = 0x0;
inline constexpr DWORD kCLSCTX_LOCAL_SERVER = 0x4;

// Shell
inline constexpr int kCSIDL_DESKTOP = 0;
inline constexpr int kSWC_DESKTOP = 8;
inline constexpr int kSWFO_NEEDDISPATCH = 1;
inline constexpr UINT kSVGIO_ALLVIEW = 0x2;
inline constexpr DWORD kSVSI_POSITIONITEM = 0x80;
inline constexpr DWORD kSVSI_SELECT = 0x1;
inline constexpr DWORD kSVSI_DESELECTOTHERS = 0x4;
inline constexpr DWORD kSVSI_NOSTATECHANGE = 0x80000000;
inline constexpr DWORD kFWF_AUTOARRANGE = 0x1;  // Explorer keeps the icons in order
inline constexpr DWORD kSHGDN_NORMAL = 0;
inline constexpr int kFVM_ICON = 1;
inline constexpr DWORD kFWF_NOICONS = 0x1000;  // the folder hides its icons
inline constexpr UINT kMAX_PATH = 260;

// Window manager
inline constexpr int kSW_HIDE = 0;
inline constexpr int kSW_SHOW = 5;
inline constexpr UINT kRDW_INVALIDATE = 0x1;
inline constexpr UINT kRDW_ALLCHILDREN = 0x80;
inline constexpr UINT kRDW_UPDATENOW = 0x100;
inline constexpr UINT kSMTO_ABORTIFHUNG = 0x2;
inline constexpr UINT kLVM_GETITEMSPACING = 0x1033;
inline constexpr UINT kWM_DISPLAYCHANGE = 0x007E;
inline constexpr UINT kWM_DPICHANGED = 0x02E0;

// Windows of our own
using HINSTANCE = std::uintptr_t;
using ATOM = std::uint16_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
struct WNDCLASSEXW {
  UINT cbSize = 0;  // 80 for this structure
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  const char16_t* lpszClassName = nullptr;
};
inline constexpr UINT kWNDCLASSEXW_SIZE = 80;
struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};
inline constexpr UINT kCS_VREDRAW = 0x1;
inline constexpr UINT kCS_HREDRAW = 0x2;
inline constexpr DWORD kWS_POPUP = 0x80000000u;
inline constexpr DWORD kWS_EX_TOPMOST = 0x00000008u;
inline constexpr DWORD kWS_EX_TRANSPARENT = 0x00000020u;
inline constexpr DWORD kWS_EX_TOOLWINDOW = 0x00000080u;
inline constexpr DWORD kWS_EX_LAYERED = 0x00080000u;
using COLORREF = DWORD;
using BYTE = std::uint8_t;
inline constexpr DWORD kLWA_COLORKEY = 0x1;
inline constexpr DWORD kLWA_ALPHA = 0x2;
inline constexpr DWORD kWS_EX_NOREDIRECTIONBITMAP = 0x00200000u;
inline constexpr DWORD kWS_EX_NOACTIVATE = 0x08000000u;
inline constexpr int kSW_SHOWNOACTIVATE = 4;
inline constexpr HWND kHWND_TOP = 0;
inline constexpr HWND kHWND_BOTTOM = 1;
inline constexpr HWND kHWND_TOPMOST = static_cast<HWND>(-1);
inline constexpr HWND kHWND_NOTOPMOST = static_cast<HWND>(-2);
inline constexpr UINT kSWP_NOSIZE = 0x1;
inline constexpr UINT kSWP_NOMOVE = 0x2;
inline constexpr UINT kSWP_NOZORDER = 0x4;
inline constexpr UINT kSWP_NOACTIVATE = 0x10;
inline constexpr UINT kSWP_SHOWWINDOW = 0x40;
inline constexpr UINT kSWP_HIDEWINDOW = 0x80;
inline constexpr UINT kGW_HWNDPREV = 3;
inline constexpr UINT kPM_REMOVE = 0x1;
inline constexpr UINT kWM_DESTROY = 0x0002;
inline constexpr UINT kWM_SHOWWINDOW = 0x0018;
inline constexpr UINT kWM_QUIT = 0x0012;
inline constexpr int kSM_XVIRTUALSCREEN = 76;
inline constexpr int kSM_YVIRTUALSCREEN = 77;
inline constexpr int kSM_CXVIRTUALSCREEN = 78;
inline constexpr int kSM_CYVIRTUALSCREEN = 79;
inline constexpr DWORD kERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD kERROR_CANNOT_FIND_WND_CLASS = 1407;

// Monitors and DPI
inline constexpr std::intptr_t kDPI_AWARENESS_CONTEXT_UNAWARE = -1;
inline constexpr std::intptr_t kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE = -2;
inline constexpr std::intptr_t kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE = -3;
inline constexpr std::intptr_t kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 = -4;
inline constexpr std::intptr_t kDPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED = -5;
inline constexpr int kDPI_AWARENESS_INVALID = -1;
inline constexpr int kDPI_AWARENESS_UNAWARE = 0;
inline constexpr int kDPI_AWARENESS_SYSTEM_AWARE = 1;
inline constexpr int kDPI_AWARENESS_PER_MONITOR_AWARE = 2;
inline constexpr DWORD kMONITORINFOF_PRIMARY = 0x1;
inline constexpr int kMDT_EFFECTIVE_DPI = 0;

struct MONITORINFOEXW {
  DWORD cbSize = 0;  // 104 for this structure
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags = 0;
  char16_t szDevice[32] = {};
};
inline constexpr DWORD kMONITORINFOEXW_SIZE = 104;

}  // namespace tdr::platform
