// The simulated Direct3D 11 device (textures in memory, shared with the
// Vulkan side of ../d3d11/, which also holds the immediate context and
// everything that draws on the GPU), the Direct2D device context drawing with Cairo, DirectComposition
// (each window's committed surface is kept for the screen), and the system
// parameters the icon painter reads. DirectWrite lives in text.cpp.
//
// Direct2D's drawing calls record their first failure and report it at
// EndDraw, as the platform does. Calls that can fail take the desktop's lock
// only to count themselves and apply scheduled faults; drawing runs without it.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/utf16.hpp"
#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/draw/graphics_objects.hpp"
#include "platform/virtual/d3d11/commands.hpp"
#include "platform/virtual/d3d11/device.hpp"
#include "platform/virtual/d3d11/pipeline.hpp"

namespace tdr::platform::virtual_desktop {

namespace {

constexpr UINT kMaxTextureSide = 16384;
// Composition surfaces sit inside a larger texture, as the platform's
// surfaces sit in an atlas, so that a caller ignoring the update offset
// draws in the wrong place here too.
constexpr std::int32_t kSurfaceGutter = 8;
constexpr UINT kD2D1_ALPHA_MODE_IGNORE = 3;
constexpr HRESULT kD2DERR_UNSUPPORTED_PIXEL_FORMAT = hresult(0x88982F80);
constexpr HRESULT kD2DERR_MAX_TEXTURE_SIZE_EXCEEDED = hresult(0x8899000F);

template <class T, class U>
std::shared_ptr<T> own(U* object) {
  // Objects of this platform are always made by make_shared with
  // enable_shared_from_this, so a raw pointer handed back in leads to its owner.
  auto* mine = dynamic_cast<T*>(object);
  return mine ? mine->shared_from_this() : nullptr;
}

class DxgiSurface final : public IDXGISurface, public std::enable_shared_from_this<DxgiSurface>, Counted<LiveKind::Com> {
 public:
  explicit DxgiSurface(std::shared_ptr<Texture> texture) : texture_(std::move(texture)) {}
  HRESULT GetDesc(DXGI_SURFACE_DESC* desc) override {
    if (!desc) return kE_INVALIDARG;
    desc->Width = texture_->desc().Width;
    desc->Height = texture_->desc().Height;
    desc->Format = texture_->desc().Format;
    desc->SampleDesc = texture_->desc().SampleDesc;
    return kS_OK;
  }
  HRESULT QueryInterface(Com<ID3D11Texture2D>* out) override {
    if (!out) return kE_POINTER;
    *out = texture_;
    return kS_OK;
  }
  const std::shared_ptr<Texture>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture> texture_;
};


class Device;

// The Vulkan device the simulation draws with, under its own name.
class DxgiAdapter final : public IDXGIAdapter, Counted<LiveKind::Com> {
 public:
  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (!desc) return kE_INVALIDARG;
    *desc = DXGI_ADAPTER_DESC{};
    const std::u16string name = utf16_from_utf8(vulkan_device_name());
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 127), desc->Description);
    return kS_OK;
  }
};

class DxgiDevice final : public IDXGIDevice, public std::enable_shared_from_this<DxgiDevice>, Counted<LiveKind::Com> {
 public:
  explicit DxgiDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  const std::shared_ptr<Device>& device() const { return device_; }
  HRESULT GetAdapter(Com<IDXGIAdapter>* adapter) override;

 private:
  std::shared_ptr<Device> device_;
};

class Device final : public ID3D11Device, public std::enable_shared_from_this<Device>, Counted<LiveKind::Com> {
 public:
  Device(std::shared_ptr<VirtualDesktop> desk, D3D_FEATURE_LEVEL level)
      : desk_(std::move(desk)), context_(make_immediate_context(desk_)), level_(level) {}

  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                          Com<ID3D11Texture2D>* texture) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateTexture2D")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (!desc || !texture || initialData) return kE_INVALIDARG;
    const D3D11_TEXTURE2D_DESC& d = *desc;
    const bool staging = d.Usage == kD3D11_USAGE_STAGING;
    if (d.Width < 1 || d.Height < 1 || d.Width > kMaxTextureSide || d.Height > kMaxTextureSide ||
        d.MipLevels > 1 || d.ArraySize != 1 || d.Format != kDXGI_FORMAT_B8G8R8A8_UNORM || d.SampleDesc.Count != 1 ||
        (staging && d.BindFlags != 0) || (staging && d.CPUAccessFlags == 0) ||
        (d.Usage == kD3D11_USAGE_DEFAULT && d.CPUAccessFlags != 0)) {
      return kE_INVALIDARG;
    }
    D3D11_TEXTURE2D_DESC kept = d;
    kept.MipLevels = 1;
    *texture = std::make_shared<Texture>(desk_, kept);
    return kS_OK;
  }

  void GetImmediateContext(Com<ID3D11DeviceContext>* context) override {
    if (context) *context = context_;
  }

  HRESULT GetDeviceRemovedReason() override { return context_removed_reason(*context_); }

  D3D_FEATURE_LEVEL GetFeatureLevel() override { return level_; }

  HRESULT QueryInterface(Com<IDXGIDevice>* out) override {
    if (auto r = enter(*desk_, "ID3D11Device::QueryInterface")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (!out) return kE_POINTER;
    *out = std::make_shared<DxgiDevice>(shared_from_this());
    return kS_OK;
  }

  // What draws on the GPU makes the process's Vulkan device on first need;
  // without one it is DXGI_ERROR_UNSUPPORTED. A removed device makes nothing.
  HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                       Com<ID3D11Buffer>* buffer) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateBuffer")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (!desc || !buffer) return kE_INVALIDARG;
    Gpu* gpu = context_gpu(*context_);
    if (!gpu) return kDXGI_ERROR_UNSUPPORTED;
    return Buffer::create(*gpu, *desc, initialData, buffer);
  }
  HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   Com<ID3D11ShaderResourceView>* view) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateShaderResourceView")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (desc) return kE_INVALIDARG;
    return create_shader_resource_view(resource, view);
  }
  HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                 Com<ID3D11RenderTargetView>* view) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateRenderTargetView")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (desc) return kE_INVALIDARG;
    return create_render_target_view(resource, view);
  }
  HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, Com<ID3D11SamplerState>* state) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateSamplerState")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (!desc || !state) return kE_INVALIDARG;
    Gpu* gpu = context_gpu(*context_);
    if (!gpu) return kDXGI_ERROR_UNSUPPORTED;
    return SamplerState::create(*gpu, *desc, state);
  }
  HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, Com<ID3D11BlendState>* state) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateBlendState")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (!desc) return kE_INVALIDARG;
    return make_blend_state(*desc, state);
  }
  HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, Com<ID3D11RasterizerState>* state) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateRasterizerState")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (!desc) return kE_INVALIDARG;
    return make_rasterizer_state(*desc, state);
  }
  HRESULT CreateVertexShader(const void* bytecode, std::size_t length, ID3D11ClassLinkage* linkage,
                             Com<ID3D11VertexShader>* shader) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateVertexShader")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (linkage || !shader || level_ < kD3D_FEATURE_LEVEL_11_0) return kE_INVALIDARG;  // shader model 5
    Gpu* gpu = context_gpu(*context_);
    if (!gpu) return kDXGI_ERROR_UNSUPPORTED;
    auto made = std::make_shared<VertexShader>();
    if (HRESULT hr = make_shader(*gpu, bytecode, length, VK_SHADER_STAGE_VERTEX_BIT, &made->shader); failed(hr)) {
      return hr;
    }
    *shader = std::move(made);
    return kS_OK;
  }
  HRESULT CreatePixelShader(const void* bytecode, std::size_t length, ID3D11ClassLinkage* linkage,
                            Com<ID3D11PixelShader>* shader) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreatePixelShader")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    if (linkage || !shader || level_ < kD3D_FEATURE_LEVEL_11_0) return kE_INVALIDARG;  // shader model 5
    Gpu* gpu = context_gpu(*context_);
    if (!gpu) return kDXGI_ERROR_UNSUPPORTED;
    auto made = std::make_shared<PixelShader>();
    if (HRESULT hr = make_shader(*gpu, bytecode, length, VK_SHADER_STAGE_FRAGMENT_BIT, &made->shader); failed(hr)) {
      return hr;
    }
    *shader = std::move(made);
    return kS_OK;
  }
  HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT numElements, const void* bytecode,
                            std::size_t length, Com<ID3D11InputLayout>* layout) override {
    if (auto r = enter(*desk_, "ID3D11Device::CreateInputLayout")) return *r;
    if (HRESULT hr = context_status(*context_); failed(hr)) return hr;
    return make_input_layout(elements, numElements, bytecode, length, layout);
  }

  const std::shared_ptr<VirtualDesktop>& desk() const { return desk_; }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  std::shared_ptr<ID3D11DeviceContext1> context_;
  D3D_FEATURE_LEVEL level_;
};

HRESULT DxgiDevice::GetAdapter(Com<IDXGIAdapter>* adapter) {
  if (auto r = enter(*device_->desk(), "IDXGIDevice::GetAdapter")) return *r;
  if (!adapter) return kE_POINTER;
  *adapter = std::make_shared<DxgiAdapter>();
  return kS_OK;
}

// ---- Direct2D --------------------------------------------------------------------------

class Bitmap final : public ID2D1Bitmap1, public std::enable_shared_from_this<Bitmap>, Counted<LiveKind::Com>, Counted<LiveKind::Texture> {
 public:
  Bitmap(std::shared_ptr<VirtualDesktop> desk, std::shared_ptr<SharedPixels> pixels, UINT options)
      : desk_(std::move(desk)), pixels_(std::move(pixels)), options_(options) {}

  D2D1_SIZE_U GetPixelSize() override { return {store().width, store().height}; }
  UINT GetOptions() override { return options_; }

  HRESULT CopyFromBitmap(const D2D1_POINT_2U* destPoint, ID2D1Bitmap* bitmap, const D2D1_RECT_U* srcRect) override {
    if (auto r = enter(*desk_, "ID2D1Bitmap::CopyFromBitmap")) return *r;
    auto* src = dynamic_cast<Bitmap*>(bitmap);
    if (!src) return kE_INVALIDARG;
    const D2D1_RECT_U whole{0, 0, src->store().width, src->store().height};
    const D2D1_RECT_U r = srcRect ? *srcRect : whole;
    const D2D1_POINT_2U at = destPoint ? *destPoint : D2D1_POINT_2U{};
    if (r.left > r.right || r.top > r.bottom || r.right > whole.right || r.bottom > whole.bottom ||
        at.x + (r.right - r.left) > store().width || at.y + (r.bottom - r.top) > store().height) {
      return kE_INVALIDARG;
    }
    // Ours first: if the two share bytes, the source keeps them.
    Pixels& mine = pixels_->own();
    const PixelStore& from = src->store();
    const std::size_t row_bytes = std::size_t{r.right - r.left} * 4;
    for (UINT32 y = 0; y < r.bottom - r.top; ++y) {
      std::memmove(&mine.store.bytes[std::size_t{at.y + y} * mine.store.stride + std::size_t{at.x} * 4],
                   &from.bytes[std::size_t{r.top + y} * from.stride + std::size_t{r.left} * 4], row_bytes);
    }
    mine.note_everything();
    return kS_OK;
  }

  HRESULT Map(UINT options, D2D1_MAPPED_RECT* mapped) override {
    if (auto r = enter(*desk_, "ID2D1Bitmap1::Map")) return *r;
    if (!mapped || options != kD2D1_MAP_OPTIONS_READ || (options_ & kD2D1_BITMAP_OPTIONS_CPU_READ) == 0) {
      return kE_INVALIDARG;
    }
    if (mapped_) return kD2DERR_WRONG_STATE;
    mapped_ = true;
    pixels_->pin();
    mapped->pitch = store().stride;
    mapped->bits = store().bytes.data();
    return kS_OK;
  }

  HRESULT Unmap() override {
    if (auto r = enter(*desk_, "ID2D1Bitmap1::Unmap")) return *r;
    if (!mapped_) return kD2DERR_WRONG_STATE;
    mapped_ = false;
    pixels_->unpin();
    return kS_OK;
  }

  // For reading only; writers go through pixels().
  PixelStore& store() { return pixels_->store(); }
  SharedPixels& pixels() { return *pixels_; }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  std::shared_ptr<SharedPixels> pixels_;
  UINT options_;
  bool mapped_ = false;
};

class SolidBrush final : public ID2D1SolidColorBrush, Counted<LiveKind::Com> {
 public:
  explicit SolidBrush(D2D1_COLOR_F color) : color_(color) {}
  D2D1_COLOR_F GetColor() override { return color_; }

 private:
  D2D1_COLOR_F color_;
};

struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

class DeviceContext final : public ID2D1DeviceContext, Counted<LiveKind::Com> {
 public:
  explicit DeviceContext(std::shared_ptr<VirtualDesktop> desk) : desk_(std::move(desk)) {}

  HRESULT CreateBitmap(D2D1_SIZE_U size, const void* srcData, UINT32 pitch, const D2D1_BITMAP_PROPERTIES1& properties,
                       Com<ID2D1Bitmap1>* bitmap) override {
    if (auto r = enter(*desk_, "ID2D1DeviceContext::CreateBitmap")) return *r;
    if (!bitmap) return kE_POINTER;
    if (HRESULT hr = check_properties(properties); failed(hr)) return hr;
    if (size.width > kMaxTextureSide || size.height > kMaxTextureSide) return kD2DERR_MAX_TEXTURE_SIZE_EXCEEDED;
    if (srcData && pitch < size.width * 4) return kE_INVALIDARG;
    auto pixels = std::make_shared<SharedPixels>(size.width, size.height);
    if (srcData) {
      Pixels& p = pixels->own();
      const auto* src = static_cast<const std::uint8_t*>(srcData);
      for (UINT32 y = 0; y < size.height; ++y) {
        std::memcpy(&p.store.bytes[std::size_t{y} * p.store.stride], src + std::size_t{y} * pitch, p.store.stride);
      }
      p.note_everything();
    }
    *bitmap = std::make_shared<Bitmap>(desk_, std::move(pixels), properties.bitmapOptions);
    return kS_OK;
  }

  HRESULT CreateBitmapFromDxgiSurface(IDXGISurface* surface, const D2D1_BITMAP_PROPERTIES1* properties,
                                      Com<ID2D1Bitmap1>* bitmap) override {
    if (auto r = enter(*desk_, "ID2D1DeviceContext::CreateBitmapFromDxgiSurface")) return *r;
    auto* s = dynamic_cast<DxgiSurface*>(surface);
    if (!s || !properties || !bitmap) return kE_INVALIDARG;
    if (HRESULT hr = check_properties(*properties); failed(hr)) return hr;
    const D3D11_TEXTURE2D_DESC& d = s->texture()->desc();
    // A target needs a texture the device can render to; a CPU-read bitmap
    // needs a staging one.
    if ((properties->bitmapOptions & kD2D1_BITMAP_OPTIONS_TARGET) && (d.BindFlags & kD3D11_BIND_RENDER_TARGET) == 0) {
      return kE_INVALIDARG;
    }
    if ((properties->bitmapOptions & kD2D1_BITMAP_OPTIONS_CPU_READ) && d.Usage != kD3D11_USAGE_STAGING) {
      return kE_INVALIDARG;
    }
    *bitmap = std::make_shared<Bitmap>(desk_, s->texture()->pixels(), properties->bitmapOptions);
    return kS_OK;
  }

  HRESULT CreateSolidColorBrush(const D2D1_COLOR_F& color, Com<ID2D1SolidColorBrush>* brush) override {
    if (auto r = enter(*desk_, "ID2D1DeviceContext::CreateSolidColorBrush")) return *r;
    if (!brush) return kE_POINTER;
    *brush = std::make_shared<SolidBrush>(color);
    return kS_OK;
  }

  void SetTarget(ID2D1Image* image) override {
    if (bound_) return record(kD2DERR_WRONG_STATE);  // the target cannot change inside a draw
    target_ = own<Bitmap>(image);
    if (image && !target_) record(kE_INVALIDARG);
  }

  void BeginDraw() override {
    if (bound_) return record(kD2DERR_WRONG_STATE);
    drawing_ = true;
    bound_ = target_ != nullptr;
    clips_ = 0;
    // The Cairo context comes with the first drawing call: a draw that
    // starts with a Clear need not copy pixels it is about to erase.
  }

  HRESULT EndDraw() override {
    HRESULT hr = std::exchange(error_, kS_OK);
    const bool was_drawing = std::exchange(drawing_, false);
    bound_ = false;
    if (!was_drawing) hr = kD2DERR_WRONG_STATE;
    else if (!target_) hr = kD2DERR_NOT_INITIALIZED;
    else if (clips_ != 0 && succeeded(hr)) hr = kD2DERR_PUSH_POP_UNBALANCED;
    if (cr_) {
      cairo_surface_flush(surface_.get());
      cr_.reset();
      surface_.reset();
      target_->pixels().unpin();
    }
    if (auto r = enter(*desk_, "ID2D1DeviceContext::EndDraw"); r && succeeded(hr)) hr = *r;
    return hr;
  }

  void Clear(const D2D1_COLOR_F* color) override {
    if (!ready()) return;
    const D2D1_COLOR_F c = color ? *color : D2D1_COLOR_F{};
    const bool transparent = c.a <= 0 && std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
    if (transparent && clips_ == 0) {
      // Transparent everywhere: zero bytes, written only where something
      // was drawn since the last time.
      if (!cr_) {
        target_->pixels().own_cleared();
        canvas();
      } else {
        cairo_surface_flush(surface_.get());
        ink().clear();
        cairo_surface_mark_dirty(surface_.get());
      }
      return;
    }
    cairo_save(canvas());
    if (!transparent) ink().note_everything();
    cairo_set_operator(cr_.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr_.get(), c.r, c.g, c.b, std::clamp(c.a, 0.0f, 1.0f));
    cairo_paint(cr_.get());
    cairo_restore(cr_.get());
  }

  void DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F* destinationRectangle, FLOAT opacity,
                  UINT interpolationMode, const D2D1_RECT_F* sourceRectangle,
                  const D2D1_MATRIX_4X4_F* perspectiveTransform) override {
    if (!ready()) return;
    auto* b = dynamic_cast<Bitmap*>(bitmap);
    if (!b || perspectiveTransform || interpolationMode > kD2D1_INTERPOLATION_MODE_LINEAR ||
        (b->GetOptions() & kD2D1_BITMAP_OPTIONS_CANNOT_DRAW)) {
      return record(kE_INVALIDARG);
    }
    if (b == target_.get()) return record(kD2DERR_BITMAP_BOUND_AS_TARGET);
    const auto w = static_cast<FLOAT>(b->store().width), h = static_cast<FLOAT>(b->store().height);
    const D2D1_RECT_F src = sourceRectangle ? *sourceRectangle : D2D1_RECT_F{0, 0, w, h};
    const D2D1_RECT_F dst = destinationRectangle ? *destinationRectangle : D2D1_RECT_F{0, 0, w, h};
    const double sw = src.right - src.left, sh = src.bottom - src.top;
    const double dw = dst.right - dst.left, dh = dst.bottom - dst.top;
    if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    cairo_t* cr = canvas();
    ink().note(dst.left, dst.top, dst.right, dst.bottom);
    if (opacity >= 1 && sw == w && sh == h && dw == w && dh == h && src.left == 0 && src.top == 0 &&
        composite_whole(cr, b->store(), dst.left, dst.top)) {
      return;
    }
    CairoSurface image = cairo_surface_over(b->store());
    cairo_save(cr);
    cairo_rectangle(cr, dst.left, dst.top, dw, dh);
    cairo_clip(cr);
    cairo_translate(cr, dst.left, dst.top);
    cairo_scale(cr, dw / sw, dh / sh);
    cairo_set_source_surface(cr, image.get(), -src.left, -src.top);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_filter(pattern, interpolationMode == kD2D1_INTERPOLATION_MODE_LINEAR ? CAIRO_FILTER_BILINEAR
                                                                                          : CAIRO_FILTER_NEAREST);
    // Sampling at the edges clamps to the edge pixels instead of fading out.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_paint_with_alpha(cr, std::clamp(static_cast<double>(opacity), 0.0, 1.0));
    cairo_restore(cr);
  }

  void FillRoundedRectangle(const D2D1_ROUNDED_RECT& rr, ID2D1Brush* brush) override {
    if (!ready()) return;
    auto* b = dynamic_cast<SolidBrush*>(brush);
    if (!b) return record(kE_INVALIDARG);
    const double x = rr.rect.left, y = rr.rect.top;
    const double w = rr.rect.right - rr.rect.left, h = rr.rect.bottom - rr.rect.top;
    if (w <= 0 || h <= 0) return;
    const double rx = std::clamp<double>(rr.radiusX, 0, w / 2), ry = std::clamp<double>(rr.radiusY, 0, h / 2);
    cairo_t* cr = canvas();
    ink().note(x, y, x + w, y + h);
    cairo_save(cr);
    cairo_new_path(cr);
    if (rx <= 0 || ry <= 0) {
      cairo_rectangle(cr, x, y, w, h);
    } else {
      // Elliptical corners: arcs of a unit circle under a scale.
      const auto corner = [&](double cx, double cy, double from, double to) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, from, to);
        cairo_restore(cr);
      };
      constexpr double kPi = 3.14159265358979323846;
      corner(x + w - rx, y + ry, -kPi / 2, 0);
      corner(x + w - rx, y + h - ry, 0, kPi / 2);
      corner(x + rx, y + h - ry, kPi / 2, kPi);
      corner(x + rx, y + ry, kPi, 3 * kPi / 2);
      cairo_close_path(cr);
    }
    const D2D1_COLOR_F c = b->GetColor();
    cairo_set_source_rgba(cr, c.r, c.g, c.b, std::clamp(c.a, 0.0f, 1.0f));
    cairo_fill(cr);
    cairo_restore(cr);
  }

  void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout* textLayout, ID2D1Brush* brush, UINT) override {
    if (!ready()) return;
    auto* layout = dynamic_cast<CairoTextLayout*>(textLayout);
    auto* b = dynamic_cast<SolidBrush*>(brush);
    if (!layout || !b) return record(kE_INVALIDARG);
    // Our targets all have alpha. ClearType there blends its colour fringes
    // with whatever lies under the window; the default mode is taken to be
    // ClearType (the system setting), the stricter reading.
    if (text_antialias_ == kD2D1_TEXT_ANTIALIAS_MODE_DEFAULT || text_antialias_ == kD2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE) {
      desk_->count_cleartype_on_alpha();
    }
    // Labels are drawn every frame at whole-pixel moves: outside a clip
    // their coverage is reused rather than rasterised again.
    const D2D1_RECT_F inked = clips_ == 0 ? layout->show_cached(canvas(), origin.x, origin.y, b->GetColor())
                                          : layout->show(canvas(), origin.x, origin.y, b->GetColor());
    ink().note(inked.left, inked.top, inked.right, inked.bottom);
  }

  void SetTextAntialiasMode(UINT mode) override { text_antialias_ = mode; }

  void PushAxisAlignedClip(const D2D1_RECT_F& r, UINT) override {
    if (!ready()) return;
    cairo_t* cr = canvas();
    cairo_save(cr);
    cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_clip(cr);
    ++clips_;
  }

  void PopAxisAlignedClip() override {
    if (!ready()) return;
    if (clips_ == 0) return record(kD2DERR_PUSH_POP_UNBALANCED);
    cairo_restore(cr_.get());
    --clips_;
  }

 private:
  static HRESULT check_properties(const D2D1_BITMAP_PROPERTIES1& p) {
    if (p.pixelFormat.format != kDXGI_FORMAT_B8G8R8A8_UNORM ||
        (p.pixelFormat.alphaMode != kD2D1_ALPHA_MODE_PREMULTIPLIED && p.pixelFormat.alphaMode != kD2D1_ALPHA_MODE_IGNORE)) {
      return kD2DERR_UNSUPPORTED_PIXEL_FORMAT;
    }
    const UINT o = p.bitmapOptions;
    if (o & ~UINT{0x7}) return kE_INVALIDARG;
    if ((o & kD2D1_BITMAP_OPTIONS_CPU_READ) &&
        ((o & kD2D1_BITMAP_OPTIONS_CANNOT_DRAW) == 0 || (o & kD2D1_BITMAP_OPTIONS_TARGET))) {
      return kE_INVALIDARG;
    }
    return kS_OK;
  }

  // Drawing is possible: inside BeginDraw with a target. Outside a draw the
  // call is an error reported at the next EndDraw.
  bool ready() {
    if (!drawing_) record(kD2DERR_WRONG_STATE);
    return drawing_ && bound_;
  }

  // The Cairo context over the target, made on first need; the target's
  // pixels are then ours and stay put until EndDraw.
  cairo_t* canvas() {
    if (!cr_) {
      SharedPixels& pixels = target_->pixels();
      PixelStore& store = pixels.own().store;
      pixels.pin();
      surface_ = cairo_surface_over(store);
      cr_.reset(cairo_create(surface_.get()));
    }
    return cr_.get();
  }
  // What is known of the target's content; only valid after canvas().
  Pixels& ink() { return target_->pixels().own(); }

  // `image` over the target with its top-left pixel at (x, y), when that
  // is a whole pixel on a context without clip or transform: the composite
  // Cairo would make, by pixman directly. Icons are drawn so frame after
  // frame, and Cairo's work around the composite was a third of the cost.
  // False, with nothing drawn, where it does not apply.
  bool composite_whole(cairo_t* cr, PixelStore& image, double x, double y) {
    // Far out, Cairo draws it: pixman's coordinates must not wrap.
    constexpr double kFar = 1 << 20;
    if (clips_ != 0 || x != std::floor(x) || y != std::floor(y) || std::abs(x) > kFar || std::abs(y) > kFar ||
        !untransformed(cr)) {
      return false;
    }
    cairo_surface_flush(surface_.get());
    PixmanImage from = pixman_over(image), to = pixman_over(surface_.get(), PIXMAN_a8r8g8b8);
    if (!from || !to) return false;
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    // The target's edges clip the composite.
    pixman_image_composite32(PIXMAN_OP_OVER, from.get(), nullptr, to.get(), 0, 0, 0, 0, ix, iy, w, h);
    cairo_surface_mark_dirty_rectangle(surface_.get(), ix, iy, w, h);
    return true;
  }
  void record(HRESULT hr) {
    if (succeeded(error_)) error_ = hr;
  }

  std::shared_ptr<VirtualDesktop> desk_;
  UINT text_antialias_ = kD2D1_TEXT_ANTIALIAS_MODE_DEFAULT;
  std::shared_ptr<Bitmap> target_;
  CairoSurface surface_;
  std::unique_ptr<cairo_t, CairoDeleter> cr_;
  bool drawing_ = false;
  bool bound_ = false;  // drawing into a target set before BeginDraw
  int clips_ = 0;
  HRESULT error_ = kS_OK;
};

class D2DDevice final : public ID2D1Device, Counted<LiveKind::Com> {
 public:
  explicit D2DDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  HRESULT CreateDeviceContext(UINT options, Com<ID2D1DeviceContext>* context) override {
    if (auto r = enter(*device_->desk(), "ID2D1Device::CreateDeviceContext")) return *r;
    if (!context) return kE_POINTER;
    if (options > 1) return kE_INVALIDARG;
    *context = std::make_shared<DeviceContext>(device_->desk());
    return kS_OK;
  }

 private:
  std::shared_ptr<Device> device_;
};

// ---- DirectComposition ----------------------------------------------------------------

// What a surface committed: one of its textures. While the surface lives the
// frame reads that texture, bringing back what the GPU drew only when asked;
// when the surface goes, a frame still shown keeps the pixels instead.
class SurfaceFrame final : public VirtualDesktop::CommittedFrame {
 public:
  SurfaceFrame(std::shared_ptr<Texture> texture, UINT width, UINT height)
      : texture_(std::move(texture)), width_(width), height_(height) {}

  VirtualDesktop::ComposedSurface read() const override {
    std::lock_guard lock(mutex_);
    return texture_ ? read_locked() : kept_;
  }
  // The surface is going: the texture, and the desktop it refers to, with it.
  void detach() {
    std::lock_guard lock(mutex_);
    if (!texture_) return;
    kept_ = read_locked();
    texture_.reset();
  }
  const std::shared_ptr<Texture>& texture() const { return texture_; }
  // Another frame of the surface takes these pixels; under the lock that
  // readers on other threads take too.
  void copy_to(const SurfaceFrame& other) const {
    std::lock_guard lock(mutex_);
    other.texture_->pixels()->copy_from(*texture_->pixels());
  }

 private:
  VirtualDesktop::ComposedSurface read_locked() const {
    VirtualDesktop::ComposedSurface out;
    out.width = width_;
    out.height = height_;
    out.pixels.resize(std::size_t{width_} * height_ * 4);
    const PixelStore& s = texture_->pixels()->store();
    for (UINT y = 0; y < height_; ++y) {
      std::memcpy(&out.pixels[std::size_t{y} * width_ * 4],
                  &s.bytes[std::size_t{y + kSurfaceGutter} * s.stride + std::size_t{kSurfaceGutter} * 4],
                  std::size_t{width_} * 4);
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<Texture> texture_;
  UINT width_, height_;
  VirtualDesktop::ComposedSurface kept_;
};

class CompositionSurface final : public IDCompositionSurface, public std::enable_shared_from_this<CompositionSurface>, Counted<LiveKind::Com>, Counted<LiveKind::Texture> {
 public:
  CompositionSurface(std::shared_ptr<VirtualDesktop> desk, UINT width, UINT height)
      : desk_(std::move(desk)), width_(width), height_(height) {}
  ~CompositionSurface() override {
    // A frame still shown (or being read) keeps its pixels.
    for (const auto& f : frames_) {
      if (f.use_count() > 1) f->detach();
    }
  }

  HRESULT BeginDraw(const RECT* updateRect, Com<IDXGISurface>* surface, POINT* updateOffset) override {
    if (auto r = enter(*desk_, "IDCompositionSurface::BeginDraw")) return *r;
    if (!surface || !updateOffset) return kE_INVALIDARG;
    if (drawing_) return kDCOMPOSITION_ERROR_SURFACE_BEING_RENDERED;
    const RECT whole{0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)};
    const RECT r = updateRect ? *updateRect : whole;
    if (r.left < 0 || r.top < 0 || r.right > whole.right || r.bottom > whole.bottom || r.left >= r.right ||
        r.top >= r.bottom) {
      return kE_INVALIDARG;
    }
    // The first update must cover the whole surface: there is nothing to
    // keep outside it yet.
    if (!front_ && r != whole) return kE_INVALIDARG;
    // Each update draws into a texture that no committed frame still shows,
    // so a frame stays as committed however late someone reads it.
    back_ = nullptr;
    for (const auto& f : frames_) {
      if (f != front_ && f.use_count() == 1) back_ = f;
    }
    if (!back_) {
      D3D11_TEXTURE2D_DESC d;
      d.Width = width_ + 2 * kSurfaceGutter;
      d.Height = height_ + 2 * kSurfaceGutter;
      d.Format = kDXGI_FORMAT_B8G8R8A8_UNORM;
      d.BindFlags = kD3D11_BIND_RENDER_TARGET | kD3D11_BIND_SHADER_RESOURCE;
      back_ = std::make_shared<SurfaceFrame>(std::make_shared<Texture>(desk_, d), width_, height_);
      frames_.push_back(back_);
    }
    // Outside the update rectangle the surface keeps what it showed.
    if (front_ && r != whole) front_->copy_to(*back_);
    drawing_ = true;
    *surface = std::make_shared<DxgiSurface>(back_->texture());
    *updateOffset = POINT{kSurfaceGutter + r.left, kSurfaceGutter + r.top};
    return kS_OK;
  }

  HRESULT EndDraw() override {
    if (!drawing_) return kDCOMPOSITION_ERROR_SURFACE_NOT_BEING_RENDERED;
    drawing_ = false;
    // A failed update still closes, but its pixels are not taken.
    if (auto r = enter(*desk_, "IDCompositionSurface::EndDraw")) return *r;
    // The surface's texture must not stay bound as a render target past the
    // update (whether Windows refuses or draws garbage is not documented:
    // refused here).
    if (back_->texture()->target_bindings.load() > 0) return kDXGI_ERROR_INVALID_CALL;
    // The update goes to the GPU now, as the platform flushes a surface's
    // drawing at EndDraw; its pixels stay there until someone looks.
    // A device lost meanwhile (the watchdog) fails it, and the surface keeps
    // showing its last finished update.
    if (GpuImage* gpu = back_->texture()->gpu_if_made()) {
      if (HRESULT hr = gpu->finish_drawing(true); failed(hr)) {
        back_ = nullptr;
        return hr;
      }
    }
    front_ = back_;
    back_ = nullptr;
    // Frames nobody shows or reads any more are let go, but for one to draw
    // the next update into.
    bool spare = false;
    std::erase_if(frames_, [&](const std::shared_ptr<SurfaceFrame>& f) {
      if (f == front_ || f.use_count() > 1) return false;
      return std::exchange(spare, true);
    });
    return kS_OK;
  }

  // The last finished update, or none while there is none.
  std::shared_ptr<const VirtualDesktop::CommittedFrame> content() const { return front_; }
  bool drawing() const { return drawing_; }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  UINT width_, height_;
  std::vector<std::shared_ptr<SurfaceFrame>> frames_;
  std::shared_ptr<SurfaceFrame> front_, back_;
  bool drawing_ = false;
};

class CompositionVisual final : public IDCompositionVisual, public std::enable_shared_from_this<CompositionVisual>, Counted<LiveKind::Com> {
 public:
  explicit CompositionVisual(std::shared_ptr<VirtualDesktop> desk) : desk_(std::move(desk)) {}
  HRESULT SetContent(IDCompositionSurface* content) override {
    if (auto r = enter(*desk_, "IDCompositionVisual::SetContent")) return *r;
    auto mine = own<CompositionSurface>(content);
    if (content && !mine) return kE_INVALIDARG;
    content_ = std::move(mine);
    return kS_OK;
  }
  const std::shared_ptr<CompositionSurface>& content() const { return content_; }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  std::shared_ptr<CompositionSurface> content_;
};

class CompositionTarget final : public IDCompositionTarget, Counted<LiveKind::Com> {
 public:
  CompositionTarget(std::shared_ptr<VirtualDesktop> desk, HWND hwnd) : desk_(std::move(desk)), hwnd_(hwnd) {}
  ~CompositionTarget() override {
    auto g = desk_->lock();
    desk_->release_composition_target_locked(hwnd_);
  }
  HRESULT SetRoot(IDCompositionVisual* visual) override {
    if (auto r = enter(*desk_, "IDCompositionTarget::SetRoot")) return *r;
    auto mine = own<CompositionVisual>(visual);
    if (visual && !mine) return kE_INVALIDARG;
    root_ = std::move(mine);
    return kS_OK;
  }
  HWND hwnd() const { return hwnd_; }
  const std::shared_ptr<CompositionVisual>& root() const { return root_; }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  HWND hwnd_;
  std::shared_ptr<CompositionVisual> root_;
};

class CompositionDevice final : public IDCompositionDevice, Counted<LiveKind::Com> {
 public:
  explicit CompositionDevice(std::shared_ptr<VirtualDesktop> desk) : desk_(std::move(desk)) {}

  HRESULT Commit() override {
    // No pixels move here: the committed frame is read back when someone
    // looks at it.
    std::vector<std::pair<HWND, std::shared_ptr<const VirtualDesktop::CommittedFrame>>> frames;
    std::erase_if(targets_, [](const std::weak_ptr<CompositionTarget>& t) { return t.expired(); });
    for (const auto& weak : targets_) {
      const auto target = weak.lock();
      const auto& root = target->root();
      if (!root || !root->content()) {
        frames.emplace_back(target->hwnd(), nullptr);
      } else if (!root->content()->drawing()) {
        // A surface in the middle of an update keeps showing its last one.
        if (auto content = root->content()->content()) frames.emplace_back(target->hwnd(), std::move(content));
      }
    }
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IDCompositionDevice::Commit")) return *r;
    for (auto& [hwnd, content] : frames) desk_->present_locked(hwnd, std::move(content));
    return kS_OK;
  }

  HRESULT WaitForCommitCompletion() override {
    if (auto r = enter(*desk_, "IDCompositionDevice::WaitForCommitCompletion")) return *r;
    return kS_OK;
  }

  HRESULT CreateTargetForHwnd(HWND hwnd, BOOL, Com<IDCompositionTarget>* target) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IDCompositionDevice::CreateTargetForHwnd")) return *r;
    if (!target) return kE_POINTER;
    if (const HRESULT hr = desk_->claim_composition_target_locked(hwnd); failed(hr)) return hr;
    g.unlock();
    auto made = std::make_shared<CompositionTarget>(desk_, hwnd);
    targets_.push_back(made);
    *target = std::move(made);
    return kS_OK;
  }

  HRESULT CreateVisual(Com<IDCompositionVisual>* visual) override {
    if (auto r = enter(*desk_, "IDCompositionDevice::CreateVisual")) return *r;
    if (!visual) return kE_POINTER;
    *visual = std::make_shared<CompositionVisual>(desk_);
    return kS_OK;
  }

  HRESULT CreateSurface(UINT width, UINT height, UINT pixelFormat, UINT alphaMode,
                        Com<IDCompositionSurface>* surface) override {
    if (auto r = enter(*desk_, "IDCompositionDevice::CreateSurface")) return *r;
    if (!surface) return kE_POINTER;
    if (width < 1 || height < 1 || width + 2 * kSurfaceGutter > kMaxTextureSide ||
        height + 2 * kSurfaceGutter > kMaxTextureSide || pixelFormat != kDXGI_FORMAT_B8G8R8A8_UNORM ||
        (alphaMode != kDXGI_ALPHA_MODE_PREMULTIPLIED && alphaMode != kD2D1_ALPHA_MODE_IGNORE)) {
      return kE_INVALIDARG;
    }
    *surface = std::make_shared<CompositionSurface>(desk_, width, height);
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  std::vector<std::weak_ptr<CompositionTarget>> targets_;
};

std::int32_t mul_div(std::int32_t number, std::int32_t numerator, std::int32_t denominator) {
  // MulDiv: rounded half away from zero; -1 when the result does not fit.
  if (denominator == 0) return -1;
  const double v = static_cast<double>(number) * numerator / denominator;
  const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  if (r < -2147483648.0 || r > 2147483647.0) return -1;
  return static_cast<std::int32_t>(r);
}

}  // namespace

HRESULT Texture::QueryInterface(Com<IDXGISurface>* out) {
  if (auto r = enter(*desk_, "ID3D11Texture2D::QueryInterface")) return *r;
  if (!out) return kE_POINTER;
  *out = std::make_shared<DxgiSurface>(shared_from_this());
  return kS_OK;
}

CairoSurface cairo_surface_over(PixelStore& store) {
  return CairoSurface(cairo_image_surface_create_for_data(store.bytes.data(), CAIRO_FORMAT_ARGB32,
                                                          static_cast<int>(store.width),
                                                          static_cast<int>(store.height),
                                                          static_cast<int>(store.stride)));
}

PixmanImage pixman_over(cairo_surface_t* image, pixman_format_code_t format) {
  return PixmanImage(pixman_image_create_bits(format, cairo_image_surface_get_width(image),
                                              cairo_image_surface_get_height(image),
                                              reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image)),
                                              cairo_image_surface_get_stride(image)));
}

PixmanImage pixman_over(PixelStore& store) {
  return PixmanImage(pixman_image_create_bits(PIXMAN_a8r8g8b8, static_cast<int>(store.width),
                                              static_cast<int>(store.height),
                                              reinterpret_cast<std::uint32_t*>(store.bytes.data()),
                                              static_cast<int>(store.stride)));
}

std::optional<HRESULT> enter(VirtualDesktop& desk, std::string_view call) {
  auto g = desk.lock();
  return desk.enter_locked(call);
}

// ---- VirtualDesktop: graphics -----------------------------------------------------------

HRESULT VirtualDesktop::D3D11CreateDevice(IDXGIAdapter* adapter, UINT driverType, std::uintptr_t software, UINT,
                                          const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount,
                                          UINT sdkVersion, Com<ID3D11Device>* device,
                                          D3D_FEATURE_LEVEL* featureLevel,
                                          Com<ID3D11DeviceContext>* immediateContext) {
  if (auto r = enter(*this, "D3D11CreateDevice")) return *r;
  if (adapter || software || driverType != kD3D_DRIVER_TYPE_HARDWARE || sdkVersion != kD3D11_SDK_VERSION) {
    return kE_INVALIDARG;
  }
  static constexpr D3D_FEATURE_LEVEL kDefault[] = {kD3D_FEATURE_LEVEL_11_0, kD3D_FEATURE_LEVEL_10_1,
                                                   kD3D_FEATURE_LEVEL_10_0, kD3D_FEATURE_LEVEL_9_3,
                                                   kD3D_FEATURE_LEVEL_9_2,  kD3D_FEATURE_LEVEL_9_1};
  const D3D_FEATURE_LEVEL* levels = featureLevels ? featureLevels : kDefault;
  const UINT count = featureLevels ? featureLevelCount : 6;
  if (featureLevels && count == 0) return kE_INVALIDARG;
  D3D_FEATURE_LEVEL gpu = 0;
  {
    auto g = lock();
    gpu = gpu_feature_level_;
  }
  const D3D_FEATURE_LEVEL* chosen = std::find_if(levels, levels + count, [&](D3D_FEATURE_LEVEL l) { return l <= gpu; });
  if (chosen == levels + count) return kDXGI_ERROR_UNSUPPORTED;
  // The shaders here are shader model 5: only a device of 11_0 or higher
  // takes them, as on Windows.
  auto made = std::make_shared<Device>(shared_from_this(), *chosen);
  if (featureLevel) *featureLevel = *chosen;
  if (immediateContext) made->GetImmediateContext(immediateContext);
  if (device) *device = std::move(made);
  return kS_OK;
}

void VirtualDesktop::set_gpu_feature_level(D3D_FEATURE_LEVEL level) {
  auto g = lock();
  gpu_feature_level_ = level;
}

HRESULT VirtualDesktop::D2D1CreateDevice(IDXGIDevice* dxgiDevice, const void*, Com<ID2D1Device>* d2dDevice) {
  if (auto r = enter(*this, "D2D1CreateDevice")) return *r;
  auto* dxgi = dynamic_cast<DxgiDevice*>(dxgiDevice);
  if (!dxgi || !d2dDevice) return kE_INVALIDARG;
  *d2dDevice = std::make_shared<D2DDevice>(dxgi->device());
  return kS_OK;
}

HRESULT VirtualDesktop::DWriteCreateFactory(UINT factoryType, Com<IDWriteFactory>* factory) {
  if (auto r = enter(*this, "DWriteCreateFactory")) return *r;
  if (factoryType > 1 || !factory) return kE_INVALIDARG;
  return create_dwrite_factory(shared_from_this(), factory);
}

HRESULT VirtualDesktop::DCompositionCreateDevice(IDXGIDevice* dxgiDevice, Com<IDCompositionDevice>* device) {
  if (auto r = enter(*this, "DCompositionCreateDevice")) return *r;
  if (!device) return kE_POINTER;
  if (dxgiDevice && !dynamic_cast<DxgiDevice*>(dxgiDevice)) return kE_INVALIDARG;
  *device = std::make_shared<CompositionDevice>(shared_from_this());
  return kS_OK;
}

BOOL VirtualDesktop::SystemParametersInfoForDpi(UINT uiAction, UINT uiParam, void* pvParam, UINT, UINT dpi) {
  return system_parameters_info("SystemParametersInfoForDpi", uiAction, uiParam, pvParam, dpi, true);
}

BOOL VirtualDesktop::SystemParametersInfoW(UINT uiAction, UINT uiParam, void* pvParam, UINT) {
  return system_parameters_info("SystemParametersInfoW", uiAction, uiParam, pvParam, 0, false);
}

BOOL VirtualDesktop::system_parameters_info(const char* call, UINT uiAction, UINT uiParam, void* pvParam, UINT dpi,
                                            bool for_dpi) {
  auto g = lock();
  if (auto r = enter_locked(call)) {
    set_last_error_from(*r);
    return 0;
  }
  const auto refuse = [&] {
    set_last_error_from(hresult_from_win32(kERROR_INVALID_PARAMETER));
    return BOOL{0};
  };
  // The system DPI is the primary monitor's, fixed for the session.
  UINT system_dpi = 96;
  for (const Monitor& m : monitors_) {
    if (m.spec.primary) system_dpi = m.spec.dpi;
  }
  if (!for_dpi) dpi = system_dpi;
  if (dpi == 0 || !pvParam) return refuse();
  if (uiAction == kSPI_GETICONMETRICS) {
    auto* metrics = static_cast<ICONMETRICSW*>(pvParam);
    if (uiParam != kICONMETRICSW_SIZE || metrics->cbSize != kICONMETRICSW_SIZE) return refuse();
    const auto d = static_cast<std::int32_t>(dpi), sd = static_cast<std::int32_t>(system_dpi);
    // The ListView spacing is in pixels at the system DPI.
    metrics->iHorzSpacing = mul_div(spacing_x_, d, sd);
    metrics->iVertSpacing = mul_div(spacing_y_, d, sd);
    metrics->iTitleWrap = icon_title_wrap_ ? 1 : 0;
    LOGFONTW f;
    f.lfHeight = mul_div(icon_title_font_.height, d, 96);
    f.lfWeight = icon_title_font_.weight;
    f.lfItalic = icon_title_font_.italic ? 1 : 0;
    f.lfCharSet = 1;  // DEFAULT_CHARSET
    const std::size_t n = std::min<std::size_t>(icon_title_font_.face.size(), 31);
    std::copy_n(icon_title_font_.face.begin(), n, f.lfFaceName);
    metrics->lfFont = f;
    return 1;
  }
  // Only the metrics that scale with DPI are offered per DPI.
  if (uiAction == kSPI_GETICONTITLEWRAP && !for_dpi) {
    *static_cast<BOOL*>(pvParam) = icon_title_wrap_ ? 1 : 0;
    return 1;
  }
  return refuse();
}

void VirtualDesktop::set_icon_title_font(IconTitleFont font) {
  auto g = lock();
  icon_title_font_ = std::move(font);
}

void VirtualDesktop::set_icon_title_wrap(bool wrap) {
  auto g = lock();
  icon_title_wrap_ = wrap;
}

std::optional<VirtualDesktop::ComposedSurface> VirtualDesktop::composed_surface(HWND hwnd) const {
  std::shared_ptr<const CommittedFrame> frame;
  {
    auto g = lock();
    auto it = composed_.find(hwnd);
    if (it == composed_.end() || !window_alive_locked(hwnd)) return std::nullopt;
    frame = it->second;
  }
  // Read without the lock: a frame the GPU drew comes back first.
  return frame->read();
}

HRESULT VirtualDesktop::claim_composition_target_locked(HWND hwnd) {
  if (!window_alive_locked(hwnd)) return hresult_from_win32(kERROR_INVALID_WINDOW_HANDLE);
  if (!composition_targets_.emplace(hwnd, true).second) return kDCOMPOSITION_ERROR_WINDOW_ALREADY_COMPOSED;
  return kS_OK;
}

void VirtualDesktop::release_composition_target_locked(HWND hwnd) { composition_targets_.erase(hwnd); }

namespace {

// Pixels given as they are.
class PlainFrame final : public VirtualDesktop::CommittedFrame {
 public:
  explicit PlainFrame(VirtualDesktop::ComposedSurface s) : surface_(std::move(s)) {}
  VirtualDesktop::ComposedSurface read() const override { return surface_; }

 private:
  VirtualDesktop::ComposedSurface surface_;
};

}  // namespace

void VirtualDesktop::present_locked(HWND hwnd, std::optional<ComposedSurface> content) {
  present_locked(hwnd, content ? std::make_shared<PlainFrame>(std::move(*content)) : nullptr);
}

void VirtualDesktop::present_locked(HWND hwnd, std::shared_ptr<const CommittedFrame> content) {
  if (!window_alive_locked(hwnd) || !content) {
    composed_.erase(hwnd);
    return;
  }
  composed_[hwnd] = std::move(content);
}

}  // namespace tdr::platform::virtual_desktop
