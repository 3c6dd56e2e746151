// The virtual Direct3D 11 on Vulkan, where the two APIs differ: row 0 at
// the top and Direct3D's winding, instance ids from 0 whatever the start
// instance, ClearView beside scissored draws, inputs matched by semantic;
// and the pixels Cairo and the GPU draw into one texture staying one
// resource. Every test runs under the Khronos validation layer (ctest sets
// TDR_VULKAN_VALIDATION=1) and fails on any error it reports.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "d3d_textures.hpp"
#include "platform/hlsl_compiler.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using platform::virtual_desktop::VirtualDesktop;

constexpr UINT kSize = 8;

// Rectangles from per-instance records (left, top, right, bottom in pixels;
// a colour), or the instance id in red when `color.a` is negative.
constexpr const char* kRects = R"(
struct Inst { float4 rect : position; float4 color : TEXCOORD0; };
struct Out { float4 pos : SV_Position; nointerpolation float4 color : TEXCOORD0; };
cbuffer Canvas : register(b0) { float4 dims; };
Out vs_rect(Inst i, uint v : SV_VertexID, uint n : SV_InstanceID) {
  const float2 corner[6] = { float2(0, 0), float2(1, 0), float2(0, 1), float2(0, 1), float2(1, 0), float2(1, 1) };
  float2 p = lerp(i.rect.xy, i.rect.zw, corner[v]);
  Out o;
  o.pos = float4(p.x / dims.x * 2 - 1, 1 - p.y / dims.y * 2, 0, 1);
  o.color = i.color.a < 0 ? float4(n / 255.0, 0, 0, 1) : i.color;
  return o;
}
float4 ps_color(Out o) : SV_Target { return o.color; }

// Its own vertices, no input: a triangle per instance record.
struct Tri { float4 pos : SV_Position; };
cbuffer Points : register(b1) { float4 a; float4 b; float4 c; };
Tri vs_tri(uint v : SV_VertexID) {
  float2 p = v == 0 ? a.xy : v == 1 ? b.xy : c.xy;
  Tri t; t.pos = float4(p.x / 4 - 1, 1 - p.y / 4, 0, 1); return t;
}
float4 ps_white(Tri t) : SV_Target { return float4(1, 1, 1, 1); }

// Samples t0 across the whole target.
Texture2D art : register(t0);
SamplerState smp : register(s0);
struct Quad { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
Quad vs_full(uint v : SV_VertexID) {
  const float2 corner[6] = { float2(0, 0), float2(1, 0), float2(0, 1), float2(0, 1), float2(1, 0), float2(1, 1) };
  Quad q; q.uv = corner[v]; q.pos = float4(q.uv.x * 2 - 1, 1 - q.uv.y * 2, 0, 1); return q;
}
float4 ps_sample(Quad q) : SV_Target { return art.SampleLevel(smp, q.uv, 0); }

// Outputs declared in one order, read in another.
struct Two { float4 pos : SV_Position; nointerpolation float4 first : TEXCOORD0; nointerpolation float4 second : TEXCOORD1; };
struct TwoSwapped { float4 pos : SV_Position; nointerpolation float4 second : TEXCOORD1; nointerpolation float4 first : TEXCOORD0; };
Two vs_two(uint v : SV_VertexID) {
  const float2 corner[6] = { float2(0, 0), float2(1, 0), float2(0, 1), float2(0, 1), float2(1, 0), float2(1, 1) };
  Two t; t.pos = float4(corner[v].x * 2 - 1, 1 - corner[v].y * 2, 0, 1);
  t.first = float4(1, 0, 0, 1); t.second = float4(0, 0, 1, 1); return t;
}
float4 ps_first(TwoSwapped t) : SV_Target { return t.first; }
)";

struct Pixel {
  std::uint8_t b, g, r, a;
  bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "bgra(" << int(p.b) << "," << int(p.g) << "," << int(p.r) << "," << int(p.a) << ")";
}

std::vector<std::uint8_t> compile(const char* entry, const char* profile) {
  CompileBlobs blobs = default_hlsl_compiler()->D3DCompile(kRects, "t.hlsl", entry, profile, 0, 0);
  EXPECT_EQ(blobs.hr, kS_OK) << blobs.errors;
  return blobs.code;
}

class D3D11Vulkan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!virtual_desktop::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
    errors_before = virtual_desktop::vulkan_validation_errors();
    desk = VirtualDesktop::create(virtual_desktop::sample_desktop());
    ASSERT_EQ(desk->D3D11CreateDevice(nullptr, kD3D_DRIVER_TYPE_HARDWARE, 0, kD3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                      nullptr, 0, kD3D11_SDK_VERSION, &device, nullptr, nullptr),
              kS_OK);
    Com<ID3D11DeviceContext> immediate;
    device->GetImmediateContext(&immediate);
    ASSERT_EQ(immediate->QueryInterface(&context), kS_OK);
    target = texture(kD3D11_USAGE_DEFAULT);
    ASSERT_EQ(device->CreateRenderTargetView(target.get(), nullptr, &rtv), kS_OK);
    const float dims[4] = {kSize, kSize, 0, 0};
    canvas = buffer(kD3D11_BIND_CONSTANT_BUFFER, 16);
    write(canvas.get(), dims, sizeof dims);
    context->OMSetRenderTargets(1, rtv_list(), nullptr);
    const D3D11_VIEWPORT vp{0, 0, kSize, kSize, 0, 1};
    context->RSSetViewports(1, &vp);
    ID3D11Buffer* cbs[] = {canvas.get()};
    context->VSSetConstantBuffers(0, 1, cbs);
    clear_all();
  }

  // The view window showing one kSize x kSize surface through a composition.
  struct Composition {
    Com<IDCompositionDevice> device;
    Com<IDCompositionTarget> target;
    Com<IDCompositionVisual> visual;
    Com<IDCompositionSurface> surface;
  };
  void compose(Composition* c) {
    Com<IDXGIDevice> dxgi;
    ASSERT_EQ(device->QueryInterface(&dxgi), kS_OK);
    ASSERT_EQ(desk->DCompositionCreateDevice(dxgi.get(), &c->device), kS_OK);
    ASSERT_EQ(c->device->CreateTargetForHwnd(desk->view_window(), 1, &c->target), kS_OK);
    ASSERT_EQ(c->device->CreateVisual(&c->visual), kS_OK);
    ASSERT_EQ(c->target->SetRoot(c->visual.get()), kS_OK);
    ASSERT_EQ(c->device->CreateSurface(kSize, kSize, kDXGI_FORMAT_B8G8R8A8_UNORM, kDXGI_ALPHA_MODE_PREMULTIPLIED,
                                       &c->surface),
              kS_OK);
    ASSERT_EQ(c->visual->SetContent(c->surface.get()), kS_OK);
  }

  void TearDown() override {
    if (!desk) return;
    context->Flush();
    EXPECT_EQ(virtual_desktop::vulkan_validation_errors(), errors_before)
        << virtual_desktop::vulkan_last_validation_message();
  }

  Com<ID3D11Texture2D> texture(UINT usage, UINT w = kSize, UINT h = kSize) { return make_texture(*device, usage, w, h); }

  Com<ID3D11Buffer> buffer(UINT bind, UINT bytes) {
    D3D11_BUFFER_DESC d;
    d.ByteWidth = bytes;
    d.Usage = kD3D11_USAGE_DYNAMIC;
    d.BindFlags = bind;
    d.CPUAccessFlags = kD3D11_CPU_ACCESS_WRITE;
    Com<ID3D11Buffer> b;
    EXPECT_EQ(device->CreateBuffer(&d, nullptr, &b), kS_OK);
    return b;
  }

  void write(ID3D11Buffer* b, const void* data, std::size_t bytes) {
    D3D11_MAPPED_SUBRESOURCE m;
    ASSERT_EQ(context->Map(b, 0, kD3D11_MAP_WRITE_DISCARD, 0, &m), kS_OK);
    std::memcpy(m.pData, data, bytes);
    context->Unmap(b, 0);
  }

  ID3D11RenderTargetView* const* rtv_list() {
    rtv_raw = rtv.get();
    return &rtv_raw;
  }

  void clear_all() {
    const float zero[4] = {0, 0, 0, 0};
    context->ClearView(rtv.get(), zero, nullptr, 0);
  }

  // One staging texture for every read, as a renderer keeps one: a read
  // after more drawing must see the new pixels, not the last copy's.
  std::vector<Pixel> read(ID3D11Texture2D* from) {
    if (!staging) staging = texture(kD3D11_USAGE_STAGING);
    context->CopyResource(staging.get(), from);
    D3D11_MAPPED_SUBRESOURCE m;
    EXPECT_EQ(context->Map(staging.get(), 0, kD3D11_MAP_READ, 0, &m), kS_OK);
    std::vector<Pixel> out(kSize * kSize);
    for (UINT y = 0; y < kSize; ++y) std::memcpy(&out[y * kSize], static_cast<std::uint8_t*>(m.pData) + y * m.RowPitch, kSize * 4);
    context->Unmap(staging.get(), 0);
    return out;
  }

  // The rectangle pipeline with one per-instance record stream of two float4s.
  void use_rects(ID3D11Buffer* instances) {
    const auto vs = compile("vs_rect", "vs_5_0");
    const auto ps = compile("ps_color", "ps_5_0");
    ASSERT_EQ(device->CreateVertexShader(vs.data(), vs.size(), nullptr, &rect_vs), kS_OK);
    ASSERT_EQ(device->CreatePixelShader(ps.data(), ps.size(), nullptr, &color_ps), kS_OK);
    // Listed in another order than the shader declares them.
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"TEXCOORD", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
        {"POSITION", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
    };
    ASSERT_EQ(device->CreateInputLayout(elements, 2, vs.data(), vs.size(), &layout), kS_OK);
    context->IASetInputLayout(layout.get());
    const UINT stride = 32, offset = 0;
    ID3D11Buffer* vbs[] = {instances};
    context->IASetVertexBuffers(0, 1, vbs, &stride, &offset);
    context->IASetPrimitiveTopology(kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(rect_vs.get(), nullptr, 0);
    context->PSSetShader(color_ps.get(), nullptr, 0);
  }

  // A Direct2D context on the test's device.
  Com<ID2D1DeviceContext> d2d_context() {
    Com<IDXGIDevice> dxgi;
    EXPECT_EQ(device->QueryInterface(&dxgi), kS_OK);
    Com<ID2D1Device> d2d;
    EXPECT_EQ(desk->D2D1CreateDevice(dxgi.get(), nullptr, &d2d), kS_OK);
    Com<ID2D1DeviceContext> dc;
    EXPECT_EQ(d2d->CreateDeviceContext(kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &dc), kS_OK);
    return dc;
  }

  // A bitmap `dc` can draw into, over the texture's pixels.
  static Com<ID2D1Bitmap1> bitmap_over(ID2D1DeviceContext& dc, ID3D11Texture2D* t) {
    Com<IDXGISurface> surface;
    EXPECT_EQ(t->QueryInterface(&surface), kS_OK);
    const auto props = windows::bitmap_properties(kD2D1_BITMAP_OPTIONS_TARGET | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW);
    Com<ID2D1Bitmap1> b;
    EXPECT_EQ(dc.CreateBitmapFromDxgiSurface(surface.get(), &props, &b), kS_OK);
    return b;
  }

  // Draws limited to the scissor rectangles set next.
  void use_scissor() {
    D3D11_RASTERIZER_DESC rd;
    rd.CullMode = kD3D11_CULL_NONE;
    rd.ScissorEnable = 1;
    ASSERT_EQ(device->CreateRasterizerState(&rd, &scissored), kS_OK);
    context->RSSetState(scissored.get());
  }

  std::uint64_t errors_before = 0;
  std::shared_ptr<VirtualDesktop> desk;
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext1> context;
  Com<ID3D11Texture2D> target;
  Com<ID3D11RenderTargetView> rtv;
  ID3D11RenderTargetView* rtv_raw = nullptr;
  Com<ID3D11Buffer> canvas;
  Com<ID3D11Texture2D> staging;
  Com<ID3D11VertexShader> rect_vs;
  Com<ID3D11PixelShader> color_ps;
  Com<ID3D11InputLayout> layout;
  Com<ID3D11RasterizerState> scissored;
};

// Pixel (x, y) is covered by [l, r) x [t, b) when its centre is inside.
bool covers(const float r[4], UINT x, UINT y) {
  const float cx = x + 0.5f, cy = y + 0.5f;
  return cx >= r[0] && cx < r[2] && cy >= r[1] && cy < r[3];
}

TEST_F(D3D11Vulkan, QuadsLandWhereDirect3DPutsThemWithRowZeroAtTheTop) {
  // A red 3 x 2 rectangle at the top-left and a blue one on the bottom row.
  const float records[2][8] = {{1, 0, 4, 2, 1, 0, 0, 1}, {2, 7, 8, 8, 0, 0, 1, 1}};
  auto instances = buffer(kD3D11_BIND_VERTEX_BUFFER, sizeof records);
  write(instances.get(), records, sizeof records);
  use_rects(instances.get());
  context->DrawInstanced(6, 2, 0, 0);
  const auto pixels = read(target.get());
  for (UINT y = 0; y < kSize; ++y) {
    for (UINT x = 0; x < kSize; ++x) {
      Pixel want{0, 0, 0, 0};
      if (covers(records[0], x, y)) want = {0, 0, 255, 255};
      if (covers(records[1], x, y)) want = {255, 0, 0, 255};
      EXPECT_EQ(pixels[y * kSize + x], want) << x << "," << y;
    }
  }
}

TEST_F(D3D11Vulkan, InstanceIdsCountFromZeroWhateverTheStartInstance) {
  // Five records, one row each; the draw starts at the fourth.
  float records[5][8] = {};
  for (int i = 0; i < 5; ++i) {
    const float r[8] = {0, float(i), 8, float(i + 1), 0, 0, 0, -1};
    std::memcpy(records[i], r, sizeof r);
  }
  auto instances = buffer(kD3D11_BIND_VERTEX_BUFFER, sizeof records);
  write(instances.get(), records, sizeof records);
  use_rects(instances.get());
  context->DrawInstanced(6, 2, 0, 3);
  const auto pixels = read(target.get());
  for (UINT y = 0; y < kSize; ++y) {
    // Rows 3 and 4 (the records drawn) carry ids 0 and 1; the rest is empty.
    const Pixel want = y == 3 ? Pixel{0, 0, 0, 255} : y == 4 ? Pixel{0, 0, 1, 255} : Pixel{0, 0, 0, 0};
    EXPECT_EQ(pixels[y * kSize + 2], want) << "row " << y;
  }
}

TEST_F(D3D11Vulkan, ClockwiseOnTheTargetIsTheFrontFace) {
  const auto vs = compile("vs_tri", "vs_5_0");
  const auto ps = compile("ps_white", "ps_5_0");
  Com<ID3D11VertexShader> tri_vs;
  Com<ID3D11PixelShader> white_ps;
  ASSERT_EQ(device->CreateVertexShader(vs.data(), vs.size(), nullptr, &tri_vs), kS_OK);
  ASSERT_EQ(device->CreatePixelShader(ps.data(), ps.size(), nullptr, &white_ps), kS_OK);
  D3D11_RASTERIZER_DESC rd;  // Direct3D's default: back faces culled, clockwise in front
  Com<ID3D11RasterizerState> cull_back;
  ASSERT_EQ(device->CreateRasterizerState(&rd, &cull_back), kS_OK);
  context->RSSetState(cull_back.get());
  context->IASetInputLayout(nullptr);
  context->IASetPrimitiveTopology(kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->VSSetShader(tri_vs.get(), nullptr, 0);
  context->PSSetShader(white_ps.get(), nullptr, 0);
  auto points = buffer(kD3D11_BIND_CONSTANT_BUFFER, 48);
  ID3D11Buffer* cbs[] = {points.get()};
  context->VSSetConstantBuffers(1, 1, cbs);
  struct Case {
    const char* name;
    float p[12];
    bool drawn;
  };
  // Target pixels, y down: right then down is clockwise as a person sees it.
  const Case cases[] = {
      {"clockwise", {0, 0, 0, 0, 8, 0, 0, 0, 0, 8, 0, 0}, true},
      {"counter-clockwise", {0, 0, 0, 0, 0, 8, 0, 0, 8, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    clear_all();
    write(points.get(), c.p, sizeof c.p);
    context->Draw(3, 0);
    const auto pixels = read(target.get());
    EXPECT_EQ(pixels[0], (c.drawn ? Pixel{255, 255, 255, 255} : Pixel{0, 0, 0, 0})) << c.name;
  }
}

TEST_F(D3D11Vulkan, ClearViewIgnoresTheScissorThatLimitsDraws) {
  const float full[2][8] = {{0, 0, 8, 8, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0}};
  auto instances = buffer(kD3D11_BIND_VERTEX_BUFFER, sizeof full);
  write(instances.get(), full, sizeof full);
  use_rects(instances.get());
  use_scissor();
  const D3D11_RECT scissor{0, 0, 2, 2};
  context->RSSetScissorRects(1, &scissor);
  // A green draw over everything lands in the scissor only; a red clear of
  // two rectangles (one reaching past the target) lands whole, scissor or not.
  context->DrawInstanced(6, 1, 0, 0);
  const float red[4] = {1, 0, 0, 1};
  const D3D11_RECT rects[] = {{1, 1, 3, 3}, {6, 5, 20, 7}};
  context->ClearView(rtv.get(), red, rects, 2);
  const auto pixels = read(target.get());
  for (UINT y = 0; y < kSize; ++y) {
    for (UINT x = 0; x < kSize; ++x) {
      Pixel want{0, 0, 0, 0};
      if (x < 2 && y < 2) want = {0, 255, 0, 255};
      const bool in_clear = (x >= 1 && x < 3 && y >= 1 && y < 3) || (x >= 6 && y >= 5 && y < 7);
      if (in_clear) want = {0, 0, 255, 255};
      EXPECT_EQ(pixels[y * kSize + x], want) << x << "," << y;
    }
  }
}

TEST_F(D3D11Vulkan, TexturesReleasedAfterADrawThatDrewNothingOutliveTheBatch) {
  // A draw whose scissor misses the target draws nothing, but the batch
  // already brings its target and its views over; releasing both before the
  // batch runs must leave the batch with nothing freed in it.
  const float rect[8] = {0, 0, 8, 8, 0, 1, 0, 1};
  auto instances = buffer(kD3D11_BIND_VERTEX_BUFFER, sizeof rect);
  write(instances.get(), rect, sizeof rect);
  use_rects(instances.get());
  use_scissor();
  const D3D11_RECT outside{kSize + 1, 0, kSize + 4, 2};
  context->RSSetScissorRects(1, &outside);
  {
    auto other = texture(kD3D11_USAGE_DEFAULT);
    auto art = texture(kD3D11_USAGE_DEFAULT);
    Com<ID3D11RenderTargetView> other_rtv;
    Com<ID3D11ShaderResourceView> srv;
    ASSERT_EQ(device->CreateRenderTargetView(other.get(), nullptr, &other_rtv), kS_OK);
    ASSERT_EQ(device->CreateShaderResourceView(art.get(), nullptr, &srv), kS_OK);
    ID3D11RenderTargetView* targets[] = {other_rtv.get()};
    ID3D11ShaderResourceView* views[] = {srv.get()};
    context->OMSetRenderTargets(1, targets, nullptr);
    context->PSSetShaderResources(0, 1, views);
    context->DrawInstanced(6, 1, 0, 0);
    ID3D11ShaderResourceView* none[] = {nullptr};
    context->PSSetShaderResources(0, 1, none);
    context->OMSetRenderTargets(1, rtv_list(), nullptr);
  }
  // The batch runs with both gone; the fixture's target still draws.
  context->Flush();
  const D3D11_RECT inside{0, 0, kSize, kSize};
  context->RSSetScissorRects(1, &inside);
  context->DrawInstanced(6, 1, 0, 0);
  EXPECT_EQ(read(target.get())[0], (Pixel{0, 255, 0, 255}));
}

TEST_F(D3D11Vulkan, InputsAndStageLinksGoBySemantic) {
  const auto vs = compile("vs_rect", "vs_5_0");
  struct Case {
    const char* name;
    std::vector<D3D11_INPUT_ELEMENT_DESC> elements;
    HRESULT hr;
  };
  const Case cases[] = {
      {"both, any order, any case",
       {{"texcoord", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
        {"Position", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, kD3D11_INPUT_PER_INSTANCE_DATA, 1}},
       kS_OK},
      {"an extra element the shader does not read",
       {{"POSITION", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
        {"TEXCOORD", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
        {"TEXCOORD", 1, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 32, kD3D11_INPUT_PER_INSTANCE_DATA, 1}},
       kS_OK},
      {"TEXCOORD0 missing",
       {{"POSITION", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
        {"TEXCOORD", 1, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, kD3D11_INPUT_PER_INSTANCE_DATA, 1}},
       kE_INVALIDARG},
  };
  for (const Case& c : cases) {
    Com<ID3D11InputLayout> made;
    EXPECT_EQ(device->CreateInputLayout(c.elements.data(), static_cast<UINT>(c.elements.size()), vs.data(), vs.size(),
                                        &made),
              c.hr)
        << c.name;
    EXPECT_EQ(made != nullptr, c.hr == kS_OK) << c.name;
  }

  // A pixel stage reading TEXCOORD0 and TEXCOORD1 in the other order than the
  // vertex stage writes them still gets each by its name.
  const auto two_vs = compile("vs_two", "vs_5_0");
  const auto first_ps = compile("ps_first", "ps_5_0");
  Com<ID3D11VertexShader> v;
  Com<ID3D11PixelShader> p;
  ASSERT_EQ(device->CreateVertexShader(two_vs.data(), two_vs.size(), nullptr, &v), kS_OK);
  ASSERT_EQ(device->CreatePixelShader(first_ps.data(), first_ps.size(), nullptr, &p), kS_OK);
  context->IASetInputLayout(nullptr);
  context->IASetPrimitiveTopology(kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->VSSetShader(v.get(), nullptr, 0);
  context->PSSetShader(p.get(), nullptr, 0);
  context->Draw(6, 0);
  EXPECT_EQ(read(target.get())[0], (Pixel{0, 0, 255, 255}));
}

TEST_F(D3D11Vulkan, CairoAndTheGpuDrawOneTexture) {
  // Direct2D paints a texture; the GPU samples it into the target; Direct2D
  // then paints over the GPU's pixels and the read-back shows both.
  auto art = texture(kD3D11_USAGE_DEFAULT);
  auto dc = d2d_context();
  ASSERT_TRUE(dc);
  Com<ID2D1SolidColorBrush> blue, green;
  ASSERT_EQ(dc->CreateSolidColorBrush({0, 0, 1, 1}, &blue), kS_OK);
  ASSERT_EQ(dc->CreateSolidColorBrush({0, 1, 0, 1}, &green), kS_OK);
  auto art_bitmap = bitmap_over(*dc, art.get());
  dc->SetTarget(art_bitmap.get());
  dc->BeginDraw();
  dc->FillRoundedRectangle({{0, 0, 4, 8}, 0, 0}, blue.get());  // the left half
  ASSERT_EQ(dc->EndDraw(), kS_OK);
  dc->SetTarget(nullptr);

  const auto vs = compile("vs_full", "vs_5_0");
  const auto ps = compile("ps_sample", "ps_5_0");
  Com<ID3D11VertexShader> v;
  Com<ID3D11PixelShader> p;
  ASSERT_EQ(device->CreateVertexShader(vs.data(), vs.size(), nullptr, &v), kS_OK);
  ASSERT_EQ(device->CreatePixelShader(ps.data(), ps.size(), nullptr, &p), kS_OK);
  Com<ID3D11ShaderResourceView> srv;
  ASSERT_EQ(device->CreateShaderResourceView(art.get(), nullptr, &srv), kS_OK);
  D3D11_SAMPLER_DESC sd;
  sd.Filter = kD3D11_FILTER_MIN_MAG_MIP_POINT;
  Com<ID3D11SamplerState> sampler;
  ASSERT_EQ(device->CreateSamplerState(&sd, &sampler), kS_OK);
  ID3D11ShaderResourceView* views[] = {srv.get()};
  ID3D11SamplerState* samplers[] = {sampler.get()};
  context->PSSetShaderResources(0, 1, views);
  context->PSSetSamplers(0, 1, samplers);
  context->IASetInputLayout(nullptr);
  context->IASetPrimitiveTopology(kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->VSSetShader(v.get(), nullptr, 0);
  context->PSSetShader(p.get(), nullptr, 0);
  context->Draw(6, 0);

  auto target_bitmap = bitmap_over(*dc, target.get());
  dc->SetTarget(target_bitmap.get());
  dc->BeginDraw();
  dc->FillRoundedRectangle({{0, 6, 8, 8}, 0, 0}, green.get());  // the two bottom rows
  ASSERT_EQ(dc->EndDraw(), kS_OK);
  dc->SetTarget(nullptr);

  const auto pixels = read(target.get());
  for (UINT y = 0; y < kSize; ++y) {
    for (UINT x = 0; x < kSize; ++x) {
      const Pixel want = y >= 6 ? Pixel{0, 255, 0, 255} : x < 4 ? Pixel{255, 0, 0, 255} : Pixel{0, 0, 0, 0};
      EXPECT_EQ(pixels[y * kSize + x], want) << x << "," << y;
    }
  }
}

TEST_F(D3D11Vulkan, AMappedFrameStaysThatFrameThroughLaterReadBacksAndTheTargetsRelease) {
  // A renderer may keep a frame mapped while it draws and reads back the
  // next ones, and let go of the target before it unmaps: the mapping still
  // shows its own frame, and every later read its own.
  auto frame_target = texture(kD3D11_USAGE_DEFAULT);
  Com<ID3D11RenderTargetView> frame_rtv;
  ASSERT_EQ(device->CreateRenderTargetView(frame_target.get(), nullptr, &frame_rtv), kS_OK);
  auto held = texture(kD3D11_USAGE_STAGING);
  auto other = texture(kD3D11_USAGE_STAGING);
  const auto fill = [&](const float color[4]) { context->ClearView(frame_rtv.get(), color, nullptr, 0); };
  const auto pixel_at = [](const D3D11_MAPPED_SUBRESOURCE& m, UINT x, UINT y) {
    Pixel p;
    std::memcpy(&p, static_cast<const std::uint8_t*>(m.pData) + y * m.RowPitch + x * 4, 4);
    return p;
  };
  const auto all_are = [&](const D3D11_MAPPED_SUBRESOURCE& m, Pixel want, const char* what) {
    for (UINT y = 0; y < kSize; ++y) {
      for (UINT x = 0; x < kSize; ++x) ASSERT_EQ(pixel_at(m, x, y), want) << what << " at " << x << "," << y;
    }
  };
  const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1}, green[4] = {0, 1, 0, 1};
  const Pixel kRed{0, 0, 255, 255}, kBlue{255, 0, 0, 255}, kGreen{0, 255, 0, 255};

  fill(red);
  context->CopyResource(held.get(), frame_target.get());
  D3D11_MAPPED_SUBRESOURCE first;
  ASSERT_EQ(context->Map(held.get(), 0, kD3D11_MAP_READ, 0, &first), kS_OK);
  // Frames read back through another texture, one of them the same texture
  // twice, while the first stays mapped.
  for (const float* color : {blue, green, blue}) {
    fill(color);
    context->CopyResource(other.get(), frame_target.get());
    D3D11_MAPPED_SUBRESOURCE m;
    ASSERT_EQ(context->Map(other.get(), 0, kD3D11_MAP_READ, 0, &m), kS_OK);
    all_are(m, color == green ? kGreen : kBlue, "the later frame");
    context->Unmap(other.get(), 0);
    all_are(first, kRed, "the mapped frame");
  }
  fill(green);
  context->CopyResource(other.get(), frame_target.get());
  context->OMSetRenderTargets(0, nullptr, nullptr);
  frame_rtv = {};
  frame_target = {};
  context->Flush();
  all_are(first, kRed, "the mapped frame, its target gone");
  context->Unmap(held.get(), 0);
  D3D11_MAPPED_SUBRESOURCE last;
  ASSERT_EQ(context->Map(other.get(), 0, kD3D11_MAP_READ, 0, &last), kS_OK);
  all_are(last, kGreen, "the last frame, its target gone");
  context->Unmap(other.get(), 0);
  context->OMSetRenderTargets(1, rtv_list(), nullptr);
}

TEST_F(D3D11Vulkan, DirectTwoDDrawsOverAReadBackFrameAndTheGpuSeesIt) {
  // The GPU clears the target red and the frame is read back; Direct2D then
  // paints the bottom rows green on the read-back pixels, the GPU draws a
  // blue rectangle over the top rows, and the next read shows all three. A
  // mapping of the first frame, held throughout, stays red.
  const float red[4] = {1, 0, 0, 1};
  context->ClearView(rtv.get(), red, nullptr, 0);
  auto held = texture(kD3D11_USAGE_STAGING);
  context->CopyResource(held.get(), target.get());
  D3D11_MAPPED_SUBRESOURCE first;
  ASSERT_EQ(context->Map(held.get(), 0, kD3D11_MAP_READ, 0, &first), kS_OK);
  for (const Pixel& p : read(target.get())) ASSERT_EQ(p, (Pixel{0, 0, 255, 255}));

  auto dc = d2d_context();
  ASSERT_TRUE(dc);
  Com<ID2D1SolidColorBrush> green;
  ASSERT_EQ(dc->CreateSolidColorBrush({0, 1, 0, 1}, &green), kS_OK);
  auto target_bitmap = bitmap_over(*dc, target.get());
  dc->SetTarget(target_bitmap.get());
  dc->BeginDraw();
  dc->FillRoundedRectangle({{0, 6, 8, 8}, 0, 0}, green.get());
  ASSERT_EQ(dc->EndDraw(), kS_OK);
  dc->SetTarget(nullptr);

  const float records[1][8] = {{0, 0, 8, 2, 0, 0, 1, 1}};
  auto instances = buffer(kD3D11_BIND_VERTEX_BUFFER, sizeof records);
  write(instances.get(), records, sizeof records);
  use_rects(instances.get());
  context->DrawInstanced(6, 1, 0, 0);

  const auto pixels = read(target.get());
  for (UINT y = 0; y < kSize; ++y) {
    const Pixel want = y < 2 ? Pixel{255, 0, 0, 255} : y >= 6 ? Pixel{0, 255, 0, 255} : Pixel{0, 0, 255, 255};
    for (UINT x = 0; x < kSize; ++x) EXPECT_EQ(pixels[y * kSize + x], want) << x << "," << y;
  }
  for (UINT y = 0; y < kSize; ++y) {
    for (UINT x = 0; x < kSize; ++x) {
      Pixel p;
      std::memcpy(&p, static_cast<const std::uint8_t*>(first.pData) + y * first.RowPitch + x * 4, 4);
      EXPECT_EQ(p, (Pixel{0, 0, 255, 255})) << "the mapped first frame at " << x << "," << y;
    }
  }
  context->Unmap(held.get(), 0);
}

TEST_F(D3D11Vulkan, BlendModesAndRenamedBuffers) {
  // Two draws of one buffer rewritten in between (WRITE_DISCARD): each sees
  // its own data. Half-transparent red over opaque blue, by mode.
  struct Case {
    const char* name;
    UINT dest;
    Pixel want;
  };
  const Case cases[] = {
      {"over", kD3D11_BLEND_INV_SRC_ALPHA, {127, 0, 128, 255}},
      {"add", kD3D11_BLEND_ONE, {255, 0, 128, 255}},
      {"replace", kD3D11_BLEND_ZERO, {0, 0, 128, 128}},
  };
  auto instances = buffer(kD3D11_BIND_VERTEX_BUFFER, 32);
  use_rects(instances.get());
  for (const Case& c : cases) {
    D3D11_BLEND_DESC bd;
    bd.RenderTarget[0].BlendEnable = 1;
    bd.RenderTarget[0].SrcBlend = bd.RenderTarget[0].SrcBlendAlpha = kD3D11_BLEND_ONE;
    bd.RenderTarget[0].DestBlend = bd.RenderTarget[0].DestBlendAlpha = c.dest;
    Com<ID3D11BlendState> blend;
    ASSERT_EQ(device->CreateBlendState(&bd, &blend), kS_OK);
    clear_all();
    context->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    const float blue[8] = {0, 0, 8, 8, 0, 0, 1, 1};
    write(instances.get(), blue, sizeof blue);
    context->DrawInstanced(6, 1, 0, 0);
    context->OMSetBlendState(blend.get(), nullptr, 0xFFFFFFFF);
    // Premultiplied red at half coverage: 128/255 in red and alpha.
    const float red[8] = {0, 0, 8, 8, 128 / 255.0f, 0, 0, 128 / 255.0f};
    write(instances.get(), red, sizeof red);
    context->DrawInstanced(6, 1, 0, 0);
    const auto pixels = read(target.get());
    EXPECT_EQ(pixels[9], c.want) << c.name;
  }
}

TEST_F(D3D11Vulkan, ATransparentClearLeavesNothingOfWhateverDrewThere) {
  // The device clears only where something may have been drawn since the
  // target was last all transparent. Whatever drew (the GPU within a
  // scissor, a coloured clear, many small draws, Direct2D on the CPU), the
  // read-back must match a model of the pixels kept by the test.
  std::vector<Pixel> want(kSize * kSize, Pixel{0, 0, 0, 0});
  const auto model = [&](const D3D11_RECT& r, Pixel colour) {
    for (UINT y = 0; y < kSize; ++y) {
      for (UINT x = 0; x < kSize; ++x) {
        if (static_cast<std::int32_t>(x) >= r.left && static_cast<std::int32_t>(x) < r.right &&
            static_cast<std::int32_t>(y) >= r.top && static_cast<std::int32_t>(y) < r.bottom) {
          want[y * kSize + x] = colour;
        }
      }
    }
  };
  const auto intersect = [](const D3D11_RECT& a, const D3D11_RECT& b) {
    return D3D11_RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                      std::min(a.bottom, b.bottom)};
  };
  const auto floats = [](Pixel p) {
    return std::array<float, 4>{p.r / 255.0f, p.g / 255.0f, p.b / 255.0f, p.a / 255.0f};
  };

  auto instances = buffer(kD3D11_BIND_VERTEX_BUFFER, 32);
  use_rects(instances.get());
  use_scissor();
  const auto draw = [&](const D3D11_RECT& r, const D3D11_RECT& scissor, Pixel colour) {
    const auto c = floats(colour);
    const float record[8] = {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
                             static_cast<float>(r.bottom), c[0], c[1], c[2], c[3]};
    write(instances.get(), record, sizeof record);
    context->RSSetScissorRects(1, &scissor);
    context->DrawInstanced(6, 1, 0, 0);
    model(intersect(r, scissor), colour);
  };
  const auto clear = [&](const D3D11_RECT& r, Pixel colour) {
    const auto c = floats(colour);
    context->ClearView(rtv.get(), c.data(), &r, 1);
    model(r, colour);
  };
  const D3D11_RECT all{0, 0, kSize, kSize};
  const Pixel none{0, 0, 0, 0}, red{0, 0, 255, 255}, blue{255, 0, 0, 255}, green{0, 255, 0, 255};

  draw({0, 0, 4, 4}, all, red);
  clear({2, 2, 6, 6}, none);
  EXPECT_EQ(read(target.get()), want) << "part of a drawn square";

  clear({5, 5, 8, 8}, blue);
  clear(all, none);
  EXPECT_EQ(read(target.get()), want) << "a coloured clear";

  draw(all, {6, 0, 8, 2}, green);
  clear({0, 0, 7, 8}, none);
  EXPECT_EQ(read(target.get()), want) << "a draw limited by its scissor";

  for (std::int32_t i = 0; i < 48; ++i) {
    const std::int32_t x = i % kSize, y = (i / kSize) % kSize;
    const D3D11_RECT px{x, y, x + 1, y + 1};
    draw(px, px, i % 2 ? red : blue);
  }
  clear({0, 0, kSize, 4}, none);
  EXPECT_EQ(read(target.get()), want) << "more draws than rectangles are kept for";

  // Direct2D paints the two bottom rows, where the GPU drew nothing, on the
  // CPU; the clear then runs on the GPU.
  auto dc = d2d_context();
  ASSERT_TRUE(dc);
  Com<ID2D1SolidColorBrush> brush;
  ASSERT_EQ(dc->CreateSolidColorBrush({0, 1, 0, 1}, &brush), kS_OK);
  auto bitmap = bitmap_over(*dc, target.get());
  dc->SetTarget(bitmap.get());
  dc->BeginDraw();
  dc->FillRoundedRectangle({{0, 6, 8, 8}, 0, 0}, brush.get());
  ASSERT_EQ(dc->EndDraw(), kS_OK);
  dc->SetTarget(nullptr);
  model({0, 6, 8, 8}, green);
  clear({0, 5, kSize, kSize}, none);
  EXPECT_EQ(read(target.get()), want) << "pixels Direct2D drew";
}

TEST_F(D3D11Vulkan, TheCompositionShowsEachCommittedGpuFrameUntilTheNextCommit) {
  // The composition keeps the texture it committed and reads what the GPU
  // drew only when someone looks: an update drawn since, finished or not,
  // must not show through, and a partial update keeps the rest.
  Composition composition;
  ASSERT_NO_FATAL_FAILURE(compose(&composition));
  IDCompositionDevice* const dcomp = composition.device.get();
  IDCompositionSurface* const surface = composition.surface.get();
  const HWND window = desk->view_window();
  auto instances = buffer(kD3D11_BIND_VERTEX_BUFFER, 32);
  use_rects(instances.get());

  // Begins an update of `area` (surface pixels; all of it when null), clears
  // it and draws `rect` (surface pixels) in `colour`, on the GPU.
  const auto update = [&](const RECT* area, const std::array<float, 4>& rect, const std::array<float, 4>& colour,
                          bool unbind = true) {
    Com<IDXGISurface> drawn;
    POINT at{};
    ASSERT_EQ(surface->BeginDraw(area, &drawn, &at), kS_OK);
    Com<ID3D11Texture2D> texture;
    ASSERT_EQ(drawn->QueryInterface(&texture), kS_OK);
    D3D11_TEXTURE2D_DESC d;
    texture->GetDesc(&d);
    Com<ID3D11RenderTargetView> view;
    ASSERT_EQ(device->CreateRenderTargetView(texture.get(), nullptr, &view), kS_OK);
    const float dims[4] = {static_cast<float>(d.Width), static_cast<float>(d.Height), 0, 0};
    write(canvas.get(), dims, sizeof dims);
    const D3D11_VIEWPORT vp{0, 0, dims[0], dims[1], 0, 1};
    context->RSSetViewports(1, &vp);
    ID3D11RenderTargetView* views[] = {view.get()};
    context->OMSetRenderTargets(1, views, nullptr);
    const RECT a = area ? *area : RECT{0, 0, kSize, kSize};
    const D3D11_RECT cleared{at.x, at.y, at.x + a.right - a.left, at.y + a.bottom - a.top};
    const float zero[4] = {0, 0, 0, 0};
    context->ClearView(view.get(), zero, &cleared, 1);
    const float dx = static_cast<float>(at.x - a.left), dy = static_cast<float>(at.y - a.top);
    const float record[8] = {rect[0] + dx, rect[1] + dy, rect[2] + dx, rect[3] + dy,
                             colour[0],    colour[1],    colour[2],    colour[3]};
    write(instances.get(), record, sizeof record);
    context->DrawInstanced(6, 1, 0, 0);
    // The surface's view goes before the update ends.
    if (unbind) context->OMSetRenderTargets(0, nullptr, nullptr);
  };
  // What the window shows, against the rectangles the test expects in
  // their colours (BGRA bytes), transparent elsewhere.
  struct Expected {
    std::array<float, 4> rect;
    Pixel colour;
  };
  const auto expect_shown = [&](const std::vector<Expected>& want, const char* when) {
    SCOPED_TRACE(when);
    const auto shown = desk->composed_surface(window);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->pixels.size(), std::size_t{kSize} * kSize * 4);
    for (UINT y = 0; y < kSize; ++y) {
      for (UINT x = 0; x < kSize; ++x) {
        Pixel w{0, 0, 0, 0};
        for (const Expected& e : want) {
          if (covers(e.rect.data(), x, y)) w = e.colour;
        }
        Pixel got;
        std::memcpy(&got, &shown->pixels[(std::size_t{y} * kSize + x) * 4], 4);
        EXPECT_EQ(got, w) << x << "," << y;
      }
    }
  };
  const Pixel red{0, 0, 255, 255}, blue{255, 0, 0, 255}, green{0, 255, 0, 255};

  update(nullptr, {0, 0, 4, 4}, {1, 0, 0, 1});
  ASSERT_EQ(surface->EndDraw(), kS_OK);
  ASSERT_EQ(dcomp->Commit(), kS_OK);
  expect_shown({{{0, 0, 4, 4}, red}}, "first commit");

  update(nullptr, {4, 4, 8, 8}, {0, 0, 1, 1});
  expect_shown({{{0, 0, 4, 4}, red}}, "while the next update draws");
  ASSERT_EQ(surface->EndDraw(), kS_OK);
  expect_shown({{{0, 0, 4, 4}, red}}, "next update finished, not committed");
  ASSERT_EQ(dcomp->Commit(), kS_OK);
  expect_shown({{{4, 4, 8, 8}, blue}}, "second commit");

  // The left half only: the right half keeps the second frame's pixels.
  const RECT left{0, 0, 4, 8};
  update(&left, {0, 0, 2, 2}, {0, 1, 0, 1});
  ASSERT_EQ(surface->EndDraw(), kS_OK);
  ASSERT_EQ(dcomp->Commit(), kS_OK);
  expect_shown({{{4, 4, 8, 8}, blue}, {{0, 0, 2, 2}, green}}, "partial update");

  // An update whose texture is still bound as a render target is refused,
  // and the surface keeps showing what it showed.
  update(nullptr, {0, 0, 8, 8}, {1, 0, 0, 1}, /*unbind=*/false);
  EXPECT_EQ(surface->EndDraw(), kDXGI_ERROR_INVALID_CALL);
  context->OMSetRenderTargets(0, nullptr, nullptr);
  ASSERT_EQ(dcomp->Commit(), kS_OK);
  expect_shown({{{4, 4, 8, 8}, blue}, {{0, 0, 2, 2}, green}}, "an update ended while bound");
}

TEST_F(D3D11Vulkan, ACommittedFrameReadOnOtherThreadsIsAlwaysOneWholeCommittedFrame) {
  // The composition reads a committed frame back on the thread that looks
  // at it, into buffers the frames then lend their bytes from, while this
  // thread draws and commits the next ones: every read shows one frame that
  // was committed, whole, and never one drawn but not yet committed.
  Composition composition;
  ASSERT_NO_FATAL_FAILURE(compose(&composition));
  IDCompositionDevice* const dcomp = composition.device.get();
  IDCompositionSurface* const surface = composition.surface.get();
  const HWND window = desk->view_window();

  // Frame k is red at level k; `committing` is set before its Commit and
  // `committed` after it.
  constexpr int kFrames = 120;
  std::atomic<int> committing = 0, committed = 0;
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0, uncommitted = 0, stale = 0, reads = 0;
  const auto reader = [&] {
    while (!done.load()) {
      const int low = committed.load();
      const auto shown = desk->composed_surface(window);
      const int high = committing.load();
      if (!shown) continue;
      // The left half is the newest update; the right half may be older.
      const std::uint8_t level = shown->pixels[2], right = shown->pixels[(kSize - 1) * 4 + 2];
      for (UINT y = 0; y < kSize; ++y) {
        for (UINT x = 0; x < kSize; ++x) {
          const Pixel want{0, 0, x < kSize / 2 ? level : right, 255};
          Pixel got;
          std::memcpy(&got, &shown->pixels[(std::size_t{y} * kSize + x) * 4], 4);
          if (got != want) ++torn;
        }
      }
      if (right > level) ++torn;
      if (level > high) ++uncommitted;
      if (level < low) ++stale;
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  struct Join {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Join() {
      done = true;
      for (std::thread& t : threads) t.join();
    }
  } join{done, readers};
  for (int k = 1; k <= kFrames; ++k) {
    // Every third update is of the left half: the rest is copied over from
    // the frame shown, which the readers may be reading back just then.
    const bool partial = k % 3 == 0;
    const RECT left{0, 0, kSize / 2, kSize};
    Com<IDXGISurface> drawn;
    POINT at{};
    ASSERT_EQ(surface->BeginDraw(partial ? &left : nullptr, &drawn, &at), kS_OK);
    Com<ID3D11Texture2D> texture;
    ASSERT_EQ(drawn->QueryInterface(&texture), kS_OK);
    Com<ID3D11RenderTargetView> view;
    ASSERT_EQ(device->CreateRenderTargetView(texture.get(), nullptr, &view), kS_OK);
    const float colour[4] = {k / 255.0f, 0, 0, 1};
    const auto wide = static_cast<std::int32_t>(partial ? kSize / 2 : kSize);
    const D3D11_RECT area{at.x, at.y, at.x + wide, at.y + static_cast<std::int32_t>(kSize)};
    context->ClearView(view.get(), colour, &area, 1);
    view = {};
    ASSERT_EQ(surface->EndDraw(), kS_OK);
    committing = k;
    ASSERT_EQ(dcomp->Commit(), kS_OK);
    committed = k;
    // The readers start once there is a frame to show.
    if (k == 1) {
      for (int n = 0; n < 2; ++n) readers.emplace_back(reader);
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  readers.clear();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(uncommitted.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace tdr::test

namespace tdr::test {
namespace {

// One Vulkan device serves every simulated device: threads each with a
// desktop of its own draw and read back at the same time, each seeing only
// its own pixels.
TEST(D3D11VulkanThreads, DevicesOnSeveralThreadsShareTheProcessDevice) {
  if (!virtual_desktop::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  const std::uint64_t errors = virtual_desktop::vulkan_validation_errors();
  constexpr int kThreads = 3, kRounds = 10;
  std::array<int, kThreads> wrong{};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      auto desk = VirtualDesktop::create(virtual_desktop::sample_desktop());
      Com<ID3D11Device> device;
      Com<ID3D11DeviceContext> immediate;
      if (desk->D3D11CreateDevice(nullptr, kD3D_DRIVER_TYPE_HARDWARE, 0, 0, nullptr, 0, kD3D11_SDK_VERSION, &device,
                                  nullptr, &immediate) != kS_OK) {
        wrong[n] = -1;
        return;
      }
      Com<ID3D11DeviceContext1> context;
      immediate->QueryInterface(&context);
      D3D11_TEXTURE2D_DESC d;
      d.Width = d.Height = kSize;
      d.Format = kDXGI_FORMAT_B8G8R8A8_UNORM;
      d.BindFlags = kD3D11_BIND_RENDER_TARGET;
      Com<ID3D11Texture2D> target, staging;
      device->CreateTexture2D(&d, nullptr, &target);
      d.BindFlags = 0;
      d.Usage = kD3D11_USAGE_STAGING;
      d.CPUAccessFlags = kD3D11_CPU_ACCESS_READ;
      device->CreateTexture2D(&d, nullptr, &staging);
      Com<ID3D11RenderTargetView> rtv;
      device->CreateRenderTargetView(target.get(), nullptr, &rtv);
      for (int round = 0; round < kRounds; ++round) {
        // Each thread and round clears to a value of its own.
        const auto level = static_cast<std::uint8_t>(10 * n + round + 1);
        const float color[4] = {level / 255.0f, 0, 0, 1};
        context->ClearView(rtv.get(), color, nullptr, 0);
        context->CopyResource(staging.get(), target.get());
        D3D11_MAPPED_SUBRESOURCE m;
        if (context->Map(staging.get(), 0, kD3D11_MAP_READ, 0, &m) != kS_OK) {
          ++wrong[n];
          continue;
        }
        const auto* px = static_cast<const std::uint8_t*>(m.pData);
        if (px[2] != level || px[3] != 255) ++wrong[n];
        context->Unmap(staging.get(), 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(wrong[n], 0) << "thread " << n;
  EXPECT_EQ(virtual_desktop::vulkan_validation_errors(), errors) << virtual_desktop::vulkan_last_validation_message();
}

// A pixel shader whose loop the compiler cannot remove: every step needs the
// one before. On a 64 x 64 target one draw takes the CPU device far longer
// than the watchdog allows.
constexpr const char* kHeavy = R"(
struct Quad { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
Quad vs_full(uint v : SV_VertexID) {
  const float2 corner[6] = { float2(0, 0), float2(1, 0), float2(0, 1), float2(0, 1), float2(1, 0), float2(1, 1) };
  Quad q; q.uv = corner[v]; q.pos = float4(q.uv.x * 2 - 1, 1 - q.uv.y * 2, 0, 1); return q;
}
float4 ps_heavy(Quad q) : SV_Target {
  float acc = q.uv.x;
  [loop] for (int i = 0; i < 60000; ++i) {
    [unroll] for (int j = 0; j < 16; ++j) acc = frac(sin(acc * 12.9898 + float(i ^ j)) * 43758.5453);
  }
  return float4(acc, 0, 0, 1);
}
)";

struct DeviceRig {
  explicit DeviceRig(const std::shared_ptr<VirtualDesktop>& desk, UINT side) : side(side) {
    EXPECT_EQ(desk->D3D11CreateDevice(nullptr, kD3D_DRIVER_TYPE_HARDWARE, 0, 0, nullptr, 0, kD3D11_SDK_VERSION,
                                      &device, nullptr, &immediate),
              kS_OK);
    immediate->QueryInterface(&context);
    D3D11_TEXTURE2D_DESC d;
    d.Width = d.Height = side;
    d.Format = kDXGI_FORMAT_B8G8R8A8_UNORM;
    d.BindFlags = kD3D11_BIND_RENDER_TARGET;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &target), kS_OK);
    d.BindFlags = 0;
    d.Usage = kD3D11_USAGE_STAGING;
    d.CPUAccessFlags = kD3D11_CPU_ACCESS_READ;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &staging), kS_OK);
    EXPECT_EQ(device->CreateRenderTargetView(target.get(), nullptr, &rtv), kS_OK);
    ID3D11RenderTargetView* rtvs[] = {rtv.get()};
    context->OMSetRenderTargets(1, rtvs, nullptr);
    const D3D11_VIEWPORT vp{0, 0, static_cast<FLOAT>(side), static_cast<FLOAT>(side), 0, 1};
    context->RSSetViewports(1, &vp);
    context->IASetPrimitiveTopology(kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  }
  void use(const char* vs_entry, const char* ps_entry) {
    const auto code = [](const char* entry, const char* profile) {
      CompileBlobs b = default_hlsl_compiler()->D3DCompile(kHeavy, "heavy.hlsl", entry, profile, 0, 0);
      EXPECT_EQ(b.hr, kS_OK) << b.errors;
      return b.code;
    };
    const auto vs_code = code(vs_entry, "vs_5_0");
    const auto ps_code = code(ps_entry, "ps_5_0");
    ASSERT_EQ(device->CreateVertexShader(vs_code.data(), vs_code.size(), nullptr, &vs), kS_OK);
    ASSERT_EQ(device->CreatePixelShader(ps_code.data(), ps_code.size(), nullptr, &ps), kS_OK);
    context->VSSetShader(vs.get(), nullptr, 0);
    context->PSSetShader(ps.get(), nullptr, 0);
  }
  // Copies the target out and maps it: Map's answer, and the first pixel.
  HRESULT read(Pixel* first) {
    context->CopyResource(staging.get(), target.get());
    D3D11_MAPPED_SUBRESOURCE m;
    const HRESULT hr = context->Map(staging.get(), 0, kD3D11_MAP_READ, 0, &m);
    if (hr == kS_OK) {
      std::memcpy(first, m.pData, 4);
      context->Unmap(staging.get(), 0);
    }
    return hr;
  }
  UINT side;
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext> immediate;
  Com<ID3D11DeviceContext1> context;
  Com<ID3D11Texture2D> target, staging;
  Com<ID3D11RenderTargetView> rtv;
  Com<ID3D11VertexShader> vs;
  Com<ID3D11PixelShader> ps;
};

// The GPU's watchdog: a submission still running after 2 s hangs the device;
// the call that waited says DXGI_ERROR_DEVICE_HUNG, every later one
// DXGI_ERROR_DEVICE_REMOVED, and the removed reason stays HUNG. The hung
// work cannot be cancelled and finishes in the background: a device made
// afterwards draws at once, on a device of its own.
TEST(D3D11Watchdog, AHungSubmissionRemovesTheDeviceAndTheNextDeviceDraws) {
  if (!virtual_desktop::vulkan_available()) GTEST_SKIP() << "no Vulkan 1.1 device";
  using Clock = std::chrono::steady_clock;
  auto desk = VirtualDesktop::create(virtual_desktop::sample_desktop());
  DeviceRig hung(desk, 64);
  // A frame read back before the hang and kept mapped through it.
  Com<ID3D11Texture2D> held;
  D3D11_TEXTURE2D_DESC hd;
  hung.staging->GetDesc(&hd);
  ASSERT_EQ(hung.device->CreateTexture2D(&hd, nullptr, &held), kS_OK);
  const float blue[4] = {0, 0, 1, 1};
  hung.context->ClearView(hung.rtv.get(), blue, nullptr, 0);
  hung.context->CopyResource(held.get(), hung.target.get());
  D3D11_MAPPED_SUBRESOURCE before;
  ASSERT_EQ(hung.context->Map(held.get(), 0, kD3D11_MAP_READ, 0, &before), kS_OK);
  hung.use("vs_full", "ps_heavy");
  hung.context->Draw(6, 0);
  const auto start = Clock::now();
  Pixel px{};
  EXPECT_EQ(hung.read(&px), hresult(0x887A0006));  // DXGI_ERROR_DEVICE_HUNG
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 3.0);

  // Removed from then on, for every call that answers.
  constexpr HRESULT kRemoved = hresult(0x887A0005);
  EXPECT_EQ(hung.read(&px), kRemoved);
  D3D11_BUFFER_DESC bd;
  bd.ByteWidth = 16;
  bd.Usage = kD3D11_USAGE_DYNAMIC;
  bd.BindFlags = kD3D11_BIND_CONSTANT_BUFFER;
  bd.CPUAccessFlags = kD3D11_CPU_ACCESS_WRITE;
  Com<ID3D11Buffer> buffer;
  EXPECT_EQ(hung.device->CreateBuffer(&bd, nullptr, &buffer), kRemoved);
  Com<ID3D11Texture2D> texture;
  D3D11_TEXTURE2D_DESC td;
  td.Width = td.Height = 4;
  td.Format = kDXGI_FORMAT_B8G8R8A8_UNORM;
  td.BindFlags = kD3D11_BIND_RENDER_TARGET;
  EXPECT_EQ(hung.device->CreateTexture2D(&td, nullptr, &texture), kRemoved);
  EXPECT_EQ(hung.device->GetDeviceRemovedReason(), hresult(0x887A0006));
  // What the hung work was told to write is handed to no one: the frame
  // mapped before the hang is still the blue it was.
  for (UINT y = 0; y < 64; ++y) {
    for (UINT x = 0; x < 64; ++x) {
      Pixel p;
      std::memcpy(&p, static_cast<const std::uint8_t*>(before.pData) + y * before.RowPitch + x * 4, 4);
      ASSERT_EQ(p, (Pixel{255, 0, 0, 255})) << x << "," << y;
    }
  }
  hung.context->Unmap(held.get(), 0);
  held = {};

  // The next device draws while the hung work runs on.
  const auto next_start = Clock::now();
  DeviceRig next(desk, 8);
  EXPECT_EQ(next.device->GetDeviceRemovedReason(), kS_OK);
  const float green[4] = {0, 1, 0, 1};
  next.context->ClearView(next.rtv.get(), green, nullptr, 0);
  ASSERT_EQ(next.read(&px), kS_OK);
  EXPECT_EQ(px, (Pixel{0, 255, 0, 255}));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - next_start).count(), 2.0);

  // Letting go of everything the lost device made neither waits nor crashes.
  const auto release_start = Clock::now();
  hung = DeviceRig(desk, 1);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - release_start).count(), 1.0);
}

}  // namespace
}  // namespace tdr::test
