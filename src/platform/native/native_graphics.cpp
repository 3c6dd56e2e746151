// Direct3D 11 and DXGI (devices, textures, surfaces, staging read-back) and
// Direct2D (devices, device contexts, bitmaps, brushes, drawing).

#include "platform/native/objects.hpp"

#include <cstring>

namespace tdr::platform::native {

// ---- Direct3D 11 and DXGI -----------------------------------------------------------

void NativeTexture::GetDesc(D3D11_TEXTURE2D_DESC* desc) {
  if (!desc) return;
  ::D3D11_TEXTURE2D_DESC d{};
  real_->GetDesc(&d);
  *desc = D3D11_TEXTURE2D_DESC{d.Width, d.Height, d.MipLevels, d.ArraySize, static_cast<UINT>(d.Format),
                               DXGI_SAMPLE_DESC{d.SampleDesc.Count, d.SampleDesc.Quality},
                               static_cast<UINT>(d.Usage), d.BindFlags, d.CPUAccessFlags, d.MiscFlags};
}

platform::HRESULT NativeTexture::QueryInterface(Com<IDXGISurface>* out) {
  if (!out) return kE_POINTER;
  Ref<::IDXGISurface> surface;
  const ::HRESULT hr = real_.as(&surface);
  *out = SUCCEEDED(hr) && surface ? std::make_shared<NativeDxgiSurface>(std::move(surface)) : nullptr;
  return hr_of(hr);
}

platform::HRESULT NativeDxgiSurface::GetDesc(DXGI_SURFACE_DESC* desc) {
  if (!desc) return kE_POINTER;
  ::DXGI_SURFACE_DESC d{};
  const ::HRESULT hr = real_->GetDesc(&d);
  if (SUCCEEDED(hr)) {
    *desc = DXGI_SURFACE_DESC{d.Width, d.Height, static_cast<UINT>(d.Format),
                              DXGI_SAMPLE_DESC{d.SampleDesc.Count, d.SampleDesc.Quality}};
  }
  return hr_of(hr);
}

platform::HRESULT NativeDxgiSurface::QueryInterface(Com<ID3D11Texture2D>* out) {
  if (!out) return kE_POINTER;
  Ref<::ID3D11Texture2D> texture;
  const ::HRESULT hr = real_.as(&texture);
  *out = SUCCEEDED(hr) && texture ? std::make_shared<NativeTexture>(std::move(texture)) : nullptr;
  return hr_of(hr);
}

namespace {

::ID3D11Resource* raw_resource(ID3D11Resource* resource) {
  auto* texture = dynamic_cast<NativeTexture*>(resource);
  return texture ? texture->raw() : nullptr;
}

class NativeD3DContext final : public ID3D11DeviceContext {
 public:
  explicit NativeD3DContext(Ref<::ID3D11DeviceContext> real) : real_(std::move(real)) {}
  void ClearState() override { real_->ClearState(); }
  void Flush() override { real_->Flush(); }
  // Foreign resources are skipped: the call has no way to report them.
  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override {
    ::ID3D11Resource *d = raw_resource(dst), *s = raw_resource(src);
    if (d && s) real_->CopyResource(d, s);
  }
  platform::HRESULT Map(ID3D11Resource* resource, UINT subresource, UINT mapType, UINT mapFlags,
                        D3D11_MAPPED_SUBRESOURCE* mapped) override {
    ::ID3D11Resource* r = raw_resource(resource);
    if (!r) return kE_INVALIDARG;
    ::D3D11_MAPPED_SUBRESOURCE m{};
    const ::HRESULT hr = real_->Map(r, subresource, static_cast<::D3D11_MAP>(mapType), mapFlags, &m);
    if (mapped) *mapped = SUCCEEDED(hr) ? D3D11_MAPPED_SUBRESOURCE{m.pData, m.RowPitch, m.DepthPitch}
                                        : D3D11_MAPPED_SUBRESOURCE{};
    return hr_of(hr);
  }
  void Unmap(ID3D11Resource* resource, UINT subresource) override {
    if (::ID3D11Resource* r = raw_resource(resource)) real_->Unmap(r, subresource);
  }

 private:
  Ref<::ID3D11DeviceContext> real_;
};

class NativeD3DDevice final : public ID3D11Device {
 public:
  explicit NativeD3DDevice(Ref<::ID3D11Device> real) : real_(std::move(real)) {}
  platform::HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                                    Com<ID3D11Texture2D>* texture) override {
    if (!desc || !texture) return kE_POINTER;
    if (initialData) return kE_INVALIDARG;
    ::D3D11_TEXTURE2D_DESC d{};
    d.Width = desc->Width;
    d.Height = desc->Height;
    d.MipLevels = desc->MipLevels;
    d.ArraySize = desc->ArraySize;
    d.Format = static_cast<::DXGI_FORMAT>(desc->Format);
    d.SampleDesc = ::DXGI_SAMPLE_DESC{desc->SampleDesc.Count, desc->SampleDesc.Quality};
    d.Usage = static_cast<::D3D11_USAGE>(desc->Usage);
    d.BindFlags = desc->BindFlags;
    d.CPUAccessFlags = desc->CPUAccessFlags;
    d.MiscFlags = desc->MiscFlags;
    Ref<::ID3D11Texture2D> real;
    const ::HRESULT hr = real_->CreateTexture2D(&d, nullptr, real.put());
    *texture = SUCCEEDED(hr) && real ? std::make_shared<NativeTexture>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  void GetImmediateContext(Com<ID3D11DeviceContext>* context) override {
    if (!context) return;
    Ref<::ID3D11DeviceContext> real;
    real_->GetImmediateContext(real.put());
    *context = real ? wrap_d3d_context(std::move(real)) : nullptr;
  }
  platform::HRESULT QueryInterface(Com<IDXGIDevice>* out) override {
    if (!out) return kE_POINTER;
    Ref<::IDXGIDevice> dxgi;
    const ::HRESULT hr = real_.as(&dxgi);
    *out = SUCCEEDED(hr) && dxgi ? std::make_shared<NativeDxgiDevice>(std::move(dxgi)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::ID3D11Device> real_;
};

// ---- Direct2D -----------------------------------------------------------------------

::D2D1_COLOR_F color_of(const D2D1_COLOR_F& c) { return ::D2D1_COLOR_F{c.r, c.g, c.b, c.a}; }
::D2D1_RECT_F rect_of(const D2D1_RECT_F& r) { return ::D2D1_RECT_F{r.left, r.top, r.right, r.bottom}; }

::D2D1_BITMAP_PROPERTIES1 properties_of(const D2D1_BITMAP_PROPERTIES1& p) {
  ::D2D1_BITMAP_PROPERTIES1 out{};
  out.pixelFormat.format = static_cast<::DXGI_FORMAT>(p.pixelFormat.format);
  out.pixelFormat.alphaMode = static_cast<::D2D1_ALPHA_MODE>(p.pixelFormat.alphaMode);
  out.dpiX = p.dpiX;
  out.dpiY = p.dpiY;
  out.bitmapOptions = static_cast<::D2D1_BITMAP_OPTIONS>(p.bitmapOptions);
  out.colorContext = nullptr;
  return out;
}

class NativeBitmap final : public ID2D1Bitmap1 {
 public:
  explicit NativeBitmap(Ref<::ID2D1Bitmap1> real) : real_(std::move(real)) {}
  ::ID2D1Bitmap1* raw() const { return real_.get(); }
  D2D1_SIZE_U GetPixelSize() override {
    const ::D2D1_SIZE_U s = real_->GetPixelSize();
    return D2D1_SIZE_U{s.width, s.height};
  }
  platform::HRESULT CopyFromBitmap(const D2D1_POINT_2U* destPoint, ID2D1Bitmap* bitmap,
                                   const D2D1_RECT_U* srcRect) override {
    auto* source = dynamic_cast<NativeBitmap*>(bitmap);
    if (!source) return kE_INVALIDARG;
    ::D2D1_POINT_2U point{};
    ::D2D1_RECT_U rect{};
    if (destPoint) point = ::D2D1_POINT_2U{destPoint->x, destPoint->y};
    if (srcRect) rect = ::D2D1_RECT_U{srcRect->left, srcRect->top, srcRect->right, srcRect->bottom};
    return hr_of(real_->CopyFromBitmap(destPoint ? &point : nullptr, source->raw(), srcRect ? &rect : nullptr));
  }
  UINT GetOptions() override { return static_cast<UINT>(real_->GetOptions()); }
  platform::HRESULT Map(UINT options, D2D1_MAPPED_RECT* mapped) override {
    if (!mapped) return kE_POINTER;
    ::D2D1_MAPPED_RECT m{};
    const ::HRESULT hr = real_->Map(static_cast<::D2D1_MAP_OPTIONS>(options), &m);
    *mapped = SUCCEEDED(hr) ? D2D1_MAPPED_RECT{m.pitch, m.bits} : D2D1_MAPPED_RECT{};
    return hr_of(hr);
  }
  platform::HRESULT Unmap() override { return hr_of(real_->Unmap()); }

 private:
  Ref<::ID2D1Bitmap1> real_;
};

class NativeSolidBrush final : public ID2D1SolidColorBrush {
 public:
  explicit NativeSolidBrush(Ref<::ID2D1SolidColorBrush> real) : real_(std::move(real)) {}
  ::ID2D1SolidColorBrush* raw() const { return real_.get(); }
  D2D1_COLOR_F GetColor() override {
    const ::D2D1_COLOR_F c = real_->GetColor();
    return D2D1_COLOR_F{c.r, c.g, c.b, c.a};
  }

 private:
  Ref<::ID2D1SolidColorBrush> real_;
};

class NativeD2DContext final : public ID2D1DeviceContext {
 public:
  explicit NativeD2DContext(Ref<::ID2D1DeviceContext> real) : real_(std::move(real)) {}

  platform::HRESULT CreateBitmap(D2D1_SIZE_U size, const void* srcData, UINT32 pitch,
                                 const D2D1_BITMAP_PROPERTIES1& properties, Com<ID2D1Bitmap1>* bitmap) override {
    if (!bitmap) return kE_POINTER;
    const ::D2D1_BITMAP_PROPERTIES1 p = properties_of(properties);
    Ref<::ID2D1Bitmap1> real;
    const ::HRESULT hr = real_->CreateBitmap(::D2D1_SIZE_U{size.width, size.height}, srcData, pitch, &p, real.put());
    *bitmap = SUCCEEDED(hr) && real ? std::make_shared<NativeBitmap>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreateBitmapFromDxgiSurface(IDXGISurface* surface, const D2D1_BITMAP_PROPERTIES1* properties,
                                                Com<ID2D1Bitmap1>* bitmap) override {
    if (!bitmap) return kE_POINTER;
    auto* s = dynamic_cast<NativeDxgiSurface*>(surface);
    if (!s) return kE_INVALIDARG;
    ::D2D1_BITMAP_PROPERTIES1 p{};
    if (properties) p = properties_of(*properties);
    Ref<::ID2D1Bitmap1> real;
    const ::HRESULT hr = real_->CreateBitmapFromDxgiSurface(s->raw(), properties ? &p : nullptr, real.put());
    *bitmap = SUCCEEDED(hr) && real ? std::make_shared<NativeBitmap>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreateSolidColorBrush(const D2D1_COLOR_F& color, Com<ID2D1SolidColorBrush>* brush) override {
    if (!brush) return kE_POINTER;
    const ::D2D1_COLOR_F c = color_of(color);
    Ref<::ID2D1SolidColorBrush> real;
    const ::HRESULT hr = real_->CreateSolidColorBrush(&c, nullptr, real.put());
    *brush = SUCCEEDED(hr) && real ? std::make_shared<NativeSolidBrush>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  void SetTarget(ID2D1Image* image) override {
    if (!image) {
      real_->SetTarget(nullptr);
      return;
    }
    auto* bitmap = dynamic_cast<NativeBitmap*>(image);
    if (!bitmap) {
      refuse();
      return;
    }
    real_->SetTarget(bitmap->raw());
  }
  void BeginDraw() override {
    refused_ = false;
    real_->BeginDraw();
  }
  platform::HRESULT EndDraw() override {
    const ::HRESULT hr = real_->EndDraw(nullptr, nullptr);
    if (SUCCEEDED(hr) && refused_) return kE_INVALIDARG;
    refused_ = false;
    return hr_of(hr);
  }
  void Clear(const D2D1_COLOR_F* color) override {
    if (!color) {
      real_->Clear(nullptr);
      return;
    }
    const ::D2D1_COLOR_F c = color_of(*color);
    real_->Clear(&c);
  }
  void DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F* destinationRectangle, FLOAT opacity,
                  UINT interpolationMode, const D2D1_RECT_F* sourceRectangle,
                  const D2D1_MATRIX_4X4_F* perspectiveTransform) override {
    auto* b = dynamic_cast<NativeBitmap*>(bitmap);
    if (!b) return refuse();
    ::D2D1_RECT_F dst{}, src{};
    if (destinationRectangle) dst = rect_of(*destinationRectangle);
    if (sourceRectangle) src = rect_of(*sourceRectangle);
    ::D2D1_MATRIX_4X4_F m{};
    if (perspectiveTransform) std::memcpy(&m.m, perspectiveTransform->m, sizeof perspectiveTransform->m);
    real_->DrawBitmap(b->raw(), destinationRectangle ? &dst : nullptr, opacity,
                      static_cast<::D2D1_INTERPOLATION_MODE>(interpolationMode), sourceRectangle ? &src : nullptr,
                      perspectiveTransform ? &m : nullptr);
  }
  void FillRoundedRectangle(const D2D1_ROUNDED_RECT& roundedRect, ID2D1Brush* brush) override {
    auto* b = dynamic_cast<NativeSolidBrush*>(brush);
    if (!b) return refuse();
    const ::D2D1_ROUNDED_RECT r{rect_of(roundedRect.rect), roundedRect.radiusX, roundedRect.radiusY};
    real_->FillRoundedRectangle(&r, b->raw());
  }
  void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout* textLayout, ID2D1Brush* defaultFillBrush,
                      UINT options) override {
    auto* b = dynamic_cast<NativeSolidBrush*>(defaultFillBrush);
    ::IDWriteTextLayout* layout = raw_text_layout(textLayout);
    if (!b || !layout) return refuse();
    real_->DrawTextLayout(::D2D1_POINT_2F{origin.x, origin.y}, layout, b->raw(),
                          static_cast<::D2D1_DRAW_TEXT_OPTIONS>(options));
  }
  void PushAxisAlignedClip(const D2D1_RECT_F& clipRect, UINT antialiasMode) override {
    const ::D2D1_RECT_F r = rect_of(clipRect);
    real_->PushAxisAlignedClip(&r, static_cast<::D2D1_ANTIALIAS_MODE>(antialiasMode));
  }
  void PopAxisAlignedClip() override { real_->PopAxisAlignedClip(); }

 private:
  // A foreign object handed to a call that returns nothing: the drawing
  // fails at EndDraw, as Direct2D reports its own drawing errors.
  void refuse() { refused_ = true; }

  Ref<::ID2D1DeviceContext> real_;
  bool refused_ = false;
};

class NativeD2DDevice final : public ID2D1Device {
 public:
  explicit NativeD2DDevice(Ref<::ID2D1Device> real) : real_(std::move(real)) {}
  platform::HRESULT CreateDeviceContext(UINT options, Com<ID2D1DeviceContext>* context) override {
    if (!context) return kE_POINTER;
    Ref<::ID2D1DeviceContext> real;
    const ::HRESULT hr = real_->CreateDeviceContext(static_cast<::D2D1_DEVICE_CONTEXT_OPTIONS>(options), real.put());
    *context = SUCCEEDED(hr) && real ? std::make_shared<NativeD2DContext>(std::move(real)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::ID2D1Device> real_;
};

}  // namespace

Com<ID3D11Device> wrap_d3d_device(Ref<::ID3D11Device> real) {
  return std::make_shared<NativeD3DDevice>(std::move(real));
}
Com<ID3D11DeviceContext> wrap_d3d_context(Ref<::ID3D11DeviceContext> real) {
  return std::make_shared<NativeD3DContext>(std::move(real));
}
Com<ID2D1Device> wrap_d2d_device(Ref<::ID2D1Device> real) { return std::make_shared<NativeD2DDevice>(std::move(real)); }

}  // namespace tdr::platform::native
