#pragma once
// Icon artwork: the picture of a desktop item as the overlay and the
// off-screen renderers draw it, fetched from the Shell at the size the icon
// has on screen (a thumbnail where the item has one, else its icon), with
// the shortcut arrow as a separate small picture and the administrator
// shield painted into the lower-right corner when asked for.
//
// Everything here runs on the worker thread. The jumbo system image list and
// the shield picture are cached per thread until drop_image_caches().

#include <cstdint>
#include <optional>
#include <string>

#include "backend/desktop_backend.hpp"
#include "common/error.hpp"
#include "platform/platform.hpp"

namespace tdr::windows {

class WindowsBackend;

struct FetchedArtwork {
  // Premultiplied BGRA at the size the Shell delivered, which may exceed the
  // size asked for; the shield is already in it.
  backend::IconArtwork artwork;
  // The shortcut arrow, 100 x 100, when asked for and the item has one.
  std::optional<backend::IconArtwork> arrow;
};

// Only the picture itself can fail the fetch; a missing arrow or shield is
// left out silently.
CoreResult<FetchedArtwork> fetch_icon_artwork(platform::Platform& p, const platform::ITEMIDLIST* pidl,
                                              std::uint32_t size, bool shortcut, bool shield);
// The same for an icon id, resolved through the backend's id cache.
CoreResult<FetchedArtwork> fetch_icon_artwork(WindowsBackend& backend, const std::string& id, std::uint32_t size,
                                              bool shortcut, bool shield);

// The Shell's largest icon size.
inline constexpr std::uint32_t kShellMaxIconSize = 256;

// What to ask the Shell for when an icon box of side `box` is drawn on a
// target whose shorter side is `target_side`: the box itself, but never more
// than the larger of the Shell's largest icon and that side. A bigger box
// overflows the target, which shows only part of the picture, so its
// picture is fetched at that limit and drawn enlarged by `scale`; what a
// render costs then stays within its target's size whatever the DPI scale.
struct ArtworkRequest {
  std::uint32_t size = 0;
  float scale = 1.0f;  // box / size, 1 when the box is fetched as it is
};
ArtworkRequest artwork_request(std::uint32_t box, std::uint32_t target_side);

// How a bitmap's colours relate to its alpha: an icon's colour bitmap is
// straight; the image factory's bitmaps are premultiplied already.
enum class BitmapAlpha { Straight, Premultiplied };

// Premultiplied BGRA, rows top-down; a bitmap whose alpha is 0 everywhere
// has none (a photo's thumbnail) and comes back opaque. The handle stays
// the caller's.
CoreResult<backend::IconArtwork> hbitmap_to_pixels(platform::Platform& p, platform::HBITMAP bitmap,
                                                   BitmapAlpha alpha);
CoreResult<backend::IconArtwork> hicon_to_pixels(platform::Platform& p, platform::HICON icon);

// Paints `shield` (premultiplied) over the lower-right corner of `artwork`:
// a square of half the artwork's width, at least 16 pixels, at most the
// whole width; nothing when the artwork is not that tall.
void composite_shield(backend::IconArtwork& artwork, const backend::IconArtwork& shield);

// Empties this thread's image list and shield caches, so that the next fetch
// loads them again (after Explorer restarts or the display changes).
void drop_image_caches();

}  // namespace tdr::windows
