// Direct3D 11 and DXGI (devices, textures, surfaces, staging read-back) and
// Direct2D (devices, device contexts, bitmaps, brushes, drawing).

#include "platform/native/objects.hpp"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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

namespace {

class NativeDxgiAdapter final : public IDXGIAdapter {
 public:
  explicit NativeDxgiAdapter(Ref<::IDXGIAdapter> real) : real_(std::move(real)) {}
  platform::HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (!desc) return kE_INVALIDARG;
    ::DXGI_ADAPTER_DESC d{};
    const ::HRESULT hr = real_->GetDesc(&d);
    if (FAILED(hr)) return hr_of(hr);
    *desc = DXGI_ADAPTER_DESC{};
    static_assert(sizeof(d.Description) / sizeof(d.Description[0]) == 128);
    for (std::size_t i = 0; i < 128; ++i) desc->Description[i] = static_cast<char16_t>(d.Description[i]);
    desc->Description[127] = 0;
    desc->VendorId = d.VendorId;
    desc->DeviceId = d.DeviceId;
    desc->DedicatedVideoMemory = d.DedicatedVideoMemory;
    return kS_OK;
  }

 private:
  Ref<::IDXGIAdapter> real_;
};

}  // namespace

platform::HRESULT NativeDxgiDevice::GetAdapter(Com<IDXGIAdapter>* adapter) {
  if (!adapter) return kE_POINTER;
  Ref<::IDXGIAdapter> real;
  const ::HRESULT hr = real_->GetAdapter(real.put());
  *adapter = SUCCEEDED(hr) && real ? std::make_shared<NativeDxgiAdapter>(std::move(real)) : nullptr;
  return hr_of(hr);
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

// A seam object that only hands a real one back to the context.
template <class Seam, class Real>
class NativeHandle final : public Seam {
 public:
  explicit NativeHandle(Ref<Real> real) : real_(std::move(real)) {}
  Real* raw() const { return real_.get(); }

 private:
  Ref<Real> real_;
};

using NativeShaderResourceView = NativeHandle<ID3D11ShaderResourceView, ::ID3D11ShaderResourceView>;
using NativeRenderTargetView = NativeHandle<ID3D11RenderTargetView, ::ID3D11RenderTargetView>;
using NativeSamplerState = NativeHandle<ID3D11SamplerState, ::ID3D11SamplerState>;
using NativeBlendState = NativeHandle<ID3D11BlendState, ::ID3D11BlendState>;
using NativeRasterizerState = NativeHandle<ID3D11RasterizerState, ::ID3D11RasterizerState>;
using NativeVertexShader = NativeHandle<ID3D11VertexShader, ::ID3D11VertexShader>;
using NativePixelShader = NativeHandle<ID3D11PixelShader, ::ID3D11PixelShader>;
using NativeInputLayout = NativeHandle<ID3D11InputLayout, ::ID3D11InputLayout>;

class NativeBuffer final : public ID3D11Buffer {
 public:
  explicit NativeBuffer(Ref<::ID3D11Buffer> real) : real_(std::move(real)) {}
  ::ID3D11Buffer* raw() const { return real_.get(); }
  void GetDesc(D3D11_BUFFER_DESC* desc) override {
    if (!desc) return;
    ::D3D11_BUFFER_DESC d{};
    real_->GetDesc(&d);
    *desc = D3D11_BUFFER_DESC{d.ByteWidth, static_cast<UINT>(d.Usage), d.BindFlags, d.CPUAccessFlags, d.MiscFlags,
                              d.StructureByteStride};
  }

 private:
  Ref<::ID3D11Buffer> real_;
};

// The real object behind a seam one: null for null and for a foreign one.
template <class Native, class Seam>
auto raw_of(Seam* object) -> decltype(std::declval<Native>().raw()) {
  auto* n = dynamic_cast<Native*>(object);
  return n ? n->raw() : nullptr;
}

::ID3D11Resource* raw_resource(ID3D11Resource* resource) {
  if (auto* texture = dynamic_cast<NativeTexture*>(resource)) return texture->raw();
  if (auto* buffer = dynamic_cast<NativeBuffer*>(resource)) return buffer->raw();
  return nullptr;
}

::ID3D11View* raw_view(ID3D11View* view) {
  if (auto* rtv = dynamic_cast<NativeRenderTargetView*>(view)) return rtv->raw();
  if (auto* srv = dynamic_cast<NativeShaderResourceView*>(view)) return srv->raw();
  return nullptr;
}

// The real objects of an array of seam ones, in the same slots (a foreign
// one unbinds its slot).
template <class Native, class Seam>
auto raw_array(Seam* const* objects, UINT count) {
  std::vector<decltype(std::declval<Native>().raw())> out(count, nullptr);
  for (UINT i = 0; objects && i < count; ++i) out[i] = raw_of<Native>(objects[i]);
  return out;
}

::D3D11_RECT rect_of(const D3D11_RECT& r) { return ::D3D11_RECT{r.left, r.top, r.right, r.bottom}; }

class NativeD3DContext final : public ID3D11DeviceContext1,
                               public std::enable_shared_from_this<NativeD3DContext> {
 public:
  explicit NativeD3DContext(Ref<::ID3D11DeviceContext> real) : real_(std::move(real)) {
    (void)real_.as(&real1_);  // absent before Windows 8: ClearView is then out of reach
  }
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
  platform::HRESULT QueryInterface(Com<ID3D11DeviceContext1>* out) override {
    if (!out) return kE_POINTER;
    *out = real1_ ? shared_from_this() : nullptr;
    return real1_ ? kS_OK : kE_NOINTERFACE;
  }

  // ---- state: the real context holds what it binds ----
  void IASetInputLayout(ID3D11InputLayout* layout) override {
    real_->IASetInputLayout(raw_of<NativeInputLayout>(layout));
  }
  void IASetVertexBuffers(UINT startSlot, UINT numBuffers, ID3D11Buffer* const* buffers, const UINT* strides,
                          const UINT* offsets) override {
    const auto raw = raw_array<NativeBuffer>(buffers, numBuffers);
    real_->IASetVertexBuffers(startSlot, numBuffers, buffers ? raw.data() : nullptr, strides, offsets);
  }
  void IASetPrimitiveTopology(UINT topology) override {
    real_->IASetPrimitiveTopology(static_cast<::D3D11_PRIMITIVE_TOPOLOGY>(topology));
  }
  // Class instances have no seam type: there are never any.
  void VSSetShader(ID3D11VertexShader* shader, void* const*, UINT) override {
    real_->VSSetShader(raw_of<NativeVertexShader>(shader), nullptr, 0);
  }
  void PSSetShader(ID3D11PixelShader* shader, void* const*, UINT) override {
    real_->PSSetShader(raw_of<NativePixelShader>(shader), nullptr, 0);
  }
  void VSSetConstantBuffers(UINT startSlot, UINT numBuffers, ID3D11Buffer* const* buffers) override {
    const auto raw = raw_array<NativeBuffer>(buffers, numBuffers);
    real_->VSSetConstantBuffers(startSlot, numBuffers, buffers ? raw.data() : nullptr);
  }
  void PSSetConstantBuffers(UINT startSlot, UINT numBuffers, ID3D11Buffer* const* buffers) override {
    const auto raw = raw_array<NativeBuffer>(buffers, numBuffers);
    real_->PSSetConstantBuffers(startSlot, numBuffers, buffers ? raw.data() : nullptr);
  }
  void VSSetShaderResources(UINT startSlot, UINT numViews, ID3D11ShaderResourceView* const* views) override {
    const auto raw = raw_array<NativeShaderResourceView>(views, numViews);
    real_->VSSetShaderResources(startSlot, numViews, views ? raw.data() : nullptr);
  }
  void PSSetShaderResources(UINT startSlot, UINT numViews, ID3D11ShaderResourceView* const* views) override {
    const auto raw = raw_array<NativeShaderResourceView>(views, numViews);
    real_->PSSetShaderResources(startSlot, numViews, views ? raw.data() : nullptr);
  }
  void PSSetSamplers(UINT startSlot, UINT numSamplers, ID3D11SamplerState* const* samplers) override {
    const auto raw = raw_array<NativeSamplerState>(samplers, numSamplers);
    real_->PSSetSamplers(startSlot, numSamplers, samplers ? raw.data() : nullptr);
  }
  // There is never a depth-stencil view (it has no seam type).
  void OMSetRenderTargets(UINT numViews, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView*) override {
    const auto raw = raw_array<NativeRenderTargetView>(views, numViews);
    real_->OMSetRenderTargets(numViews, views ? raw.data() : nullptr, nullptr);
  }
  void OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) override {
    real_->OMSetBlendState(raw_of<NativeBlendState>(state), blendFactor, sampleMask);
  }
  void RSSetState(ID3D11RasterizerState* state) override { real_->RSSetState(raw_of<NativeRasterizerState>(state)); }
  void RSSetViewports(UINT numViewports, const D3D11_VIEWPORT* viewports) override {
    std::vector<::D3D11_VIEWPORT> raw(viewports ? numViewports : 0);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const D3D11_VIEWPORT& v = viewports[i];
      raw[i] = ::D3D11_VIEWPORT{v.TopLeftX, v.TopLeftY, v.Width, v.Height, v.MinDepth, v.MaxDepth};
    }
    real_->RSSetViewports(static_cast<UINT>(raw.size()), raw.empty() ? nullptr : raw.data());
  }
  void RSSetScissorRects(UINT numRects, const D3D11_RECT* rects) override {
    std::vector<::D3D11_RECT> raw(rects ? numRects : 0);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = rect_of(rects[i]);
    real_->RSSetScissorRects(static_cast<UINT>(raw.size()), raw.empty() ? nullptr : raw.data());
  }
  void Draw(UINT vertexCount, UINT startVertex) override { real_->Draw(vertexCount, startVertex); }
  void DrawInstanced(UINT vertexCountPerInstance, UINT instanceCount, UINT startVertex,
                     UINT startInstance) override {
    real_->DrawInstanced(vertexCountPerInstance, instanceCount, startVertex, startInstance);
  }

  void ClearView(ID3D11View* view, const FLOAT color[4], const D3D11_RECT* rects, UINT numRects) override {
    ::ID3D11View* v = raw_view(view);
    if (!real1_ || !v || !color) return;
    std::vector<::D3D11_RECT> raw(rects ? numRects : 0);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = rect_of(rects[i]);
    real1_->ClearView(v, color, raw.empty() ? nullptr : raw.data(), static_cast<UINT>(raw.size()));
  }
  void DiscardResource(ID3D11Resource* resource) override {
    ::ID3D11Resource* r = raw_resource(resource);
    if (real1_ && r) real1_->DiscardResource(r);
  }

 private:
  Ref<::ID3D11DeviceContext> real_;
  Ref<::ID3D11DeviceContext1> real1_;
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
  platform::HRESULT GetDeviceRemovedReason() override { return hr_of(real_->GetDeviceRemovedReason()); }
  platform::D3D_FEATURE_LEVEL GetFeatureLevel() override {
    return static_cast<platform::D3D_FEATURE_LEVEL>(real_->GetFeatureLevel());
  }
  platform::HRESULT QueryInterface(Com<IDXGIDevice>* out) override {
    if (!out) return kE_POINTER;
    Ref<::IDXGIDevice> dxgi;
    const ::HRESULT hr = real_.as(&dxgi);
    *out = SUCCEEDED(hr) && dxgi ? std::make_shared<NativeDxgiDevice>(std::move(dxgi)) : nullptr;
    return hr_of(hr);
  }

  platform::HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                                 Com<ID3D11Buffer>* buffer) override {
    if (!desc || !buffer) return kE_POINTER;
    ::D3D11_BUFFER_DESC d{};
    d.ByteWidth = desc->ByteWidth;
    d.Usage = static_cast<::D3D11_USAGE>(desc->Usage);
    d.BindFlags = desc->BindFlags;
    d.CPUAccessFlags = desc->CPUAccessFlags;
    d.MiscFlags = desc->MiscFlags;
    d.StructureByteStride = desc->StructureByteStride;
    ::D3D11_SUBRESOURCE_DATA data{};
    if (initialData) {
      data.pSysMem = initialData->pSysMem;
      data.SysMemPitch = initialData->SysMemPitch;
      data.SysMemSlicePitch = initialData->SysMemSlicePitch;
    }
    Ref<::ID3D11Buffer> real;
    const ::HRESULT hr = real_->CreateBuffer(&d, initialData ? &data : nullptr, real.put());
    *buffer = SUCCEEDED(hr) && real ? std::make_shared<NativeBuffer>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  // Views cover the whole resource: a description has no seam layout.
  platform::HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                             Com<ID3D11ShaderResourceView>* view) override {
    if (!view) return kE_POINTER;
    *view = nullptr;
    ::ID3D11Resource* r = raw_resource(resource);
    if (!r || desc) return kE_INVALIDARG;
    Ref<::ID3D11ShaderResourceView> real;
    const ::HRESULT hr = real_->CreateShaderResourceView(r, nullptr, real.put());
    if (SUCCEEDED(hr) && real) *view = std::make_shared<NativeShaderResourceView>(std::move(real));
    return hr_of(hr);
  }
  platform::HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                           Com<ID3D11RenderTargetView>* view) override {
    if (!view) return kE_POINTER;
    *view = nullptr;
    ::ID3D11Resource* r = raw_resource(resource);
    if (!r || desc) return kE_INVALIDARG;
    Ref<::ID3D11RenderTargetView> real;
    const ::HRESULT hr = real_->CreateRenderTargetView(r, nullptr, real.put());
    if (SUCCEEDED(hr) && real) *view = std::make_shared<NativeRenderTargetView>(std::move(real));
    return hr_of(hr);
  }
  platform::HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, Com<ID3D11SamplerState>* state) override {
    if (!desc || !state) return kE_POINTER;
    ::D3D11_SAMPLER_DESC d{};
    d.Filter = static_cast<::D3D11_FILTER>(desc->Filter);
    d.AddressU = static_cast<::D3D11_TEXTURE_ADDRESS_MODE>(desc->AddressU);
    d.AddressV = static_cast<::D3D11_TEXTURE_ADDRESS_MODE>(desc->AddressV);
    d.AddressW = static_cast<::D3D11_TEXTURE_ADDRESS_MODE>(desc->AddressW);
    d.MipLODBias = desc->MipLODBias;
    d.MaxAnisotropy = desc->MaxAnisotropy;
    d.ComparisonFunc = static_cast<::D3D11_COMPARISON_FUNC>(desc->ComparisonFunc);
    for (int i = 0; i < 4; ++i) d.BorderColor[i] = desc->BorderColor[i];
    d.MinLOD = desc->MinLOD;
    d.MaxLOD = desc->MaxLOD;
    Ref<::ID3D11SamplerState> real;
    const ::HRESULT hr = real_->CreateSamplerState(&d, real.put());
    *state = SUCCEEDED(hr) && real ? std::make_shared<NativeSamplerState>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, Com<ID3D11BlendState>* state) override {
    if (!desc || !state) return kE_POINTER;
    ::D3D11_BLEND_DESC d{};
    d.AlphaToCoverageEnable = desc->AlphaToCoverageEnable;
    d.IndependentBlendEnable = desc->IndependentBlendEnable;
    for (int i = 0; i < 8; ++i) {
      const D3D11_RENDER_TARGET_BLEND_DESC& s = desc->RenderTarget[i];
      ::D3D11_RENDER_TARGET_BLEND_DESC& t = d.RenderTarget[i];
      t.BlendEnable = s.BlendEnable;
      t.SrcBlend = static_cast<::D3D11_BLEND>(s.SrcBlend);
      t.DestBlend = static_cast<::D3D11_BLEND>(s.DestBlend);
      t.BlendOp = static_cast<::D3D11_BLEND_OP>(s.BlendOp);
      t.SrcBlendAlpha = static_cast<::D3D11_BLEND>(s.SrcBlendAlpha);
      t.DestBlendAlpha = static_cast<::D3D11_BLEND>(s.DestBlendAlpha);
      t.BlendOpAlpha = static_cast<::D3D11_BLEND_OP>(s.BlendOpAlpha);
      t.RenderTargetWriteMask = s.RenderTargetWriteMask;
    }
    Ref<::ID3D11BlendState> real;
    const ::HRESULT hr = real_->CreateBlendState(&d, real.put());
    *state = SUCCEEDED(hr) && real ? std::make_shared<NativeBlendState>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc,
                                          Com<ID3D11RasterizerState>* state) override {
    if (!desc || !state) return kE_POINTER;
    ::D3D11_RASTERIZER_DESC d{};
    d.FillMode = static_cast<::D3D11_FILL_MODE>(desc->FillMode);
    d.CullMode = static_cast<::D3D11_CULL_MODE>(desc->CullMode);
    d.FrontCounterClockwise = desc->FrontCounterClockwise;
    d.DepthBias = desc->DepthBias;
    d.DepthBiasClamp = desc->DepthBiasClamp;
    d.SlopeScaledDepthBias = desc->SlopeScaledDepthBias;
    d.DepthClipEnable = desc->DepthClipEnable;
    d.ScissorEnable = desc->ScissorEnable;
    d.MultisampleEnable = desc->MultisampleEnable;
    d.AntialiasedLineEnable = desc->AntialiasedLineEnable;
    Ref<::ID3D11RasterizerState> real;
    const ::HRESULT hr = real_->CreateRasterizerState(&d, real.put());
    *state = SUCCEEDED(hr) && real ? std::make_shared<NativeRasterizerState>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  // Shader bytecode is DXBC from D3DCompile; class linkage has no seam type.
  platform::HRESULT CreateVertexShader(const void* bytecode, std::size_t length, ID3D11ClassLinkage*,
                                       Com<ID3D11VertexShader>* shader) override {
    if (!shader) return kE_POINTER;
    Ref<::ID3D11VertexShader> real;
    const ::HRESULT hr = real_->CreateVertexShader(bytecode, length, nullptr, real.put());
    *shader = SUCCEEDED(hr) && real ? std::make_shared<NativeVertexShader>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreatePixelShader(const void* bytecode, std::size_t length, ID3D11ClassLinkage*,
                                      Com<ID3D11PixelShader>* shader) override {
    if (!shader) return kE_POINTER;
    Ref<::ID3D11PixelShader> real;
    const ::HRESULT hr = real_->CreatePixelShader(bytecode, length, nullptr, real.put());
    *shader = SUCCEEDED(hr) && real ? std::make_shared<NativePixelShader>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT numElements,
                                      const void* bytecode, std::size_t length,
                                      Com<ID3D11InputLayout>* layout) override {
    if (!layout) return kE_POINTER;
    std::vector<::D3D11_INPUT_ELEMENT_DESC> raw(elements ? numElements : 0);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const D3D11_INPUT_ELEMENT_DESC& e = elements[i];
      raw[i].SemanticName = e.SemanticName;
      raw[i].SemanticIndex = e.SemanticIndex;
      raw[i].Format = static_cast<::DXGI_FORMAT>(e.Format);
      raw[i].InputSlot = e.InputSlot;
      raw[i].AlignedByteOffset = e.AlignedByteOffset;
      raw[i].InputSlotClass = static_cast<::D3D11_INPUT_CLASSIFICATION>(e.InputSlotClass);
      raw[i].InstanceDataStepRate = e.InstanceDataStepRate;
    }
    Ref<::ID3D11InputLayout> real;
    const ::HRESULT hr = real_->CreateInputLayout(raw.empty() ? nullptr : raw.data(), static_cast<UINT>(raw.size()),
                                                  bytecode, length, real.put());
    *layout = SUCCEEDED(hr) && real ? std::make_shared<NativeInputLayout>(std::move(real)) : nullptr;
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
  void SetTextAntialiasMode(UINT mode) override {
    real_->SetTextAntialiasMode(static_cast<::D2D1_TEXT_ANTIALIAS_MODE>(mode));
  }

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
