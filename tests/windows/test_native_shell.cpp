// COM, the Shell chain to the desktop's folder view, items parsed from
// paths, their names and artwork, the system image lists and GDI read-back,
// through the native platform.

#include <array>
#include <string>
#include <vector>

#include "native_rig.hpp"
#include "platform/native/native_platform.hpp"

namespace tdr::test {
namespace {

using namespace platform;

// The desktop's folder view, walked the way the backend walks it.
struct Chain {
  // The members stand in the order they are obtained, each from an earlier one, so the first empty
  // interface shows where the walk stopped.
  Com<IShellWindows> windows;
  std::int32_t hwnd = 0;
  Com<IDispatch> dispatch;
  Com<IServiceProvider> provider;
  Com<IShellBrowser> browser;
  Com<IShellView> view;
  Com<IFolderView2> folder_view;
};

// COM must be initialised on the calling thread. Tests declare their Apartment before the Chain,
// so the Chain's interfaces are destroyed before the Apartment is.
Chain walk_to_folder_view() {
  Platform& p = native();
  Chain c;
  EXPECT_EQ(p.CoCreateInstance(CLSID::ShellWindows, kCLSCTX_LOCAL_SERVER, &c.windows), kS_OK);
  if (!c.windows) return c;
  VARIANT loc, root;
  loc.vt = VARIANT::Type::I4;
  loc.lVal = kCSIDL_DESKTOP;
  // SWFO_NEEDDISPATCH asks for the window's dispatch object as well as its handle; the rest of the
  // walk starts from that object.
  EXPECT_EQ(c.windows->FindWindowSW(&loc, &root, kSWC_DESKTOP, &c.hwnd, kSWFO_NEEDDISPATCH, &c.dispatch), kS_OK);
  if (!c.dispatch) return c;
  EXPECT_EQ(c.dispatch->QueryInterface(&c.provider), kS_OK);
  if (!c.provider) return c;
  EXPECT_EQ(c.provider->QueryService(SID::STopLevelBrowser, &c.browser), kS_OK);
  if (!c.browser) return c;
  EXPECT_EQ(c.browser->QueryActiveShellView(&c.view), kS_OK);
  if (!c.view) return c;
  EXPECT_EQ(c.view->QueryInterface(&c.folder_view), kS_OK);
  return c;
}

TEST(NativeCom, ApartmentsNestAndRefuseAnotherModel) {
  Platform& p = native();
  Apartment sta;
  ASSERT_EQ(sta.hr(), kS_OK);
  // A repeated call with the same model returns S_FALSE but still counts, so it is balanced by the
  // CoUninitialize after it. The call refused for a changed model does not count and gets none.
  EXPECT_EQ(p.CoInitializeEx(kCOINIT_APARTMENTTHREADED), kS_FALSE);
  p.CoUninitialize();
  EXPECT_EQ(p.CoInitializeEx(kCOINIT_MULTITHREADED), kRPC_E_CHANGED_MODE);
  VARIANT v;
  v.vt = VARIANT::Type::I4;
  v.lVal = 3;
  EXPECT_EQ(p.VariantClear(&v), kS_OK);
  // Clearing resets the type even for a plain integer, which owns no memory.
  EXPECT_EQ(v.vt, VARIANT::Type::Empty);
}

// Wine's desktop answers the whole chain down to IFolderView2.
TEST(NativeShell, TheChainReachesTheDesktopFolderView) {
  Apartment sta;
  Chain c = walk_to_folder_view();
  ASSERT_TRUE(c.folder_view);
  EXPECT_NE(c.hwnd, 0);
  HWND view_window = 0;
  // Only success is checked; the handle's value is left open.
  EXPECT_EQ(c.view->GetWindow(&view_window), kS_OK);
  Com<IShellFolder> folder;
  EXPECT_EQ(c.folder_view->GetFolder(&folder), kS_OK);
  EXPECT_TRUE(folder);
  EXPECT_EQ(c.provider->QueryService(SID::STopLevelBrowser, nullptr), kE_POINTER);
}

// What Wine's desktop view lacks, each as the failure code the backend
// turns into an error.
TEST(NativeShell, WinesFolderViewLacksItemsPositionsAndFlags) {
  Apartment sta;
  Chain c = walk_to_folder_view();
  ASSERT_TRUE(c.folder_view);
  Com<IEnumIDList> items;
  EXPECT_EQ(c.folder_view->Items(kSVGIO_ALLVIEW, &items), kE_NOTIMPL);
  EXPECT_FALSE(items);
  DWORD flags = 0;
  EXPECT_EQ(c.folder_view->GetCurrentFolderFlags(&flags), kE_NOTIMPL);
  EXPECT_EQ(c.folder_view->SetCurrentFolderFlags(kFWF_NOICONS, kFWF_NOICONS), kE_NOTIMPL);

  // A real item is needed here: with an invalid one the call would stop at E_INVALIDARG and never
  // show what the view itself answers.
  PIDL item = native::parse_display_name(u"C:\\windows\\notepad.exe");
  ASSERT_TRUE(item);
  POINT pt;
  EXPECT_EQ(c.folder_view->GetItemPosition(item.get(), &pt), kE_NOTIMPL);
  // The items and the positions are parallel arrays, and the count of 1 applies to both.
  const ITEMIDLIST* list[] = {item.get()};
  const POINT where[] = {{10, 20}};
  EXPECT_EQ(c.folder_view->SelectAndPositionItems(1, list, where, kSVSI_POSITIONITEM), kE_NOTIMPL);
  // A foreign or missing item is refused before the view is asked.
  EXPECT_EQ(c.folder_view->GetItemPosition(nullptr, &pt), kE_INVALIDARG);
}

TEST(NativeShell, ItemsNamePathAndParent) {
  Platform& p = native();
  Apartment sta;
  PIDL item = native::parse_display_name(u"C:\\windows\\notepad.exe");
  ASSERT_TRUE(item);
  // A path that cannot be parsed comes back as an empty PIDL, not as a list pointing nowhere.
  EXPECT_FALSE(native::parse_display_name(u"C:\\no\\such\\file.txt"));

  std::array<char16_t, kMAX_PATH> path{};
  ASSERT_TRUE(p.SHGetPathFromIDListW(item.get(), path));
  std::u16string got(path.data());
  // The Shell may return the path in the case stored on disk, so ASCII letters are lowered before
  // comparing.
  for (char16_t& ch : got) ch = (ch >= u'A' && ch <= u'Z') ? static_cast<char16_t>(ch - u'A' + u'a') : ch;
  EXPECT_EQ(got, u"c:\\windows\\notepad.exe");

  // The parent is C:\windows; the child is the last part of the same list.
  Com<IShellFolder> parent;
  // The pointer refers to memory inside item's list, so it is not freed here and is valid only as
  // long as item lives.
  const ITEMIDLIST* child = nullptr;
  ASSERT_EQ(p.SHBindToParent(item.get(), &parent, &child), kS_OK);
  ASSERT_TRUE(parent);
  ASSERT_NE(child, nullptr);
  STRRET name;
  ASSERT_EQ(parent->GetDisplayNameOf(child, kSHGDN_NORMAL, &name), kS_OK);
  std::u16string text;
  // A STRRET can hold an offset into the item instead of a string, which is why the child is
  // passed again for the conversion.
  EXPECT_EQ(p.StrRetToStrW(&name, child, &text), kS_OK);
  // Only the stem is compared, because the Shell may hide the extension in a display name.
  EXPECT_EQ(text.substr(0, 7), u"notepad");

  Com<IExtractIconW> extract;
  const ITEMIDLIST* children[] = {child};
  ASSERT_EQ(parent->GetUIObjectOf(0, 1, children, nullptr, &extract), kS_OK);
  ASSERT_TRUE(extract);
  char16_t file[kMAX_PATH] = {};
  int index = -1;
  UINT out_flags = 0;
  // Any success code will do, since S_FALSE is a legitimate answer from GetIconLocation.
  EXPECT_TRUE(succeeded(extract->GetIconLocation(kGIL_FORSHELL, file, kMAX_PATH, &index, &out_flags)));

  SHFILEINFOW info;
  EXPECT_NE(p.SHGetFileInfoW(item.get(), 0, &info, kSHFILEINFOW_SIZE, kSHGFI_PIDL | kSHGFI_ICON), 0u);
  EXPECT_NE(info.hIcon, HICON{0});
  // SHGetFileInfo hands over ownership of the icon, so the caller must destroy it.
  EXPECT_TRUE(p.DestroyIcon(info.hIcon));
  // Without SHGFI_PIDL the list is not a path: refused.
  EXPECT_EQ(p.SHGetFileInfoW(item.get(), 0, &info, kSHFILEINFOW_SIZE, kSHGFI_ICON), 0u);
}

// An icon's colour bitmap read back through GetDIBits, as the artwork code
// reads it: 32-bit top-down rows. Returns the pixels.
std::vector<std::uint32_t> read_icon(HICON icon, LONG* width, LONG* height) {
  Platform& p = native();
  ICONINFO ii;
  // GetIconInfo creates new bitmaps that the caller must delete, colour and mask alike, on each
  // way out of this function. The icon itself still belongs to the caller.
  EXPECT_TRUE(p.GetIconInfo(icon, &ii));
  std::vector<std::uint32_t> pixels;
  // A monochrome icon has only a mask. The result is then empty and width and height are not
  // written, so callers initialise them.
  if (!ii.hbmColor) {
    if (ii.hbmMask) p.DeleteObject(ii.hbmMask);
    return pixels;
  }
  BITMAP bm;
  EXPECT_EQ(p.GetObjectW(ii.hbmColor, kBITMAP_SIZE, &bm), kBITMAP_SIZE);
  *width = bm.bmWidth;
  *height = bm.bmHeight;
  BITMAPINFO bmi;
  bmi.bmiHeader.biSize = kBITMAPINFOHEADER_SIZE;
  bmi.bmiHeader.biWidth = bm.bmWidth;
  // The negative height requests top-down rows; a positive one would return the picture upside
  // down.
  bmi.bmiHeader.biHeight = -bm.bmHeight;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = kBI_RGB;
  // Rows of 32-bit pixels need no padding, so width times height words hold the whole image.
  pixels.resize(static_cast<std::size_t>(bm.bmWidth) * static_cast<std::size_t>(bm.bmHeight));
  const HDC dc = p.GetDC(0);
  EXPECT_NE(dc, HDC{0});
  // The return value is the number of rows copied, so anything but the full height is a failure.
  EXPECT_EQ(p.GetDIBits(dc, ii.hbmColor, 0, static_cast<UINT>(bm.bmHeight), pixels.data(), &bmi, kDIB_RGB_COLORS),
            bm.bmHeight);
  EXPECT_EQ(p.ReleaseDC(0, dc), 1);
  EXPECT_TRUE(p.DeleteObject(ii.hbmColor));
  if (ii.hbmMask) {
    EXPECT_TRUE(p.DeleteObject(ii.hbmMask));
  }
  return pixels;
}

TEST(NativeImaging, JumboImageListIconsHaveRealPixels) {
  Platform& p = native();
  Apartment sta;
  struct Case {
    int list;
    LONG size;
  };
  for (const Case c : {Case{kSHIL_LARGE, 32}, Case{kSHIL_EXTRALARGE, 48}, Case{kSHIL_JUMBO, 256}}) {
    SCOPED_TRACE(c.list);
    Com<IImageList> list;
    ASSERT_EQ(p.SHGetImageList(c.list, &list), kS_OK);
    ASSERT_TRUE(list);
    HICON icon = 0;
    // Each icon obtained is a separate copy, destroyed once its pixels have been read.
    ASSERT_EQ(list->GetIcon(0, kILD_TRANSPARENT, &icon), kS_OK);
    ASSERT_NE(icon, HICON{0});
    LONG w = 0, h = 0;
    const std::vector<std::uint32_t> pixels = read_icon(icon, &w, &h);
    EXPECT_TRUE(p.DestroyIcon(icon));
    EXPECT_EQ(w, c.size);
    EXPECT_EQ(h, c.size);
    std::size_t opaque = 0;
    // Counts pixels with any alpha at all. For the 256-pixel list, more than 6553 of the 65536
    // must qualify, which catches a bitmap that has the right size but is practically blank.
    for (std::uint32_t px : pixels) opaque += (px >> 24) != 0;
    EXPECT_GT(opaque, pixels.size() / 10) << "an icon with hardly any visible pixels";
  }
  int overlay = -1;
  Com<IImageList> large;
  ASSERT_EQ(p.SHGetImageList(kSHIL_LARGE, &large), kS_OK);
  (void)large->GetOverlayImage(1, &overlay);  // Wine may not know the shortcut overlay; it must not crash
  EXPECT_EQ(large->GetOverlayImage(1, nullptr), kE_POINTER);
}

TEST(NativeImaging, ImageFactoryGivesIconsAndNoThumbnails) {
  Platform& p = native();
  Apartment sta;
  PIDL item = native::parse_display_name(u"C:\\windows\\notepad.exe");
  ASSERT_TRUE(item);
  Com<IShellItem> shell_item;
  ASSERT_EQ(p.SHCreateItemFromIDList(item.get(), &shell_item), kS_OK);
  Com<IShellItemImageFactory> factory;
  ASSERT_EQ(shell_item->QueryInterface(&factory), kS_OK);
  HBITMAP bitmap = 0;
  // Both outcomes are accepted. On success the bitmap belongs to the caller and is deleted; on
  // failure the handle must still be zero, so there is nothing to delete.
  const HRESULT hr = factory->GetImage(SIZE{48, 48}, kSIIGBF_ICONONLY, &bitmap);
  if (succeeded(hr)) {
    BITMAP bm;
    EXPECT_EQ(p.GetObjectW(bitmap, kBITMAP_SIZE, &bm), kBITMAP_SIZE);
    EXPECT_GT(bm.bmWidth, 0);
    EXPECT_TRUE(p.DeleteObject(bitmap));
  } else {
    EXPECT_EQ(bitmap, HBITMAP{0});
  }
  // shell_item still holds the earlier item when this call is made, so finding it empty afterwards
  // shows that a refused call clears its output.
  EXPECT_EQ(p.SHCreateItemFromIDList(nullptr, &shell_item), kE_INVALIDARG);
  EXPECT_FALSE(shell_item);
}

// Wine has no stock icons: the call gives no icon, and the artwork code then
// draws without the shield.
TEST(NativeImaging, StockShieldIsMissingUnderWine) {
  Platform& p = native();
  SHSTOCKICONINFO info;
  // The structure's size has to be set before the call, which uses it to recognise the layout.
  info.cbSize = kSHSTOCKICONINFO_SIZE;
  const HRESULT hr = p.SHGetStockIconInfo(kSIID_SHIELD, kSHGSI_ICON, &info);
  // Success alone is not enough: a call that succeeds without delivering an icon counts as missing
  // too.
  if (succeeded(hr) && info.hIcon) {
    GTEST_SKIP() << "this system has a shield stock icon";
  }
  EXPECT_EQ(info.hIcon, HICON{0});
}

}  // namespace
}  // namespace tdr::test
