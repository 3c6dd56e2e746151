// The virtual desktop's textures and Direct2D targets: a CopyResource is a
// copy however the pixels are kept, a transparent Clear leaves nothing
// behind however little of the target it rewrites, and text drawn frame
// after frame has the pixels of text drawn afresh.

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "d3d_textures.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"
#include "platform/virtual/draw/graphics_objects.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using platform::virtual_desktop::TextPainter;
using platform::virtual_desktop::TextProps;
using platform::virtual_desktop::VirtualDesktop;

constexpr UINT kW = 64, kH = 48;

// Two render targets and a staging texture of one size, Direct2D over the
// same device, and a label layout.
// A premultiplied pixel of noise: a third transparent, then opaque or not
// as often, each colour no more than its alpha.
std::uint32_t premultiplied_noise(std::mt19937& noise) {
  const std::uint32_t a = noise() % 3 == 0 ? 0 : noise() % 2 == 0 ? 255 : noise() % 256;
  const auto channel = [&] { return a == 0 ? 0 : noise() % (a + 1); };
  return a << 24 | channel() << 16 | channel() << 8 | channel();
}

struct Rig {
  Rig() : desk(VirtualDesktop::create(platform::virtual_desktop::sample_desktop())) {
    EXPECT_EQ(desk->D3D11CreateDevice(nullptr, kD3D_DRIVER_TYPE_HARDWARE, 0, kD3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                      nullptr, 0, kD3D11_SDK_VERSION, &device, nullptr, &immediate),
              kS_OK);
    Com<IDXGIDevice> dxgi;
    EXPECT_EQ(device->QueryInterface(&dxgi), kS_OK);
    Com<ID2D1Device> d2d;
    EXPECT_EQ(desk->D2D1CreateDevice(dxgi.get(), nullptr, &d2d), kS_OK);
    EXPECT_EQ(d2d->CreateDeviceContext(kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &context), kS_OK);
    source = texture(kD3D11_USAGE_DEFAULT);
    other = texture(kD3D11_USAGE_DEFAULT);
    staging = texture(kD3D11_USAGE_STAGING);
    EXPECT_EQ(context->CreateSolidColorBrush({1, 0, 0, 1}, &red), kS_OK);
    EXPECT_EQ(context->CreateSolidColorBrush({0, 0, 1, 0.5f}, &blue), kS_OK);
    Com<IDWriteFactory> dwrite;
    EXPECT_EQ(desk->DWriteCreateFactory(0, &dwrite), kS_OK);
    Com<IDWriteTextFormat> format;
    EXPECT_EQ(dwrite->CreateTextFormat(u"DejaVu Sans", nullptr, kDWRITE_FONT_WEIGHT_NORMAL,
                                       kDWRITE_FONT_STYLE_NORMAL, 5, 12, u"en-us", &format),
              kS_OK);
    EXPECT_EQ(dwrite->CreateTextLayout(kLabel.data(), static_cast<UINT32>(kLabel.size()), format.get(), 40, 30,
                                       &label),
              kS_OK);
  }
  static constexpr std::u16string_view kLabel = u"Wgjy\u00c5 label";

  Com<ID3D11Texture2D> texture(UINT usage) { return make_texture(*device, usage, kW, kH); }

  Com<ID2D1Bitmap1> target_over(ID3D11Texture2D& t) {
    Com<IDXGISurface> surface;
    EXPECT_EQ(t.QueryInterface(&surface), kS_OK);
    D2D1_BITMAP_PROPERTIES1 props;
    props.pixelFormat = {kDXGI_FORMAT_B8G8R8A8_UNORM, kD2D1_ALPHA_MODE_PREMULTIPLIED};
    props.dpiX = props.dpiY = 96;
    props.bitmapOptions = kD2D1_BITMAP_OPTIONS_TARGET | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW;
    Com<ID2D1Bitmap1> b;
    EXPECT_EQ(context->CreateBitmapFromDxgiSurface(surface.get(), &props, &b), kS_OK);
    return b;
  }

  // One draw into `t`; `body` runs between BeginDraw and EndDraw.
  void draw(ID3D11Texture2D& t, const std::function<void()>& body) {
    const auto b = target_over(t);
    context->SetTarget(b.get());
    context->BeginDraw();
    body();
    EXPECT_EQ(context->EndDraw(), kS_OK);
    context->SetTarget(nullptr);
  }
  void clear(D2D1_COLOR_F c = {}) { context->Clear(&c); }
  void fill(float l, float t, float r, float b, ID2D1SolidColorBrush* brush) {
    context->FillRoundedRectangle({{l, t, r, b}, 3, 3}, brush);
  }
  void text(float x, float y) { context->DrawTextLayout({x, y}, label.get(), red.get(), 0); }
  // A drawable bitmap of `w` x `h` premultiplied pixels.
  Com<ID2D1Bitmap1> bitmap(UINT w, UINT h, const void* pixels) {
    D2D1_BITMAP_PROPERTIES1 props;
    props.pixelFormat = {kDXGI_FORMAT_B8G8R8A8_UNORM, kD2D1_ALPHA_MODE_PREMULTIPLIED};
    props.dpiX = props.dpiY = 96;
    props.bitmapOptions = 0;
    Com<ID2D1Bitmap1> b;
    EXPECT_EQ(context->CreateBitmap({w, h}, pixels, w * 4, props, &b), kS_OK);
    return b;
  }

  // The staging texture's bytes, read while mapped.
  std::vector<std::uint8_t> mapped_bytes() {
    D3D11_MAPPED_SUBRESOURCE m;
    EXPECT_EQ(immediate->Map(staging.get(), 0, kD3D11_MAP_READ, 0, &m), kS_OK);
    std::vector<std::uint8_t> out = bytes_at(m);
    immediate->Unmap(staging.get(), 0);
    return out;
  }
  static std::vector<std::uint8_t> bytes_at(const D3D11_MAPPED_SUBRESOURCE& m) {
    std::vector<std::uint8_t> out;
    const auto* bits = static_cast<const std::uint8_t*>(m.pData);
    for (UINT y = 0; y < kH; ++y) out.insert(out.end(), bits + y * m.RowPitch, bits + y * m.RowPitch + kW * 4);
    return out;
  }
  // What `t` holds now, read back through the staging texture.
  std::vector<std::uint8_t> read(ID3D11Texture2D& t) {
    immediate->CopyResource(staging.get(), &t);
    return mapped_bytes();
  }

  std::shared_ptr<VirtualDesktop> desk;
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext> immediate;
  Com<ID2D1DeviceContext> context;
  Com<ID3D11Texture2D> source, other, staging;
  Com<ID2D1SolidColorBrush> red, blue;
  Com<IDWriteTextLayout> label;
};

bool all_zero(const std::vector<std::uint8_t>& px) {
  return std::all_of(px.begin(), px.end(), [](std::uint8_t v) { return v == 0; });
}

// The first scene drawn into the source before each copy.
void first_scene(Rig& r) {
  r.draw(*r.source, [&] {
    r.clear();
    r.fill(4, 4, 30, 20, r.red.get());
    r.text(10.25f, 20.5f);
  });
}

TEST(VirtualTextures, CopyResourceIsACopyWhateverIsWrittenNext) {
  struct Case {
    const char* name;
    // Runs after CopyResource(staging <- source) of the first scene; gives
    // what the staging texture must hold, or nothing for the first scene.
    std::function<void(Rig&)> after;
  };
  const std::vector<Case> cases = {
      {"the source cleared and drawn again",
       [](Rig& r) {
         r.draw(*r.source, [&] {
           r.clear();
           r.fill(20, 20, 60, 40, r.blue.get());
         });
       }},
      {"the source drawn over without a clear",
       [](Rig& r) { r.draw(*r.source, [&] { r.fill(0, 0, 64, 48, r.blue.get()); }); }},
      {"the source cleared in a colour", [](Rig& r) { r.draw(*r.source, [&] { r.clear({0, 1, 0, 1}); }); }},
      {"the source cleared inside a clip",
       [](Rig& r) {
         r.draw(*r.source, [&] {
           r.context->PushAxisAlignedClip({0, 0, 20, 20}, 0);
           r.clear();
           r.context->PopAxisAlignedClip();
         });
       }},
      {"the source copied onward and that copy drawn into",
       [](Rig& r) {
         r.immediate->CopyResource(r.other.get(), r.source.get());
         r.draw(*r.other, [&] {
           r.clear();
           r.text(0, 0);
         });
         r.draw(*r.source, [&] { r.fill(0, 0, 10, 10, r.blue.get()); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    first_scene(r);
    const std::vector<std::uint8_t> scene = r.read(*r.source);
    ASSERT_FALSE(all_zero(scene));
    // Mapped across the writes: the pointer shows the copy throughout.
    D3D11_MAPPED_SUBRESOURCE m;
    ASSERT_EQ(r.immediate->Map(r.staging.get(), 0, kD3D11_MAP_READ, 0, &m), kS_OK);
    c.after(r);
    EXPECT_EQ(Rig::bytes_at(m), scene);
    r.immediate->Unmap(r.staging.get(), 0);
    EXPECT_EQ(r.mapped_bytes(), scene);
  }
}

TEST(VirtualTextures, WritesIntoTheDestinationLeaveTheSourceAlone) {
  Rig r;
  first_scene(r);
  const std::vector<std::uint8_t> scene = r.read(*r.source);
  r.immediate->CopyResource(r.other.get(), r.source.get());
  r.draw(*r.other, [&] {
    r.clear();
    r.fill(0, 0, 64, 48, r.blue.get());
  });
  EXPECT_EQ(r.read(*r.source), scene);
  EXPECT_NE(r.read(*r.other), scene);
}

TEST(VirtualTextures, ACopyInTheMiddleOfADrawHoldsWhatWasDrawnSoFar) {
  Rig r;
  std::vector<std::uint8_t> mid;
  r.draw(*r.source, [&] {
    r.clear();
    r.fill(4, 4, 30, 20, r.red.get());
    mid = r.read(*r.source);
    r.fill(20, 10, 60, 40, r.blue.get());
    EXPECT_EQ(r.mapped_bytes(), mid);
  });
  ASSERT_FALSE(all_zero(mid));
  EXPECT_EQ(r.mapped_bytes(), mid);
  EXPECT_NE(r.read(*r.source), mid);
}

// Read back frame after frame, a staging texture whose content is discarded
// after each read leaves the target drawing into the bytes that were just
// read, instead of alternating between two frame-sized stores; every read
// still holds its own frame, and a discarded texture works as before.
TEST(VirtualTextures, DiscardingTheStagingTextureAfterEachReadKeepsOneStore) {
  Rig r;
  Com<ID3D11DeviceContext1> immediate1;
  ASSERT_EQ(r.immediate->QueryInterface(&immediate1), kS_OK);
  const auto frame = [&](int k) {
    r.clear();
    r.fill(4.0f + 9.0f * static_cast<float>(k), 4, 20.0f + 9.0f * static_cast<float>(k), 20, r.red.get());
    r.text(static_cast<float>(k), 24);
  };
  const void* first = nullptr;
  std::vector<std::vector<std::uint8_t>> got;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    r.draw(*r.source, [&] { frame(k); });
    r.immediate->CopyResource(r.staging.get(), r.source.get());
    D3D11_MAPPED_SUBRESOURCE m;
    ASSERT_EQ(r.immediate->Map(r.staging.get(), 0, kD3D11_MAP_READ, 0, &m), kS_OK);
    if (k == 0) first = m.pData;
    EXPECT_EQ(m.pData, first);
    got.push_back(Rig::bytes_at(m));
    // Discarding a mapped texture changes nothing.
    immediate1->DiscardResource(r.staging.get());
    EXPECT_EQ(Rig::bytes_at(m), got.back());
    r.immediate->Unmap(r.staging.get(), 0);
    immediate1->DiscardResource(r.staging.get());
  }
  // Each frame as drawn into a texture that never shared its bytes.
  for (int k = 0; k < 4; ++k) {
    r.draw(*r.other, [&] { frame(k); });
    EXPECT_EQ(got[k], r.read(*r.other)) << k;
  }
  // A discarded texture maps, is drawn into and is copied like any other.
  immediate1->DiscardResource(r.staging.get());
  EXPECT_EQ(r.mapped_bytes().size(), std::size_t{kW} * kH * 4);
  immediate1->DiscardResource(r.source.get());
  r.draw(*r.source, [&] { frame(9); });
  r.draw(*r.other, [&] { frame(9); });
  EXPECT_EQ(r.read(*r.source), r.read(*r.other));
  immediate1->DiscardResource(r.staging.get());
  r.immediate->CopyResource(r.other.get(), r.staging.get());
  EXPECT_EQ(r.read(*r.other).size(), std::size_t{kW} * kH * 4);
}

// The target is cleared by rewriting only where something was drawn: whatever
// was drawn, nothing must survive, in the same draw or a later one.
TEST(VirtualTextures, ATransparentClearLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> ink;
  };
  const std::vector<Case> cases = {
      {"text at fractional positions",
       [](Rig& r) {
         for (int i = 0; i < 8; ++i) r.text(-3.0f + 7.3f * i, -5.0f + 6.7f * i);
       }},
      {"text past every edge",
       [](Rig& r) {
         r.text(-20, -10);
         r.text(50, 40);
         r.text(-10, 40);
       }},
      {"rounded rectangles on fractional edges", [](Rig& r) { r.fill(0.4f, 1.6f, 63.5f, 47.7f, r.blue.get()); }},
      {"a bitmap stretched past the target",
       [](Rig& r) {
         const std::uint32_t px[4] = {0xFF112233u, 0x80402010u, 0xFFFFFFFFu, 0x20101010u};
         const Com<ID2D1Bitmap1> b = r.bitmap(2, 2, px);
         const D2D1_RECT_F dst{-7.5f, 3.25f, 70.2f, 20.9f};
         r.context->DrawBitmap(b.get(), &dst, 0.7f, kD2D1_INTERPOLATION_MODE_LINEAR, nullptr, nullptr);
       }},
      {"a clear in a colour", [](Rig& r) { r.clear({0.2f, 0.4f, 0.6f, 0.8f}); }},
      {"a clipped clear in a colour",
       [](Rig& r) {
         r.context->PushAxisAlignedClip({10, 10, 30, 30}, 0);
         r.clear({1, 1, 1, 1});
         r.context->PopAxisAlignedClip();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Cleared in the same draw as the ink, in the next one, and after the
    // target was copied away (when the clear may start from other bytes).
    r.draw(*r.source, [&] {
      r.clear();
      c.ink(r);
      r.clear();
    });
    EXPECT_TRUE(all_zero(r.read(*r.source)));
    for (int frame = 0; frame < 3; ++frame) {
      r.draw(*r.source, [&] {
        r.clear();
        c.ink(r);
      });
      ASSERT_FALSE(all_zero(r.read(*r.source)));
    }
    r.draw(*r.source, [&] { r.clear(); });
    EXPECT_TRUE(all_zero(r.read(*r.source)));
  }
}

TEST(VirtualTextures, AClippedTransparentClearKeepsWhatIsOutsideTheClip) {
  Rig r;
  r.draw(*r.source, [&] {
    r.clear({1, 0, 0, 1});
    r.context->PushAxisAlignedClip({0, 0, 32, 48}, 0);
    r.clear();
    r.context->PopAxisAlignedClip();
  });
  const std::vector<std::uint8_t> px = r.read(*r.source);
  for (UINT y = 0; y < kH; ++y) {
    for (UINT x = 0; x < kW; x += 31) {
      const std::uint8_t alpha = px[(std::size_t{y} * kW + x) * 4 + 3];
      EXPECT_EQ(alpha, x < 32 ? 0 : 255) << x << "," << y;
    }
  }
}

// A bitmap drawn at its own size at whole pixels (how icons are drawn frame
// after frame), in either interpolation, over pixels of every kind and past
// each edge: premultiplied "over" computed here, every byte exact, and
// nothing changed outside it.
TEST(VirtualTextures, AnUnscaledBitmapAtWholePixelsIsExactlyOver) {
  std::mt19937 noise(11);
  constexpr UINT kBw = 20, kBh = 13;
  std::vector<std::uint32_t> art(std::size_t{kBw} * kBh), background(std::size_t{kW} * kH);
  for (std::uint32_t& px : art) px = premultiplied_noise(noise);
  for (std::uint32_t& px : background) px = premultiplied_noise(noise);

  struct Case {
    const char* name;
    int x, y;
    UINT interpolation;
  };
  const Case cases[] = {
      {"inside, linear", 5, 7, kD2D1_INTERPOLATION_MODE_LINEAR},
      {"inside, nearest", 30, 20, kD2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR},
      {"past the top left", -6, -4, kD2D1_INTERPOLATION_MODE_LINEAR},
      {"past the bottom right", 55, 40, kD2D1_INTERPOLATION_MODE_LINEAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Com<ID2D1Bitmap1> picture = r.bitmap(kBw, kBh, art.data()), back = r.bitmap(kW, kH, background.data());
    r.draw(*r.source, [&] {
      r.clear();
      r.context->DrawBitmap(back.get(), nullptr, 1, kD2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr, nullptr);
      const D2D1_RECT_F dst{static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.x + int{kBw}),
                            static_cast<float>(c.y + int{kBh})};
      r.context->DrawBitmap(picture.get(), &dst, 1, c.interpolation, nullptr, nullptr);
    });
    const std::vector<std::uint8_t> got = r.read(*r.source);
    int wrong = 0;
    for (int y = 0; y < int{kH}; ++y) {
      for (int x = 0; x < int{kW}; ++x) {
        const std::uint32_t d = background[std::size_t(y) * kW + x];
        std::uint32_t want = d;
        const int bx = x - c.x, by = y - c.y;
        if (bx >= 0 && by >= 0 && bx < int{kBw} && by < int{kBh}) {
          const std::uint32_t s = art[std::size_t(by) * kBw + bx];
          want = 0;
          for (int shift = 0; shift < 32; shift += 8) {
            const std::uint32_t sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
            const std::uint32_t out = sc + static_cast<std::uint32_t>(std::lround(dc * (255.0 - (s >> 24)) / 255.0));
            want |= std::min<std::uint32_t>(out, 255) << shift;
          }
        }
        std::uint32_t have;
        std::memcpy(&have, &got[(std::size_t(y) * kW + x) * 4], 4);
        if (have != want && ++wrong <= 5) ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << have << " not " << want;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Over pixels of every kind, in colours opaque and not, at whole-pixel moves
// (the positions labels take frame after frame) and at many fractions, half
// off the target and over each other: the same bytes as the text painter,
// which lays the text out and draws it anew for each call.
TEST(VirtualTextures, TextDrawnFrameAfterFrameHasThePixelsOfTextDrawnAfresh) {
  struct Label {
    float x, y;
    D2D1_COLOR_F color;
  };
  const D2D1_COLOR_F white{1, 1, 1, 1}, shadow{0, 0, 0, 0.5f}, tint{0.9f, 0.3f, 0.1f, 0.7f},
      odd{0.21f, 0.62f, 0.97f, 0.33f};
  // A label with its shadow a pixel down and right, then another over it.
  const auto labelled = [&](float x, float y) {
    return std::vector<Label>{{x + 1, y + 1, shadow}, {x, y, white}, {x + 6, y + 4, tint}};
  };
  std::vector<std::vector<Label>> frames = {labelled(10.25f, 20.5f), labelled(17.25f, 17.5f),
                                            labelled(-12.25f, 33.5f), labelled(3.25f, 9.25f)};
  std::vector<Label> scattered;
  const D2D1_COLOR_F colours[] = {shadow, tint, odd};
  for (int i = 0; i < 9; ++i) scattered.push_back({-3.0f + 7.3f * i, -5.0f + 5.1f * i, colours[i % 3]});
  frames.push_back(scattered);

  struct Layout {
    const char* name;
    UINT alignment;
    UINT trimming;
  };
  for (const Layout& l : {Layout{"leading, wrapped", kDWRITE_TEXT_ALIGNMENT_LEADING, kDWRITE_TRIMMING_GRANULARITY_NONE},
                          Layout{"centred, trimmed", kDWRITE_TEXT_ALIGNMENT_CENTER,
                                 kDWRITE_TRIMMING_GRANULARITY_CHARACTER}}) {
    SCOPED_TRACE(l.name);
    Rig r;
    ASSERT_EQ(r.label->SetTextAlignment(l.alignment), kS_OK);
    DWRITE_TRIMMING trimming;
    trimming.granularity = l.trimming;
    ASSERT_EQ(r.label->SetTrimming(&trimming, nullptr), kS_OK);
    TextProps props;
    props.family = u"DejaVu Sans";
    props.size = 12;
    props.alignment = l.alignment;
    props.trimming = l.trimming;

    // Premultiplied noise, with transparent and opaque pixels among it.
    std::mt19937 noise(7);
    std::vector<std::uint32_t> background(std::size_t{kW} * kH);
    for (std::uint32_t& px : background) px = premultiplied_noise(noise);
    const Com<ID2D1Bitmap1> picture = r.bitmap(kW, kH, background.data());

    TextPainter painter;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      r.draw(*r.source, [&] {
        r.clear();
        r.context->DrawBitmap(picture.get(), nullptr, 1, kD2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr, nullptr);
      });
      std::vector<std::uint8_t> expected = r.read(*r.source);
      const std::vector<std::uint8_t> before = expected;
      r.draw(*r.source, [&] {
        for (const Label& label : frames[f]) {
          Com<ID2D1SolidColorBrush> brush;
          ASSERT_EQ(r.context->CreateSolidColorBrush(label.color, &brush), kS_OK);
          r.context->DrawTextLayout({label.x, label.y}, r.label.get(), brush.get(), 0);
        }
      });
      const std::vector<std::uint8_t> got = r.read(*r.source);

      cairo_surface_t* surface =
          cairo_image_surface_create_for_data(expected.data(), CAIRO_FORMAT_ARGB32, kW, kH, kW * 4);
      cairo_t* cr = cairo_create(surface);
      for (const Label& label : frames[f]) {
        painter.show(cr, Rig::kLabel, props, 40, 30, label.x, label.y, label.color);
      }
      cairo_destroy(cr);
      cairo_surface_finish(surface);
      cairo_surface_destroy(surface);
      ASSERT_NE(got, before) << "nothing drawn";
      std::size_t differing = 0;
      for (std::size_t i = 0; i < got.size(); i += 4) {
        differing += !std::equal(got.begin() + i, got.begin() + i + 4, expected.begin() + i);
      }
      EXPECT_EQ(differing, 0u);
    }
  }
}

}  // namespace
}  // namespace tdr::test
