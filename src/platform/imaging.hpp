#pragma once
// The imaging side of the platform as the backend uses it to turn desktop
// items into pixels: shell items and their image factory, the system image
// lists, icon extraction, and GDI bitmap and icon handles read back through
// GetDIBits.
//
// Handles are opaque numbers, 0 being no object. Structures keep the
// platform's field names; the sizes the system checks (cbSize and friends)
// are given as constants because they are those of the 64-bit system, not of
// these declarations.

#include <cstdint>

#include "platform/shell.hpp"
#include "platform/win_types.hpp"

namespace tdr::platform {

using HGDIOBJ = std::uintptr_t;  // 0 is no object
using HBITMAP = HGDIOBJ;
using HICON = std::uintptr_t;
using HDC = std::uintptr_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;

struct SIZE {
  LONG cx = 0;
  LONG cy = 0;
};

struct BITMAP {
  LONG bmType = 0;
  LONG bmWidth = 0;
  LONG bmHeight = 0;
  LONG bmWidthBytes = 0;
  WORD bmPlanes = 0;
  WORD bmBitsPixel = 0;
  void* bmBits = nullptr;
};
inline constexpr int kBITMAP_SIZE = 32;

struct BITMAPINFOHEADER {
  DWORD biSize = 0;  // 40
  LONG biWidth = 0;
  LONG biHeight = 0;  // negative: rows top-down
  WORD biPlanes = 0;
  WORD biBitCount = 0;
  DWORD biCompression = 0;
  DWORD biSizeImage = 0;
  LONG biXPelsPerMeter = 0;
  LONG biYPelsPerMeter = 0;
  DWORD biClrUsed = 0;
  DWORD biClrImportant = 0;
};
inline constexpr DWORD kBITMAPINFOHEADER_SIZE = 40;

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  std::uint32_t bmiColors[1] = {};  // RGBQUAD; unused for 32-bit BI_RGB
};

struct ICONINFO {
  BOOL fIcon = 0;
  DWORD xHotspot = 0;
  DWORD yHotspot = 0;
  HBITMAP hbmMask = 0;   // the caller owns it and deletes it
  HBITMAP hbmColor = 0;  // likewise; 0 for a monochrome icon
};

struct SHFILEINFOW {
  HICON hIcon = 0;
  int iIcon = 0;
  DWORD dwAttributes = 0;
  char16_t szDisplayName[260] = {};
  char16_t szTypeName[80] = {};
};
inline constexpr UINT kSHFILEINFOW_SIZE = 696;

struct SHSTOCKICONINFO {
  DWORD cbSize = 0;  // 544
  HICON hIcon = 0;
  int iSysImageIndex = 0;
  int iIcon = 0;
  char16_t szPath[260] = {};
};
inline constexpr DWORD kSHSTOCKICONINFO_SIZE = 544;

// IShellItemImageFactory::GetImage
inline constexpr int kSIIGBF_RESIZETOFIT = 0x0;
inline constexpr int kSIIGBF_BIGGERSIZEOK = 0x1;
inline constexpr int kSIIGBF_ICONONLY = 0x4;
inline constexpr int kSIIGBF_THUMBNAILONLY = 0x8;
// What a thumbnail-only request gets for an item that has no thumbnail.
inline constexpr HRESULT kWTS_E_FAILEDEXTRACTION = hresult(0x8004B200);

// SHGetFileInfoW
inline constexpr UINT kSHGFI_PIDL = 0x8;
inline constexpr UINT kSHGFI_OVERLAYINDEX = 0x40;
inline constexpr UINT kSHGFI_ICON = 0x100;

// System image lists
inline constexpr int kSHIL_LARGE = 0;
inline constexpr int kSHIL_SMALL = 1;
inline constexpr int kSHIL_EXTRALARGE = 2;
inline constexpr int kSHIL_SYSSMALL = 3;
inline constexpr int kSHIL_JUMBO = 4;
inline constexpr UINT kILD_TRANSPARENT = 0x1;

// IExtractIconW::GetIconLocation
inline constexpr UINT kGIL_FORSHELL = 0x2;
inline constexpr UINT kGIL_CHECKSHIELD = 0x200;
inline constexpr UINT kGIL_SHIELD = 0x200;  // out flag: the item needs elevation

// Stock icons
inline constexpr int kSIID_SHIELD = 77;
inline constexpr UINT kSHGSI_ICON = 0x100;

// GDI
inline constexpr DWORD kBI_RGB = 0;
inline constexpr UINT kDIB_RGB_COLORS = 0;
inline constexpr DWORD kERROR_INVALID_CURSOR_HANDLE = 1402;

class IShellItemImageFactory {
 public:
  virtual ~IShellItemImageFactory() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  // The caller owns the bitmap and deletes it with DeleteObject.
  virtual HRESULT GetImage(SIZE size, int flags, HBITMAP* phbm) = 0;
};

class IShellItem {
 public:
  virtual ~IShellItem() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  virtual HRESULT QueryInterface(Com<IShellItemImageFactory>* out) = 0;
};

class IImageList {
 public:
  virtual ~IImageList() = default;
  virtual HRESULT GetOverlayImage(int iOverlay, int* piIndex) = 0;
  // The caller owns the icon and destroys it with DestroyIcon.
  virtual HRESULT GetIcon(int i, UINT flags, HICON* picon) = 0;
};

class IExtractIconW {
 public:
  virtual ~IExtractIconW() = default;
  virtual HRESULT GetIconLocation(UINT uFlags, char16_t* pszIconFile, UINT cchMax, int* piIndex,
                                  UINT* pwFlags) = 0;
};

}  // namespace tdr::platform
