// Direct3D 11 textures and staging read-back, Direct2D drawing on DXGI
// surfaces and in CPU-readable bitmaps, DirectWrite text, DirectComposition
// and D3DCompile, through the native platform.

#include <cstring>
#include <string>
#include <vector>

#include "native_rig.hpp"
#include "platform/hlsl_compiler.hpp"

namespace tdr::test {
namespace {

using namespace platform;

// One device seen through five interfaces, filled in the order listed. A step that fails leaves
// its member and those that depend on it empty, so a test asserts the members it is going to use
// before touching them.
struct Device {
  Com<ID3D11Device> d3d;
  Com<ID3D11DeviceContext> context;
  Com<IDXGIDevice> dxgi;
  Com<ID2D1Device> d2d;
  Com<ID2D1DeviceContext> dc;
};

Device make_device() {
  Platform& p = native();
  Device d;
  D3D_FEATURE_LEVEL level = 0;
  // BGRA support is what lets Direct2D share this device; without the flag D2D1CreateDevice would
  // fail on it. The null feature level list asks for the runtime's default set, which can settle
  // below 11.0, so the level obtained is checked next.
  EXPECT_EQ(p.D3D11CreateDevice(nullptr, kD3D_DRIVER_TYPE_HARDWARE, 0, kD3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                kD3D11_SDK_VERSION, &d.d3d, &level, &d.context),
            kS_OK);
  EXPECT_GE(level, kD3D_FEATURE_LEVEL_11_0);
  // The function returns a value, so it cannot use the ASSERT macros, which need a void function.
  // It records the failure and hands back what it has.
  if (!d.d3d) return d;
  EXPECT_EQ(d.d3d->QueryInterface(&d.dxgi), kS_OK);
  // The Direct2D device is built on the DXGI side of the same Direct3D device. That shared base is
  // what allows make_target to wrap a Direct3D texture as a Direct2D bitmap without copying.
  EXPECT_EQ(p.D2D1CreateDevice(d.dxgi.get(), nullptr, &d.d2d), kS_OK);
  if (d.d2d) {
    EXPECT_EQ(d.d2d->CreateDeviceContext(kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &d.dc), kS_OK);
  }
  return d;
}

// The address of a description for the call it is written in.
const D3D11_TEXTURE2D_DESC* ptr(const D3D11_TEXTURE2D_DESC& desc) { return &desc; }

// The arguments must agree with each other: staging usage takes no bind flags and needs a CPU
// access flag, while default usage takes bind flags and no CPU access. Fields not assigned here
// keep the initial values of the struct.
D3D11_TEXTURE2D_DESC texture_desc(UINT w, UINT h, UINT usage, UINT bind, UINT cpu) {
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = w;
  desc.Height = h;
  desc.Format = kDXGI_FORMAT_B8G8R8A8_UNORM;
  desc.Usage = usage;
  desc.BindFlags = bind;
  desc.CPUAccessFlags = cpu;
  return desc;
}

// The texture's pixels through a staging copy, as the off-screen renderer
// reads them: BGRA words, rows top-down.
std::vector<std::uint32_t> read_back(Device& d, const Com<ID3D11Texture2D>& texture) {
  // The size comes from the texture itself because CopyResource needs both resources to have equal
  // dimensions. The format comes from texture_desc, so the texture passed in must be BGRA too.
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  Com<ID3D11Texture2D> staging;
  EXPECT_EQ(d.d3d->CreateTexture2D(ptr(texture_desc(desc.Width, desc.Height, kD3D11_USAGE_STAGING, 0,
                                                 kD3D11_CPU_ACCESS_READ)),
                                   nullptr, &staging),
            kS_OK);
  std::vector<std::uint32_t> pixels;
  if (!staging) return pixels;
  // A default-usage texture cannot be mapped for reading, hence the copy. The copy is only queued
  // here; Map, called without a do-not-wait flag, blocks until the GPU has finished it.
  d.context->CopyResource(staging.get(), texture.get());
  D3D11_MAPPED_SUBRESOURCE mapped;
  EXPECT_EQ(d.context->Map(staging.get(), 0, kD3D11_MAP_READ, 0, &mapped), kS_OK);
  // A failed map yields an empty vector. Tests that index into the result therefore assert its
  // size first.
  if (!mapped.pData) return pixels;
  EXPECT_GE(mapped.RowPitch, desc.Width * 4);
  pixels.resize(std::size_t{desc.Width} * desc.Height);
  // Rows are copied one at a time because the driver may pad them. With a width of 8 and a pitch
  // of 256, row 1 starts at byte 256 of the mapping but at element 8 of the vector, and only 32
  // bytes of it are pixels.
  for (UINT y = 0; y < desc.Height; ++y) {
    std::memcpy(&pixels[std::size_t{y} * desc.Width], static_cast<const std::uint8_t*>(mapped.pData) + y * mapped.RowPitch,
                desc.Width * 4);
  }
  d.context->Unmap(staging.get(), 0);
  return pixels;
}

// TARGET is what SetTarget requires of a bitmap. CANNOT_DRAW gives up using it as a drawing
// source. Premultiplied alpha is also the convention that premultiplied() builds its expected
// values in.
D2D1_BITMAP_PROPERTIES1 target_properties() {
  D2D1_BITMAP_PROPERTIES1 props;
  props.pixelFormat = {kDXGI_FORMAT_B8G8R8A8_UNORM, kD2D1_ALPHA_MODE_PREMULTIPLIED};
  props.bitmapOptions = kD2D1_BITMAP_OPTIONS_TARGET | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW;
  return props;
}

// A render-target texture with Direct2D drawing into it.
struct Target {
  // All three members refer to the same pixels: the surface is another interface of the texture,
  // and the bitmap wraps the surface. What Direct2D draws through the bitmap is therefore what
  // read_back finds in the texture.
  Com<ID3D11Texture2D> texture;
  Com<IDXGISurface> surface;
  Com<ID2D1Bitmap1> bitmap;
};

// Uses d.d3d and d.dc without testing them, so the caller must have asserted d.dc first. On
// failure the bitmap stays empty, and that is the member callers check.
Target make_target(Device& d, UINT w, UINT h) {
  Target t;
  EXPECT_EQ(d.d3d->CreateTexture2D(ptr(texture_desc(w, h, kD3D11_USAGE_DEFAULT,
                                                 kD3D11_BIND_RENDER_TARGET | kD3D11_BIND_SHADER_RESOURCE, 0)),
                                   nullptr, &t.texture),
            kS_OK);
  if (!t.texture) return t;
  EXPECT_EQ(t.texture->QueryInterface(&t.surface), kS_OK);
  if (!t.surface) return t;
  const D2D1_BITMAP_PROPERTIES1 props = target_properties();
  EXPECT_EQ(d.dc->CreateBitmapFromDxgiSurface(t.surface.get(), &props, &t.bitmap), kS_OK);
  return t;
}

TEST(NativeD3D11, TexturesDescribeThemselvesAndStartZeroed) {
  Device d = make_device();
  ASSERT_TRUE(d.d3d && d.context);
  Com<ID3D11Texture2D> texture;
  ASSERT_EQ(d.d3d->CreateTexture2D(ptr(texture_desc(8, 4, kD3D11_USAGE_DEFAULT, kD3D11_BIND_RENDER_TARGET, 0)), nullptr,
                                   &texture),
            kS_OK);
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 8u);
  EXPECT_EQ(desc.Height, 4u);
  EXPECT_EQ(desc.Format, kDXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(desc.BindFlags, kD3D11_BIND_RENDER_TARGET);
  // The surface is reached from the texture and the texture from the surface, so the conversion is
  // checked in both directions, and both descriptions must report the same size.
  Com<IDXGISurface> surface;
  ASSERT_EQ(texture->QueryInterface(&surface), kS_OK);
  DXGI_SURFACE_DESC sdesc;
  ASSERT_EQ(surface->GetDesc(&sdesc), kS_OK);
  EXPECT_EQ(sdesc.Width, 8u);
  EXPECT_EQ(sdesc.Height, 4u);
  Com<ID3D11Texture2D> back;
  EXPECT_EQ(surface->QueryInterface(&back), kS_OK);
  EXPECT_TRUE(back);
  // Nothing has drawn into the texture yet. If the read-back failed, this loop would have no
  // pixels to compare, but read_back would already have recorded the failure.
  for (std::uint32_t px : read_back(d, texture)) EXPECT_EQ(px, 0u);

  // Initial data is not part of this seam, and a zero-sized texture is refused by the device.
  EXPECT_EQ(d.d3d->CreateTexture2D(&desc, &desc, &texture), kE_INVALIDARG);
  // A fresh pointer, so that finding it empty afterwards shows that the refused call delivered
  // nothing. One zero side is enough for the refusal.
  Com<ID3D11Texture2D> none;
  EXPECT_TRUE(failed(d.d3d->CreateTexture2D(ptr(texture_desc(0, 4, kD3D11_USAGE_DEFAULT, 0, 0)), nullptr, &none)));
  EXPECT_FALSE(none);
  Com<ID3D11DeviceContext> context;
  d.d3d->GetImmediateContext(&context);
  EXPECT_TRUE(context);
}

// Premultiplied BGRA of a straight colour, as Direct2D stores it.
std::uint32_t premultiplied(float r, float g, float b, float a) {
  // Adding 0.5 before the truncating cast rounds to the nearest byte: 0.5 becomes 127.5, then 128.
  // Half-transparent red (1, 0, 0, 0.5) thus gives 0x80800000. Inputs must lie in 0 to 1, as
  // nothing is clamped and a larger value would spill into the next channel.
  auto byte = [](float v) { return static_cast<std::uint32_t>(v * 255.0f + 0.5f); };
  return byte(a) << 24 | byte(r * a) << 16 | byte(g * a) << 8 | byte(b * a);
}

// Compares the four channels separately, since a difference of one in a high byte is huge when
// seen as a whole word. With tolerance 1, 0x7F7F0000 matches 0x80800000, which covers devices that
// round one half down.
bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int x = static_cast<int>((a >> shift) & 0xFF), y = static_cast<int>((b >> shift) & 0xFF);
    if (x - y > tolerance || y - x > tolerance) return false;
  }
  return true;
}

TEST(NativeDirect2D, ClearAndRectanglesLandInTheTexture) {
  Device d = make_device();
  ASSERT_TRUE(d.dc);
  Target t = make_target(d, 32, 16);
  ASSERT_TRUE(t.bitmap);
  EXPECT_EQ(t.bitmap->GetPixelSize().width, 32u);
  EXPECT_EQ(t.bitmap->GetPixelSize().height, 16u);
  EXPECT_EQ(t.bitmap->GetOptions(), kD2D1_BITMAP_OPTIONS_TARGET | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW);

  Com<ID2D1SolidColorBrush> brush;
  ASSERT_EQ(d.dc->CreateSolidColorBrush(D2D1_COLOR_F{0.0f, 1.0f, 0.0f, 1.0f}, &brush), kS_OK);
  const D2D1_COLOR_F green = brush->GetColor();
  EXPECT_EQ(green.g, 1.0f);
  EXPECT_EQ(green.r, 0.0f);

  // The target has to be set before BeginDraw, and the clip pushed below has to be popped before
  // EndDraw, or EndDraw reports an error.
  d.dc->SetTarget(t.bitmap.get());
  d.dc->BeginDraw();
  const D2D1_COLOR_F half_red{1.0f, 0.0f, 0.0f, 0.5f};
  // Clear takes a straight colour and replaces pixels without blending, so the stored value is the
  // premultiplied form of half_red whatever the texture held before.
  d.dc->Clear(&half_red);
  // The right half green, clipped to its own column range.
  d.dc->PushAxisAlignedClip(D2D1_RECT_F{16, 0, 32, 16}, kD2D1_ANTIALIAS_MODE_ALIASED);
  // The shape covers the whole target and its radii are zero, so the clip alone keeps green out of
  // the left half. The aliased clip mode gives a hard edge, which lets columns 15 and 16 be
  // checked as pure colours.
  d.dc->FillRoundedRectangle(D2D1_ROUNDED_RECT{D2D1_RECT_F{0, 0, 32, 16}, 0, 0}, brush.get());
  d.dc->PopAxisAlignedClip();
  // The drawing calls return nothing; their errors surface here. EndDraw also flushes the batched
  // commands, so the texture must not be read before it.
  ASSERT_EQ(d.dc->EndDraw(), kS_OK);
  d.dc->SetTarget(nullptr);

  const std::vector<std::uint32_t> pixels = read_back(d, t.texture);
  ASSERT_EQ(pixels.size(), 32u * 16u);
  const std::uint32_t red = premultiplied(1, 0, 0, 0.5f), full_green = premultiplied(0, 1, 0, 1);
  // The columns are the outer edges and the two neighbours of the clip edge, on the first, a
  // middle and the last row. Pixel (16, 7) is element 7 * 32 + 16 = 240.
  for (int y : {0, 7, 15}) {
    for (int x : {0, 15}) EXPECT_TRUE(near(pixels[y * 32 + x], red, 1)) << x << "," << y << std::hex << pixels[y * 32 + x];
    for (int x : {16, 31}) EXPECT_TRUE(near(pixels[y * 32 + x], full_green, 1)) << x << "," << y;
  }
}

TEST(NativeDirect2D, CpuBitmapsCopyAndMap) {
  Device d = make_device();
  ASSERT_TRUE(d.dc);
  // A 4x2 source with known pixels, copied into a CPU-readable bitmap.
  const std::uint32_t src[8] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0x80808080,
                                0x00000000, 0x40404040, 0xFFFFFFFF, 0xFF123456};
  D2D1_BITMAP_PROPERTIES1 props;
  props.pixelFormat = {kDXGI_FORMAT_B8G8R8A8_UNORM, kD2D1_ALPHA_MODE_PREMULTIPLIED};
  Com<ID2D1Bitmap1> source, readable;
  // The pitch of 16 is four pixels of four bytes, with no padding between the two source rows.
  ASSERT_EQ(d.dc->CreateBitmap(D2D1_SIZE_U{4, 2}, src, 16, props, &source), kS_OK);
  // Direct2D accepts CPU_READ only together with CANNOT_DRAW. Such a bitmap can be neither a
  // target nor a source, so its pixels have to arrive through CopyFromBitmap.
  props.bitmapOptions = kD2D1_BITMAP_OPTIONS_CPU_READ | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW;
  ASSERT_EQ(d.dc->CreateBitmap(D2D1_SIZE_U{4, 2}, nullptr, 0, props, &readable), kS_OK);
  // The null point and null rectangle mean the whole source placed at the origin. Both bitmaps
  // share size and format, as the copy needs.
  ASSERT_EQ(readable->CopyFromBitmap(nullptr, source.get(), nullptr), kS_OK);
  D2D1_MAPPED_RECT mapped;
  ASSERT_EQ(readable->Map(kD2D1_MAP_OPTIONS_READ, &mapped), kS_OK);
  ASSERT_NE(mapped.bits, nullptr);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      std::uint32_t px;
      // The step between rows is the pitch reported by Map, which can exceed the 16 bytes of a
      // row. The comparison is exact because a copy neither blends nor rounds.
      std::memcpy(&px, mapped.bits + y * mapped.pitch + x * 4, 4);
      EXPECT_EQ(px, src[y * 4 + x]) << x << "," << y;
    }
  }
  EXPECT_EQ(readable->Unmap(), kS_OK);
}

TEST(NativeDirect2D, ForeignObjectsAreRefused) {
  Device d = make_device();
  ASSERT_TRUE(d.dc);
  struct Foreign : IDXGISurface {
    // This object implements the interface but has no native surface behind it. Its GetDesc
    // succeeds, so the refusal expected below cannot be put down to a failing description.
    HRESULT GetDesc(DXGI_SURFACE_DESC*) override { return kS_OK; }
    HRESULT QueryInterface(Com<ID3D11Texture2D>*) override { return kE_NOINTERFACE; }
  } foreign;
  Com<ID2D1Bitmap1> bitmap;
  EXPECT_EQ(d.dc->CreateBitmapFromDxgiSurface(&foreign, nullptr, &bitmap), kE_INVALIDARG);
  struct ForeignBrush : ID2D1SolidColorBrush {
    D2D1_COLOR_F GetColor() override { return {}; }
  } brush;
  Target t = make_target(d, 4, 4);
  ASSERT_TRUE(t.bitmap);
  d.dc->SetTarget(t.bitmap.get());
  d.dc->BeginDraw();
  // The call has no return value, so the refused brush can only be reported by EndDraw. The empty
  // BeginDraw and EndDraw pair that follows shows that the error is delivered once and does not
  // stick to the context.
  d.dc->FillRoundedRectangle(D2D1_ROUNDED_RECT{D2D1_RECT_F{0, 0, 4, 4}, 0, 0}, &brush);
  EXPECT_EQ(d.dc->EndDraw(), kE_INVALIDARG);
  d.dc->BeginDraw();
  EXPECT_EQ(d.dc->EndDraw(), kS_OK);
  d.dc->SetTarget(nullptr);
  EXPECT_EQ(native().D2D1CreateDevice(nullptr, nullptr, &d.d2d), kE_INVALIDARG);
}

TEST(NativeDirectWrite, AMissingFamilyFallsBackToOneThatDraws) {
  Platform& p = native();
  Com<IDWriteFactory> factory;
  ASSERT_EQ(p.DWriteCreateFactory(kDWRITE_FACTORY_TYPE_SHARED, &factory), kS_OK);
  Com<IDWriteTextFormat> format;
  // The null collection means the system's installed fonts. Creating a format does not require the
  // named family to exist, which is why the name read back below is only checked for not being
  // empty.
  ASSERT_EQ(factory->CreateTextFormat(u"Segoe UI", nullptr, kDWRITE_FONT_WEIGHT_NORMAL, kDWRITE_FONT_STYLE_NORMAL,
                                      kDWRITE_FONT_STRETCH_NORMAL, 12.0f, u"en-us", &format),
            kS_OK);
  EXPECT_EQ(format->GetFontSize(), 12.0f);
  EXPECT_EQ(format->GetFontWeight(), kDWRITE_FONT_WEIGHT_NORMAL);
  std::u16string family;
  EXPECT_EQ(format->GetFontFamilyName(&family), kS_OK);
  EXPECT_FALSE(family.empty());
  EXPECT_EQ(format->SetTextAlignment(kDWRITE_TEXT_ALIGNMENT_CENTER), kS_OK);
  EXPECT_EQ(format->GetTextAlignment(), kDWRITE_TEXT_ALIGNMENT_CENTER);
  EXPECT_EQ(format->SetParagraphAlignment(kDWRITE_PARAGRAPH_ALIGNMENT_NEAR), kS_OK);
  EXPECT_EQ(format->SetWordWrapping(kDWRITE_WORD_WRAPPING_WRAP), kS_OK);
  EXPECT_EQ(format->GetWordWrapping(), kDWRITE_WORD_WRAPPING_WRAP);
  Com<IDWriteInlineObject> ellipsis;
  ASSERT_EQ(factory->CreateEllipsisTrimmingSign(format.get(), &ellipsis), kS_OK);
  // Character granularity cuts the text at any character once it no longer fits its layout box,
  // and the ellipsis object, made from the same format, marks the cut.
  const DWRITE_TRIMMING trimming{kDWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
  EXPECT_EQ(format->SetTrimming(&trimming, ellipsis.get()), kS_OK);

  const std::u16string text = u"Recycle Bin";
  Com<IDWriteTextLayout> layout;
  // The length is passed explicitly, so the text needs no terminator. The 74 by 40 box is the
  // limit for wrapping and trimming, not the size of the text.
  ASSERT_EQ(factory->CreateTextLayout(text.c_str(), static_cast<UINT32>(text.size()), format.get(), 74.0f, 40.0f,
                                      &layout),
            kS_OK);
  DWRITE_TEXT_METRICS metrics;
  ASSERT_EQ(layout->GetMetrics(&metrics), kS_OK);
  // The bounds are loose because the font that is really used varies between systems, and with it
  // the width, the line height and whether the label wraps.
  EXPECT_GT(metrics.width, 20.0f);
  EXPECT_LE(metrics.width, 74.0f);
  EXPECT_GE(metrics.lineCount, 1u);
  EXPECT_GT(metrics.height, 8.0f);

  // Drawn white on a transparent target, the text covers some pixels.
  Device d = make_device();
  ASSERT_TRUE(d.dc);
  Target t = make_target(d, 80, 40);
  ASSERT_TRUE(t.bitmap);
  Com<ID2D1SolidColorBrush> white;
  ASSERT_EQ(d.dc->CreateSolidColorBrush(D2D1_COLOR_F{1, 1, 1, 1}, &white), kS_OK);
  d.dc->SetTarget(t.bitmap.get());
  d.dc->BeginDraw();
  // A null colour clears to transparent black, so any alpha found later comes from the glyphs.
  d.dc->Clear(nullptr);
  // With the origin at x = 3, the 74-wide box ends at 77 and stays inside the 80-pixel target.
  d.dc->DrawTextLayout(D2D1_POINT_2F{3, 0}, layout.get(), white.get(), kD2D1_DRAW_TEXT_OPTIONS_NONE);
  ASSERT_EQ(d.dc->EndDraw(), kS_OK);
  d.dc->SetTarget(nullptr);
  std::size_t inked = 0;
  // Only pixels with alpha above 0x40, about a quarter of full coverage, count as ink, so faint
  // antialiased edges alone cannot satisfy the test.
  for (std::uint32_t px : read_back(d, t.texture)) inked += (px >> 24) > 0x40;
  EXPECT_GT(inked, 30u) << "the label drew nothing in " << std::string(family.begin(), family.end());

  // A format from another platform is refused.
  struct ForeignFormat : IDWriteTextFormat {
    // The overrides answer with success or zero, so a refusal has to come from recognising that
    // the object is not the platform's own, not from one of these calls failing.
    HRESULT SetTextAlignment(UINT) override { return kS_OK; }
    HRESULT SetParagraphAlignment(UINT) override { return kS_OK; }
    HRESULT SetWordWrapping(UINT) override { return kS_OK; }
    HRESULT SetTrimming(const DWRITE_TRIMMING*, IDWriteInlineObject*) override { return kS_OK; }
    UINT GetWordWrapping() override { return 0; }
    UINT GetTextAlignment() override { return 0; }
    UINT GetParagraphAlignment() override { return 0; }
    FLOAT GetFontSize() override { return 0; }
    UINT GetFontWeight() override { return 0; }
    UINT GetFontStyle() override { return 0; }
    HRESULT GetFontFamilyName(std::u16string*) override { return kS_OK; }
  } foreign;
  EXPECT_EQ(factory->CreateTextLayout(u"x", 1, &foreign, 10, 10, &layout), kE_INVALIDARG);
}

// Wine has no DirectComposition: the device cannot be made, and the overlay
// reports that step (see the backend tests).
TEST(NativeDirectComposition, DeviceIsNotImplementedUnderWine) {
  Device d = make_device();
  ASSERT_TRUE(d.dxgi);
  Com<IDCompositionDevice> dcomp;
  // Works on the DXGI device alone. Where the call succeeds the test skips, and GTEST_SKIP also
  // returns, so the checks after it run only on a failure code.
  const HRESULT hr = native().DCompositionCreateDevice(d.dxgi.get(), &dcomp);
  if (succeeded(hr)) GTEST_SKIP() << "this system has DirectComposition";
  EXPECT_EQ(hr, kE_NOTIMPL);
  EXPECT_FALSE(dcomp);
}

constexpr std::string_view kSimpleShaders = R"(
struct VSOut { float4 pos : SV_Position; float4 color : COLOR0; };
VSOut vs_main(float2 p : POSITION, float4 c : COLOR0) {
  VSOut o;
  o.pos = float4(p, 0.0, 1.0);
  o.color = c;
  return o;
}
float4 ps_main(VSOut i) : SV_Target { return i.color; }
)";

TEST(NativeD3DCompile, SimpleProgramsCompileToBytecode) {
  auto compiler = default_hlsl_compiler();
  // Both entry points live in the same source text; each pass picks one and compiles it for the
  // matching shader stage.
  for (const auto& [entry, target] : {std::pair{"vs_main", "vs_5_0"}, std::pair{"ps_main", "ps_5_0"}}) {
    SCOPED_TRACE(entry);
    const CompileBlobs blobs = compiler->D3DCompile(kSimpleShaders, "tdr.hlsl", entry, target, kCompileStrictOptimized, 0);
    ASSERT_EQ(blobs.hr, kS_OK) << blobs.errors;
    ASSERT_TRUE(blobs.has_code);
    // This has to stay an ASSERT: the next line forms begin() + 4, which is valid only if the code
    // has at least that many bytes. DXBC is the tag that opens a compiled shader container.
    ASSERT_GE(blobs.code.size(), 32u);
    EXPECT_EQ(std::string(blobs.code.begin(), blobs.code.begin() + 4), "DXBC");
  }
}

TEST(NativeD3DCompile, ErrorsComeBackAsMessages) {
  auto compiler = default_hlsl_compiler();
  const CompileBlobs blobs =
      compiler->D3DCompile("float4 ps_main() : SV_Target { return undefined_name; }", "tdr.hlsl", "ps_main", "ps_5_0",
                           kCompileStrictOptimized, 0);
  // The failure must show in the result code and in the text, with no bytecode alongside, so a
  // caller may test either the code or has_code.
  EXPECT_TRUE(failed(blobs.hr));
  EXPECT_FALSE(blobs.has_code);
  EXPECT_TRUE(blobs.has_errors);
  EXPECT_FALSE(blobs.errors.empty());
  // The description has to carry both the hexadecimal code and the system's wording. The second
  // search relies on that wording being English.
  const std::string text = compiler->describe(kE_INVALIDARG);
  EXPECT_NE(text.find("0x80070057"), std::string::npos);
  EXPECT_NE(text.find("parameter"), std::string::npos);
}


// ---- the Direct3D 11 pipeline ---------------------------------------------------------

// Instanced quads: a per-vertex corner (slot 0) and a per-instance rectangle
// in pixels and colour (slot 1), placed with the target's size from a
// constant buffer; a copy that samples one target into another, its texture
// coordinate from the pixel position and the same constant buffer.
constexpr std::string_view kQuadShaders = R"(
cbuffer Canvas : register(b0) { float4 size; };
struct VSOut { float4 pos : SV_Position; float4 color : COLOR0; };
VSOut vs_quad(float2 corner : POSITION, float4 rect : TEXCOORD0, float4 color : TEXCOORD1) {
  VSOut o;
  float2 p = rect.xy + corner * rect.zw;
  o.pos = float4(p.x / size.x * 2.0 - 1.0, 1.0 - p.y / size.y * 2.0, 0.0, 1.0);
  o.color = color;
  return o;
}
float4 ps_color(VSOut i) : SV_Target { return i.color; }
Texture2D source : register(t0);
SamplerState nearest : register(s0);
float4 ps_copy(VSOut i) : SV_Target { return source.Sample(nearest, i.pos.xy / size.xy); }
)";

// A compile failure is recorded with its messages and the code is returned all the same, so
// callers assert that the result is not empty before creating shaders from it.
std::vector<std::uint8_t> compiled(const char* entry, const char* target) {
  const CompileBlobs blobs =
      default_hlsl_compiler()->D3DCompile(kQuadShaders, "quad.hlsl", entry, target, kCompileStrictOptimized, 0);
  EXPECT_EQ(blobs.hr, kS_OK) << entry << ": " << blobs.errors;
  return blobs.code;
}

struct Rgba {
  // The channels are premultiplied wherever this type is used, and the defaults make an empty
  // initialiser transparent black.
  float r = 0, g = 0, b = 0, a = 0;
};
// Premultiplied colour over what is there.
Rgba over(Rgba src, Rgba dst) {
  // The same sum as the blend state in the quad test, colour and alpha alike. Green {0, 0.5, 0,
  // 0.5} over opaque red has k = 0.5 and gives {0.5, 0.5, 0, 1}.
  const float k = 1 - src.a;
  return {src.r + dst.r * k, src.g + dst.g * k, src.b + dst.b * k, src.a + dst.a * k};
}
std::uint32_t bgra(Rgba c) {
  // Unlike premultiplied(), this does not multiply by alpha, because the colour already is. {0.5,
  // 0.5, 0, 1} becomes 0xFF808000.
  auto byte = [](float v) { return static_cast<std::uint32_t>(v * 255.0f + 0.5f); };
  return byte(c.a) << 24 | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

struct Quad {
  // Copied byte for byte into the instance buffer. The input layout expects the rectangle at
  // offset 0 and the colour at offset 16, so the order and types of these fields must change
  // together with it.
  float x, y, w, h;
  Rgba color;
};

// The count is in elements, and sizeof(T) * count must fit in the buffer. WRITE_DISCARD hands out
// memory with undefined contents, so everything the next draw reads has to be written again. A
// failed ASSERT leaves only this helper; the calling test goes on.
template <class T>
void write_discard(Device& d, const Com<ID3D11Buffer>& buffer, const T* data, std::size_t count) {
  D3D11_MAPPED_SUBRESOURCE mapped;
  ASSERT_EQ(d.context->Map(buffer.get(), 0, kD3D11_MAP_WRITE_DISCARD, 0, &mapped), kS_OK);
  ASSERT_NE(mapped.pData, nullptr);
  std::memcpy(mapped.pData, data, sizeof(T) * count);
  d.context->Unmap(buffer.get(), 0);
}

Com<ID3D11Buffer> dynamic_buffer(Device& d, UINT bytes, UINT bind) {
  // Dynamic usage with CPU write access is what permits WRITE_DISCARD. For a constant buffer,
  // bytes must be a multiple of 16.
  D3D11_BUFFER_DESC desc;
  desc.ByteWidth = bytes;
  desc.Usage = kD3D11_USAGE_DYNAMIC;
  desc.BindFlags = bind;
  desc.CPUAccessFlags = kD3D11_CPU_ACCESS_WRITE;
  Com<ID3D11Buffer> buffer;
  EXPECT_EQ(d.d3d->CreateBuffer(&desc, nullptr, &buffer), kS_OK);
  return buffer;
}

// Two instanced quads blended over cleared rectangles under a scissor, then
// copied into a second target by sampling the first, both read back through
// staging textures and compared with what the rules of the pipeline give.
TEST(NativeD3D11, InstancedQuadsBlendOverClearedRectanglesAndSampleBack) {
  Device d = make_device();
  ASSERT_TRUE(d.d3d && d.context);
  constexpr UINT W = 16, H = 8;
  // ClearView belongs to this newer interface. It is the same immediate context as d.context, so
  // buffer writes through one and draws through the other take effect in call order.
  Com<ID3D11DeviceContext1> context;
  ASSERT_EQ(d.context->QueryInterface(&context), kS_OK);
  ASSERT_TRUE(context);

  // Shaders and the layout: one per-vertex and two per-instance elements.
  const std::vector<std::uint8_t> vs = compiled("vs_quad", "vs_5_0"), ps = compiled("ps_color", "ps_5_0"),
                                  copy_ps = compiled("ps_copy", "ps_5_0");
  ASSERT_FALSE(vs.empty() || ps.empty() || copy_ps.empty());
  Com<ID3D11VertexShader> vertex;
  Com<ID3D11PixelShader> pixel, copy;
  ASSERT_EQ(d.d3d->CreateVertexShader(vs.data(), vs.size(), nullptr, &vertex), kS_OK);
  ASSERT_EQ(d.d3d->CreatePixelShader(ps.data(), ps.size(), nullptr, &pixel), kS_OK);
  ASSERT_EQ(d.d3d->CreatePixelShader(copy_ps.data(), copy_ps.size(), nullptr, &copy), kS_OK);
  // Slot 1 holds Quad records: the rectangle at byte 0, the colour at byte 16. The step rate of 1
  // advances them once per instance, while slot 0 advances per vertex.
  const D3D11_INPUT_ELEMENT_DESC elements[] = {
      {"POSITION", 0, kDXGI_FORMAT_R32G32_FLOAT, 0, 0, kD3D11_INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 1, 0, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
      {"TEXCOORD", 1, kDXGI_FORMAT_R32G32B32A32_FLOAT, 1, 16, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
  };
  Com<ID3D11InputLayout> layout;
  ASSERT_EQ(d.d3d->CreateInputLayout(elements, 3, vs.data(), vs.size(), &layout), kS_OK);
  // Bytecode that is not a shader is refused.
  Com<ID3D11VertexShader> bad;
  EXPECT_TRUE(failed(d.d3d->CreateVertexShader(elements, sizeof elements, nullptr, &bad)));
  EXPECT_FALSE(bad);

  // Buffers: the corners as initial data, instances and the canvas size
  // written with WRITE_DISCARD.
  const float corners[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  D3D11_BUFFER_DESC vdesc;
  vdesc.ByteWidth = sizeof corners;
  vdesc.BindFlags = kD3D11_BIND_VERTEX_BUFFER;
  D3D11_SUBRESOURCE_DATA initial;
  initial.pSysMem = corners;
  Com<ID3D11Buffer> vertices;
  ASSERT_EQ(d.d3d->CreateBuffer(&vdesc, &initial, &vertices), kS_OK);
  D3D11_BUFFER_DESC described;
  vertices->GetDesc(&described);
  EXPECT_EQ(described.ByteWidth, sizeof corners);
  EXPECT_EQ(described.BindFlags, kD3D11_BIND_VERTEX_BUFFER);
  Com<ID3D11Buffer> instances = dynamic_buffer(d, 4 * sizeof(Quad), kD3D11_BIND_VERTEX_BUFFER);
  Com<ID3D11Buffer> canvas = dynamic_buffer(d, 16, kD3D11_BIND_CONSTANT_BUFFER);
  ASSERT_TRUE(instances && canvas);
  // The shader reads only x and y; the two zeros fill up the float4 to the 16 bytes of the buffer.
  const float size[4] = {W, H, 0, 0};
  write_discard(d, canvas, size, 4);

  // Targets and their views; the states.
  Com<ID3D11Texture2D> first, second;
  for (Com<ID3D11Texture2D>* t : {&first, &second}) {
    ASSERT_EQ(d.d3d->CreateTexture2D(ptr(texture_desc(W, H, kD3D11_USAGE_DEFAULT,
                                                   kD3D11_BIND_RENDER_TARGET | kD3D11_BIND_SHADER_RESOURCE, 0)),
                                     nullptr, t),
              kS_OK);
  }
  Com<ID3D11RenderTargetView> first_rtv, second_rtv;
  Com<ID3D11ShaderResourceView> first_srv;
  ASSERT_EQ(d.d3d->CreateRenderTargetView(first.get(), nullptr, &first_rtv), kS_OK);
  ASSERT_EQ(d.d3d->CreateRenderTargetView(second.get(), nullptr, &second_rtv), kS_OK);
  ASSERT_EQ(d.d3d->CreateShaderResourceView(first.get(), nullptr, &first_srv), kS_OK);
  D3D11_SAMPLER_DESC sdesc;
  // Point filtering returns single texels unmixed, without which the copy could not be compared
  // exactly.
  sdesc.Filter = kD3D11_FILTER_MIN_MAG_MIP_POINT;
  Com<ID3D11SamplerState> sampler;
  ASSERT_EQ(d.d3d->CreateSamplerState(&sdesc, &sampler), kS_OK);
  D3D11_BLEND_DESC bdesc;
  auto& rt = bdesc.RenderTarget[0];
  rt.BlendEnable = 1;
  // Source factor ONE fits premultiplied colours; SRC_ALPHA would apply alpha a second time.
  // Colour and alpha use the same factors, as over() does.
  rt.SrcBlend = rt.SrcBlendAlpha = kD3D11_BLEND_ONE;
  rt.DestBlend = rt.DestBlendAlpha = kD3D11_BLEND_INV_SRC_ALPHA;
  Com<ID3D11BlendState> blend;
  ASSERT_EQ(d.d3d->CreateBlendState(&bdesc, &blend), kS_OK);
  D3D11_RASTERIZER_DESC rdesc;
  // Without culling the winding of the strip does not matter. The scissor rectangle set later has
  // an effect only because it is enabled here.
  rdesc.CullMode = kD3D11_CULL_NONE;
  rdesc.ScissorEnable = 1;
  Com<ID3D11RasterizerState> raster;
  ASSERT_EQ(d.d3d->CreateRasterizerState(&rdesc, &raster), kS_OK);

  // Blue everywhere, then white in a rectangle; ClearView ignores the
  // scissor set below. Wine 8's ClearView is a stub that leaves the target
  // as it was (zero).
  const bool clears = !under_wine();
  const Rgba blue{0, 0, 1, 1}, white{1, 1, 1, 1};
  const FLOAT blue_f[4] = {blue.r, blue.g, blue.b, blue.a}, white_f[4] = {1, 1, 1, 1};
  const D3D11_RECT cleared{12, 0, 16, 8};
  context->ClearView(first_rtv.get(), blue_f, nullptr, 0);
  context->ClearView(first_rtv.get(), white_f, &cleared, 1);

  // An opaque red quad, and a half-transparent green one over it, clipped
  // by the scissor at x = 10.
  const Quad quads[2] = {{1, 1, 4, 3, {1, 0, 0, 1}}, {3, 2, 10, 4, {0, 0.5f, 0, 0.5f}}};
  write_discard(d, instances, quads, 2);
  const D3D11_RECT scissor{0, 0, 10, 8};
  const D3D11_VIEWPORT viewport{0, 0, W, H, 0, 1};
  ID3D11Buffer* const slots[2] = {vertices.get(), instances.get()};
  // The strides are the record sizes of the two slots: two floats per corner, one Quad per
  // instance.
  const UINT strides[2] = {8, sizeof(Quad)}, offsets[2] = {0, 0};
  ID3D11Buffer* const constants[1] = {canvas.get()};
  ID3D11RenderTargetView* const first_target[1] = {first_rtv.get()};
  context->IASetInputLayout(layout.get());
  context->IASetVertexBuffers(0, 2, slots, strides, offsets);
  context->IASetPrimitiveTopology(kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  context->VSSetShader(vertex.get(), nullptr, 0);
  context->VSSetConstantBuffers(0, 1, constants);
  context->PSSetShader(pixel.get(), nullptr, 0);
  context->OMSetRenderTargets(1, first_target, nullptr);
  context->OMSetBlendState(blend.get(), nullptr, 0xFFFFFFFF);
  context->RSSetState(raster.get());
  context->RSSetViewports(1, &viewport);
  context->RSSetScissorRects(1, &scissor);
  // Four strip vertices for each of two instances. Instances are blended in order, so the green
  // quad goes over the red one, just as the loop below applies them.
  context->DrawInstanced(4, 2, 0, 0);

  std::vector<std::uint32_t> want(W * H);
  for (UINT y = 0; y < H; ++y) {
    for (UINT x = 0; x < W; ++x) {
      const bool in_clear = static_cast<int>(x) >= cleared.left && static_cast<int>(x) < cleared.right;
      Rgba c = !clears ? Rgba{} : in_clear ? white : blue;
      // A pixel is covered when its centre is inside, with left and top edges included and right
      // and bottom excluded. Pixel (4, 2) has its centre at (4.5, 2.5), inside both quads, so blue
      // turns red, then {0.5, 0.5, 0, 1}.
      const float cx = x + 0.5f, cy = y + 0.5f;
      for (const Quad& q : quads) {
        const bool covered = cx >= q.x && cx < q.x + q.w && cy >= q.y && cy < q.y + q.h;
        if (covered && static_cast<int>(x) < scissor.right) c = over(q.color, c);
      }
      want[y * W + x] = bgra(c);
    }
  }
  const std::vector<std::uint32_t> drawn = read_back(d, first);
  ASSERT_EQ(drawn.size(), want.size());
  int wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The counter rises for each mismatch, but only the first four are printed, so a completely
    // wrong picture does not flood the log.
    if (!near(drawn[i], want[i], 1) && ++wrong <= 4) {
      ADD_FAILURE() << i % W << "," << i / W << std::hex << ": " << drawn[i] << " want " << want[i];
    }
  }
  EXPECT_EQ(wrong, 0);

  // The copy: one full-target quad from a rewritten instance buffer, drawn
  // with Draw (instance 0), no blending, sampling the first target.
  const Quad whole[1] = {{0, 0, W, H, {}}};
  write_discard(d, instances, whole, 1);
  const D3D11_RECT everything{0, 0, W, H};
  ID3D11RenderTargetView* const second_target[1] = {second_rtv.get()};
  ID3D11ShaderResourceView* const views[1] = {first_srv.get()};
  ID3D11SamplerState* const samplers[1] = {sampler.get()};
  // The first texture must leave the output stage before it is bound as a shader resource below;
  // Direct3D does not allow a resource to be read and written at once and would bind null instead.
  context->OMSetRenderTargets(1, second_target, nullptr);
  context->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
  // The rasterizer state still has the scissor enabled, so the old rectangle would cut the copy
  // off at x = 10.
  context->RSSetScissorRects(1, &everything);
  context->PSSetShader(copy.get(), nullptr, 0);
  // The earlier binding was for the vertex stage only, and ps_copy divides by the same size. Pixel
  // (4, 2) has position (4.5, 2.5), giving (4.5 / 16, 2.5 / 8), the exact centre of that texel.
  context->PSSetConstantBuffers(0, 1, constants);
  context->PSSetShaderResources(0, 1, views);
  context->PSSetSamplers(0, 1, samplers);
  context->Draw(4, 0);
  ID3D11ShaderResourceView* const unbound[1] = {nullptr};
  context->PSSetShaderResources(0, 1, unbound);
  context->ClearState();
  // The comparison is with the pixels actually drawn, not the computed ones, so it needs no
  // tolerance: a point-sampled copy between equal formats keeps each byte.
  EXPECT_EQ(read_back(d, second), drawn);

  // Views of a resource from elsewhere are refused.
  struct Foreign : ID3D11Resource {} foreign;
  Com<ID3D11RenderTargetView> none;
  EXPECT_EQ(d.d3d->CreateRenderTargetView(&foreign, nullptr, &none), kE_INVALIDARG);
  Com<ID3D11ShaderResourceView> no_view;
  EXPECT_EQ(d.d3d->CreateShaderResourceView(&foreign, nullptr, &no_view), kE_INVALIDARG);
  EXPECT_FALSE(none || no_view);
}

// Direct3D matches the layout's elements to the vertex shader's inputs by
// semantic: a layout that lacks one of them is refused.
TEST(NativeD3D11, ALayoutWithoutAShaderInputIsRefused) {
  Device d = make_device();
  ASSERT_TRUE(d.d3d);
  const std::vector<std::uint8_t> vs = compiled("vs_quad", "vs_5_0");
  ASSERT_FALSE(vs.empty());
  // vs_quad also reads TEXCOORD1 for its colour, and that is the element left out. The two present
  // match the layout that the quad test creates successfully.
  const D3D11_INPUT_ELEMENT_DESC elements[] = {
      {"POSITION", 0, kDXGI_FORMAT_R32G32_FLOAT, 0, 0, kD3D11_INPUT_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, kDXGI_FORMAT_R32G32B32A32_FLOAT, 1, 0, kD3D11_INPUT_PER_INSTANCE_DATA, 1},
  };
  Com<ID3D11InputLayout> layout;
  EXPECT_TRUE(failed(d.d3d->CreateInputLayout(elements, 2, vs.data(), vs.size(), &layout)));
  EXPECT_FALSE(layout);
}

}  // namespace
}  // namespace tdr::test
