// The simulated imaging side of the platform: shell items and their image
// factory, the system image lists, icon extractors, stock icons, and the GDI
// objects (bitmaps, icons, device contexts) they hand out. Every GDI handle
// lives in one table until the caller frees it, so leaks show up in
// live_bitmaps() and live_icons().

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"
#include "platform/virtual/draw/imaging.hpp"

namespace tdr::platform::virtual_desktop {

struct VirtualDesktop::Imaging {
  struct Icon {
    std::optional<Picture> color;
    Picture mask;
  };
  std::unordered_map<HBITMAP, Picture> bitmaps;
  std::unordered_map<HICON, Icon> icons;
  std::unordered_set<HDC> dcs;
  // Bitmaps, icons and device contexts share one numbering, so a handle of
  // one kind is never mistaken for another.
  std::uintptr_t next_handle = 0x0A050004;
  std::int32_t jumbo_overlay_width = 256;
  std::int32_t jumbo_overlay_height = 256;

  std::uintptr_t new_handle() {
    const std::uintptr_t h = next_handle;
    next_handle += 4;
    return h;
  }
  HBITMAP add_bitmap(Picture p) {
    const HBITMAP h = new_handle();
    bitmaps.emplace(h, std::move(p));
    return h;
  }
  HICON add_icon(std::optional<Picture> color, Picture mask) {
    const HICON h = new_handle();
    icons.emplace(h, Icon{std::move(color), std::move(mask)});
    return h;
  }
};

namespace {

constexpr std::int32_t kIconSizes[] = {16, 24, 32, 48, 64, 96, 128, 256};
constexpr int kShortcutOverlay = 2;        // the overlay number of the arrow
constexpr int kShortcutOverlayImage = 29;  // its picture's index in the image lists
constexpr std::int32_t kLargeIcon = 32;    // SHGFI_ICON and SHGSI_ICON give large icons
constexpr HRESULT kFileNotFound = hresult(0x80070002);

struct Bgr {
  std::uint8_t b, g, r;
};

Bgr name_colour(std::u16string_view name) {
  std::uint32_t h = 2166136261u;  // FNV-1a over the UTF-16 units
  for (char16_t c : name) {
    h = (h ^ (c & 0xFFu)) * 16777619u;
    h = (h ^ (c >> 8)) * 16777619u;
  }
  auto channel = [](std::uint32_t v) { return static_cast<std::uint8_t>(60 + (v & 0xFFu) % 160); };
  return {channel(h), channel(h >> 8), channel(h >> 16)};
}

Picture blank(std::int32_t w, std::int32_t h) {
  Picture p{w, h, {}};
  p.bgra.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
  return p;
}

void put(Picture& p, std::int32_t x, std::int32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r,
         std::uint8_t a) {
  std::uint8_t* px = &p.bgra[(static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + x) * 4];
  px[0] = b;
  px[1] = g;
  px[2] = r;
  px[3] = a;
}

// The AND mask of an icon, one byte a channel: white where it is transparent.
Picture mask_of(const Picture& color) {
  Picture m = blank(color.width, color.height);
  for (std::size_t i = 0; i + 3 < color.bgra.size(); i += 4) {
    const std::uint8_t v = color.bgra[i + 3] == 0 ? 0xFF : 0x00;
    std::fill_n(&m.bgra[i], 4, v);
  }
  return m;
}

bool ends_with_ci(std::u16string_view s, std::u16string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [&](char16_t a, char16_t b) { return fold(a) == fold(b); });
}

std::int32_t delivered_icon_size(std::int32_t requested, bool bigger_ok) {
  if (!bigger_ok) return requested;
  for (std::int32_t s : kIconSizes) {
    if (s >= requested) return s;
  }
  return requested;
}

class ShellItem final : public IShellItem,
                        public IShellItemImageFactory,
                        public std::enable_shared_from_this<ShellItem>, Counted<LiveKind::Com> {
 public:
  HRESULT InterfaceSupportsErrorInfo() override { return kS_OK; }
  ShellItem(std::shared_ptr<VirtualDesktop> desk, PIDL pidl) : desk_(std::move(desk)), pidl_(std::move(pidl)) {}

  HRESULT QueryInterface(Com<IShellItemImageFactory>* out) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IShellItem::QueryInterface")) return *r;
    if (!out) return kE_POINTER;
    *out = shared_from_this();
    return kS_OK;
  }

  HRESULT GetImage(SIZE size, int flags, HBITMAP* phbm) override {
    auto g = desk_->lock();
    if (phbm) *phbm = 0;
    if (auto r = desk_->enter_locked("IShellItemImageFactory::GetImage")) return *r;
    if (!phbm) return kE_POINTER;
    if (size.cx <= 0 || size.cy <= 0) return kE_INVALIDARG;
    const VirtualDesktop::Item* it = desk_->item_locked(pidl_.get());
    if (!it) return kFileNotFound;  // deleted since it was listed
    const bool thumbnail = has_thumbnail(it->path) && !(flags & kSIIGBF_ICONONLY);
    if ((flags & kSIIGBF_THUMBNAILONLY) && !thumbnail) return kWTS_E_FAILEDEXTRACTION;
    Picture picture = item_image(it->name, thumbnail, size.cx, size.cy, (flags & kSIIGBF_BIGGERSIZEOK) != 0);
    *phbm = desk_->imaging_locked().add_bitmap(factory_bitmap(std::move(picture), thumbnail, it->path));
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  PIDL pidl_;
};

// One of the system image lists. They live in the calling process, not in
// Explorer, so they outlive an Explorer restart.
class ImageList final : public IImageList, Counted<LiveKind::Com> {
 public:
  ImageList(std::shared_ptr<VirtualDesktop> desk, int which) : desk_(std::move(desk)), which_(which) {}

  HRESULT GetOverlayImage(int iOverlay, int* piIndex) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IImageList::GetOverlayImage")) return *r;
    if (!piIndex) return kE_POINTER;
    if (iOverlay != kShortcutOverlay) return kE_INVALIDARG;
    *piIndex = kShortcutOverlayImage;
    return kS_OK;
  }

  HRESULT GetIcon(int i, UINT, HICON* picon) override {
    auto g = desk_->lock();
    if (picon) *picon = 0;
    if (auto r = desk_->enter_locked("IImageList::GetIcon")) return *r;
    if (!picon) return kE_POINTER;
    if (i != kShortcutOverlayImage) return kE_INVALIDARG;
    VirtualDesktop::Imaging& im = desk_->imaging_locked();
    std::int32_t w = 32, h = 32;
    switch (which_) {
      case kSHIL_SMALL:
      case kSHIL_SYSSMALL: w = h = 16; break;
      case kSHIL_EXTRALARGE: w = h = 48; break;
      case kSHIL_JUMBO:
        w = im.jumbo_overlay_width;
        h = im.jumbo_overlay_height;
        break;
      default: break;
    }
    Picture p = shortcut_overlay_picture(w, h);
    Picture mask = mask_of(p);
    *picon = im.add_icon(std::move(p), std::move(mask));
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  int which_;
};

class ExtractIcon final : public IExtractIconW, Counted<LiveKind::Com> {
 public:
  ExtractIcon(std::shared_ptr<VirtualDesktop> desk, PIDL pidl) : desk_(std::move(desk)), pidl_(std::move(pidl)) {}

  HRESULT GetIconLocation(UINT uFlags, char16_t* pszIconFile, UINT cchMax, int* piIndex, UINT* pwFlags) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IExtractIconW::GetIconLocation")) return *r;
    if (!pszIconFile || cchMax == 0 || !piIndex || !pwFlags) return kE_INVALIDARG;
    const VirtualDesktop::Item* it = desk_->item_locked(pidl_.get());
    if (!it) return kFileNotFound;
    const std::u16string location = it->path ? *it->path : std::u16string(u"C:\\Windows\\System32\\shell32.dll");
    const std::size_t n = std::min<std::size_t>(location.size(), cchMax - 1);
    std::copy_n(location.begin(), n, pszIconFile);
    pszIconFile[n] = 0;
    *piIndex = 0;
    // The shield is only reported to a caller that asks for it.
    *pwFlags = (it->shield && (uFlags & kGIL_CHECKSHIELD)) ? kGIL_SHIELD : 0;
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  PIDL pidl_;
};

}  // namespace

// ---- pictures -----------------------------------------------------------------

Picture icon_picture(std::u16string_view name, std::int32_t size) {
  Picture p = blank(size, size);
  const Bgr c = name_colour(name);
  const std::int32_t radius = std::max(1, size / 4);
  auto lift = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(255, v + 48)); };
  for (std::int32_t y = 0; y < size; ++y) {
    for (std::int32_t x = 0; x < size; ++x) {
      // Distance into a corner's quarter circle; 0 away from the corners.
      const std::int32_t cx = x < radius ? radius - x : (x >= size - radius ? x - (size - 1 - radius) : 0);
      const std::int32_t cy = y < radius ? radius - y : (y >= size - radius ? y - (size - 1 - radius) : 0);
      const std::int32_t d2 = cx * cx + cy * cy;
      const std::uint8_t a = d2 > radius * radius ? 0 : (d2 > (radius - 1) * (radius - 1) ? 128 : 255);
      const bool top = y < size / 3;
      put(p, x, y, top ? lift(c.b) : c.b, top ? lift(c.g) : c.g, top ? lift(c.r) : c.r, a);
    }
  }
  return p;
}

Picture thumbnail_picture(std::u16string_view name, std::int32_t width, std::int32_t height) {
  Picture p = blank(width, height);
  const Bgr c = name_colour(name);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      put(p, x, y, static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1)),
          static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1)), c.r, 255);
    }
  }
  return p;
}

Picture shortcut_overlay_picture(std::int32_t width, std::int32_t height) {
  Picture p = blank(width, height);
  const std::int32_t side = std::min(width, height) * 100 / 256;
  const std::int32_t top = height - side;
  const std::int32_t stroke = std::max(1, side / 10);
  for (std::int32_t v = 0; v < side; ++v) {
    for (std::int32_t u = 0; u < side; ++u) {
      const bool border = u == 0 || v == 0 || u == side - 1 || v == side - 1;
      // A diagonal shaft from the lower left to the upper right, and a head
      // filling the corner there.
      const bool shaft = std::abs(u - (side - 1 - v)) <= stroke && u >= side / 5 && v >= side / 5;
      const bool head = u >= side / 2 && v <= side / 2 && u - v >= side / 3 && u < side - 2 && v > 1;
      if (border) put(p, u, top + v, 0x40, 0x40, 0x40, 255);
      else if (shaft || head) put(p, u, top + v, 0xD0, 0x60, 0x20, 255);
      else put(p, u, top + v, 0xFF, 0xFF, 0xFF, 230);
    }
  }
  return p;
}

Picture shield_picture() {
  Picture p = blank(32, 32);
  for (std::int32_t y = 0; y < 32; ++y) {
    for (std::int32_t x = 0; x < 32; ++x) {
      const std::int32_t s = x + y;
      const std::uint8_t a = (s < 4 || s > 58) ? 0 : (s % 3 == 0 ? 128 : 255);
      put(p, x, y, static_cast<std::uint8_t>(8 * x), static_cast<std::uint8_t>(8 * y), 0xC0, a);
    }
  }
  return p;
}

Picture item_image(std::u16string_view name, bool thumbnail, std::int32_t width, std::int32_t height,
                   bool bigger_ok) {
  if (thumbnail) {
    // 4:3 landscape, as large as the box allows.
    std::int32_t w = width, h = std::max(1, width * 3 / 4);
    if (h > height) {
      h = height;
      w = std::max(1, height * 4 / 3);
    }
    return thumbnail_picture(name, w, h);
  }
  return icon_picture(name, delivered_icon_size(std::max(width, height), bigger_ok));
}

bool has_thumbnail(const std::optional<std::u16string>& path) {
  if (!path) return false;
  for (std::u16string_view ext : {u".jpg", u".jpeg", u".png", u".bmp", u".gif"}) {
    if (ends_with_ci(*path, ext)) return true;
  }
  return false;
}

bool thumbnail_without_alpha(const std::optional<std::u16string>& path) {
  if (!path) return false;
  for (std::u16string_view ext : {u".jpg", u".jpeg", u".bmp"}) {
    if (ends_with_ci(*path, ext)) return true;
  }
  return false;
}

Picture factory_bitmap(Picture picture, bool thumbnail, const std::optional<std::u16string>& path) {
  const bool no_alpha = thumbnail && thumbnail_without_alpha(path);
  for (std::size_t i = 0; i + 3 < picture.bgra.size(); i += 4) {
    std::uint8_t* px = &picture.bgra[i];
    if (no_alpha) {
      px[3] = 0;
      continue;
    }
    for (std::size_t k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>((px[k] * px[3] + 127) / 255);
  }
  return picture;
}

bool is_shortcut(const std::optional<std::u16string>& path) { return path && ends_with_ci(*path, u".lnk"); }

Com<IExtractIconW> make_extract_icon_locked(const std::shared_ptr<VirtualDesktop>& desk, std::uint64_t key) {
  return std::make_shared<ExtractIcon>(desk, desk->make_pidl_locked(key));
}

// ---- GDI tables and settings ---------------------------------------------------------

VirtualDesktop::Imaging& VirtualDesktop::imaging_locked() {
  if (!imaging_) imaging_ = std::make_shared<Imaging>();
  return *imaging_;
}

std::size_t VirtualDesktop::live_bitmaps() const {
  auto g = lock();
  return imaging_ ? imaging_->bitmaps.size() : 0;
}

std::size_t VirtualDesktop::live_icons() const {
  auto g = lock();
  return imaging_ ? imaging_->icons.size() : 0;
}

std::size_t VirtualDesktop::open_dcs() const {
  auto g = lock();
  return imaging_ ? imaging_->dcs.size() : 0;
}

HBITMAP VirtualDesktop::create_bitmap(Picture picture) {
  auto g = lock();
  return imaging_locked().add_bitmap(std::move(picture));
}

HICON VirtualDesktop::create_icon(std::optional<Picture> color, Picture mask) {
  auto g = lock();
  return imaging_locked().add_icon(std::move(color), std::move(mask));
}

void VirtualDesktop::set_jumbo_overlay_size(std::int32_t width, std::int32_t height) {
  auto g = lock();
  Imaging& im = imaging_locked();
  im.jumbo_overlay_width = width;
  im.jumbo_overlay_height = height;
}

// ---- Platform: Shell imaging -------------------------------------------------------------

HRESULT VirtualDesktop::SHCreateItemFromIDList(const ITEMIDLIST* pidl, Com<IShellItem>* item) {
  auto g = lock();
  if (item) item->reset();
  if (auto r = enter_locked("SHCreateItemFromIDList")) return *r;
  if (!item) return kE_POINTER;
  if (!apartments_.count(std::this_thread::get_id())) return kCO_E_NOTINITIALIZED;
  const Item* it = item_locked(pidl);
  if (!it) return kE_INVALIDARG;
  *item = std::make_shared<ShellItem>(shared_from_this(), make_pidl_locked(it->key));
  return kS_OK;
}

DWORD_PTR VirtualDesktop::SHGetFileInfoW(const ITEMIDLIST* pidl, DWORD, SHFILEINFOW* psfi, UINT cbFileInfo,
                                         UINT uFlags) {
  auto g = lock();
  if (enter_locked("SHGetFileInfoW")) return 0;
  // Only the identifier-list form is simulated.
  if (!(uFlags & kSHGFI_PIDL) || !psfi || cbFileInfo != kSHFILEINFOW_SIZE) return 0;
  const Item* it = item_locked(pidl);
  if (!it) return 0;
  *psfi = SHFILEINFOW{};
  if (uFlags & kSHGFI_ICON) {
    Picture icon = icon_picture(it->name, kLargeIcon);
    Picture mask = mask_of(icon);
    psfi->hIcon = imaging_locked().add_icon(std::move(icon), std::move(mask));
    // The system image index; the overlay number rides in bits 24-27.
    psfi->iIcon = static_cast<int>(3 + it->key % 1000);
    if ((uFlags & kSHGFI_OVERLAYINDEX) && is_shortcut(it->path)) psfi->iIcon |= kShortcutOverlay << 24;
  }
  return 1;
}

HRESULT VirtualDesktop::SHGetImageList(int iImageList, Com<IImageList>* list) {
  auto g = lock();
  if (list) list->reset();
  if (auto r = enter_locked("SHGetImageList")) return *r;
  if (!list) return kE_POINTER;
  if (iImageList < kSHIL_LARGE || iImageList > kSHIL_JUMBO) return kE_INVALIDARG;
  *list = std::make_shared<ImageList>(shared_from_this(), iImageList);
  return kS_OK;
}

HRESULT VirtualDesktop::SHBindToParent(const ITEMIDLIST* pidl, Com<IShellFolder>* parent, const ITEMIDLIST** child) {
  auto g = lock();
  if (parent) parent->reset();
  if (child) *child = nullptr;
  if (auto r = enter_locked("SHBindToParent")) return *r;
  if (!parent) return kE_POINTER;
  if (!apartments_.count(std::this_thread::get_id())) return kCO_E_NOTINITIALIZED;
  if (!item_locked(pidl)) return kE_INVALIDARG;
  // Desktop items sit directly in the desktop folder: the last id is the
  // whole list.
  *parent = make_desktop_folder(shared_from_this(), lifetime_locked(false));
  if (child) *child = pidl;
  return kS_OK;
}

HRESULT VirtualDesktop::SHGetStockIconInfo(int siid, UINT uFlags, SHSTOCKICONINFO* psii) {
  auto g = lock();
  if (auto r = enter_locked("SHGetStockIconInfo")) return *r;
  if (!psii || psii->cbSize != kSHSTOCKICONINFO_SIZE) return kE_INVALIDARG;
  if (siid != kSIID_SHIELD) return kE_INVALIDARG;  // the only stock icon simulated
  psii->hIcon = 0;
  psii->iSysImageIndex = 80;
  psii->iIcon = -78;
  const std::u16string_view path = u"C:\\Windows\\System32\\imageres.dll";
  std::fill(std::begin(psii->szPath), std::end(psii->szPath), 0);
  std::copy(path.begin(), path.end(), psii->szPath);
  if (uFlags & kSHGSI_ICON) {
    Picture shield = shield_picture();
    Picture mask = mask_of(shield);
    psii->hIcon = imaging_locked().add_icon(std::move(shield), std::move(mask));
  }
  return kS_OK;
}

// ---- Platform: GDI ----------------------------------------------------------------------

int VirtualDesktop::GetObjectW(HBITMAP bitmap, int cbBuffer, BITMAP* out) {
  auto g = lock();
  if (auto r = enter_locked("GetObjectW")) {
    set_last_error_from(*r);
    return 0;
  }
  Imaging& im = imaging_locked();
  auto it = im.bitmaps.find(bitmap);
  if (it == im.bitmaps.end()) {
    set_last_error_from(hresult_from_win32(6));  // ERROR_INVALID_HANDLE
    return 0;
  }
  if (!out) return kBITMAP_SIZE;
  if (cbBuffer < kBITMAP_SIZE) return 0;
  *out = BITMAP{};
  out->bmWidth = it->second.width;
  out->bmHeight = it->second.height;
  out->bmWidthBytes = it->second.width * 4;
  out->bmPlanes = 1;
  out->bmBitsPixel = 32;
  return kBITMAP_SIZE;
}

HDC VirtualDesktop::GetDC(HWND hwnd) {
  auto g = lock();
  if (auto r = enter_locked("GetDC")) {
    set_last_error_from(*r);
    return 0;
  }
  if (hwnd != 0 && !window_alive_locked(hwnd)) {
    set_last_error_from(hresult_from_win32(kERROR_INVALID_WINDOW_HANDLE));
    return 0;
  }
  Imaging& im = imaging_locked();
  const HDC dc = im.new_handle();
  im.dcs.insert(dc);
  return dc;
}

int VirtualDesktop::ReleaseDC(HWND, HDC hdc) {
  auto g = lock();
  ++call_count_locked("ReleaseDC");
  return imaging_locked().dcs.erase(hdc) != 0 ? 1 : 0;
}

int VirtualDesktop::GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* bmi,
                              UINT usage) {
  auto g = lock();
  if (auto r = enter_locked("GetDIBits")) {
    set_last_error_from(*r);
    return 0;
  }
  Imaging& im = imaging_locked();
  auto it = im.bitmaps.find(bitmap);
  if (!im.dcs.count(hdc) || it == im.bitmaps.end() || !bmi || usage != kDIB_RGB_COLORS) return 0;
  BITMAPINFOHEADER& h = bmi->bmiHeader;
  const Picture& p = it->second;
  // Only the format the backend reads is simulated: 32 bits a pixel,
  // uncompressed, as wide as the bitmap.
  if (h.biSize != kBITMAPINFOHEADER_SIZE || h.biPlanes != 1 || h.biBitCount != 32 || h.biCompression != kBI_RGB ||
      h.biWidth != p.width || h.biHeight == 0) {
    return 0;
  }
  const auto height = static_cast<std::uint32_t>(p.height);
  const std::size_t row = static_cast<std::size_t>(p.width) * 4;
  if (!bits) {
    h.biSizeImage = static_cast<DWORD>(row * height);
    return static_cast<int>(height);
  }
  if (start >= height) return 0;
  const std::uint32_t n = std::min(lines, height - start);
  // Scan lines count from the bottom of the picture. A bottom-up buffer
  // starts with the lowest requested line; a top-down one (negative
  // height) with the highest.
  const bool top_down = h.biHeight < 0;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t line = top_down ? start + n - 1 - k : start + k;
    const std::uint32_t picture_row = height - 1 - line;
    std::copy_n(&p.bgra[picture_row * row], row, out + k * row);
  }
  return static_cast<int>(n);
}

BOOL VirtualDesktop::GetIconInfo(HICON icon, ICONINFO* info) {
  auto g = lock();
  if (auto r = enter_locked("GetIconInfo")) {
    set_last_error_from(*r);
    return 0;
  }
  Imaging& im = imaging_locked();
  auto it = im.icons.find(icon);
  if (it == im.icons.end()) {
    set_last_error_from(hresult_from_win32(kERROR_INVALID_CURSOR_HANDLE));
    return 0;
  }
  if (!info) {
    set_last_error_from(hresult_from_win32(kERROR_INVALID_PARAMETER));
    return 0;
  }
  // The caller gets copies of the icon's bitmaps, to delete when done.
  const Imaging::Icon& ic = it->second;
  *info = ICONINFO{};
  info->fIcon = 1;
  info->xHotspot = static_cast<DWORD>(ic.mask.width / 2);
  info->yHotspot = static_cast<DWORD>((ic.color ? ic.mask.height : ic.mask.height / 2) / 2);
  const std::optional<Picture> color = ic.color;
  Picture mask = ic.mask;
  info->hbmMask = im.add_bitmap(std::move(mask));
  if (color) info->hbmColor = im.add_bitmap(*color);
  return 1;
}

BOOL VirtualDesktop::DeleteObject(HGDIOBJ object) {
  auto g = lock();
  ++call_count_locked("DeleteObject");
  return imaging_locked().bitmaps.erase(object) != 0 ? 1 : 0;
}

BOOL VirtualDesktop::DestroyIcon(HICON icon) {
  auto g = lock();
  ++call_count_locked("DestroyIcon");
  if (imaging_locked().icons.erase(icon) != 0) return 1;
  set_last_error_from(hresult_from_win32(kERROR_INVALID_CURSOR_HANDLE));
  return 0;
}

}  // namespace tdr::platform::virtual_desktop
