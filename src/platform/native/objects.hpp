#pragma once
// The native objects that more than one file of the native platform hands
// out or takes back, and the factories of the others.

#include "platform/graphics.hpp"
#include "platform/imaging.hpp"
#include "platform/shell.hpp"
#include "platform/native/com.hpp"

#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <exdisp.h>
#include <commoncontrols.h>
#include <d3d11.h>
#include <d3d11_1.h>
#include <dxgi.h>
#include <d2d1_1.h>
#include <dwrite.h>
#include <dcomp.h>

namespace tdr::platform::native {

// An item identifier list: either one the platform allocated (freed with
// CoTaskMemFree), or a view into another that outlives it.
class NativePidl final : public ITEMIDLIST {
 public:
  NativePidl(::ITEMIDLIST* raw, bool owned) : raw_(raw), owned_(owned) {}
  static PIDL adopt(::ITEMIDLIST* raw) { return std::make_unique<NativePidl>(raw, true); }
  ~NativePidl() override {
    if (owned_) ::CoTaskMemFree(raw_);
  }
  NativePidl(const NativePidl&) = delete;
  NativePidl& operator=(const NativePidl&) = delete;
  ::ITEMIDLIST* raw() const { return raw_; }
  // A view of the part of this list that starts at `inner`, which lives as
  // long as this list.
  const ITEMIDLIST* view(::ITEMIDLIST* inner) {
    if (inner == raw_) return this;
    view_ = std::make_unique<NativePidl>(inner, false);
    return view_.get();
  }

 private:
  ::ITEMIDLIST* raw_;
  bool owned_;
  std::unique_ptr<NativePidl> view_;
};

// The raw list behind a seam pidl; null for null or a foreign one.
inline ::ITEMIDLIST* raw_pidl(const ITEMIDLIST* pidl) {
  auto* n = dynamic_cast<const NativePidl*>(pidl);
  return n ? n->raw() : nullptr;
}

Com<IShellWindows> wrap_shell_windows(Ref<::IShellWindows> real);
Com<IShellFolder> wrap_shell_folder(Ref<::IShellFolder> real);
Com<IShellItem> wrap_shell_item(Ref<::IShellItem> real);
Com<IImageList> wrap_image_list(Ref<::IImageList> real);
Com<IExtractIconW> wrap_extract_icon(Ref<::IExtractIconW> real);

class NativeDxgiDevice final : public IDXGIDevice {
 public:
  explicit NativeDxgiDevice(Ref<::IDXGIDevice> real) : real_(std::move(real)) {}
  ::IDXGIDevice* raw() const { return real_.get(); }
  platform::HRESULT GetAdapter(Com<IDXGIAdapter>* adapter) override;

 private:
  Ref<::IDXGIDevice> real_;
};

class NativeTexture final : public ID3D11Texture2D {
 public:
  explicit NativeTexture(Ref<::ID3D11Texture2D> real) : real_(std::move(real)) {}
  ::ID3D11Texture2D* raw() const { return real_.get(); }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override;
  platform::HRESULT QueryInterface(Com<IDXGISurface>* out) override;

 private:
  Ref<::ID3D11Texture2D> real_;
};

class NativeDxgiSurface final : public IDXGISurface {
 public:
  explicit NativeDxgiSurface(Ref<::IDXGISurface> real) : real_(std::move(real)) {}
  ::IDXGISurface* raw() const { return real_.get(); }
  platform::HRESULT GetDesc(DXGI_SURFACE_DESC* desc) override;
  platform::HRESULT QueryInterface(Com<ID3D11Texture2D>* out) override;

 private:
  Ref<::IDXGISurface> real_;
};

Com<ID3D11Device> wrap_d3d_device(Ref<::ID3D11Device> real);
Com<ID3D11DeviceContext> wrap_d3d_context(Ref<::ID3D11DeviceContext> real);
Com<ID2D1Device> wrap_d2d_device(Ref<::ID2D1Device> real);
Com<IDWriteFactory> wrap_dwrite_factory(Ref<::IDWriteFactory> real);
Com<IDCompositionDevice> wrap_dcomp_device(Ref<::IDCompositionDevice> real);

// The real text layout behind a seam layout; null for a foreign one.
::IDWriteTextLayout* raw_text_layout(IDWriteTextLayout* layout);

}  // namespace tdr::platform::native

namespace tdr::platform::native {

// RegisterClassExW for a class whose procedure is the seam's: the system
// gets a procedure of its own that hands each message on.
::ATOM register_seam_class(const WNDCLASSEXW* wc);

}  // namespace tdr::platform::native
