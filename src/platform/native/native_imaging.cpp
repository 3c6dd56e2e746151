// Icon artwork: shell items and their image factory, the system image lists
// and icon extractors.

#include "platform/native/objects.hpp"

namespace tdr::platform::native {

namespace {

class NativeImageFactory final : public IShellItemImageFactory {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeImageFactory(Ref<::IShellItemImageFactory> real) : real_(std::move(real)) {}
  platform::HRESULT GetImage(platform::SIZE size, int flags, HBITMAP* phbm) override {
    if (!phbm) return kE_POINTER;
    ::HBITMAP bitmap = nullptr;
    const ::HRESULT hr = real_->GetImage(::SIZE{size.cx, size.cy}, static_cast<::SIIGBF>(flags), &bitmap);
    *phbm = SUCCEEDED(hr) ? from_handle(bitmap) : 0;
    return hr_of(hr);
  }

 private:
  Ref<::IShellItemImageFactory> real_;
};

class NativeShellItem final : public IShellItem {
 public:
  platform::HRESULT InterfaceSupportsErrorInfo() override { return supports_error_info(real_); }
  explicit NativeShellItem(Ref<::IShellItem> real) : real_(std::move(real)) {}
  platform::HRESULT QueryInterface(Com<IShellItemImageFactory>* out) override {
    if (!out) return kE_POINTER;
    Ref<::IShellItemImageFactory> factory;
    const ::HRESULT hr = real_.as(&factory);
    *out = SUCCEEDED(hr) && factory ? std::make_shared<NativeImageFactory>(std::move(factory)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IShellItem> real_;
};

class NativeImageList final : public IImageList {
 public:
  explicit NativeImageList(Ref<::IImageList> real) : real_(std::move(real)) {}
  platform::HRESULT GetOverlayImage(int iOverlay, int* piIndex) override {
    if (!piIndex) return kE_POINTER;
    return hr_of(real_->GetOverlayImage(iOverlay, piIndex));
  }
  platform::HRESULT GetIcon(int i, UINT flags, HICON* picon) override {
    if (!picon) return kE_POINTER;
    ::HICON icon = nullptr;
    const ::HRESULT hr = real_->GetIcon(i, flags, &icon);
    *picon = SUCCEEDED(hr) ? from_handle(icon) : 0;
    return hr_of(hr);
  }

 private:
  Ref<::IImageList> real_;
};

class NativeExtractIcon final : public IExtractIconW {
 public:
  explicit NativeExtractIcon(Ref<::IExtractIconW> real) : real_(std::move(real)) {}
  platform::HRESULT GetIconLocation(UINT uFlags, char16_t* pszIconFile, UINT cchMax, int* piIndex,
                                    UINT* pwFlags) override {
    if (!pszIconFile || !piIndex || !pwFlags) return kE_POINTER;
    return hr_of(real_->GetIconLocation(uFlags, wide(pszIconFile), cchMax, piIndex, pwFlags));
  }

 private:
  Ref<::IExtractIconW> real_;
};

}  // namespace

Com<IShellItem> wrap_shell_item(Ref<::IShellItem> real) { return std::make_shared<NativeShellItem>(std::move(real)); }
Com<IImageList> wrap_image_list(Ref<::IImageList> real) { return std::make_shared<NativeImageList>(std::move(real)); }
Com<IExtractIconW> wrap_extract_icon(Ref<::IExtractIconW> real) {
  return std::make_shared<NativeExtractIcon>(std::move(real));
}

}  // namespace tdr::platform::native
