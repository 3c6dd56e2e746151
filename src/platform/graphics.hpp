#pragma once
// The graphics objects the overlay and the off-screen renderers talk to:
// the Direct3D 11 device and its textures, DXGI surfaces, the Direct2D device
// context, DirectWrite text formats and layouts, and the DirectComposition
// device with its target, visual and surface. Interfaces keep the platform's
// names and calling shape, as in shell.hpp: calls that can fail return an
// HRESULT and hand results back through out-parameters; Direct2D's drawing
// calls return nothing and report their failure at EndDraw.
//
// Objects made by one platform only work with objects of the same platform;
// handing a foreign object in is refused with E_INVALIDARG.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shell.hpp"
#include "platform/win_types.hpp"

namespace tdr::platform {

using FLOAT = float;
using UINT32 = std::uint32_t;

// ---- values -------------------------------------------------------------------

inline constexpr UINT kDXGI_FORMAT_B8G8R8A8_UNORM = 87;
inline constexpr UINT kDXGI_ALPHA_MODE_PREMULTIPLIED = 1;

inline constexpr UINT kD3D_DRIVER_TYPE_HARDWARE = 1;
inline constexpr UINT kD3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr UINT kD3D11_SDK_VERSION = 7;
using D3D_FEATURE_LEVEL = UINT;
inline constexpr D3D_FEATURE_LEVEL kD3D_FEATURE_LEVEL_9_1 = 0x9100;
inline constexpr D3D_FEATURE_LEVEL kD3D_FEATURE_LEVEL_9_2 = 0x9200;
inline constexpr D3D_FEATURE_LEVEL kD3D_FEATURE_LEVEL_9_3 = 0x9300;
inline constexpr D3D_FEATURE_LEVEL kD3D_FEATURE_LEVEL_10_0 = 0xA000;
inline constexpr D3D_FEATURE_LEVEL kD3D_FEATURE_LEVEL_10_1 = 0xA100;
inline constexpr D3D_FEATURE_LEVEL kD3D_FEATURE_LEVEL_11_0 = 0xB000;
inline constexpr D3D_FEATURE_LEVEL kD3D_FEATURE_LEVEL_11_1 = 0xB100;
inline constexpr UINT kD3D11_USAGE_DEFAULT = 0;
inline constexpr UINT kD3D11_USAGE_DYNAMIC = 2;
inline constexpr UINT kD3D11_USAGE_STAGING = 3;
inline constexpr UINT kD3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr UINT kD3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr UINT kD3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr UINT kD3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr UINT kD3D11_MAP_READ = 1;
inline constexpr UINT kD3D11_MAP_WRITE_DISCARD = 4;
inline constexpr UINT kD3D11_BIND_VERTEX_BUFFER = 0x1;
inline constexpr UINT kD3D11_BIND_CONSTANT_BUFFER = 0x4;
inline constexpr UINT kDXGI_FORMAT_R32G32B32A32_FLOAT = 2;
inline constexpr UINT kDXGI_FORMAT_R32G32B32_FLOAT = 6;
inline constexpr UINT kDXGI_FORMAT_R32G32_FLOAT = 16;
inline constexpr UINT kDXGI_FORMAT_R32_FLOAT = 41;
inline constexpr UINT kD3D11_INPUT_PER_VERTEX_DATA = 0;
inline constexpr UINT kD3D11_INPUT_PER_INSTANCE_DATA = 1;
inline constexpr UINT kD3D11_PRIMITIVE_TOPOLOGY_LINELIST = 2;
inline constexpr UINT kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4;
inline constexpr UINT kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5;
inline constexpr UINT kD3D11_FILTER_MIN_MAG_MIP_POINT = 0;
inline constexpr UINT kD3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15;
inline constexpr UINT kD3D11_TEXTURE_ADDRESS_WRAP = 1;
inline constexpr UINT kD3D11_TEXTURE_ADDRESS_MIRROR = 2;
inline constexpr UINT kD3D11_TEXTURE_ADDRESS_CLAMP = 3;
inline constexpr UINT kD3D11_TEXTURE_ADDRESS_BORDER = 4;
inline constexpr UINT kD3D11_COMPARISON_NEVER = 1;
inline constexpr UINT kD3D11_BLEND_ZERO = 1;
inline constexpr UINT kD3D11_BLEND_ONE = 2;
inline constexpr UINT kD3D11_BLEND_SRC_COLOR = 3;
inline constexpr UINT kD3D11_BLEND_INV_SRC_COLOR = 4;
inline constexpr UINT kD3D11_BLEND_SRC_ALPHA = 5;
inline constexpr UINT kD3D11_BLEND_INV_SRC_ALPHA = 6;
inline constexpr UINT kD3D11_BLEND_DEST_ALPHA = 7;
inline constexpr UINT kD3D11_BLEND_INV_DEST_ALPHA = 8;
inline constexpr UINT kD3D11_BLEND_DEST_COLOR = 9;
inline constexpr UINT kD3D11_BLEND_INV_DEST_COLOR = 10;
inline constexpr UINT kD3D11_BLEND_OP_ADD = 1;
inline constexpr UINT kD3D11_BLEND_OP_SUBTRACT = 2;
inline constexpr UINT kD3D11_BLEND_OP_REV_SUBTRACT = 3;
inline constexpr UINT kD3D11_BLEND_OP_MIN = 4;
inline constexpr UINT kD3D11_BLEND_OP_MAX = 5;
inline constexpr UINT kD3D11_COLOR_WRITE_ENABLE_ALL = 0xF;
inline constexpr UINT kD3D11_FILL_SOLID = 3;
inline constexpr UINT kD3D11_CULL_NONE = 1;
inline constexpr UINT kD3D11_CULL_FRONT = 2;
inline constexpr UINT kD3D11_CULL_BACK = 3;

inline constexpr UINT kD2D1_ALPHA_MODE_PREMULTIPLIED = 1;
inline constexpr UINT kD2D1_BITMAP_OPTIONS_NONE = 0;
inline constexpr UINT kD2D1_BITMAP_OPTIONS_TARGET = 0x1;
inline constexpr UINT kD2D1_BITMAP_OPTIONS_CANNOT_DRAW = 0x2;
inline constexpr UINT kD2D1_BITMAP_OPTIONS_CPU_READ = 0x4;
inline constexpr UINT kD2D1_DEVICE_CONTEXT_OPTIONS_NONE = 0;
inline constexpr UINT kD2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR = 0;
inline constexpr UINT kD2D1_INTERPOLATION_MODE_LINEAR = 1;
inline constexpr UINT kD2D1_ANTIALIAS_MODE_PER_PRIMITIVE = 0;
inline constexpr UINT kD2D1_ANTIALIAS_MODE_ALIASED = 1;
inline constexpr UINT kD2D1_DRAW_TEXT_OPTIONS_NONE = 0;
inline constexpr UINT kD2D1_MAP_OPTIONS_READ = 1;

inline constexpr UINT kDWRITE_FACTORY_TYPE_SHARED = 0;
inline constexpr UINT kDWRITE_FONT_WEIGHT_NORMAL = 400;
inline constexpr UINT kDWRITE_FONT_WEIGHT_BOLD = 700;
inline constexpr UINT kDWRITE_FONT_STYLE_NORMAL = 0;
inline constexpr UINT kDWRITE_FONT_STYLE_OBLIQUE = 1;
inline constexpr UINT kDWRITE_FONT_STYLE_ITALIC = 2;
inline constexpr UINT kDWRITE_FONT_STRETCH_NORMAL = 5;
inline constexpr UINT kDWRITE_TEXT_ALIGNMENT_LEADING = 0;
inline constexpr UINT kDWRITE_TEXT_ALIGNMENT_TRAILING = 1;
inline constexpr UINT kDWRITE_TEXT_ALIGNMENT_CENTER = 2;
inline constexpr UINT kDWRITE_PARAGRAPH_ALIGNMENT_NEAR = 0;
inline constexpr UINT kDWRITE_PARAGRAPH_ALIGNMENT_FAR = 1;
inline constexpr UINT kDWRITE_PARAGRAPH_ALIGNMENT_CENTER = 2;
inline constexpr UINT kDWRITE_WORD_WRAPPING_WRAP = 0;
inline constexpr UINT kDWRITE_WORD_WRAPPING_NO_WRAP = 1;
inline constexpr UINT kDWRITE_TRIMMING_GRANULARITY_NONE = 0;
inline constexpr UINT kDWRITE_TRIMMING_GRANULARITY_CHARACTER = 1;
inline constexpr UINT kDWRITE_TRIMMING_GRANULARITY_WORD = 2;

// SystemParametersInfo
inline constexpr UINT kSPI_GETICONTITLEWRAP = 0x19;
inline constexpr UINT kSPI_GETICONMETRICS = 0x2D;

// Errors of the graphics stack.
inline constexpr HRESULT kD2DERR_WRONG_STATE = hresult(0x88990001);
inline constexpr HRESULT kD2DERR_NOT_INITIALIZED = hresult(0x88990002);
inline constexpr HRESULT kD2DERR_WRONG_RESOURCE_DOMAIN = hresult(0x88990015);
inline constexpr HRESULT kD2DERR_BITMAP_BOUND_AS_TARGET = hresult(0x88990025);
inline constexpr HRESULT kD2DERR_PUSH_POP_UNBALANCED = hresult(0x88990016);
inline constexpr HRESULT kDXGI_ERROR_INVALID_CALL = hresult(0x887A0001);
inline constexpr HRESULT kDXGI_ERROR_UNSUPPORTED = hresult(0x887A0004);
inline constexpr UINT kD2D1_TEXT_ANTIALIAS_MODE_DEFAULT = 0;
inline constexpr UINT kD2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE = 1;
inline constexpr UINT kD2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE = 2;
inline constexpr UINT kD2D1_TEXT_ANTIALIAS_MODE_ALIASED = 3;
inline constexpr HRESULT kDCOMPOSITION_ERROR_WINDOW_ALREADY_COMPOSED = hresult(0x88980800);
inline constexpr HRESULT kDCOMPOSITION_ERROR_SURFACE_BEING_RENDERED = hresult(0x88980801);
inline constexpr HRESULT kDCOMPOSITION_ERROR_SURFACE_NOT_BEING_RENDERED = hresult(0x88980802);

struct D2D1_COLOR_F {
  FLOAT r = 0, g = 0, b = 0, a = 0;  // straight (not premultiplied) alpha
};
struct D2D1_POINT_2F {
  FLOAT x = 0, y = 0;
};
struct D2D1_POINT_2U {
  UINT32 x = 0, y = 0;
};
struct D2D1_SIZE_U {
  UINT32 width = 0, height = 0;
};
struct D2D1_RECT_F {
  FLOAT left = 0, top = 0, right = 0, bottom = 0;
};
struct D2D1_RECT_U {
  UINT32 left = 0, top = 0, right = 0, bottom = 0;
};
struct D2D1_ROUNDED_RECT {
  D2D1_RECT_F rect;
  FLOAT radiusX = 0, radiusY = 0;
};
struct D2D1_MATRIX_4X4_F {
  FLOAT m[4][4] = {};
};
struct D2D1_PIXEL_FORMAT {
  UINT format = 0;     // a DXGI_FORMAT
  UINT alphaMode = 0;  // a D2D1_ALPHA_MODE
};
// The colour context of the platform's structure is always absent here.
struct D2D1_BITMAP_PROPERTIES1 {
  D2D1_PIXEL_FORMAT pixelFormat;
  FLOAT dpiX = 96, dpiY = 96;
  UINT bitmapOptions = kD2D1_BITMAP_OPTIONS_NONE;
};
struct D2D1_MAPPED_RECT {
  UINT32 pitch = 0;
  std::uint8_t* bits = nullptr;
};

struct DXGI_SAMPLE_DESC {
  UINT Count = 1, Quality = 0;
};
struct D3D11_TEXTURE2D_DESC {
  UINT Width = 0, Height = 0, MipLevels = 1, ArraySize = 1;
  UINT Format = 0;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT Usage = kD3D11_USAGE_DEFAULT;
  UINT BindFlags = 0, CPUAccessFlags = 0, MiscFlags = 0;
};
struct D3D11_MAPPED_SUBRESOURCE {
  void* pData = nullptr;
  UINT RowPitch = 0, DepthPitch = 0;
};
struct D3D11_BUFFER_DESC {
  UINT ByteWidth = 0;
  UINT Usage = kD3D11_USAGE_DEFAULT;
  UINT BindFlags = 0, CPUAccessFlags = 0, MiscFlags = 0, StructureByteStride = 0;
};
struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem = nullptr;
  UINT SysMemPitch = 0, SysMemSlicePitch = 0;
};
struct D3D11_INPUT_ELEMENT_DESC {
  const char* SemanticName = nullptr;
  UINT SemanticIndex = 0;
  UINT Format = 0;  // a DXGI_FORMAT
  UINT InputSlot = 0;
  UINT AlignedByteOffset = 0;
  UINT InputSlotClass = kD3D11_INPUT_PER_VERTEX_DATA;
  UINT InstanceDataStepRate = 0;
};
struct D3D11_SAMPLER_DESC {
  UINT Filter = kD3D11_FILTER_MIN_MAG_MIP_LINEAR;
  UINT AddressU = kD3D11_TEXTURE_ADDRESS_CLAMP, AddressV = kD3D11_TEXTURE_ADDRESS_CLAMP,
       AddressW = kD3D11_TEXTURE_ADDRESS_CLAMP;
  FLOAT MipLODBias = 0;
  UINT MaxAnisotropy = 0;
  UINT ComparisonFunc = kD3D11_COMPARISON_NEVER;
  FLOAT BorderColor[4] = {};
  FLOAT MinLOD = 0, MaxLOD = 3.402823466e+38f;
};
struct D3D11_RENDER_TARGET_BLEND_DESC {
  BOOL BlendEnable = 0;
  UINT SrcBlend = kD3D11_BLEND_ONE, DestBlend = kD3D11_BLEND_ZERO, BlendOp = kD3D11_BLEND_OP_ADD;
  UINT SrcBlendAlpha = kD3D11_BLEND_ONE, DestBlendAlpha = kD3D11_BLEND_ZERO, BlendOpAlpha = kD3D11_BLEND_OP_ADD;
  std::uint8_t RenderTargetWriteMask = kD3D11_COLOR_WRITE_ENABLE_ALL;
};
struct D3D11_BLEND_DESC {
  BOOL AlphaToCoverageEnable = 0;
  BOOL IndependentBlendEnable = 0;
  D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};
struct D3D11_RASTERIZER_DESC {
  UINT FillMode = kD3D11_FILL_SOLID;
  UINT CullMode = kD3D11_CULL_BACK;
  BOOL FrontCounterClockwise = 0;
  std::int32_t DepthBias = 0;
  FLOAT DepthBiasClamp = 0, SlopeScaledDepthBias = 0;
  BOOL DepthClipEnable = 1, ScissorEnable = 0, MultisampleEnable = 0, AntialiasedLineEnable = 0;
};
struct D3D11_VIEWPORT {
  FLOAT TopLeftX = 0, TopLeftY = 0, Width = 0, Height = 0, MinDepth = 0, MaxDepth = 1;
};
using D3D11_RECT = RECT;

struct DXGI_SURFACE_DESC {
  UINT Width = 0, Height = 0, Format = 0;
  DXGI_SAMPLE_DESC SampleDesc;
};

struct DWRITE_TRIMMING {
  UINT granularity = kDWRITE_TRIMMING_GRANULARITY_NONE;
  UINT32 delimiter = 0;
  UINT32 delimiterCount = 0;
};
struct DWRITE_TEXT_METRICS {
  FLOAT left = 0, top = 0, width = 0, widthIncludingTrailingWhitespace = 0, height = 0;
  FLOAT layoutWidth = 0, layoutHeight = 0;
  UINT32 maxBidiReorderingDepth = 0, lineCount = 0;
};

// The icon-title font, as GDI describes a font.
struct LOGFONTW {
  std::int32_t lfHeight = 0;  // negative: character height in pixels
  std::int32_t lfWidth = 0, lfEscapement = 0, lfOrientation = 0;
  std::int32_t lfWeight = 0;
  std::uint8_t lfItalic = 0, lfUnderline = 0, lfStrikeOut = 0, lfCharSet = 0;
  std::uint8_t lfOutPrecision = 0, lfClipPrecision = 0, lfQuality = 0, lfPitchAndFamily = 0;
  char16_t lfFaceName[32] = {};
};
struct ICONMETRICSW {
  UINT cbSize = 0;  // 108 for this structure
  std::int32_t iHorzSpacing = 0, iVertSpacing = 0, iTitleWrap = 0;
  LOGFONTW lfFont;
};
inline constexpr UINT kICONMETRICSW_SIZE = 108;
// Laid out as the system's structure, so the native platform can pass it through.
static_assert(sizeof(ICONMETRICSW) == kICONMETRICSW_SIZE);

// ---- DXGI and Direct3D 11 -------------------------------------------------------

// What a DXGI adapter says of itself (the fields we read).
struct DXGI_ADAPTER_DESC {
  char16_t Description[128] = {};
  UINT VendorId = 0, DeviceId = 0;
  std::uint64_t DedicatedVideoMemory = 0;
};

// Passed to D3D11CreateDevice only as NULL (the default adapter).
class IDXGIAdapter {
 public:
  virtual ~IDXGIAdapter() = default;
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};
class ID3D11Texture2D;

class IDXGISurface {
 public:
  virtual ~IDXGISurface() = default;
  virtual HRESULT GetDesc(DXGI_SURFACE_DESC* desc) = 0;
  virtual HRESULT QueryInterface(Com<ID3D11Texture2D>* out) = 0;
};

class IDXGIDevice {
 public:
  virtual ~IDXGIDevice() = default;
  // The adapter the device was made on.
  virtual HRESULT GetAdapter(Com<IDXGIAdapter>* adapter) = 0;
};

class ID3D11Resource {
 public:
  virtual ~ID3D11Resource() = default;
};

class ID3D11Texture2D : public ID3D11Resource {
 public:
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
  virtual HRESULT QueryInterface(Com<IDXGISurface>* out) = 0;
};

class ID3D11Buffer : public ID3D11Resource {
 public:
  virtual void GetDesc(D3D11_BUFFER_DESC* desc) = 0;
};

// Views, states, shaders and layouts are handed back to the context as they
// came; they have no calls of their own here.
class ID3D11View {
 public:
  virtual ~ID3D11View() = default;
};
class ID3D11ShaderResourceView : public ID3D11View {};
class ID3D11RenderTargetView : public ID3D11View {};
class ID3D11DepthStencilView;  // only ever passed as NULL
class ID3D11SamplerState {
 public:
  virtual ~ID3D11SamplerState() = default;
};
class ID3D11BlendState {
 public:
  virtual ~ID3D11BlendState() = default;
};
class ID3D11RasterizerState {
 public:
  virtual ~ID3D11RasterizerState() = default;
};
class ID3D11VertexShader {
 public:
  virtual ~ID3D11VertexShader() = default;
};
class ID3D11PixelShader {
 public:
  virtual ~ID3D11PixelShader() = default;
};
class ID3D11InputLayout {
 public:
  virtual ~ID3D11InputLayout() = default;
};
class ID3D11ClassLinkage;  // only ever passed as NULL
// Views over a whole texture are the only ones made here: the descriptions
// are only ever passed as NULL.
struct D3D11_SHADER_RESOURCE_VIEW_DESC;
struct D3D11_RENDER_TARGET_VIEW_DESC;

class ID3D11DeviceContext1;

class ID3D11DeviceContext {
 public:
  virtual ~ID3D11DeviceContext() = default;
  virtual void ClearState() = 0;
  virtual void Flush() = 0;
  virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
  // Textures: MAP_READ of staging textures. Buffers: MAP_WRITE_DISCARD of
  // dynamic ones with CPU write access.
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, UINT mapType, UINT mapFlags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  virtual HRESULT QueryInterface(Com<ID3D11DeviceContext1>* out) = 0;

  virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
  virtual void IASetVertexBuffers(UINT startSlot, UINT numBuffers, ID3D11Buffer* const* buffers, const UINT* strides,
                                  const UINT* offsets) = 0;
  virtual void IASetPrimitiveTopology(UINT topology) = 0;
  virtual void VSSetShader(ID3D11VertexShader* shader, void* const* classInstances, UINT numClassInstances) = 0;
  virtual void PSSetShader(ID3D11PixelShader* shader, void* const* classInstances, UINT numClassInstances) = 0;
  virtual void VSSetConstantBuffers(UINT startSlot, UINT numBuffers, ID3D11Buffer* const* buffers) = 0;
  virtual void PSSetConstantBuffers(UINT startSlot, UINT numBuffers, ID3D11Buffer* const* buffers) = 0;
  virtual void VSSetShaderResources(UINT startSlot, UINT numViews, ID3D11ShaderResourceView* const* views) = 0;
  virtual void PSSetShaderResources(UINT startSlot, UINT numViews, ID3D11ShaderResourceView* const* views) = 0;
  virtual void PSSetSamplers(UINT startSlot, UINT numSamplers, ID3D11SamplerState* const* samplers) = 0;
  virtual void OMSetRenderTargets(UINT numViews, ID3D11RenderTargetView* const* views,
                                  ID3D11DepthStencilView* depthStencil) = 0;
  virtual void OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) = 0;
  virtual void RSSetState(ID3D11RasterizerState* state) = 0;
  virtual void RSSetViewports(UINT numViewports, const D3D11_VIEWPORT* viewports) = 0;
  virtual void RSSetScissorRects(UINT numRects, const D3D11_RECT* rects) = 0;
  virtual void Draw(UINT vertexCount, UINT startVertex) = 0;
  virtual void DrawInstanced(UINT vertexCountPerInstance, UINT instanceCount, UINT startVertex,
                             UINT startInstance) = 0;
};

class ID3D11DeviceContext1 : public ID3D11DeviceContext {
 public:
  // Clears the rectangles (all of the view when there are none), whatever
  // the viewport, scissor and blend state say.
  virtual void ClearView(ID3D11View* view, const FLOAT color[4], const D3D11_RECT* rects, UINT numRects) = 0;
  // The resource's content is no longer needed and becomes undefined.
  virtual void DiscardResource(ID3D11Resource* resource) = 0;
};

class ID3D11Device {
 public:
  virtual ~ID3D11Device() = default;
  // initialData is not supported: textures start zeroed.
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                                  Com<ID3D11Texture2D>* texture) = 0;
  virtual void GetImmediateContext(Com<ID3D11DeviceContext>* context) = 0;
  // S_OK while the device works; after a device loss, why it was lost
  // (DXGI_ERROR_DEVICE_HUNG, DXGI_ERROR_DEVICE_REMOVED, ...).
  virtual HRESULT GetDeviceRemovedReason() = 0;
  // The level the device was made at (the first of the creation list the
  // hardware offers).
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
  virtual HRESULT QueryInterface(Com<IDXGIDevice>* out) = 0;

  virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                               Com<ID3D11Buffer>* buffer) = 0;
  virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                           Com<ID3D11ShaderResourceView>* view) = 0;
  virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                         Com<ID3D11RenderTargetView>* view) = 0;
  virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, Com<ID3D11SamplerState>* state) = 0;
  virtual HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, Com<ID3D11BlendState>* state) = 0;
  virtual HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, Com<ID3D11RasterizerState>* state) = 0;
  virtual HRESULT CreateVertexShader(const void* bytecode, std::size_t length, ID3D11ClassLinkage* linkage,
                                     Com<ID3D11VertexShader>* shader) = 0;
  virtual HRESULT CreatePixelShader(const void* bytecode, std::size_t length, ID3D11ClassLinkage* linkage,
                                    Com<ID3D11PixelShader>* shader) = 0;
  // Elements are matched to the vertex shader's inputs by semantic name
  // (case-insensitive) and index; an input no element provides fails.
  virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT numElements,
                                    const void* bytecode, std::size_t length, Com<ID3D11InputLayout>* layout) = 0;
};

// ---- Direct2D --------------------------------------------------------------------

class ID2D1Image {
 public:
  virtual ~ID2D1Image() = default;
};

class ID2D1Bitmap : public ID2D1Image {
 public:
  virtual D2D1_SIZE_U GetPixelSize() = 0;
  virtual HRESULT CopyFromBitmap(const D2D1_POINT_2U* destPoint, ID2D1Bitmap* bitmap, const D2D1_RECT_U* srcRect) = 0;
};

class ID2D1Bitmap1 : public ID2D1Bitmap {
 public:
  virtual UINT GetOptions() = 0;
  virtual HRESULT Map(UINT options, D2D1_MAPPED_RECT* mapped) = 0;
  virtual HRESULT Unmap() = 0;
};

class ID2D1Brush {
 public:
  virtual ~ID2D1Brush() = default;
};

class ID2D1SolidColorBrush : public ID2D1Brush {
 public:
  virtual D2D1_COLOR_F GetColor() = 0;
};

class IDWriteTextLayout;

class ID2D1DeviceContext {
 public:
  virtual ~ID2D1DeviceContext() = default;
  // srcData may be null (contents undefined; here: zero) with pitch 0.
  virtual HRESULT CreateBitmap(D2D1_SIZE_U size, const void* srcData, UINT32 pitch,
                               const D2D1_BITMAP_PROPERTIES1& properties, Com<ID2D1Bitmap1>* bitmap) = 0;
  virtual HRESULT CreateBitmapFromDxgiSurface(IDXGISurface* surface, const D2D1_BITMAP_PROPERTIES1* properties,
                                              Com<ID2D1Bitmap1>* bitmap) = 0;
  virtual HRESULT CreateSolidColorBrush(const D2D1_COLOR_F& color, Com<ID2D1SolidColorBrush>* brush) = 0;
  virtual void SetTarget(ID2D1Image* image) = 0;
  virtual void BeginDraw() = 0;
  // The first failure since BeginDraw, or S_OK.
  virtual HRESULT EndDraw() = 0;
  virtual void Clear(const D2D1_COLOR_F* color) = 0;
  virtual void DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F* destinationRectangle, FLOAT opacity,
                          UINT interpolationMode, const D2D1_RECT_F* sourceRectangle,
                          const D2D1_MATRIX_4X4_F* perspectiveTransform) = 0;
  virtual void FillRoundedRectangle(const D2D1_ROUNDED_RECT& roundedRect, ID2D1Brush* brush) = 0;
  virtual void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout* textLayout, ID2D1Brush* defaultFillBrush,
                              UINT options) = 0;
  virtual void PushAxisAlignedClip(const D2D1_RECT_F& clipRect, UINT antialiasMode) = 0;
  // One of kD2D1_TEXT_ANTIALIAS_MODE_*.
  virtual void SetTextAntialiasMode(UINT mode) = 0;
  virtual void PopAxisAlignedClip() = 0;
};

class ID2D1Device {
 public:
  virtual ~ID2D1Device() = default;
  virtual HRESULT CreateDeviceContext(UINT options, Com<ID2D1DeviceContext>* context) = 0;
};

// ---- DirectWrite ----------------------------------------------------------------

class IDWriteInlineObject {
 public:
  virtual ~IDWriteInlineObject() = default;
};

class IDWriteTextFormat {
 public:
  virtual ~IDWriteTextFormat() = default;
  virtual HRESULT SetTextAlignment(UINT alignment) = 0;
  virtual HRESULT SetParagraphAlignment(UINT alignment) = 0;
  virtual HRESULT SetWordWrapping(UINT wrapping) = 0;
  virtual HRESULT SetTrimming(const DWRITE_TRIMMING* options, IDWriteInlineObject* sign) = 0;
  virtual UINT GetWordWrapping() = 0;
  virtual UINT GetTextAlignment() = 0;
  virtual UINT GetParagraphAlignment() = 0;
  virtual FLOAT GetFontSize() = 0;
  virtual UINT GetFontWeight() = 0;
  virtual UINT GetFontStyle() = 0;
  virtual HRESULT GetFontFamilyName(std::u16string* name) = 0;
};

// A layout is also a format: its setters change this layout only.
class IDWriteTextLayout : public IDWriteTextFormat {
 public:
  virtual HRESULT GetMetrics(DWRITE_TEXT_METRICS* metrics) = 0;
};

class IDWriteFontCollection;  // only ever passed as NULL (the system collection)

class IDWriteFactory {
 public:
  virtual ~IDWriteFactory() = default;
  virtual HRESULT CreateTextFormat(const char16_t* familyName, IDWriteFontCollection* collection, UINT weight,
                                   UINT style, UINT stretch, FLOAT size, const char16_t* localeName,
                                   Com<IDWriteTextFormat>* format) = 0;
  virtual HRESULT CreateTextLayout(const char16_t* string, UINT32 length, IDWriteTextFormat* format, FLOAT maxWidth,
                                   FLOAT maxHeight, Com<IDWriteTextLayout>* layout) = 0;
  virtual HRESULT CreateEllipsisTrimmingSign(IDWriteTextFormat* format, Com<IDWriteInlineObject>* sign) = 0;
};

// ---- DirectComposition --------------------------------------------------------------

class IDCompositionSurface {
 public:
  virtual ~IDCompositionSurface() = default;
  // updateRect NULL: the whole surface. The surface to draw into may be
  // larger than this one (an atlas); updateOffset is where the update
  // rectangle's top-left lies in it.
  virtual HRESULT BeginDraw(const RECT* updateRect, Com<IDXGISurface>* surface, POINT* updateOffset) = 0;
  virtual HRESULT EndDraw() = 0;
};

class IDCompositionVisual {
 public:
  virtual ~IDCompositionVisual() = default;
  virtual HRESULT SetContent(IDCompositionSurface* content) = 0;
};

class IDCompositionTarget {
 public:
  virtual ~IDCompositionTarget() = default;
  virtual HRESULT SetRoot(IDCompositionVisual* visual) = 0;
};

class IDCompositionDevice {
 public:
  virtual ~IDCompositionDevice() = default;
  virtual HRESULT Commit() = 0;
  virtual HRESULT WaitForCommitCompletion() = 0;
  virtual HRESULT CreateTargetForHwnd(HWND hwnd, BOOL topmost, Com<IDCompositionTarget>* target) = 0;
  virtual HRESULT CreateVisual(Com<IDCompositionVisual>* visual) = 0;
  virtual HRESULT CreateSurface(UINT width, UINT height, UINT pixelFormat, UINT alphaMode,
                                Com<IDCompositionSurface>* surface) = 0;
};

}  // namespace tdr::platform
