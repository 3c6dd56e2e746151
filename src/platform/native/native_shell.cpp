// The Shell chain to the desktop's folder view: ShellWindows → the desktop's
// dispatch → its service provider → the top-level browser → the active view
// → IFolderView2, the folder, its items and their display names.

#include "platform/native/objects.hpp"

#include <vector>

namespace tdr::platform::native {

namespace {

// Walks from the Shell's window list to the desktop view and its items, with one wrapper class for
// each real COM interface on the way. Each wrapper owns a reference to its real object, so a link
// stays usable after the caller drops the earlier ones. A method that yields the next link wraps
// what the real call returned, or stores null when that call failed or gave nothing; a null out
// pointer is refused before the Shell is reached. Identifier lists cross the seam in both
// directions: the enumerator adopts those the Shell hands out, and the folder and view calls
// unwrap them again.
class NativeEnumIDList final : public IEnumIDList {
 public:
  explicit NativeEnumIDList(Ref<::IEnumIDList> real) : real_(std::move(real)) {}
  platform::HRESULT Next(ULONG celt, PIDL* rgelt, ULONG* fetched) override {
    if (!rgelt) return kE_POINTER;
    std::vector<::ITEMIDLIST*> raw(celt, nullptr);
    ::ULONG got = 0;
    // The count goes to a local because fetched may be null, while the loop below needs it either
    // way.
    const ::HRESULT hr = real_->Next(celt, raw.data(), &got);
    // A failed call yields no items, so nothing in raw is adopted and the caller reads a count of
    // zero.
    if (FAILED(hr)) got = 0;
    // Ownership of each returned list moves to a seam PIDL. With celt 10 and got 3, rgelt[0] to
    // rgelt[2] are filled and the rest keep their old values; the second bound keeps the loop
    // inside raw whatever count came back.
    for (::ULONG i = 0; i < got && i < celt; ++i) rgelt[i] = NativePidl::adopt(raw[i]);
    if (fetched) *fetched = got;
    return hr_of(hr);
  }

 private:
  Ref<::IEnumIDList> real_;
};

class NativeShellFolder final : public IShellFolder {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeShellFolder(Ref<::IShellFolder> real) : real_(std::move(real)) {}
  // The name comes back as text at once: StrRetToStrW also frees what the
  // folder allocated for it, and needs the item for the offset form.
  platform::HRESULT GetDisplayNameOf(const ITEMIDLIST* pidl, DWORD uFlags, STRRET* name) override {
    if (!name) return kE_POINTER;
    ::ITEMIDLIST* raw = raw_pidl(pidl);
    if (!raw) return kE_INVALIDARG;
    ::STRRET sr{};
    ::HRESULT hr = real_->GetDisplayNameOf(raw, uFlags, &sr);
    if (FAILED(hr)) return hr_of(hr);
    wchar_t* text = nullptr;
    hr = ::StrRetToStrW(&sr, raw, &text);
    if (FAILED(hr)) return hr_of(hr);
    name->wide = u16(text);
    ::CoTaskMemFree(text);
    return kS_OK;
  }
  platform::HRESULT GetUIObjectOf(HWND hwndOwner, UINT cidl, const ITEMIDLIST* const* apidl, UINT* rgfReserved,
                                  Com<IExtractIconW>* out) override {
    if (!out || (cidl && !apidl)) return kE_POINTER;
    std::vector<LPCITEMIDLIST> raw(cidl);
    for (UINT i = 0; i < cidl; ++i) {
      if (!(raw[i] = raw_pidl(apidl[i]))) return kE_INVALIDARG;
    }
    Ref<::IExtractIconW> extract;
    const ::HRESULT hr = real_->GetUIObjectOf(to_handle<::HWND>(hwndOwner), cidl, raw.data(), IID_IExtractIconW,
                                              rgfReserved, extract.put_void());
    *out = SUCCEEDED(hr) && extract ? wrap_extract_icon(std::move(extract)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IShellFolder> real_;
};

class NativeFolderView final : public IFolderView2 {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeFolderView(Ref<::IFolderView2> real) : real_(std::move(real)) {}
  platform::HRESULT GetCurrentFolderFlags(DWORD* flags) override {
    if (!flags) return kE_POINTER;
    ::DWORD f = 0;
    const ::HRESULT hr = real_->GetCurrentFolderFlags(&f);
    if (SUCCEEDED(hr)) *flags = f;
    return hr_of(hr);
  }
  platform::HRESULT SetCurrentFolderFlags(DWORD mask, DWORD flags) override {
    return hr_of(real_->SetCurrentFolderFlags(mask, flags));
  }
  platform::HRESULT GetFolder(Com<IShellFolder>* folder) override {
    if (!folder) return kE_POINTER;
    Ref<::IShellFolder> real;
    const ::HRESULT hr = real_->GetFolder(__uuidof(::IShellFolder), real.put_void());
    *folder = SUCCEEDED(hr) && real ? wrap_shell_folder(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT Items(UINT uFlags, Com<IEnumIDList>* items) override {
    if (!items) return kE_POINTER;
    Ref<::IEnumIDList> real;
    const ::HRESULT hr = real_->Items(uFlags, __uuidof(::IEnumIDList), real.put_void());
    *items = SUCCEEDED(hr) && real ? std::make_shared<NativeEnumIDList>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT GetItemPosition(const ITEMIDLIST* pidl, POINT* pt) override {
    if (!pt) return kE_POINTER;
    ::ITEMIDLIST* raw = raw_pidl(pidl);
    if (!raw) return kE_INVALIDARG;
    ::POINT p{};
    const ::HRESULT hr = real_->GetItemPosition(raw, &p);
    if (SUCCEEDED(hr)) *pt = POINT{p.x, p.y};
    return hr_of(hr);
  }
  platform::HRESULT SelectAndPositionItems(UINT cidl, const ITEMIDLIST* const* apidl, const POINT* apt,
                                           DWORD dwFlags) override {
    if (cidl && (!apidl || !apt)) return kE_POINTER;
    std::vector<LPCITEMIDLIST> raw(cidl);
    std::vector<::POINT> points(cidl);
    for (UINT i = 0; i < cidl; ++i) {
      if (!(raw[i] = raw_pidl(apidl[i]))) return kE_INVALIDARG;
      points[i] = ::POINT{apt[i].x, apt[i].y};
    }
    return hr_of(real_->SelectAndPositionItems(cidl, raw.data(), points.data(), dwFlags));
  }
  platform::HRESULT GetViewModeAndIconSize(int* viewMode, int* imageSize) override {
    if (!viewMode || !imageSize) return kE_POINTER;
    ::FOLDERVIEWMODE mode{};
    const ::HRESULT hr = real_->GetViewModeAndIconSize(&mode, imageSize);
    if (SUCCEEDED(hr)) *viewMode = static_cast<int>(mode);
    return hr_of(hr);
  }

 private:
  Ref<::IFolderView2> real_;
};

class NativeShellView final : public IShellView {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeShellView(Ref<::IShellView> real) : real_(std::move(real)) {}
  platform::HRESULT GetWindow(HWND* hwnd) override {
    if (!hwnd) return kE_POINTER;
    ::HWND w = nullptr;
    const ::HRESULT hr = real_->GetWindow(&w);
    *hwnd = SUCCEEDED(hr) ? from_handle(w) : 0;
    return hr_of(hr);
  }
  platform::HRESULT QueryInterface(Com<IFolderView2>* out) override {
    if (!out) return kE_POINTER;
    Ref<::IFolderView2> view;
    const ::HRESULT hr = real_.as(&view);
    *out = SUCCEEDED(hr) && view ? std::make_shared<NativeFolderView>(std::move(view)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IShellView> real_;
};

class NativeShellBrowser final : public IShellBrowser {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeShellBrowser(Ref<::IShellBrowser> real) : real_(std::move(real)) {}
  platform::HRESULT QueryActiveShellView(Com<IShellView>* view) override {
    if (!view) return kE_POINTER;
    Ref<::IShellView> real;
    const ::HRESULT hr = real_->QueryActiveShellView(real.put());
    *view = SUCCEEDED(hr) && real ? std::make_shared<NativeShellView>(std::move(real)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IShellBrowser> real_;
};

class NativeServiceProvider final : public IServiceProvider {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeServiceProvider(Ref<::IServiceProvider> real) : real_(std::move(real)) {}
  platform::HRESULT QueryService(SID service, Com<IShellBrowser>* out) override {
    if (!out) return kE_POINTER;
    if (service != SID::STopLevelBrowser) return kE_INVALIDARG;
    Ref<::IShellBrowser> browser;
    const ::HRESULT hr = real_->QueryService(SID_STopLevelBrowser, __uuidof(::IShellBrowser), browser.put_void());
    *out = SUCCEEDED(hr) && browser ? std::make_shared<NativeShellBrowser>(std::move(browser)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IServiceProvider> real_;
};

class NativeDispatch final : public IDispatch {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeDispatch(Ref<::IDispatch> real) : real_(std::move(real)) {}
  platform::HRESULT QueryInterface(Com<IServiceProvider>* out) override {
    if (!out) return kE_POINTER;
    Ref<::IServiceProvider> provider;
    const ::HRESULT hr = real_.as(&provider);
    *out = SUCCEEDED(hr) && provider ? std::make_shared<NativeServiceProvider>(std::move(provider)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IDispatch> real_;
};

::VARIANT variant_of(const platform::VARIANT* v) {
  ::VARIANT out;
  ::VariantInit(&out);
  // Only a 32-bit integer is carried across. A null pointer or another type stays VT_EMPTY from
  // VariantInit, so FindWindowSW still receives a valid variant for both arguments.
  if (v && v->vt == platform::VARIANT::Type::I4) {
    out.vt = VT_I4;
    out.lVal = v->lVal;
  }
  return out;
}

class NativeShellWindows final : public IShellWindows {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeShellWindows(Ref<::IShellWindows> real) : real_(std::move(real)) {}
  platform::HRESULT FindWindowSW(const platform::VARIANT* pvarLoc, const platform::VARIANT* pvarLocRoot, int swClass,
                                 std::int32_t* phwnd, int swfwOptions, Com<IDispatch>* ppdispOut) override {
    if (!phwnd || !ppdispOut) return kE_POINTER;
    ::VARIANT loc = variant_of(pvarLoc), root = variant_of(pvarLocRoot);
    ::LONG hwnd = 0;  // the window handle's low 32 bits, as the interface gives it
    Ref<::IDispatch> dispatch;
    const ::HRESULT hr = real_->FindWindowSW(&loc, &root, swClass, &hwnd, swfwOptions, dispatch.put());
    ::VariantClear(&loc);
    ::VariantClear(&root);
    *phwnd = static_cast<std::int32_t>(hwnd);
    *ppdispOut = hr == S_OK && dispatch ? std::make_shared<NativeDispatch>(std::move(dispatch)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IShellWindows> real_;
};

}  // namespace

// Start of the chain: takes over the caller's reference, and the other wrappers are reached
// through the returned object.
Com<IShellWindows> wrap_shell_windows(Ref<::IShellWindows> real) {
  return std::make_shared<NativeShellWindows>(std::move(real));
}
// Kept outside the unnamed namespace because GetFolder above already calls it through its header
// declaration.
Com<IShellFolder> wrap_shell_folder(Ref<::IShellFolder> real) {
  return std::make_shared<NativeShellFolder>(std::move(real));
}

}  // namespace tdr::platform::native
