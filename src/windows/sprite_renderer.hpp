#pragma once
// The sprite renderer: when any icon of a session carries an effect, every
// icon is painted once into a cell of one atlas texture, and each frame
// draws one instanced quad (or particle grid, or pass sequence) per icon from
// it with the compiled effect shaders. Used by the live overlay and by
// prepared scenes. Internal to the backend.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "common/error.hpp"
#include "platform/graphics.hpp"
#include "windows/painter.hpp"

namespace tdr::windows {

inline constexpr std::uint32_t kAtlasLimit = 8192;
inline constexpr std::uint64_t kSessionTargetBytes = 0x10000000;  // 256 MiB

// The atlas grid for cells of one size: the columns and rows chosen, or the
// atlas error when `layers` cells do not fit in 8192 x 8192.
struct AtlasLayout {
  std::uint32_t cell_width = 0, cell_height = 0, columns = 0, rows = 0;
};
CoreResult<AtlasLayout> layout_atlas(std::uint64_t cell_width, std::uint64_t cell_height, std::uint64_t layers);

struct SpriteRenderer;
struct SpriteRendererDeleter {
  void operator()(SpriteRenderer* r) const;
};
using SpriteRendererPtr = std::unique_ptr<SpriteRenderer, SpriteRendererDeleter>;

// Atlas, static records and pipelines for `instances` (each must have its
// IconResources). Failures are InvalidEffect.
CoreResult<SpriteRendererPtr> prepare_sprite_renderer(platform::Platform& p,
                                                      const Com<platform::ID3D11Device>& device,
                                                      platform::ID2D1DeviceContext& context,
                                                      const PainterBrushes& brushes,
                                                      const IconResourceMap& resources,
                                                      const std::vector<backend::OverlayInstance>& instances);

// One frame into `target`: the update rectangle (left, top, right, bottom)
// starts at `offset`; icon positions are screen positions less
// (origin_x, origin_y). Failures are InvalidEffect.
CoreResult<Unit> draw_sprites(platform::Platform& p, SpriteRenderer& renderer, platform::ID3D11Texture2D& target,
                              platform::POINT offset, platform::RECT update, std::int32_t origin_x,
                              std::int32_t origin_y, const std::vector<backend::FrameEntry>& entries);

}  // namespace tdr::windows
