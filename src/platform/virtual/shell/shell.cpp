// The simulated Shell objects: ShellWindows, the desktop's browser (which
// answers as dispatch object, service provider and shell browser), the
// desktop view (shell view and folder view), the desktop folder and its item
// enumerator.
//
// Every object remembers which Explorer (and which view) made it. Once that
// Explorer has restarted, or that view was torn down, the object is a dead
// proxy: each call fails with the disconnection code, as a real out-of-process
// object does.

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"
#include "platform/virtual/draw/imaging.hpp"

namespace tdr::platform::virtual_desktop {

namespace {

using Lifetime = VirtualDesktop::Lifetime;

class ItemEnumerator final : public IEnumIDList, Counted<LiveKind::Com> {
 public:
  ItemEnumerator(std::shared_ptr<VirtualDesktop> desk, Lifetime life, std::vector<std::uint64_t> keys)
      : desk_(std::move(desk)), life_(life), keys_(std::move(keys)) {}

  HRESULT Next(ULONG celt, PIDL* rgelt, ULONG* fetched) override {
    auto g = desk_->lock();
    if (fetched) *fetched = 0;
    if (auto r = desk_->enter_locked("IEnumIDList::Next", &life_)) return *r;
    if (!rgelt || (celt != 1 && !fetched)) return kE_INVALIDARG;
    ULONG n = 0;
    while (n < celt && next_ < keys_.size()) rgelt[n++] = desk_->make_pidl_locked(keys_[next_++]);
    if (fetched) *fetched = n;
    return n == celt ? kS_OK : kS_FALSE;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  Lifetime life_;
  std::vector<std::uint64_t> keys_;
  std::size_t next_ = 0;
};

class DesktopFolder final : public IShellFolder, Counted<LiveKind::Com> {
 public:
  // Explorer's objects describe their failures in the error information.
  HRESULT InterfaceSupportsErrorInfo() override { return kS_OK; }
  DesktopFolder(std::shared_ptr<VirtualDesktop> desk, Lifetime life) : desk_(std::move(desk)), life_(life) {}

  HRESULT GetDisplayNameOf(const ITEMIDLIST* pidl, DWORD, STRRET* name) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IShellFolder::GetDisplayNameOf", &life_)) return *r;
    const VirtualDesktop::Item* it = desk_->item_locked(pidl);
    if (!it || !name) return kE_INVALIDARG;
    name->wide = it->name;
    return kS_OK;
  }
  HRESULT GetUIObjectOf(HWND, UINT cidl, const ITEMIDLIST* const* apidl, UINT*, Com<IExtractIconW>* out) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IShellFolder::GetUIObjectOf", &life_)) return *r;
    if (!out) return kE_POINTER;
    // One extractor describes one item.
    if (cidl != 1 || !apidl) return kE_INVALIDARG;
    const VirtualDesktop::Item* it = desk_->item_locked(apidl[0]);
    if (!it) return kE_INVALIDARG;
    *out = make_extract_icon_locked(desk_, it->key);
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  Lifetime life_;
};

class DesktopView final : public IShellView, public IFolderView2, public std::enable_shared_from_this<DesktopView>, Counted<LiveKind::Com> {
 public:
  // Explorer's objects describe their failures in the error information.
  HRESULT InterfaceSupportsErrorInfo() override { return kS_OK; }
  DesktopView(std::shared_ptr<VirtualDesktop> desk, Lifetime life, HWND window)
      : desk_(std::move(desk)), life_(life), window_(window) {}

  // IShellView
  HRESULT GetWindow(HWND* hwnd) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IShellView::GetWindow", &life_)) return *r;
    if (!hwnd) return kE_POINTER;
    *hwnd = window_;
    return kS_OK;
  }
  HRESULT QueryInterface(Com<IFolderView2>* out) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IShellView::QueryInterface", &life_)) return *r;
    *out = shared_from_this();
    return kS_OK;
  }

  // IFolderView2
  HRESULT GetCurrentFolderFlags(DWORD* flags) override {
    // A call into Explorer's process: the apartment delivers sent messages
    // while it waits for the answer.
    desk_->deliver_sent_messages();
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IFolderView2::GetCurrentFolderFlags", &life_)) return *r;
    if (!flags) return kE_POINTER;
    *flags = desk_->flags_locked();
    return kS_OK;
  }
  HRESULT SetCurrentFolderFlags(DWORD mask, DWORD flags) override {
    desk_->deliver_sent_messages();
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IFolderView2::SetCurrentFolderFlags", &life_)) return *r;
    DWORD& word = desk_->flags_locked();
    word = (word & ~mask) | (flags & mask);
    return kS_OK;
  }
  HRESULT GetFolder(Com<IShellFolder>* folder) override {
    desk_->deliver_sent_messages();
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IFolderView2::GetFolder", &life_)) return *r;
    *folder = std::make_shared<DesktopFolder>(desk_, life_);
    return kS_OK;
  }
  HRESULT Items(UINT, Com<IEnumIDList>* items) override {
    desk_->deliver_sent_messages();
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IFolderView2::Items", &life_)) return *r;
    std::vector<std::uint64_t> keys;
    keys.reserve(desk_->items_locked().size());
    for (const VirtualDesktop::Item& it : desk_->items_locked()) keys.push_back(it.key);
    *items = std::make_shared<ItemEnumerator>(desk_, life_, std::move(keys));
    return kS_OK;
  }
  HRESULT GetItemPosition(const ITEMIDLIST* pidl, POINT* pt) override {
    desk_->deliver_sent_messages();
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IFolderView2::GetItemPosition", &life_)) return *r;
    const VirtualDesktop::Item* it = desk_->item_locked(pidl);
    if (!it || !pt) return kE_INVALIDARG;
    *pt = it->position;
    return kS_OK;
  }
  HRESULT SelectAndPositionItems(UINT cidl, const ITEMIDLIST* const* apidl, const POINT* apt,
                                 DWORD dwFlags) override {
    desk_->deliver_sent_messages();
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IFolderView2::SelectAndPositionItems", &life_)) return *r;
    if (cidl != 0 && (!apidl || (!apt && (dwFlags & kSVSI_POSITIONITEM)))) return kE_INVALIDARG;
    // With auto-arrange on, Explorer puts every icon back in its place in
    // the order at once: a position sent is not kept.
    const bool arranged = (desk_->flags_locked() & kFWF_AUTOARRANGE) != 0;
    const bool state = (dwFlags & kSVSI_NOSTATECHANGE) == 0;
    if (state && (dwFlags & kSVSI_DESELECTOTHERS)) desk_->deselect_all_locked();
    // Items that have gone from the folder since they were listed are
    // passed over; the others land exactly where they are sent.
    for (UINT i = 0; i < cidl; ++i) {
      VirtualDesktop::Item* it = desk_->item_locked(apidl[i]);
      if (!it) continue;
      // The selection state is part of the call: SVSI_SELECT's absence
      // (SVSI_DESELECT is 0) deselects, unless SVSI_NOSTATECHANGE says not
      // to touch it.
      if (state) it->selected = (dwFlags & kSVSI_SELECT) != 0;
      if (!(dwFlags & kSVSI_POSITIONITEM) || arranged) continue;
      if (it->position != apt[i] && desk_->icons_visible_locked()) desk_->count_move_seen_locked();
      it->position = apt[i];
    }
    return kS_OK;
  }
  HRESULT GetViewModeAndIconSize(int* viewMode, int* imageSize) override {
    desk_->deliver_sent_messages();
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IFolderView2::GetViewModeAndIconSize", &life_)) return *r;
    if (viewMode) *viewMode = kFVM_ICON;
    if (imageSize) *imageSize = desk_->icon_size_locked();
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  Lifetime life_;
  HWND window_;
};

// Explorer's desktop browser, reached as a dispatch object through
// ShellWindows.
class DesktopBrowser final : public IDispatch,
                             public IServiceProvider,
                             public IShellBrowser,
                             public std::enable_shared_from_this<DesktopBrowser>, Counted<LiveKind::Com> {
 public:
  // Explorer's objects describe their failures in the error information.
  HRESULT InterfaceSupportsErrorInfo() override { return kS_OK; }
  DesktopBrowser(std::shared_ptr<VirtualDesktop> desk, Lifetime life) : desk_(std::move(desk)), life_(life) {}

  HRESULT QueryInterface(Com<IServiceProvider>* out) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IDispatch::QueryInterface", &life_)) return *r;
    *out = shared_from_this();
    return kS_OK;
  }
  HRESULT QueryService(SID service, Com<IShellBrowser>* out) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IServiceProvider::QueryService", &life_)) return *r;
    if (service != SID::STopLevelBrowser) return kE_NOINTERFACE;
    *out = shared_from_this();
    return kS_OK;
  }
  HRESULT QueryActiveShellView(Com<IShellView>* view) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IShellBrowser::QueryActiveShellView", &life_)) return *r;
    *view = std::make_shared<DesktopView>(desk_, desk_->lifetime_locked(true), desk_->view_window_locked());
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  Lifetime life_;
};

class ShellWindows final : public IShellWindows, Counted<LiveKind::Com> {
 public:
  // Explorer's objects describe their failures in the error information.
  HRESULT InterfaceSupportsErrorInfo() override { return kS_OK; }
  ShellWindows(std::shared_ptr<VirtualDesktop> desk, Lifetime life) : desk_(std::move(desk)), life_(life) {}

  HRESULT FindWindowSW(const VARIANT* pvarLoc, const VARIANT*, int swClass, std::int32_t* phwnd, int swfwOptions,
                       Com<IDispatch>* ppdispOut) override {
    auto g = desk_->lock();
    if (auto r = desk_->enter_locked("IShellWindows::FindWindowSW", &life_)) return *r;
    const bool desktop = pvarLoc && pvarLoc->vt == VARIANT::Type::I4 && pvarLoc->lVal == kCSIDL_DESKTOP &&
                         swClass == kSWC_DESKTOP;
    if (!desktop) return kS_FALSE;  // no such window
    if (!desk_->desktop_registered_locked()) return kS_FALSE;  // a new Explorer, not registered yet
    if (phwnd) *phwnd = 0;
    if (swfwOptions & kSWFO_NEEDDISPATCH) {
      *ppdispOut = std::make_shared<DesktopBrowser>(desk_, life_);
    }
    return kS_OK;
  }

 private:
  std::shared_ptr<VirtualDesktop> desk_;
  Lifetime life_;
};

}  // namespace

Com<IShellFolder> make_desktop_folder(std::shared_ptr<VirtualDesktop> desk, VirtualDesktop::Lifetime life) {
  return std::make_shared<DesktopFolder>(std::move(desk), life);
}

HRESULT VirtualDesktop::CoCreateInstance(CLSID clsid, DWORD dwClsContext, Com<IShellWindows>* out) {
  auto g = lock();
  if (auto r = enter_locked("CoCreateInstance")) return *r;
  if (!apartments_.count(std::this_thread::get_id())) return kCO_E_NOTINITIALIZED;
  if (clsid != CLSID::ShellWindows) return kREGDB_E_CLASSNOTREG;
  if (!(dwClsContext & kCLSCTX_LOCAL_SERVER)) return kREGDB_E_CLASSNOTREG;
  // The Shell objects hold the desktop alive, as a proxy holds its server
  // connection.
  *out = std::make_shared<ShellWindows>(shared_from_this(), lifetime_locked(false));
  return kS_OK;
}

}  // namespace tdr::platform::virtual_desktop
