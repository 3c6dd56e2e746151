#pragma once
// Platform: the free functions of the Windows platform that the desktop
// backend calls (COM runtime, Shell helpers, window manager, monitors, error
// texts, time), gathered in one object so that a backend is built against a
// platform chosen at run time: the real one on Windows, the virtual desktop
// everywhere.
//
// Every method keeps the platform's name and calling shape. Functions that
// report failure through GetLastError do so here too, on the calling thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/imaging.hpp"
#include "platform/graphics.hpp"
#include "platform/shell.hpp"
#include "platform/win_types.hpp"

namespace tdr::platform {

// What a machine has one of at a time: the overlay session, and the reason
// the current one must end (recorded by its window procedure, taken by the
// worker's polling). Not a Windows object: Windows keeps one per process
// because the desktop is the process's only one.
struct OverlaySlot {
  // The fork generation of the session holding it, plus one; 0 when free.
  // In a forked child a session of the parent's is gone with its thread.
  std::atomic<std::uint64_t> owner{0};
  std::atomic<std::uint8_t> abort_reason{0};
  // A backend ended with the hide flag it had set still set (the Shell kept
  // refusing to clear it): the machine's next backend clears it when idle.
  std::atomic<bool> hide_flag_left{false};
};

// Where FormatMessageW looks a message up.
enum class MessageTable { System, Ntdll };

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- COM runtime ----------------------------------------------------------
  virtual HRESULT CoInitializeEx(DWORD dwCoInit) = 0;
  virtual void CoUninitialize() = 0;
  virtual HRESULT CoCreateInstance(CLSID clsid, DWORD dwClsContext, Com<IShellWindows>* out) = 0;
  virtual HRESULT VariantClear(VARIANT* v) = 0;
  // The description a failed call left in this thread's error information
  // (IRestrictedErrorInfo, else IErrorInfo). S_OK and the text when there
  // is one, S_FALSE when there is none. Taking it clears it.
  virtual HRESULT GetErrorInfo(std::u16string* description) = 0;

  // ---- Shell helpers ----------------------------------------------------------
  virtual BOOL SHGetPathFromIDListW(const ITEMIDLIST* pidl, std::array<char16_t, kMAX_PATH>& path) = 0;
  // On success *text holds the whole string, which may contain a NUL.
  virtual HRESULT StrRetToStrW(STRRET* strret, const ITEMIDLIST* pidl, std::u16string* text) = 0;

  // ---- Imaging (icons, bitmaps, image lists) ----
  virtual HRESULT SHCreateItemFromIDList(const ITEMIDLIST* pidl, Com<IShellItem>* item) = 0;
  // pidl is an item identifier list (SHGFI_PIDL). Non-zero on success; with
  // SHGFI_ICON the caller owns psfi->hIcon.
  virtual DWORD_PTR SHGetFileInfoW(const ITEMIDLIST* pidl, DWORD fileAttributes, SHFILEINFOW* psfi,
                                   UINT cbFileInfo, UINT uFlags) = 0;
  virtual HRESULT SHGetImageList(int iImageList, Com<IImageList>* list) = 0;
  // *child points into pidl.
  virtual HRESULT SHBindToParent(const ITEMIDLIST* pidl, Com<IShellFolder>* parent, const ITEMIDLIST** child) = 0;
  // With SHGSI_ICON the caller owns psii->hIcon.
  virtual HRESULT SHGetStockIconInfo(int siid, UINT uFlags, SHSTOCKICONINFO* psii) = 0;
  // Bytes written, 0 on failure.
  virtual int GetObjectW(HBITMAP bitmap, int cbBuffer, BITMAP* out) = 0;
  virtual HDC GetDC(HWND hwnd) = 0;
  virtual int ReleaseDC(HWND hwnd, HDC hdc) = 0;
  // Scan lines copied, 0 on failure.
  virtual int GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* bmi,
                        UINT usage) = 0;
  virtual BOOL GetIconInfo(HICON icon, ICONINFO* info) = 0;
  virtual BOOL DeleteObject(HGDIOBJ object) = 0;
  virtual BOOL DestroyIcon(HICON icon) = 0;

  // ---- Window manager -----------------------------------------------------------
  virtual HWND FindWindowExW(HWND parent, HWND childAfter, const char16_t* className, const char16_t* windowName) = 0;
  virtual BOOL IsWindow(HWND hwnd) = 0;
  // Waits for the window's thread: on a window of a hung program it does
  // not return until that program answers again.
  virtual BOOL ShowWindow(HWND hwnd, int nCmdShow) = 0;
  // Posts the change to the window's thread and returns at once (non-zero
  // when it was posted); the change happens when that thread runs.
  virtual BOOL ShowWindowAsync(HWND hwnd, int nCmdShow) = 0;
  // With RDW_UPDATENOW it waits for the window's thread (and, with
  // RDW_ALLCHILDREN, its children's) to paint.
  virtual BOOL RedrawWindow(HWND hwnd, UINT flags) = 0;
  virtual LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                                      UINT uTimeout, DWORD_PTR* result) = 0;
  virtual DWORD GetLastError() = 0;

  // ---- Monitors and DPI ----------------------------------------------------------
  // The calling thread's awareness (windows it creates inherit it); the
  // previous context, 0 for a context the system does not know (or, on a
  // Windows without the function, always).
  virtual std::intptr_t SetThreadDpiAwarenessContext(std::intptr_t context) = 0;
  // The calling thread's context, 0 on a Windows without thread awareness
  // (before 10 1607). The contexts the system hands back are its own
  // values, not the constants passed in: they are told apart only with the
  // two calls below, never by comparing them.
  virtual std::intptr_t GetThreadDpiAwarenessContext() = 0;
  // DPI_AWARENESS: kDPI_AWARENESS_UNAWARE, _SYSTEM_AWARE or
  // _PER_MONITOR_AWARE (V1 and V2 alike); kDPI_AWARENESS_INVALID for a
  // context the system does not know, or without the function.
  virtual int GetAwarenessFromDpiAwarenessContext(std::intptr_t context) = 0;
  // FALSE for a context the system does not know, or without the function.
  virtual BOOL AreDpiAwarenessContextsEqual(std::intptr_t a, std::intptr_t b) = 0;
  // Calls `callback` once per monitor in the system's order until it
  // returns FALSE.
  virtual BOOL EnumDisplayMonitors(const std::function<BOOL(HMONITOR, const RECT&)>& callback) = 0;
  virtual BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFOEXW* info) = 0;
  virtual HRESULT GetDpiForMonitor(HMONITOR monitor, int dpiType, UINT* dpiX, UINT* dpiY) = 0;

  // ---- Windows of our own and their messages ------------------------------------
  virtual HINSTANCE GetModuleHandleW(const char16_t* moduleName) = 0;
  virtual ATOM RegisterClassExW(const WNDCLASSEXW* wc) = 0;
  virtual HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* windowName, DWORD style,
                               int x, int y, int width, int height, HWND parent, HINSTANCE instance) = 0;
  virtual BOOL DestroyWindow(HWND hwnd) = 0;
  virtual BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) = 0;
  // A layered window is not shown at all until this (or UpdateLayeredWindow)
  // has been called on it.
  virtual BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags) = 0;
  virtual HWND FindWindowW(const char16_t* className, const char16_t* windowName) = 0;
  virtual HWND GetWindow(HWND hwnd, UINT cmd) = 0;
  // Copies at most maxCount - 1 units and a NUL; returns the units copied.
  virtual int GetClassNameW(HWND hwnd, char16_t* className, int maxCount) = 0;
  virtual BOOL IsWindowVisible(HWND hwnd) = 0;
  // In screen coordinates, right and bottom exclusive.
  virtual BOOL GetWindowRect(HWND hwnd, RECT* rect) = 0;
  virtual UINT GetDpiForWindow(HWND hwnd) = 0;
  virtual int GetSystemMetrics(int index) = 0;
  virtual UINT RegisterWindowMessageW(const char16_t* name) = 0;
  // Messages of the calling thread's windows.
  virtual BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) = 0;
  virtual BOOL TranslateMessage(const MSG* msg) = 0;
  virtual LRESULT DispatchMessageW(const MSG* msg) = 0;
  virtual LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  virtual void PostQuitMessage(int exitCode) = 0;

  // ---- Graphics (Direct3D 11, Direct2D, DirectWrite, DirectComposition) ----
  // adapter and software are always NULL / 0; featureLevel and
  // immediateContext may be null when the caller does not want them.
  virtual HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, UINT driverType, std::uintptr_t software, UINT flags,
                                    const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                                    Com<ID3D11Device>* device, D3D_FEATURE_LEVEL* featureLevel,
                                    Com<ID3D11DeviceContext>* immediateContext) = 0;
  // Creation properties are always the defaults (NULL).
  virtual HRESULT D2D1CreateDevice(IDXGIDevice* dxgiDevice, const void* creationProperties,
                                   Com<ID2D1Device>* d2dDevice) = 0;
  virtual HRESULT DWriteCreateFactory(UINT factoryType, Com<IDWriteFactory>* factory) = 0;
  virtual HRESULT DCompositionCreateDevice(IDXGIDevice* dxgiDevice, Com<IDCompositionDevice>* device) = 0;
  // pvParam points at what uiAction asks for: an ICONMETRICSW for
  // SPI_GETICONMETRICS (cbSize and uiParam 108), a BOOL for
  // SPI_GETICONTITLEWRAP. FALSE with the reason in GetLastError on failure.
  virtual BOOL SystemParametersInfoForDpi(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni, UINT dpi) = 0;
  virtual BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni) = 0;

  // ---- Registry ---------------------------------------------------------------------
  // The status is a system error code (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
  // when the key or value is missing). RegSetKeyValueW creates the key.
  virtual LONG RegGetValueW(HKEY key, const char16_t* subKey, const char16_t* value, DWORD flags, DWORD* type,
                            void* data, DWORD* cbData) = 0;
  virtual LONG RegSetKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, DWORD type,
                               const void* data, DWORD cbData) = 0;
  virtual LONG RegDeleteKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName) = 0;

  // ---- Errors and time -------------------------------------------------------------
  // The message for `id` from the table, as FORMAT_MESSAGE_FROM_SYSTEM gives
  // it (line break included); returns its length, 0 when there is none.
  virtual DWORD FormatMessageW(MessageTable table, DWORD id, std::u16string* text) = 0;
  virtual std::uint64_t GetTickCount64() = 0;
  // Wakes on the system's timer tick (15.6 ms unless a program asked for a
  // finer one with timeBeginPeriod).
  virtual void Sleep(DWORD milliseconds) = 0;

  // ---- The overlay (not a Windows call) ---------------------------------------------
  // The one the native platform keeps per process; each virtual desktop,
  // a machine of its own, has its own.
  virtual OverlaySlot& overlay_slot() = 0;

  // ---- Timers ----------------------------------------------------------------------
  // A waitable timer (no name, no security attributes, TIMER_ALL_ACCESS).
  // With CREATE_WAITABLE_TIMER_HIGH_RESOLUTION it fires on time whatever the
  // system tick; a system without it (before Windows 10 1803) fails with
  // ERROR_INVALID_PARAMETER. 0 on failure.
  virtual HANDLE CreateWaitableTimerExW(DWORD flags, DWORD desiredAccess) = 0;
  // Relative due time in 100 ns units (negative), no period, no completion
  // routine.
  virtual BOOL SetWaitableTimer(HANDLE timer, std::int64_t dueTime) = 0;
  virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) = 0;
  virtual BOOL CloseHandle(HANDLE handle) = 0;
  // The system timer's resolution in ms, asked for and given back in pairs.
  virtual UINT timeBeginPeriod(UINT period) = 0;
  virtual UINT timeEndPeriod(UINT period) = 0;
};

}  // namespace tdr::platform
