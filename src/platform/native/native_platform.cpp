// The native platform: each seam call goes to the system call of the same
// name, with the seam's numbers turned into the system's handles and back.

#include "platform/native/native_platform.hpp"

#include "platform/native/objects.hpp"

#include <shellscalingapi.h>
#include <timeapi.h>

#include <cstring>
#include <vector>

#ifndef _MSC_VER
// Direct2D's device for a DXGI device (d2d1.dll, Windows 8 and later), as
// documented; mingw-w64's headers do not declare it (the Windows SDK's do).
// The creation properties are always absent here.
extern "C" ::HRESULT WINAPI D2D1CreateDevice(::IDXGIDevice* dxgiDevice, const void* creationProperties,
                                             ::ID2D1Device** d2dDevice);
#endif

namespace tdr::platform::native {

namespace {

// The Windows Runtime's richer error record, read when a failed call left
// one. Declared from its documentation (roerrorapi); the compiler's headers
// do not carry it.
MIDL_INTERFACE("82BA7092-4C88-427D-A7BC-16DD93FEB67E")
IRestrictedErrorInfo : public ::IUnknown {
 public:
  virtual ::HRESULT STDMETHODCALLTYPE GetErrorDetails(::BSTR* description, ::HRESULT* error,
                                                      ::BSTR* restrictedDescription, ::BSTR* capabilitySid) = 0;
  virtual ::HRESULT STDMETHODCALLTYPE GetReference(::BSTR* reference) = 0;
};
constexpr ::IID kIID_IRestrictedErrorInfo = {0x82BA7092, 0x4C88, 0x427D, {0xA7, 0xBC, 0x16, 0xDD, 0x93, 0xFE, 0xB6, 0x7E}};

// Owns a BSTR.
struct Bstr {
  ::BSTR s = nullptr;
  ~Bstr() { ::SysFreeString(s); }
  std::u16string text() const { return s ? std::u16string(reinterpret_cast<const char16_t*>(s), ::SysStringLen(s)) : u""; }
};

template <std::size_t N>
void copy_text(char16_t (&dst)[N], const wchar_t* src) {
  std::size_t i = 0;
  for (; i + 1 < N && src[i]; ++i) dst[i] = static_cast<char16_t>(src[i]);
  dst[i] = u'\0';
}

platform::RECT rect_of(const ::RECT& r) { return platform::RECT{r.left, r.top, r.right, r.bottom}; }

// A user32 function newer than Windows 10 1507, looked up when first needed
// so that the module loads on every Windows 10; null where the system lacks
// it. user32 is loaded already: the module links it.
template <class Fn>
Fn user32_function(const char* name) {
  const ::HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user32, name))) : nullptr;
}

using SetThreadDpiAwarenessContextFn = ::DPI_AWARENESS_CONTEXT(WINAPI*)(::DPI_AWARENESS_CONTEXT);
using GetThreadDpiAwarenessContextFn = ::DPI_AWARENESS_CONTEXT(WINAPI*)();
// DPI_AWARENESS is an enumeration: an int across the call.
using GetAwarenessFromDpiAwarenessContextFn = int(WINAPI*)(::DPI_AWARENESS_CONTEXT);
using AreDpiAwarenessContextsEqualFn = ::BOOL(WINAPI*)(::DPI_AWARENESS_CONTEXT, ::DPI_AWARENESS_CONTEXT);
using GetDpiForWindowFn = ::UINT(WINAPI*)(::HWND);
using SystemParametersInfoForDpiFn = ::BOOL(WINAPI*)(::UINT, ::UINT, ::PVOID, ::UINT, ::UINT);

class NativePlatform final : public Platform {
 public:
  // ---- COM runtime ----------------------------------------------------------
  platform::HRESULT CoInitializeEx(DWORD dwCoInit) override { return hr_of(::CoInitializeEx(nullptr, dwCoInit)); }
  void CoUninitialize() override { ::CoUninitialize(); }
  platform::HRESULT CoCreateInstance(CLSID clsid, DWORD dwClsContext, Com<IShellWindows>* out) override {
    if (!out) return kE_POINTER;
    *out = nullptr;
    if (clsid != CLSID::ShellWindows) return hr_of(REGDB_E_CLASSNOTREG);
    Ref<::IShellWindows> windows;
    const ::HRESULT hr =
        ::CoCreateInstance(CLSID_ShellWindows, nullptr, dwClsContext, __uuidof(::IShellWindows), windows.put_void());
    if (SUCCEEDED(hr) && windows) *out = wrap_shell_windows(std::move(windows));
    return hr_of(hr);
  }
  // The seam's variants hold numbers only: nothing to free.
  platform::HRESULT VariantClear(platform::VARIANT* v) override {
    if (!v) return kE_INVALIDARG;
    *v = platform::VARIANT{};
    return kS_OK;
  }
  platform::HRESULT GetErrorInfo(std::u16string* description) override {
    if (!description) return kE_POINTER;
    description->clear();
    Ref<::IErrorInfo> info;
    if (::GetErrorInfo(0, info.put()) != S_OK || !info) return kS_FALSE;
    Ref<::IUnknown> restricted;
    if (SUCCEEDED(info->QueryInterface(kIID_IRestrictedErrorInfo, restricted.put_void())) && restricted) {
      auto* r = static_cast<IRestrictedErrorInfo*>(restricted.get());
      Bstr text, restricted_text, sid;
      ::HRESULT error = S_OK;
      if (SUCCEEDED(r->GetErrorDetails(&text.s, &error, &restricted_text.s, &sid.s))) {
        *description = restricted_text.text().empty() ? text.text() : restricted_text.text();
        if (!description->empty()) return kS_OK;
      }
    }
    Bstr text;
    if (FAILED(info->GetDescription(&text.s))) return kS_FALSE;
    *description = text.text();
    return description->empty() ? kS_FALSE : kS_OK;
  }

  // ---- Shell helpers ----------------------------------------------------------
  BOOL SHGetPathFromIDListW(const ITEMIDLIST* pidl, std::array<char16_t, kMAX_PATH>& path) override {
    path.fill(u'\0');
    ::ITEMIDLIST* raw = raw_pidl(pidl);
    if (!raw) return FALSE;
    wchar_t buffer[MAX_PATH] = {};
    const ::BOOL ok = ::SHGetPathFromIDListW(raw, buffer);
    if (ok) std::memcpy(path.data(), buffer, sizeof buffer);
    return ok;
  }
  platform::HRESULT StrRetToStrW(platform::STRRET* strret, const ITEMIDLIST* /*pidl*/,
                                 std::u16string* text) override {
    if (!strret || !text) return kE_INVALIDARG;
    *text = std::move(strret->wide);
    strret->wide.clear();
    return kS_OK;
  }

  // ---- Imaging ----------------------------------------------------------------
  platform::HRESULT SHCreateItemFromIDList(const ITEMIDLIST* pidl, Com<IShellItem>* item) override {
    if (!item) return kE_POINTER;
    *item = nullptr;
    ::ITEMIDLIST* raw = raw_pidl(pidl);
    if (!raw) return kE_INVALIDARG;
    Ref<::IShellItem> real;
    const ::HRESULT hr = ::SHCreateItemFromIDList(raw, __uuidof(::IShellItem), real.put_void());
    if (SUCCEEDED(hr) && real) *item = wrap_shell_item(std::move(real));
    return hr_of(hr);
  }
  DWORD_PTR SHGetFileInfoW(const ITEMIDLIST* pidl, DWORD fileAttributes, platform::SHFILEINFOW* psfi,
                           UINT /*cbFileInfo*/, UINT uFlags) override {
    ::ITEMIDLIST* raw = raw_pidl(pidl);
    if (!raw || !(uFlags & SHGFI_PIDL)) return 0;
    ::SHFILEINFOW info{};
    const ::DWORD_PTR r = ::SHGetFileInfoW(reinterpret_cast<LPCWSTR>(raw), fileAttributes, psfi ? &info : nullptr,
                                           psfi ? static_cast<::UINT>(sizeof info) : 0u, uFlags);
    if (psfi) {
      psfi->hIcon = from_handle(info.hIcon);
      psfi->iIcon = info.iIcon;
      psfi->dwAttributes = info.dwAttributes;
      copy_text(psfi->szDisplayName, info.szDisplayName);
      copy_text(psfi->szTypeName, info.szTypeName);
    }
    return r;
  }
  platform::HRESULT SHGetImageList(int iImageList, Com<IImageList>* list) override {
    if (!list) return kE_POINTER;
    *list = nullptr;
    Ref<::IImageList> real;
    const ::HRESULT hr = ::SHGetImageList(iImageList, __uuidof(::IImageList), real.put_void());
    if (SUCCEEDED(hr) && real) *list = wrap_image_list(std::move(real));
    return hr_of(hr);
  }
  platform::HRESULT SHBindToParent(const ITEMIDLIST* pidl, Com<IShellFolder>* parent,
                                   const ITEMIDLIST** child) override {
    if (!parent) return kE_POINTER;
    *parent = nullptr;
    auto* n = dynamic_cast<const NativePidl*>(pidl);
    if (!n) return kE_INVALIDARG;
    Ref<::IShellFolder> folder;
    LPCITEMIDLIST last = nullptr;
    const ::HRESULT hr = ::SHBindToParent(n->raw(), __uuidof(::IShellFolder), folder.put_void(), &last);
    if (SUCCEEDED(hr) && folder) {
      *parent = wrap_shell_folder(std::move(folder));
      // The view lives in the list it points into, as the system's pointer does.
      if (child) *child = const_cast<NativePidl*>(n)->view(const_cast<::ITEMIDLIST*>(last));
    }
    return hr_of(hr);
  }
  platform::HRESULT SHGetStockIconInfo(int siid, UINT uFlags, platform::SHSTOCKICONINFO* psii) override {
    if (!psii) return kE_INVALIDARG;
    ::SHSTOCKICONINFO info{};
    info.cbSize = static_cast<::DWORD>(sizeof info);
    const ::HRESULT hr = ::SHGetStockIconInfo(static_cast<::SHSTOCKICONID>(siid), uFlags, &info);
    if (SUCCEEDED(hr)) {
      psii->hIcon = from_handle(info.hIcon);
      psii->iSysImageIndex = info.iSysImageIndex;
      psii->iIcon = info.iIcon;
      copy_text(psii->szPath, info.szPath);
    }
    return hr_of(hr);
  }
  int GetObjectW(HBITMAP bitmap, int cbBuffer, platform::BITMAP* out) override {
    if (!out || cbBuffer < kBITMAP_SIZE) return 0;
    ::BITMAP b{};
    const int n = ::GetObjectW(to_handle<::HGDIOBJ>(bitmap), static_cast<int>(sizeof b), &b);
    if (n) *out = platform::BITMAP{b.bmType, b.bmWidth, b.bmHeight, b.bmWidthBytes, b.bmPlanes, b.bmBitsPixel, b.bmBits};
    return n;
  }
  HDC GetDC(HWND hwnd) override { return from_handle(::GetDC(to_handle<::HWND>(hwnd))); }
  int ReleaseDC(HWND hwnd, HDC hdc) override { return ::ReleaseDC(to_handle<::HWND>(hwnd), to_handle<::HDC>(hdc)); }
  int GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, void* bits, platform::BITMAPINFO* bmi,
                UINT usage) override {
    if (!bmi) return 0;
    // The header is asked for a 32-bit BI_RGB layout: no colour table.
    const platform::BITMAPINFOHEADER& h = bmi->bmiHeader;
    ::BITMAPINFO info{};
    info.bmiHeader = ::BITMAPINFOHEADER{static_cast<::DWORD>(sizeof(::BITMAPINFOHEADER)),
                                        h.biWidth, h.biHeight, h.biPlanes, h.biBitCount, h.biCompression,
                                        h.biSizeImage, h.biXPelsPerMeter, h.biYPelsPerMeter, h.biClrUsed,
                                        h.biClrImportant};
    const int n = ::GetDIBits(to_handle<::HDC>(hdc), to_handle<::HBITMAP>(bitmap), start, lines, bits, &info, usage);
    const ::BITMAPINFOHEADER& r = info.bmiHeader;
    bmi->bmiHeader = platform::BITMAPINFOHEADER{kBITMAPINFOHEADER_SIZE, r.biWidth, r.biHeight, r.biPlanes,
                                                r.biBitCount, r.biCompression, r.biSizeImage, r.biXPelsPerMeter,
                                                r.biYPelsPerMeter, r.biClrUsed, r.biClrImportant};
    return n;
  }
  BOOL GetIconInfo(HICON icon, platform::ICONINFO* info) override {
    if (!info) return FALSE;
    ::ICONINFO i{};
    const ::BOOL ok = ::GetIconInfo(to_handle<::HICON>(icon), &i);
    if (ok) {
      *info = platform::ICONINFO{i.fIcon, i.xHotspot, i.yHotspot, from_handle(i.hbmMask), from_handle(i.hbmColor)};
    }
    return ok;
  }
  BOOL DeleteObject(HGDIOBJ object) override { return ::DeleteObject(to_handle<::HGDIOBJ>(object)); }
  BOOL DestroyIcon(HICON icon) override { return ::DestroyIcon(to_handle<::HICON>(icon)); }

  // ---- Window manager -----------------------------------------------------------
  HWND FindWindowExW(HWND parent, HWND childAfter, const char16_t* className, const char16_t* windowName) override {
    return from_handle(::FindWindowExW(to_handle<::HWND>(parent), to_handle<::HWND>(childAfter), wide(className),
                                       wide(windowName)));
  }
  BOOL IsWindow(HWND hwnd) override { return ::IsWindow(to_handle<::HWND>(hwnd)); }
  BOOL ShowWindow(HWND hwnd, int nCmdShow) override { return ::ShowWindow(to_handle<::HWND>(hwnd), nCmdShow); }
  BOOL ShowWindowAsync(HWND hwnd, int nCmdShow) override {
    return ::ShowWindowAsync(to_handle<::HWND>(hwnd), nCmdShow);
  }
  BOOL RedrawWindow(HWND hwnd, UINT flags) override {
    return ::RedrawWindow(to_handle<::HWND>(hwnd), nullptr, nullptr, flags);
  }
  LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                              DWORD_PTR* result) override {
    ::DWORD_PTR r = 0;
    const ::LRESULT ok =
        ::SendMessageTimeoutW(to_handle<::HWND>(hwnd), msg, wParam, lParam, fuFlags, uTimeout, &r);
    if (result) *result = r;
    return ok;
  }
  DWORD GetLastError() override { return ::GetLastError(); }

  // ---- Monitors and DPI ----------------------------------------------------------
  std::intptr_t SetThreadDpiAwarenessContext(std::intptr_t context) override {
    static const auto fn = user32_function<SetThreadDpiAwarenessContextFn>("SetThreadDpiAwarenessContext");
    if (!fn) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      return 0;
    }
    return reinterpret_cast<std::intptr_t>(fn(reinterpret_cast<::DPI_AWARENESS_CONTEXT>(context)));
  }
  std::intptr_t GetThreadDpiAwarenessContext() override {
    static const auto fn = user32_function<GetThreadDpiAwarenessContextFn>("GetThreadDpiAwarenessContext");
    return fn ? reinterpret_cast<std::intptr_t>(fn()) : 0;
  }
  int GetAwarenessFromDpiAwarenessContext(std::intptr_t context) override {
    static const auto fn =
        user32_function<GetAwarenessFromDpiAwarenessContextFn>("GetAwarenessFromDpiAwarenessContext");
    return fn ? fn(reinterpret_cast<::DPI_AWARENESS_CONTEXT>(context)) : platform::kDPI_AWARENESS_INVALID;
  }
  BOOL AreDpiAwarenessContextsEqual(std::intptr_t a, std::intptr_t b) override {
    static const auto fn = user32_function<AreDpiAwarenessContextsEqualFn>("AreDpiAwarenessContextsEqual");
    return fn ? fn(reinterpret_cast<::DPI_AWARENESS_CONTEXT>(a), reinterpret_cast<::DPI_AWARENESS_CONTEXT>(b)) : 0;
  }
  BOOL EnumDisplayMonitors(const std::function<BOOL(HMONITOR, const platform::RECT&)>& callback) override {
    struct Call {
      static ::BOOL CALLBACK each(::HMONITOR monitor, ::HDC, ::LPRECT rect, ::LPARAM data) {
        const auto& cb = *reinterpret_cast<const std::function<BOOL(HMONITOR, const platform::RECT&)>*>(data);
        return cb(from_handle(monitor), rect ? rect_of(*rect) : platform::RECT{});
      }
    };
    return ::EnumDisplayMonitors(nullptr, nullptr, &Call::each, reinterpret_cast<::LPARAM>(&callback));
  }
  BOOL GetMonitorInfoW(HMONITOR monitor, platform::MONITORINFOEXW* info) override {
    if (!info || info->cbSize != kMONITORINFOEXW_SIZE) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    ::MONITORINFOEXW m{};
    m.cbSize = static_cast<::DWORD>(sizeof m);
    const ::BOOL ok = ::GetMonitorInfoW(to_handle<::HMONITOR>(monitor), &m);
    if (ok) {
      info->rcMonitor = rect_of(m.rcMonitor);
      info->rcWork = rect_of(m.rcWork);
      info->dwFlags = m.dwFlags;
      copy_text(info->szDevice, m.szDevice);
    }
    return ok;
  }
  platform::HRESULT GetDpiForMonitor(HMONITOR monitor, int dpiType, UINT* dpiX, UINT* dpiY) override {
    if (!dpiX || !dpiY) return kE_INVALIDARG;
    return hr_of(::GetDpiForMonitor(to_handle<::HMONITOR>(monitor), static_cast<::MONITOR_DPI_TYPE>(dpiType), dpiX, dpiY));
  }

  // ---- Windows of our own and their messages ------------------------------------
  HINSTANCE GetModuleHandleW(const char16_t* moduleName) override {
    return from_handle(::GetModuleHandleW(wide(moduleName)));
  }
  ATOM RegisterClassExW(const platform::WNDCLASSEXW* wc) override { return register_seam_class(wc); }
  HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* windowName, DWORD style, int x, int y,
                       int width, int height, HWND parent, HINSTANCE instance) override {
    return from_handle(::CreateWindowExW(exStyle, wide(className), wide(windowName), style, x, y, width, height,
                                         to_handle<::HWND>(parent), nullptr, to_handle<::HINSTANCE>(instance),
                                         nullptr));
  }
  BOOL DestroyWindow(HWND hwnd) override { return ::DestroyWindow(to_handle<::HWND>(hwnd)); }
  BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) override {
    return ::SetWindowPos(to_handle<::HWND>(hwnd), to_handle<::HWND>(insertAfter), x, y, cx, cy, flags);
  }
  BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags) override {
    return ::SetLayeredWindowAttributes(to_handle<::HWND>(hwnd), key, alpha, flags);
  }
  HWND FindWindowW(const char16_t* className, const char16_t* windowName) override {
    return from_handle(::FindWindowW(wide(className), wide(windowName)));
  }
  HWND GetWindow(HWND hwnd, UINT cmd) override { return from_handle(::GetWindow(to_handle<::HWND>(hwnd), cmd)); }
  int GetClassNameW(HWND hwnd, char16_t* className, int maxCount) override {
    return ::GetClassNameW(to_handle<::HWND>(hwnd), wide(className), maxCount);
  }
  BOOL IsWindowVisible(HWND hwnd) override { return ::IsWindowVisible(to_handle<::HWND>(hwnd)); }
  BOOL GetWindowRect(HWND hwnd, RECT* rect) override {
    ::RECT r{};
    const BOOL ok = ::GetWindowRect(to_handle<::HWND>(hwnd), &r);
    if (ok && rect) *rect = RECT{r.left, r.top, r.right, r.bottom};
    return ok;
  }
  UINT GetDpiForWindow(HWND hwnd) override {
    static const auto fn = user32_function<GetDpiForWindowFn>("GetDpiForWindow");
    return fn ? fn(to_handle<::HWND>(hwnd)) : 0;  // 0: the caller takes 96
  }
  int GetSystemMetrics(int index) override { return ::GetSystemMetrics(index); }
  UINT RegisterWindowMessageW(const char16_t* name) override { return ::RegisterWindowMessageW(wide(name)); }
  BOOL PeekMessageW(platform::MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) override {
    if (!msg) return FALSE;
    ::MSG m{};
    const ::BOOL got = ::PeekMessageW(&m, to_handle<::HWND>(hwnd), filterMin, filterMax, removeMsg);
    if (got) *msg = platform::MSG{from_handle(m.hwnd), m.message, m.wParam, m.lParam};
    return got;
  }
  BOOL TranslateMessage(const platform::MSG* msg) override {
    if (!msg) return FALSE;
    const ::MSG m = real_msg(*msg);
    return ::TranslateMessage(&m);
  }
  LRESULT DispatchMessageW(const platform::MSG* msg) override {
    if (!msg) return 0;
    const ::MSG m = real_msg(*msg);
    return ::DispatchMessageW(&m);
  }
  LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return ::DefWindowProcW(to_handle<::HWND>(hwnd), msg, wParam, lParam);
  }
  void PostQuitMessage(int exitCode) override { ::PostQuitMessage(exitCode); }

  // ---- Graphics -------------------------------------------------------------------
  platform::HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, UINT driverType, std::uintptr_t software, UINT flags,
                                      const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                                      Com<ID3D11Device>* device, D3D_FEATURE_LEVEL* featureLevel,
                                      Com<ID3D11DeviceContext>* immediateContext) override {
    if (device) *device = nullptr;
    if (immediateContext) *immediateContext = nullptr;
    if (adapter || software) return kE_INVALIDARG;
    std::vector<::D3D_FEATURE_LEVEL> levels;
    for (UINT i = 0; featureLevels && i < featureLevelCount; ++i) {
      levels.push_back(static_cast<::D3D_FEATURE_LEVEL>(featureLevels[i]));
    }
    Ref<::ID3D11Device> real;
    Ref<::ID3D11DeviceContext> context;
    ::D3D_FEATURE_LEVEL level{};
    const ::HRESULT hr = ::D3D11CreateDevice(nullptr, static_cast<::D3D_DRIVER_TYPE>(driverType), nullptr, flags,
                                             levels.empty() ? nullptr : levels.data(), static_cast<UINT>(levels.size()),
                                             sdkVersion, device ? real.put() : nullptr, &level,
                                             immediateContext ? context.put() : nullptr);
    if (SUCCEEDED(hr)) {
      if (device && real) *device = wrap_d3d_device(std::move(real));
      if (immediateContext && context) *immediateContext = wrap_d3d_context(std::move(context));
      if (featureLevel) *featureLevel = static_cast<D3D_FEATURE_LEVEL>(level);
    }
    return hr_of(hr);
  }
  platform::HRESULT D2D1CreateDevice(IDXGIDevice* dxgiDevice, const void* creationProperties,
                                     Com<ID2D1Device>* d2dDevice) override {
    if (!d2dDevice) return kE_POINTER;
    *d2dDevice = nullptr;
    auto* dxgi = dynamic_cast<NativeDxgiDevice*>(dxgiDevice);
    if (!dxgi || creationProperties) return kE_INVALIDARG;
    Ref<::ID2D1Device> real;
    const ::HRESULT hr = ::D2D1CreateDevice(dxgi->raw(), nullptr, real.put());
    if (SUCCEEDED(hr) && real) *d2dDevice = wrap_d2d_device(std::move(real));
    return hr_of(hr);
  }
  platform::HRESULT DWriteCreateFactory(UINT factoryType, Com<IDWriteFactory>* factory) override {
    if (!factory) return kE_POINTER;
    *factory = nullptr;
    Ref<::IDWriteFactory> real;
    const ::HRESULT hr = ::DWriteCreateFactory(static_cast<::DWRITE_FACTORY_TYPE>(factoryType),
                                               __uuidof(::IDWriteFactory),
                                               reinterpret_cast<::IUnknown**>(real.put()));
    if (SUCCEEDED(hr) && real) *factory = wrap_dwrite_factory(std::move(real));
    return hr_of(hr);
  }
  platform::HRESULT DCompositionCreateDevice(IDXGIDevice* dxgiDevice, Com<IDCompositionDevice>* device) override {
    if (!device) return kE_POINTER;
    *device = nullptr;
    auto* dxgi = dynamic_cast<NativeDxgiDevice*>(dxgiDevice);
    if (!dxgi) return kE_INVALIDARG;
    Ref<::IDCompositionDevice> real;
    const ::HRESULT hr = ::DCompositionCreateDevice(dxgi->raw(), __uuidof(::IDCompositionDevice), real.put_void());
    if (SUCCEEDED(hr) && real) *device = wrap_dcomp_device(std::move(real));
    return hr_of(hr);
  }
  BOOL SystemParametersInfoForDpi(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni, UINT dpi) override {
    static const auto fn = user32_function<SystemParametersInfoForDpiFn>("SystemParametersInfoForDpi");
    if (!fn) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      return FALSE;
    }
    return fn(uiAction, uiParam, pvParam, fWinIni, dpi);
  }
  BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni) override {
    return ::SystemParametersInfoW(uiAction, uiParam, pvParam, fWinIni);
  }

  // ---- Errors and time -------------------------------------------------------------
  DWORD FormatMessageW(MessageTable table, DWORD id, std::u16string* text) override {
    if (!text) return 0;
    text->clear();
    ::DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    ::HMODULE module = nullptr;
    if (table == MessageTable::Ntdll) {
      module = ::GetModuleHandleW(L"ntdll.dll");
      if (!module) return 0;
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    } else {
      flags |= FORMAT_MESSAGE_FROM_SYSTEM;
    }
    wchar_t* buffer = nullptr;
    const ::DWORD n = ::FormatMessageW(flags, module, id, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (n && buffer) *text = std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
    if (buffer) ::LocalFree(buffer);
    return n;
  }
  LONG RegGetValueW(HKEY key, const char16_t* subKey, const char16_t* value, DWORD flags, DWORD* type, void* data,
                    DWORD* cbData) override {
    ::DWORD t = 0, cb = cbData ? *cbData : 0;
    const ::LSTATUS s = ::RegGetValueW(to_handle<::HKEY>(key), wide(subKey), wide(value), flags, &t, data,
                                       cbData ? &cb : nullptr);
    if (type) *type = t;
    if (cbData) *cbData = cb;
    return s;
  }
  LONG RegSetKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, DWORD type, const void* data,
                       DWORD cbData) override {
    return ::RegSetKeyValueW(to_handle<::HKEY>(key), wide(subKey), wide(valueName), type, data, cbData);
  }
  LONG RegDeleteKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName) override {
    return ::RegDeleteKeyValueW(to_handle<::HKEY>(key), wide(subKey), wide(valueName));
  }
  HANDLE CreateWaitableTimerExW(DWORD flags, DWORD desiredAccess) override {
    return from_handle(::CreateWaitableTimerExW(nullptr, nullptr, flags, desiredAccess));
  }
  BOOL SetWaitableTimer(HANDLE timer, std::int64_t dueTime) override {
    ::LARGE_INTEGER due;
    due.QuadPart = dueTime;
    return ::SetWaitableTimer(to_handle<::HANDLE>(timer), &due, 0, nullptr, nullptr, FALSE);
  }
  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
    return ::WaitForSingleObject(to_handle<::HANDLE>(handle), milliseconds);
  }
  BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(to_handle<::HANDLE>(handle)); }
  UINT timeBeginPeriod(UINT period) override { return ::timeBeginPeriod(period); }
  UINT timeEndPeriod(UINT period) override { return ::timeEndPeriod(period); }
  std::uint64_t GetTickCount64() override { return ::GetTickCount64(); }
  void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }

  OverlaySlot& overlay_slot() override {
    static OverlaySlot slot;  // one desktop per process
    return slot;
  }

 private:
  static ::MSG real_msg(const platform::MSG& m) {
    ::MSG out{};
    out.hwnd = to_handle<::HWND>(m.hwnd);
    out.message = m.message;
    out.wParam = m.wParam;
    out.lParam = m.lParam;
    return out;
  }
};

}  // namespace

std::shared_ptr<Platform> make_native_platform() { return std::make_shared<NativePlatform>(); }

PIDL parse_display_name(const char16_t* path) {
  ::ITEMIDLIST* raw = nullptr;
  if (!path || FAILED(::SHParseDisplayName(wide(path), nullptr, &raw, 0, nullptr)) || !raw) return nullptr;
  return NativePidl::adopt(raw);
}

}  // namespace tdr::platform::native
