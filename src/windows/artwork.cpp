// Icon artwork from the Shell: the item's picture through its image factory,
// the shortcut arrow cut out of the jumbo image list's overlay picture, the
// shield from the stock icon, and GDI handles turned into premultiplied
// pixels (the factory's bitmaps are premultiplied already, icons straight).

#include "windows/artwork.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/bgra.hpp"
#include "common/log.hpp"
#include "common/per_thread.hpp"
#include "windows/error_text.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::windows {

using namespace platform;
using backend::IconArtwork;

namespace {

constexpr const char* kImagingTarget = "tdr_platform_windows::imaging";

// The arrow sits in the lower-left 100 x 100 of the 256 x 256 overlay picture.
constexpr std::uint32_t kArrowSide = 100;
constexpr std::uint32_t kArrowFirstRow = 156;
constexpr std::uint32_t kOverlayMinHeight = 256;

struct ImageCaches {
  // The platform the cached objects came from: a thread that talks to a
  // second (virtual) desktop must not use the first one's image list.
  const Platform* owner = nullptr;
  Com<IImageList> jumbo;
  // Unset; absent (the stock icon could not be loaded; not retried until
  // the caches are dropped); or the picture.
  std::optional<std::optional<IconArtwork>> shield;
};
ImageCaches& caches_for(Platform& p) {
  ImageCaches& caches = PerThread<ImageCaches>::get();
  if (caches.owner != &p) {
    caches = ImageCaches{};
    caches.owner = &p;
  }
  return caches;
}

Unexpected<CoreError> failure(std::string message) {
  return fail(CoreError::make(ErrorKind::BackendUnavailable, std::move(message)));
}

// A call that succeeds without handing back its object counts as failed
// with S_OK.
HRESULT status(HRESULT hr) { return failed(hr) ? hr : kS_OK; }

std::optional<IconArtwork> shortcut_arrow(Platform& p, const ITEMIDLIST* pidl) {
  SHFILEINFOW info;
  const DWORD_PTR got =
      p.SHGetFileInfoW(pidl, 0, &info, kSHFILEINFOW_SIZE, kSHGFI_ICON | kSHGFI_OVERLAYINDEX | kSHGFI_PIDL);
  // Only the overlay number is wanted; the icon that comes with it is not.
  if (info.hIcon) p.DestroyIcon(info.hIcon);
  if (!got) return std::nullopt;
  const int overlay = static_cast<int>((static_cast<std::uint32_t>(info.iIcon) >> 24) & 0xFu);
  if (overlay == 0) return std::nullopt;

  ImageCaches& caches = caches_for(p);
  if (!caches.jumbo) {
    Com<IImageList> list;
    if (failed(p.SHGetImageList(kSHIL_JUMBO, &list)) || !list) return std::nullopt;
    caches.jumbo = std::move(list);
  }
  int image = 0;
  if (failed(caches.jumbo->GetOverlayImage(overlay, &image))) return std::nullopt;
  HICON icon = 0;
  if (failed(caches.jumbo->GetIcon(image, kILD_TRANSPARENT, &icon)) || !icon) return std::nullopt;
  auto picture = hicon_to_pixels(p, icon);
  p.DestroyIcon(icon);
  if (!picture || picture->width < kArrowSide || picture->height < kOverlayMinHeight) return std::nullopt;

  IconArtwork arrow;
  arrow.width = arrow.height = kArrowSide;
  arrow.row_pitch = kArrowSide * 4;
  arrow.pixels.resize(static_cast<std::size_t>(kArrowSide) * arrow.row_pitch);
  for (std::uint32_t r = 0; r < kArrowSide; ++r) {
    const std::uint8_t* src = &picture->pixels[static_cast<std::size_t>(kArrowFirstRow + r) * picture->row_pitch];
    std::copy_n(src, arrow.row_pitch, &arrow.pixels[static_cast<std::size_t>(r) * arrow.row_pitch]);
  }
  return arrow;
}

std::optional<IconArtwork> load_shield(Platform& p) {
  SHSTOCKICONINFO info;
  info.cbSize = kSHSTOCKICONINFO_SIZE;
  if (failed(p.SHGetStockIconInfo(kSIID_SHIELD, kSHGSI_ICON, &info)) || !info.hIcon) return std::nullopt;
  auto picture = hicon_to_pixels(p, info.hIcon);
  p.DestroyIcon(info.hIcon);
  if (!picture) return std::nullopt;
  return std::move(*picture);
}

void add_shield(Platform& p, const ITEMIDLIST* pidl, IconArtwork& artwork) {
  Com<IShellFolder> parent;
  const ITEMIDLIST* child = nullptr;
  if (failed(p.SHBindToParent(pidl, &parent, &child)) || !parent || !child) return;
  Com<IExtractIconW> extract;
  if (failed(parent->GetUIObjectOf(0, 1, &child, nullptr, &extract)) || !extract) return;
  std::array<char16_t, kMAX_PATH> location{};
  int index = 0;
  UINT flags = 0;
  if (failed(extract->GetIconLocation(kGIL_FORSHELL | kGIL_CHECKSHIELD, location.data(), kMAX_PATH, &index,
                                      &flags)) ||
      !(flags & kGIL_SHIELD)) {
    return;
  }
  ImageCaches& caches = caches_for(p);
  if (!caches.shield) caches.shield = load_shield(p);
  if (*caches.shield) composite_shield(artwork, **caches.shield);
}

}  // namespace

ArtworkRequest artwork_request(std::uint32_t box, std::uint32_t target_side) {
  const std::uint32_t limit = std::max(kShellMaxIconSize, target_side);
  if (box <= limit) return {box, 1.0f};
  return {limit, static_cast<float>(static_cast<double>(box) / limit)};
}

CoreResult<IconArtwork> hbitmap_to_pixels(Platform& p, HBITMAP bitmap, BitmapAlpha alpha) {
  BITMAP bm;
  if (p.GetObjectW(bitmap, kBITMAP_SIZE, &bm) == 0) return failure("GetObjectW(HBITMAP) returned 0 bytes");
  if (bm.bmWidth <= 0 || bm.bmHeight <= 0) return failure("GetObjectW(HBITMAP) reported zero size");

  IconArtwork art;
  art.width = static_cast<std::uint32_t>(bm.bmWidth);
  art.height = static_cast<std::uint32_t>(bm.bmHeight);
  art.row_pitch = art.width * 4;
  art.pixels.assign(static_cast<std::size_t>(art.row_pitch) * art.height, 0);

  const HDC dc = p.GetDC(0);
  if (!dc) return failure("GetDC(NULL) returned invalid HDC");
  BITMAPINFO bmi;
  bmi.bmiHeader.biSize = kBITMAPINFOHEADER_SIZE;
  bmi.bmiHeader.biWidth = bm.bmWidth;
  bmi.bmiHeader.biHeight = -bm.bmHeight;  // top-down rows
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = kBI_RGB;
  const int lines = p.GetDIBits(dc, bitmap, 0, art.height, art.pixels.data(), &bmi, kDIB_RGB_COLORS);
  p.ReleaseDC(0, dc);
  if (lines == 0) return failure("GetDIBits returned 0 scanlines");

  // No alpha anywhere: a picture without an alpha channel, to be shown
  // opaque (premultiplied or straight, its colours are then the same).
  bool any_alpha = false;
  for (std::size_t i = 3; i < art.pixels.size() && !any_alpha; i += 4) any_alpha = art.pixels[i] != 0;
  if (!any_alpha) {
    for (std::size_t i = 3; i < art.pixels.size(); i += 4) art.pixels[i] = 255;
    return art;
  }
  // The renderers blend premultiplied pixels.
  if (alpha == BitmapAlpha::Straight) {
    for (std::size_t i = 0; i + 3 < art.pixels.size(); i += 4) {
      const unsigned a = art.pixels[i + 3];
      for (std::size_t k = 0; k < 3; ++k) {
        art.pixels[i + k] = static_cast<std::uint8_t>((art.pixels[i + k] * a + 127) / 255);
      }
    }
  }
  return art;
}

CoreResult<IconArtwork> hicon_to_pixels(Platform& p, HICON icon) {
  ICONINFO info;
  if (!p.GetIconInfo(icon, &info)) {
    return failure("GetIconInfo failed: " + error_text(p, hresult_from_win32(p.GetLastError())));
  }
  if (!info.hbmColor) {
    if (info.hbmMask) p.DeleteObject(info.hbmMask);
    return failure("HICON has no color bitmap (mask-only icons are not supported for overlays)");
  }
  // Transparency comes from the colour bitmap's alpha; the mask is not read.
  auto art = hbitmap_to_pixels(p, info.hbmColor, BitmapAlpha::Straight);
  p.DeleteObject(info.hbmColor);
  if (info.hbmMask) p.DeleteObject(info.hbmMask);
  return art;
}

void composite_shield(IconArtwork& artwork, const IconArtwork& shield) {
  if (artwork.pixels.size() < std::size_t{artwork.row_pitch} * artwork.height ||
      shield.pixels.size() < std::size_t{shield.row_pitch} * shield.height) {
    return;
  }
  tdr::composite_shield({artwork.pixels.data(), artwork.width, artwork.height, artwork.row_pitch},
                        {shield.pixels.data(), shield.width, shield.height, shield.row_pitch});
}

CoreResult<FetchedArtwork> fetch_icon_artwork(Platform& p, const ITEMIDLIST* pidl, std::uint32_t size, bool shortcut,
                                              bool shield) {
  Com<IShellItem> item;
  if (const HRESULT hr = p.SHCreateItemFromIDList(pidl, &item); failed(hr) || !item) {
    return failure("SHCreateItemFromIDList failed: " + error_text(p, status(hr)));
  }
  Com<IShellItemImageFactory> factory;
  if (const HRESULT hr = item->QueryInterface(&factory); failed(hr) || !factory) {
    return failure("IShellItem -> IShellItemImageFactory cast failed: " +
                   error_text(p, status(hr), failed(hr) && describes_failures(*item)));
  }

  // A thumbnail where the item has one (pictures), else its icon. Either
  // fills the box along its longer side; a picture far smaller than that is
  // a placeholder, not the item's picture (Wine answers every request with
  // 1 x 1): no thumbnail, and as the icon a failure.
  const SIZE box{static_cast<LONG>(size), static_cast<LONG>(size)};
  auto get_image = [&](int flags, HBITMAP* out, std::string* placeholder) {
    *out = 0;
    const HRESULT hr = factory->GetImage(box, flags | kSIIGBF_BIGGERSIZEOK, out);
    if (failed(hr) || !*out) {
      *out = 0;
      return hr;
    }
    BITMAP bm;
    if (p.GetObjectW(*out, kBITMAP_SIZE, &bm) != 0 &&
        std::uint64_t{2} * static_cast<std::uint32_t>(std::max(bm.bmWidth, bm.bmHeight)) < size) {
      *placeholder = std::to_string(bm.bmWidth) + " x " + std::to_string(bm.bmHeight);
      p.DeleteObject(*out);
      *out = 0;
    }
    return hr;
  };
  HBITMAP bitmap = 0;
  std::string placeholder;
  HRESULT hr = get_image(kSIIGBF_THUMBNAILONLY, &bitmap, &placeholder);
  if (!bitmap) {
    placeholder.clear();
    hr = get_image(kSIIGBF_ICONONLY, &bitmap, &placeholder);
    if (!placeholder.empty()) {
      return failure("IShellItemImageFactory::GetImage gave a " + placeholder + " placeholder for a " +
                     std::to_string(size) + "-pixel icon");
    }
    if (failed(hr) || !bitmap) {
      return failure("IShellItemImageFactory::GetImage (thumbnail + icon fallback) failed: " +
                     error_text(p, status(hr), failed(hr) && describes_failures(*factory)));
    }
  }
  // The factory's bitmaps come premultiplied.
  auto pixels = hbitmap_to_pixels(p, bitmap, BitmapAlpha::Premultiplied);
  p.DeleteObject(bitmap);
  if (!pixels) return fail(std::move(pixels).error());

  FetchedArtwork out{std::move(*pixels), std::nullopt};
  if (shortcut) out.arrow = shortcut_arrow(p, pidl);
  if (shield) add_shield(p, pidl, out.artwork);
  return out;
}

CoreResult<FetchedArtwork> fetch_icon_artwork(WindowsBackend& backend, const std::string& id, std::uint32_t size,
                                              bool shortcut, bool shield) {
  const ITEMIDLIST* pidl = backend.item_id_list(id);
  if (!pidl) return failure("no item id list cached for icon " + id);
  return fetch_icon_artwork(backend.platform(), pidl, size, shortcut, shield);
}

void drop_image_caches() {
  ImageCaches* caches = PerThread<ImageCaches>::find();
  if (!caches) return;
  if (caches->jumbo) {
    caches->jumbo.reset();
    TDR_EVENT(log::Level::Debug, kImagingTarget, "dropped cached SHIL_JUMBO image list");
  }
  if (caches->shield) {
    caches->shield.reset();
    TDR_EVENT(log::Level::Debug, kImagingTarget, "dropped cached shield bitmap");
  }
}

}  // namespace tdr::windows
