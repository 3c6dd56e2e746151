#pragma once
// What the virtual desktop's Shell draws: an item's icon and thumbnail, the
// shortcut overlay of the system image lists and the stock shield, all as
// straight (not premultiplied) BGRA with rows top-down. Deterministic, so
// that tests can work out what the backend must make of them.
//
// Icons come in the sizes 16, 24, 32, 48, 64, 96, 128 and 256; asked for a
// size in between with SIIGBF_BIGGERSIZEOK the Shell hands back the next
// larger one. Only image files (.jpg, .jpeg, .png, .bmp, .gif) have
// thumbnails; their thumbnail is 4:3 landscape, fitted into the requested
// box. Shortcuts (.lnk) carry overlay 2, the arrow.
//
// The pictures below are what the items look like. The image factory hands
// them out as Windows does: premultiplied, and the thumbnail of a format
// without an alpha channel (.jpg, .jpeg, .bmp) with alpha 0 everywhere
// (factory_bitmap). Icons (HICON colour bitmaps) stay straight.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/virtual/shell/virtual_desktop.hpp"

namespace tdr::platform::virtual_desktop {

using Picture = VirtualDesktop::Picture;

// A rounded square in a colour made from the name: transparent corners that
// still carry the colour, a half-transparent rim, a lighter top third.
Picture icon_picture(std::u16string_view name, std::int32_t size);
// An opaque gradient in the name's colour.
Picture thumbnail_picture(std::u16string_view name, std::int32_t width, std::int32_t height);
// What an item's image factory hands out for a width x height box: its
// thumbnail when `thumbnail`, else its icon (the next size up when
// `bigger_ok`, as SIIGBF_BIGGERSIZEOK asks).
Picture item_image(std::u16string_view name, bool thumbnail, std::int32_t width, std::int32_t height,
                   bool bigger_ok);
// Transparent but for the arrow tile in its lower-left corner, whose side is
// 100/256 of the smaller dimension (rows 156-255, columns 0-99 at 256 x 256).
Picture shortcut_overlay_picture(std::int32_t width, std::int32_t height);
// 32 x 32, every pixel different, some half transparent.
Picture shield_picture();

// The bitmap IShellItemImageFactory::GetImage hands out for item_image's
// picture.
Picture factory_bitmap(Picture picture, bool thumbnail, const std::optional<std::u16string>& path);

bool has_thumbnail(const std::optional<std::u16string>& path);
// A thumbnail the factory hands out with alpha 0 everywhere.
bool thumbnail_without_alpha(const std::optional<std::u16string>& path);
bool is_shortcut(const std::optional<std::u16string>& path);

// Shared by the simulated Shell folder and the imaging calls.
Com<IShellFolder> make_desktop_folder(std::shared_ptr<VirtualDesktop> desk, VirtualDesktop::Lifetime life);
Com<IExtractIconW> make_extract_icon_locked(const std::shared_ptr<VirtualDesktop>& desk, std::uint64_t key);

}  // namespace tdr::platform::virtual_desktop
