// The sprite renderer and its artwork atlas. See sprite_renderer.hpp.

#include "windows/sprite_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "effects/effect.hpp"
#include "platform/hlsl_compiler.hpp"
#include "windows/error_text.hpp"

namespace tdr::windows {

using namespace platform;

namespace {

// Turns a session's icons into GPU sprites and draws overlay frames from them with Direct3D 11.
// Preparation paints each icon through Direct2D into a cell of one shared atlas texture, fills a
// per-icon instance record, and builds the shared state and one pipeline per distinct effect
// program. Drawing then patches the records named by the frame's entries, uploads them all, and
// walks them in order, batching neighbours that share a pipeline. Icon, record, instance and
// artwork cell share one index, so these arrays must stay parallel. A frame can be drawn after
// preparation has succeeded, and the instance records keep their values from one frame to the
// next.
constexpr const char* kAtlasError = "prepared artwork exceeds 8192px atlas limit; reduce padding or icon count";
// Size and stride of one InstanceRecord: 32 floats of 4 bytes. It has to change together with that
// array, because uploads and the vertex buffer binding both step by it.
constexpr UINT kInstanceBytes = 128;

CoreError invalid(const char* detail) { return CoreError::make(ErrorKind::InvalidEffect, detail); }

// The default sprite shaders, compiled once per process.
const CoreResult<effects::Shader>& default_sprite_shader() {
  // A function-local static is initialised once even when threads race for it. A failed
  // compilation is kept as well, so later callers get the same error and no second attempt.
  static const CoreResult<effects::Shader> shader = [] {
    auto compiler = default_hlsl_compiler();
    return effects::compile_shader(effects::ShaderSourceDesc{}, *compiler);
  }();
  return shader;
}

// One float4 of the instance record.
enum Field { kRect = 0, kRegion, kTiming, kParams, kGeometry, kTravel, kBody, kLabel };
using InstanceRecord = std::array<float, 32>;
// Each field covers four consecutive floats starting at f * 4. kTiming is 2, so it fills floats 8
// to 11 and its third value, the effect strength, sits at index 10, where draw_sprites reads it
// back.
void set(InstanceRecord& r, Field f, float x, float y, float z, float w) {
  r[f * 4] = x;
  r[f * 4 + 1] = y;
  r[f * 4 + 2] = z;
  r[f * 4 + 3] = w;
}

// An intermediate texture of a procedural program: one pass draws into it through the render
// target view, and a later pass samples it through the shader view. The size is kept for that
// pass's viewport, scissor and canvas constants.
struct Target {
  Com<ID3D11Texture2D> texture;
  Com<ID3D11RenderTargetView> rtv;
  Com<ID3D11ShaderResourceView> srv;
  std::uint32_t width = 0, height = 0;
};

// The input layout is created against this vertex shader's bytecode, so the three are bound
// together.
struct Stage {
  Com<ID3D11VertexShader> vs;
  Com<ID3D11PixelShader> ps;
  Com<ID3D11InputLayout> layout;
};

// What a record's draw binds. For a procedural program, passes[k] belongs to the program's pass k,
// and targets is indexed by the pass's output and input numbers, so both must keep the program's
// order.
struct Pipeline {
  Stage stage;
  effects::ShaderPipeline kind = effects::ShaderPipeline::Sprite;
  // Compared by address, not by content: equal bytecode held in two separate allocations gives two
  // pipelines.
  const void* program_key = nullptr;  // the pixel bytecode: one pipeline per program
  // Its vertex program is the default sprite one: each instance's quad is
  // exactly its cell on the target.
  bool cell_quads = false;
  std::vector<Stage> passes;          // procedural
  std::vector<Target> targets;        // procedural
};

// The CPU side of one icon, at the same position as its instance record. The insets are the
// distance from the cell's top-left corner to the icon's unshifted box, which is what turns a box
// position into a quad position.
struct Record {
  std::string id;
  std::optional<effects::Effect> effect;
  backend::Point origin, target;
  float inset_x = 0, inset_y = 0;
  // Set for particle and procedural effects, which are drawn one icon at a time while their
  // strength is above zero. At zero strength the icon joins the plain runs instead.
  bool own_draw = false;
  std::size_t pipeline = 0;
};

}  // namespace

struct SpriteRenderer {
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext1> context;
  AtlasLayout layout;
  Com<ID3D11Texture2D> atlas;
  Com<ID3D11ShaderResourceView> atlas_view;
  std::vector<Record> records;
  std::vector<InstanceRecord> instances;
  // Icon id to its position in records and instances. Frame entries are matched through it.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Pipeline> pipelines;
  // Shader constants in slots 0 and 1, and the instance records. Canvas holds the size of the
  // current target, the atlas size and the surface offset, so it is rewritten whenever the target
  // changes.
  Com<ID3D11Buffer> canvas, values, instance_buffer;
  Com<ID3D11SamplerState> sampler;
  std::array<Com<ID3D11BlendState>, 3> blends;  // over, add, replace
  Com<ID3D11RasterizerState> raster;
  std::uint64_t target_bytes = 0;
};

// Deleting needs the complete type, which is defined in this file, so the deleter's body has to
// live here.
void SpriteRendererDeleter::operator()(SpriteRenderer* r) const { std::default_delete<SpriteRenderer>()(r); }

// Tries each column count that fits and keeps the best grid. Four layers of 100x100 cells give
// 40000 pixels as 1x4, 2x2 or 4x1, and 2x2 wins as the squarest. Five layers tie between 1x5 and
// 5x1, and the single column wins because it was tried first.
CoreResult<AtlasLayout> layout_atlas(std::uint64_t cell_width, std::uint64_t cell_height, std::uint64_t layers) {
  // Rejecting zero here also protects the divisions by the cell size below.
  if (cell_width < 1 || cell_width > kAtlasLimit || cell_height < 1 || cell_height > kAtlasLimit) {
    return fail(invalid(kAtlasError));
  }
  // A session without icons still gets one cell, so the atlas texture has a size that can be
  // created.
  const std::uint64_t n = std::max<std::uint64_t>(layers, 1);
  const std::uint64_t max_columns = kAtlasLimit / cell_width, max_rows = kAtlasLimit / cell_height;
  // Once this holds, the loop is sure to find a grid: with min(n, max_columns) columns the rows
  // needed cannot exceed max_rows.
  if (max_columns * max_rows < n) return fail(invalid(kAtlasError));
  AtlasLayout best;
  std::uint64_t best_area = 0, best_skew = 0;
  for (std::uint64_t k = 1; k <= std::min(n, max_columns); ++k) {
    // Rows rounded up, so the last one may be partly empty: 5 layers in 2 columns take 3 rows.
    const std::uint64_t r = (n + k - 1) / k;
    if (r > max_rows) continue;
    const std::uint64_t w = k * cell_width, h = r * cell_height, area = w * h;
    const std::uint64_t skew = w > h ? w - h : h - w;
    // Smallest area, then the squarest, then the fewer columns.
    if (best.columns == 0 || area < best_area || (area == best_area && skew < best_skew)) {
      best = {static_cast<std::uint32_t>(cell_width), static_cast<std::uint32_t>(cell_height),
              static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(r)};
      best_area = area;
      best_skew = skew;
    }
  }
  return best;
}

namespace {

// Dynamic and CPU-writable because upload() replaces the whole content by mapping it.
HRESULT make_buffer(ID3D11Device& device, UINT bytes, UINT bind, Com<ID3D11Buffer>* out) {
  D3D11_BUFFER_DESC d;
  d.ByteWidth = bytes;
  d.Usage = kD3D11_USAGE_DYNAMIC;
  d.BindFlags = bind;
  d.CPUAccessFlags = kD3D11_CPU_ACCESS_WRITE;
  return produced([&] { return device.CreateBuffer(&d, nullptr, out); }, *out);
}

HRESULT make_texture(ID3D11Device& device, std::uint32_t w, std::uint32_t h, Com<ID3D11Texture2D>* out) {
  const D3D11_TEXTURE2D_DESC d = drawable_texture_desc(w, h);
  return produced([&] { return device.CreateTexture2D(&d, nullptr, out); }, *out);
}

// The per-instance elements a pipeline reads: 4, 6 or 8 float4s.
CoreResult<Stage> make_stage(Platform& p, ID3D11Device& device, const effects::Bytecode& vs,
                             const effects::Bytecode& ps, effects::ShaderPipeline kind) {
  static const char* const kNames[8] = {"POSITION", "TEXCOORD", "TEXCOORD", "TEXCOORD",
                                        "TEXCOORD", "TEXCOORD", "TEXCOORD", "TEXCOORD"};
  // The Field order is the shader input order: kRect is POSITION and the following fields are
  // TEXCOORD0 to TEXCOORD6. Sprite shaders see the fields up to kParams, particle shaders also
  // kGeometry and kTravel, and procedural ones kBody and kLabel too. Reordering the enum would
  // feed shaders the wrong data.
  const UINT count = kind == effects::ShaderPipeline::Sprite ? 4 : kind == effects::ShaderPipeline::Particles ? 6 : 8;
  D3D11_INPUT_ELEMENT_DESC elements[8];
  for (UINT i = 0; i < count; ++i) {
    // Each element is 16 bytes and advances once per instance. Element 3, for example, is
    // TEXCOORD2 at byte 48, which is where kParams starts.
    elements[i] = {kNames[i], i == 0 ? 0 : i - 1, kDXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16 * i,
                   kD3D11_INPUT_PER_INSTANCE_DATA, 1};
  }
  Stage s;
  // Checked before the bytecode is dereferenced below.
  if (!vs || !ps) return fail(invalid("missing shader pipeline resource"));
  HRESULT hr = device.CreateVertexShader(vs->data(), vs->size(), nullptr, &s.vs);
  if (succeeded(hr)) hr = device.CreatePixelShader(ps->data(), ps->size(), nullptr, &s.ps);
  if (succeeded(hr)) hr = device.CreateInputLayout(elements, count, vs->data(), vs->size(), &s.layout);
  if (failed(hr)) return fail(d3d_error(p, hr));
  if (!s.vs || !s.ps || !s.layout) return fail(invalid("missing shader pipeline resource"));
  return s;
}

// The effect's envelope at the entry's progress, held to 0..1. It is 0 without an effect and at or
// beyond either end of the run. The negated comparisons also send a NaN progress to 0, and a zero
// makes draw_sprites fall back to the default sprite.
float strength(const backend::FrameEntry& e, const std::optional<effects::Effect>& effect) {
  if (!effect || !(e.t > 0) || !(e.t < 1)) return 0;
  return std::clamp(effect->envelope.eval(e.t), 0.0f, 1.0f);
}

}  // namespace

// Works in the order atlas, shared state, pipelines, buffers. The first failing step returns its
// error, and the partly built renderer is released with its pointer. The Direct2D context must be
// outside BeginDraw, since the atlas is painted in a drawing pass of its own.
CoreResult<SpriteRendererPtr> prepare_sprite_renderer(Platform& p, const Com<ID3D11Device>& device_ref,
                                                      ID2D1DeviceContext& context, const PainterBrushes& brushes,
                                                      const IconResourceMap& resources,
                                                      const std::vector<backend::OverlayInstance>& instances) {
  // Ownership moves at once to the pointer type with the custom deleter, so every early return
  // below frees the renderer.
  SpriteRendererPtr r(std::make_unique<SpriteRenderer>().release());
  ID3D11Device& device = *device_ref;
  r->device = device_ref;
  // Atlas layout: one cell size for all, padded for the widest effect.
  std::uint32_t pad = 16;
  for (const auto& inst : instances) {
    if (inst.effect) pad = std::max<std::uint32_t>(pad, 16 + inst.effect->padding_px);
  }
  // One layer per icon for its full artwork. Programs that want the body or the label separately
  // add theirs in the loop.
  std::uint64_t cw = 0, ch = 0, layers = instances.size();
  for (const auto& inst : instances) {
    auto it = resources.find(inst.id);
    // With every id checked here, the lookup by at() in the painting loop cannot throw.
    if (it == resources.end()) return fail(invalid("missing shader pipeline resource"));
    const IconResources& ir = it->second;
    // The largest icon decides the cell size, rounded up to whole pixels. A 48x48 box with a 75x36
    // label and no offset needs 75x88, and a padding of 16 on each side makes the cell 107x120.
    cw = std::max<std::uint64_t>(cw, static_cast<std::uint64_t>(std::ceil(std::max(ir.box.width, ir.label_box.width))));
    ch = std::max<std::uint64_t>(ch, static_cast<std::uint64_t>(std::ceil(ir.box.height + ir.label_box.height + 4 +
                                                                          std::fabs(ir.offset.dy))));
    if (inst.effect && inst.effect->program) {
      layers += (inst.effect->program->body_artwork ? 1 : 0) + (inst.effect->program->label_artwork ? 1 : 0);
    }
  }
  auto layout = layout_atlas(cw + 2ull * pad, ch + 2ull * pad, layers);
  if (!layout) return fail(std::move(layout).error());
  r->layout = *layout;
  const AtlasLayout& L = r->layout;
  const std::uint32_t atlas_w = L.columns * L.cell_width, atlas_h = L.rows * L.cell_height;

  if (HRESULT hr = make_texture(device, atlas_w, atlas_h, &r->atlas); failed(hr)) return fail(d3d_error(p, hr));
  // Direct2D draws straight into the atlas texture through its DXGI surface, so no copy follows.
  Com<IDXGISurface> surface;
  if (HRESULT hr = produced([&] { return r->atlas->QueryInterface(&surface); }, surface); failed(hr)) {
    return fail(d3d_error(p, hr));
  }
  Com<ID2D1Bitmap1> bitmap;
  const D2D1_BITMAP_PROPERTIES1 props = bitmap_properties(kD2D1_BITMAP_OPTIONS_TARGET | kD2D1_BITMAP_OPTIONS_CANNOT_DRAW);
  if (HRESULT hr = produced([&] { return context.CreateBitmapFromDxgiSurface(surface.get(), &props, &bitmap); }, bitmap);
      failed(hr)) {
    return fail(d3d_error(p, hr));
  }
  context.SetTarget(bitmap.get());
  context.BeginDraw();
  const D2D1_COLOR_F transparent{0, 0, 0, 0};
  context.Clear(&transparent);
  // Cells are numbered row by row. With two columns of 107x120 cells, cell 3 starts at (107, 120).
  const auto cell = [&](std::size_t k) {
    return std::array<float, 4>{static_cast<float>((k % L.columns) * L.cell_width),
                                static_cast<float>((k / L.columns) * L.cell_height), static_cast<float>(L.cell_width),
                                static_cast<float>(L.cell_height)};
  };
  // The first cells belong to the icons by index; separate body and label artwork follows in icon
  // order. With three icons of which one asks for both, those two parts take cells 3 and 4.
  std::size_t next_layer = instances.size();
  r->instances.resize(instances.size());
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const auto& inst = instances[i];
    const IconResources& ir = resources.at(inst.id);
    const auto c = cell(i);
    // Centres the box in the cell and stays on a whole pixel, so the artwork is not blurred: (107
    // - 48) / 2 is 29.5 and becomes 29.
    const float inset_x = std::floor((static_cast<float>(L.cell_width) - ir.box.width) / 2);
    const auto paint = [&](const std::array<float, 4>& at, PaintParts parts) {
      // Keeps whatever would spill over a cell's edge out of the neighbouring artwork.
      context.PushAxisAlignedClip({at[0], at[1], at[0] + at[2], at[1] + at[3]}, kD2D1_ANTIALIAS_MODE_ALIASED);
      paint_icon(context, brushes, ir, at[0] + inset_x, at[1] + static_cast<float>(pad), parts);
      context.PopAxisAlignedClip();
    };
    paint(c, PaintParts::All);
    Record rec;
    rec.id = inst.id;
    rec.effect = inst.effect;
    rec.origin = inst.origin;
    rec.target = inst.target;
    rec.inset_x = inset_x;
    rec.inset_y = static_cast<float>(pad);
    InstanceRecord& ins = r->instances[i];
    // Zero timing means zero strength, so an icon not yet named by a frame is drawn with the
    // default sprite. Body and label regions stay zero unless the program asks for them.
    ins.fill(0);
    // Until a frame names it, an icon stands at its origin.
    set(ins, kRect, static_cast<float>(inst.origin.x) - inset_x, static_cast<float>(inst.origin.y) - static_cast<float>(pad),
        static_cast<float>(L.cell_width), static_cast<float>(L.cell_height));
    set(ins, kRegion, c[0], c[1], c[2], c[3]);
    if (inst.effect) {
      const auto& e = *inst.effect;
      set(ins, kParams, e.params[0], e.params[1], e.params[2], e.params[3]);
      rec.own_draw = e.pipeline != effects::ShaderPipeline::Sprite;
      if (e.program && e.program->body_artwork) {
        // The conditions here must match those that counted the layers, or cells would run past
        // the laid-out grid.
        const auto b = cell(next_layer++);
        paint(b, PaintParts::Body);
        set(ins, kBody, b[0], b[1], b[2], b[3]);
      }
      if (e.program && e.program->label_artwork) {
        const auto l = cell(next_layer++);
        paint(l, PaintParts::Label);
        set(ins, kLabel, l[0], l[1], l[2], l[3]);
      }
    }
    set(ins, kGeometry, inset_x + ir.offset.dx + ir.box.width / 2, rec.inset_y + ir.offset.dy + ir.box.height / 2,
        ir.box.width, ir.box.height);
    set(ins, kTravel, 0, 0, static_cast<float>(inst.target.x - inst.origin.x),
        static_cast<float>(inst.target.y - inst.origin.y));
    // A repeated id keeps its first index, so frame entries for that id move the first such icon.
    r->index.emplace(inst.id, i);
    r->records.push_back(std::move(rec));
  }
  // Direct2D reports errors from the drawing calls here. The target is detached before the result
  // is checked, so the context does not keep the atlas bitmap on either way out.
  const HRESULT drawn = context.EndDraw();
  context.SetTarget(nullptr);
  if (failed(drawn)) return fail(d3d_error(p, drawn));
  if (next_layer != layers) return fail(invalid("artwork layer count mismatch"));

  // Shared state.
  HRESULT hr = produced([&] { return device.CreateShaderResourceView(r->atlas.get(), nullptr, &r->atlas_view); },
                        r->atlas_view);
  D3D11_SAMPLER_DESC sd;  // linear, clamped, every mip
  if (succeeded(hr)) hr = produced([&] { return device.CreateSamplerState(&sd, &r->sampler); }, r->sampler);
  // Destination factors for premultiplied colour, in the order that draw_sprites indexes by a
  // pass's blend value. A source of 0.5 with alpha 0.5 on a destination of 0.4 gives 0.7 for over,
  // 0.9 for add and 0.5 for replace.
  const UINT dest[3] = {kD3D11_BLEND_INV_SRC_ALPHA, kD3D11_BLEND_ONE, kD3D11_BLEND_ZERO};
  for (int b = 0; b < 3 && succeeded(hr); ++b) {
    D3D11_BLEND_DESC bd;
    auto& t = bd.RenderTarget[0];
    t.BlendEnable = 1;
    t.SrcBlend = t.SrcBlendAlpha = kD3D11_BLEND_ONE;
    t.DestBlend = t.DestBlendAlpha = dest[b];
    t.BlendOp = t.BlendOpAlpha = kD3D11_BLEND_OP_ADD;
    hr = produced([&] { return device.CreateBlendState(&bd, &r->blends[b]); }, r->blends[b]);
  }
  D3D11_RASTERIZER_DESC rd;
  rd.CullMode = kD3D11_CULL_NONE;
  // Without this the scissor rectangles set while drawing would be ignored, and sprites could draw
  // outside the update rectangle.
  rd.ScissorEnable = 1;
  if (succeeded(hr)) hr = produced([&] { return device.CreateRasterizerState(&rd, &r->raster); }, r->raster);
  Com<ID3D11DeviceContext> immediate;
  device.GetImmediateContext(&immediate);
  if (succeeded(hr)) {
    // The newer context interface is needed for ClearView, which can clear just a rectangle of the
    // target.
    hr = immediate ? produced([&] { return immediate->QueryInterface(&r->context); }, r->context) : kE_NOINTERFACE;
  }
  if (failed(hr)) return fail(d3d_error(p, hr));

  // Intermediate targets of every distinct program, counted before any is
  // made: a session over the cap fails without allocating one.
  {
    // Icons that share a program share its targets, so each pixel program is counted once.
    std::vector<const void*> counted;
    for (const Record& rec : r->records) {
      if (!rec.effect || rec.effect->pipeline != effects::ShaderPipeline::Procedural || !rec.effect->program) continue;
      const void* key = rec.effect->pixel.get();
      if (std::find(counted.begin(), counted.end(), key) != counted.end()) continue;
      counted.push_back(key);
      for (const effects::RenderTargetDesc& t : rec.effect->program->targets) {
        // Four bytes per pixel, widened to 64 bits before multiplying. A 1920x1080 target adds
        // 8,294,400 bytes.
        r->target_bytes += std::uint64_t{t.width} * t.height * 4;
        if (r->target_bytes > kSessionTargetBytes) return fail(invalid("session intermediate textures exceed 256 MiB"));
      }
    }
  }

  // Pipelines: 0 the default sprite, then one per distinct program.
  const auto& base = default_sprite_shader();
  if (!base) return fail(base.error());
  auto stage0 = make_stage(p, device, base->vertex, base->pixel, effects::ShaderPipeline::Sprite);
  if (!stage0) return fail(std::move(stage0).error());
  // Index 0 is what a record's pipeline number defaults to and what zero-strength icons use, so
  // this one must be pushed first.
  r->pipelines.push_back(Pipeline{std::move(*stage0), effects::ShaderPipeline::Sprite, nullptr, true, {}, {}});
  for (Record& rec : r->records) {
    if (!rec.effect) continue;
    if (auto ok = effects::validate(*rec.effect); !ok) return fail(std::move(ok).error());
    const effects::Effect& e = *rec.effect;
    const void* key = e.pixel ? static_cast<const void*>(e.pixel.get()) : nullptr;
    // The search skips the default pipeline, which is not one of the programs. The kind must match
    // too, since it decides how many instance fields the input layout reads.
    auto same = std::find_if(r->pipelines.begin() + 1, r->pipelines.end(),
                             [&](const Pipeline& pl) { return pl.program_key == key && pl.kind == e.pipeline; });
    if (same != r->pipelines.end()) {
      rec.pipeline = static_cast<std::size_t>(same - r->pipelines.begin());
      continue;
    }
    auto stage = make_stage(p, device, e.vertex, e.pixel, e.pipeline);
    if (!stage) return fail(std::move(stage).error());
    // Compared by content, so an effect that compiled its own copy of the default vertex program
    // qualifies. Any other vertex program may move its corners beyond the cell, and a scissor at
    // the cell bounds could then cut it off.
    const bool cell_quads = e.pipeline == effects::ShaderPipeline::Sprite && e.vertex && base->vertex &&
                            *e.vertex == *base->vertex;
    Pipeline pl{std::move(*stage), e.pipeline, key, cell_quads, {}, {}};
    if (e.pipeline == effects::ShaderPipeline::Procedural) {
      if (!e.program || !e.program->passes) return fail(invalid("missing shader pipeline resource"));
      for (const effects::RenderTargetDesc& t : e.program->targets) {
        Target tg;
        tg.width = t.width;
        tg.height = t.height;
        hr = make_texture(device, t.width, t.height, &tg.texture);
        if (succeeded(hr)) {
          hr = produced([&] { return device.CreateRenderTargetView(tg.texture.get(), nullptr, &tg.rtv); }, tg.rtv);
        }
        if (succeeded(hr)) {
          hr = produced([&] { return device.CreateShaderResourceView(tg.texture.get(), nullptr, &tg.srv); }, tg.srv);
        }
        if (failed(hr)) return fail(d3d_error(p, hr));
        pl.targets.push_back(std::move(tg));
      }
      for (const effects::CompiledPass& pass : *e.program->passes) {
        auto ps = make_stage(p, device, pass.vertex, pass.pixel, e.pipeline);
        if (!ps) return fail(std::move(ps).error());
        pl.passes.push_back(std::move(*ps));
      }
    }
    r->pipelines.push_back(std::move(pl));
    rec.pipeline = r->pipelines.size() - 1;
  }

  // Eight floats for the canvas and sixteen for the program values. Direct3D requires constant
  // buffer sizes to be multiples of 16 bytes.
  hr = make_buffer(device, 32, kD3D11_BIND_CONSTANT_BUFFER, &r->canvas);
  if (succeeded(hr)) hr = make_buffer(device, 64, kD3D11_BIND_CONSTANT_BUFFER, &r->values);
  if (succeeded(hr)) {
    // Room for at least one record, because a buffer of zero bytes cannot be created.
    hr = make_buffer(device, static_cast<UINT>(std::max<std::size_t>(instances.size(), 1) * kInstanceBytes),
                     kD3D11_BIND_VERTEX_BUFFER, &r->instance_buffer);
  }
  if (failed(hr)) return fail(d3d_error(p, hr));
  return r;
}

namespace {

// Discarding hands back fresh memory, so draws already queued keep the constants they were issued
// with. That is what allows the canvas to be rewritten between passes; it also means that every
// upload must fill the whole content.
HRESULT upload(ID3D11DeviceContext& c, ID3D11Buffer* b, const void* data, std::size_t bytes) {
  D3D11_MAPPED_SUBRESOURCE m{};
  const HRESULT hr = produced([&] { return c.Map(b, 0, kD3D11_MAP_WRITE_DISCARD, 0, &m); }, m.pData);
  if (failed(hr)) return hr;
  std::memcpy(m.pData, data, bytes);
  c.Unmap(b, 0);
  return kS_OK;
}

UINT topology_of(effects::Topology t) {
  switch (t) {
    case effects::Topology::TriangleStrip: return kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP;
    case effects::Topology::Lines: return kD3D11_PRIMITIVE_TOPOLOGY_LINELIST;
    default: return kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
  }
}

}  // namespace

// Updates the records named in entries, then redraws every icon inside the update rectangle. Icons
// without an entry keep the position and timing they had, and unknown ids are skipped. Records are
// drawn in preparation order, so later icons cover earlier ones.
CoreResult<Unit> draw_sprites(Platform& p, SpriteRenderer& r, ID3D11Texture2D& target, POINT offset, RECT update,
                              std::int32_t origin_x, std::int32_t origin_y,
                              const std::vector<backend::FrameEntry>& entries) {
  D3D11_TEXTURE2D_DESC td;
  target.GetDesc(&td);
  const auto W = static_cast<std::int64_t>(td.Width), H = static_cast<std::int64_t>(td.Height);
  // An empty rectangle, or one reaching outside the target, is refused before any record or device
  // state is changed.
  if (update.left < 0 || update.top < 0 || update.right <= update.left || update.bottom <= update.top ||
      update.right > W || update.bottom > H) {
    return fail(invalid("invalid composition update rectangle"));
  }
  for (const backend::FrameEntry& e : entries) {
    auto it = r.index.find(e.id);
    if (it == r.index.end()) continue;
    const Record& rec = r.records[it->second];
    InstanceRecord& ins = r.instances[it->second];
    // In double: screen coordinates minus a far-off origin stay exact.
    const double x = static_cast<double>(e.position.x) - origin_x, y = static_cast<double>(e.position.y) - origin_y;
    // Just the quad's corner changes; its size was set at preparation. A box at x 500 on an
    // overlay starting at -1920 with an inset of 29 puts the quad at 2391.
    ins[0] = static_cast<float>(x - rec.inset_x);
    ins[1] = static_cast<float>(y - rec.inset_y);
    const float s = strength(e, rec.effect);
    set(ins, kTiming, e.elapsed_seconds, e.t, s, rec.effect ? rec.effect->seed : 0.0f);
    set(ins, kTravel, static_cast<float>(rec.origin.x - e.position.x), static_cast<float>(rec.origin.y - e.position.y),
        static_cast<float>(rec.target.x - e.position.x), static_cast<float>(rec.target.y - e.position.y));
  }

  Com<ID3D11RenderTargetView> rtv;
  if (HRESULT hr = produced([&] { return r.device->CreateRenderTargetView(&target, nullptr, &rtv); }, rtv); failed(hr)) {
    return fail(d3d_error(p, hr));
  }
  ID3D11DeviceContext1& c = *r.context;
  // The target is the composition surface's: its view must be gone before
  // the surface's update ends, on every way out of here.
  struct Unbind {
    ID3D11DeviceContext1& c;
    // Declared after the view, so it is destroyed first: the context lets go of the target before
    // the last local reference is released.
    ~Unbind() { c.OMSetRenderTargets(0, nullptr, nullptr); }
  } unbind{c};
  // Target size, atlas size in pixels, the offset of the update within the target, and two unused
  // floats that fill the buffer's 32 bytes.
  const float frame_canvas[8] = {static_cast<float>(W), static_cast<float>(H),
                                 static_cast<float>(r.layout.columns * r.layout.cell_width),
                                 static_cast<float>(r.layout.rows * r.layout.cell_height),
                                 static_cast<float>(offset.x), static_cast<float>(offset.y), 0, 0};
  HRESULT hr = upload(c, r.canvas.get(), frame_canvas, sizeof frame_canvas);
  if (succeeded(hr) && !r.instances.empty()) {
    hr = upload(c, r.instance_buffer.get(), r.instances.data(), r.instances.size() * kInstanceBytes);
  }
  if (failed(hr)) return fail(d3d_error(p, hr));

  ID3D11RenderTargetView* targets[] = {rtv.get()};
  const float clear[4] = {0, 0, 0, 0};
  const D3D11_RECT frame_rect{update.left, update.top, update.right, update.bottom};
  const D3D11_VIEWPORT frame_viewport{0, 0, static_cast<float>(W), static_cast<float>(H), 0, 1};
  // Puts back everything a procedural pass may have redirected: target, blending, scissor,
  // viewport and topology. The particle and plain draws set none of the target or blending
  // themselves and rely on it.
  const auto frame_state = [&] {
    c.OMSetRenderTargets(1, targets, nullptr);
    c.OMSetBlendState(r.blends[0].get(), nullptr, 0xFFFFFFFF);
    c.RSSetScissorRects(1, &frame_rect);
    c.RSSetViewports(1, &frame_viewport);
    c.IASetPrimitiveTopology(kD3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  };
  // Clears the update rectangle alone, leaving the rest of the target texture untouched.
  c.ClearView(rtv.get(), clear, &frame_rect, 1);
  frame_state();
  c.RSSetState(r.raster.get());
  const UINT stride = kInstanceBytes, zero = 0;
  ID3D11Buffer* vbs[] = {r.instance_buffer.get()};
  c.IASetVertexBuffers(0, 1, vbs, &stride, &zero);
  ID3D11Buffer* cbs[] = {r.canvas.get(), r.values.get()};
  c.VSSetConstantBuffers(0, 2, cbs);
  c.PSSetConstantBuffers(0, 2, cbs);
  // The atlas stays in slot 0 for the whole frame; slots 1 to 4 are left to the inputs of
  // procedural passes.
  ID3D11ShaderResourceView* atlas[] = {r.atlas_view.get()};
  c.VSSetShaderResources(0, 1, atlas);
  c.PSSetShaderResources(0, 1, atlas);
  ID3D11SamplerState* samplers[] = {r.sampler.get()};
  c.PSSetSamplers(0, 1, samplers);

  const auto bind = [&](const Stage& s) {
    c.IASetInputLayout(s.layout.get());
    c.VSSetShader(s.vs.get(), nullptr, 0);
    c.PSSetShader(s.ps.get(), nullptr, 0);
  };

  std::size_t i = 0;
  const std::size_t n = r.records.size();
  while (i < n) {
    const Record& rec = r.records[i];
    const float s = r.instances[i][kTiming * 4 + 2];
    if (rec.own_draw && s > 0) {
      const Pipeline& pl = r.pipelines[rec.pipeline];
      const auto& region = r.instances[i];
      if (pl.kind == effects::ShaderPipeline::Particles) {
        const float cell_size = rec.effect->params[0];
        // The first effect parameter is the particle cell size in pixels. A 107x120 atlas cell at
        // size 4 gives 27 by 30 particles, or 4860 vertices. The count per axis is held to 1..64,
        // and a size of zero, whose quotient is not finite, gives 1.
        const auto grid = [&](float extent) {
          const float g = std::ceil(extent / cell_size);
          return static_cast<UINT>(std::isfinite(g) ? std::clamp(g, 1.0f, 64.0f) : 1.0f);
        };
        bind(pl.stage);
        // One instance, with the start index choosing this icon's record in the instance buffer.
        c.DrawInstanced(6 * grid(region[kRegion * 4 + 2]) * grid(region[kRegion * 4 + 3]), 1, 0,
                        static_cast<UINT>(i));
      } else {
        const effects::ProceduralProgram& program = *rec.effect->program;
        const std::array<float, 16> values = program.values();
        if (failed(hr = upload(c, r.values.get(), values.data(), sizeof values))) return fail(d3d_error(p, hr));
        const auto& passes = *program.passes;
        for (std::size_t k = 0; k < passes.size(); ++k) {
          const effects::CompiledPass& pass = passes[k];
          auto count = effects::draw_count(pass, values);
          if (!count) return fail(std::move(count).error());
          // Inputs of the previous pass are unbound first, because Direct3D 11 does not allow a
          // texture to be read and drawn into at the same time, and this pass may write what the
          // last one sampled.
          ID3D11ShaderResourceView* none[4] = {};
          c.VSSetShaderResources(1, 4, none);
          c.PSSetShaderResources(1, 4, none);
          if (pass.output) {
            const Target& t = pl.targets[*pass.output];
            // The same layout as the frame's canvas, but with the pass target's size and no
            // offset, as an intermediate texture is drawn from its own corner.
            const float pass_canvas[8] = {static_cast<float>(t.width), static_cast<float>(t.height), frame_canvas[2],
                                          frame_canvas[3], 0, 0, 0, 0};
            if (failed(hr = upload(c, r.canvas.get(), pass_canvas, sizeof pass_canvas))) return fail(d3d_error(p, hr));
            // The targets are shared by all icons of the program, so each pass that writes one
            // starts from transparent and not from the previous icon's picture.
            c.ClearView(t.rtv.get(), clear, nullptr, 0);
            ID3D11RenderTargetView* out[] = {t.rtv.get()};
            c.OMSetRenderTargets(1, out, nullptr);
            const D3D11_RECT whole{0, 0, static_cast<std::int32_t>(t.width), static_cast<std::int32_t>(t.height)};
            const D3D11_VIEWPORT vp{0, 0, static_cast<float>(t.width), static_cast<float>(t.height), 0, 1};
            c.RSSetScissorRects(1, &whole);
            c.RSSetViewports(1, &vp);
          } else {
            if (failed(hr = upload(c, r.canvas.get(), frame_canvas, sizeof frame_canvas))) return fail(d3d_error(p, hr));
            frame_state();
          }
          ID3D11ShaderResourceView* inputs[4] = {};
          // Bound after the output has been switched: a texture still bound as the render target
          // would be refused as a shader input. At most four inputs fit the slots.
          for (std::size_t q = 0; q < pass.inputs.size() && q < 4; ++q) inputs[q] = pl.targets[pass.inputs[q]].srv.get();
          c.VSSetShaderResources(1, 4, inputs);
          c.PSSetShaderResources(1, 4, inputs);
          bind(pl.passes[k]);
          // Replaces the blending that frame_state may have just set, so it has to come after the
          // target is chosen.
          c.OMSetBlendState(r.blends[static_cast<int>(pass.blend)].get(), nullptr, 0xFFFFFFFF);
          c.IASetPrimitiveTopology(topology_of(pass.topology));
          c.DrawInstanced(*count, 1, 0, static_cast<UINT>(i));
        }
        // Back to the frame's target, blending and topology.
        if (failed(hr = upload(c, r.canvas.get(), frame_canvas, sizeof frame_canvas))) return fail(d3d_error(p, hr));
        frame_state();
      }
      ++i;
      continue;
    }
    // A run of consecutive plain draws with one pipeline is one draw.
    const auto pipeline_of = [&](std::size_t j) {
      const Record& rj = r.records[j];
      // An effect at zero strength counts as pipeline 0, so it can share a draw with icons that
      // have no effect.
      return rj.effect && r.instances[j][kTiming * 4 + 2] > 0 ? rj.pipeline : std::size_t{0};
    };
    const std::size_t pl = pipeline_of(i);
    std::size_t end = i + 1;
    // Only neighbours are merged, which keeps the stacking order. Pipelines 0, 0, 2, 2, 0 become
    // three draws of two, two and one icons. An active particle or procedural icon also ends the
    // run.
    while (end < n && !(r.records[end].own_draw && r.instances[end][kTiming * 4 + 2] > 0) && pipeline_of(end) == pl) {
      ++end;
    }
    // Quads that are their cells draw nothing outside the cells' bounds: a
    // scissor there tells the device where this frame's pixels are, and so
    // what the next frame's clear has to clear.
    std::optional<D3D11_RECT> run_rect;
    if (r.pipelines[pl].cell_quads) {
      // The bounds start inside out, at the opposite edges of the frame rectangle, so that the
      // cells can pull each side outwards.
      double l = frame_rect.right, t = frame_rect.bottom, rr = frame_rect.left, b = frame_rect.top;
      for (std::size_t j = i; j < end; ++j) {
        const InstanceRecord& ins = r.instances[j];
        // Record positions are relative to the overlay; the offset moves them to the target's own
        // pixels, in which scissors are given.
        const double x = static_cast<double>(ins[0]) + offset.x, y = static_cast<double>(ins[1]) + offset.y;
        l = std::min(l, x);
        t = std::min(t, y);
        rr = std::max(rr, x + ins[2]);
        b = std::max(b, y + ins[3]);
      }
      // Rounded outwards so partly covered pixels survive, then limited to the update rectangle. A
      // quad from 10.3 with a width of 107 ends at 117.3 and is given the columns 10 to 118.
      const D3D11_RECT run{static_cast<std::int32_t>(std::max<double>(std::floor(l), frame_rect.left)),
                           static_cast<std::int32_t>(std::max<double>(std::floor(t), frame_rect.top)),
                           static_cast<std::int32_t>(std::min<double>(std::ceil(rr), frame_rect.right)),
                           static_cast<std::int32_t>(std::min<double>(std::ceil(b), frame_rect.bottom))};
      // A run wholly off the target keeps the frame's scissor: it draws
      // nothing either way.
      if (run.left < run.right && run.top < run.bottom) run_rect = run;
    }
    if (run_rect) c.RSSetScissorRects(1, &*run_rect);
    bind(r.pipelines[pl].stage);
    // Six vertices make the two triangles of a quad, repeated for each record from i up to end.
    c.DrawInstanced(6, static_cast<UINT>(end - i), 0, static_cast<UINT>(i));
    // The next draw may be a particle effect, which sets no scissor of its own, so the frame's
    // rectangle is restored here.
    if (run_rect) c.RSSetScissorRects(1, &frame_rect);
    i = end;
  }
  return Unit{};
}

}  // namespace tdr::windows
