// The simulated desktop's state, its window manager, monitors, COM runtime
// bookkeeping, error texts and fault scripting. The Shell objects live in
// shell.cpp.

#include "platform/virtual/shell/virtual_desktop.hpp"

#include "common/sanitizers.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tdr::platform::virtual_desktop {

namespace {

// Error state is per thread, as on Windows.
thread_local DWORD t_last_error = 0;
thread_local std::optional<std::u16string> t_error_info;

constexpr auto kHungAfter = std::chrono::seconds(5);  // when the system starts calling a thread hung
// The number RegisterWindowMessageW("TaskbarCreated") gives in this session.
constexpr UINT kTaskbarCreated = 0xC0F1;

class ItemIdList final : public ITEMIDLIST {
 public:
  ItemIdList(std::uint64_t key, std::shared_ptr<std::atomic<std::int64_t>> live)
      : key_(key), live_(std::move(live)) {
    live_->fetch_add(1, std::memory_order_relaxed);
  }
  ~ItemIdList() override { live_->fetch_sub(1, std::memory_order_relaxed); }
  std::uint64_t key() const { return key_; }

 private:
  std::uint64_t key_;
  std::shared_ptr<std::atomic<std::int64_t>> live_;
};

bool same_class(std::u16string_view a, std::u16string_view b) {
  // Window class names compare without regard to (ASCII) case.
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return fold(x) == fold(y);
         });
}

std::u16string u16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The system's own texts for the codes this desktop produces, as
// FORMAT_MESSAGE_FROM_SYSTEM returns them. Win32 codes are looked up by
// number; an HRESULT of facility WIN32 finds the same text.
struct MessageText {
  DWORD id;
  const char* text;
};
constexpr MessageText kSystemMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {5, "Access is denied.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {1400, "Invalid window handle.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1722, "The RPC server is unavailable.\r\n"},
    {0x80004001u, "Not implemented\r\n"},
    {0x80004002u, "No such interface supported\r\n"},
    {0x80004003u, "Invalid pointer\r\n"},
    {0x80004005u, "Unspecified error\r\n"},
    {0x8000FFFFu, "Catastrophic failure\r\n"},
    {0x80040154u, "Class not registered\r\n"},
    {0x800401F0u, "CoInitialize has not been called.\r\n"},
    {0x80010106u, "Cannot change thread mode after it is set.\r\n"},
    {0x80010108u, "The object invoked has disconnected from its clients.\r\n"},
    // What a device without Vulkan answers for whatever needs the GPU.
    {0x887A0004u, "The specified device interface or feature level is not supported on this system.\r\n"},
};
constexpr MessageText kNtdllMessages[] = {
    {0xC0000001u, "{Operation Failed}\r\nThe requested operation was unsuccessful.\r\n"},
    {0xC0000022u,
     "{Access Denied}\r\nA process has requested access to an object, but has not been granted those access "
     "rights.\r\n"},
    {0xC000009Au, "{Insufficient Resources}\r\nInsufficient system resources exist to complete the API.\r\n"},
};

}  // namespace

// ---- construction -------------------------------------------------------------

DesktopSpec sample_desktop() {
  DesktopSpec d;
  d.monitors.push_back({u"\\\\.\\DISPLAY1", RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, 96, true});
  d.flags = 0x00000020u | 0x00000100u | 0x00000200u | 0x00000400u;  // desktop, transparent, no edge, no scroll
  d.icon_size = 48;
  d.spacing_x = 75;
  d.spacing_y = 100;
  const std::u16string desk = u"C:\\Users\\someone\\Desktop\\";
  const std::u16string pub = u"C:\\Users\\Public\\Desktop\\";
  struct Entry {
    std::u16string name;
    std::optional<std::u16string> path;
  };
  const std::vector<Entry> entries = {
      {u"Recycle Bin", std::nullopt},
      {u"This PC", std::nullopt},
      {u"Network", std::nullopt},
      {u"Projects", desk + u"Projects"},
      {u"notes.txt", desk + u"notes.txt"},
      {u"report.docx", desk + u"report.docx"},
      {u"budget.xlsx", desk + u"budget.xlsx"},
      {u"holiday.jpg", desk + u"holiday.jpg"},
      {u"diagram.png", desk + u"diagram.png"},
      {u"Terminal", desk + u"Terminal.lnk"},
      {u"Browser", desk + u"Browser.lnk"},
      {u"Editor", pub + u"Editor.lnk"},
  };
  // Column by column from the top-left of the work area, as Explorer lays a
  // fresh desktop out: 10 rows of 100 pixels fit above the taskbar.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto col = static_cast<std::int32_t>(i / 10), row = static_cast<std::int32_t>(i % 10);
    d.items.push_back({entries[i].name, entries[i].path, POINT{12 + 75 * col, 4 + 100 * row}});
  }
  return d;
}

VirtualDesktop::VirtualDesktop(DesktopSpec spec)
    : flags_(spec.flags),
      icon_size_(spec.icon_size),
      spacing_x_(spec.spacing_x),
      spacing_y_(spec.spacing_y),
      live_pidls_(std::make_shared<std::atomic<std::int64_t>>(0)),
      taskbar_created_(kTaskbarCreated) {
  if (spec.host_dpi_awareness) process_dpi_awareness_ = *spec.host_dpi_awareness;
  startup_show_ = spec.host_startup_show;
  for (ItemSpec& it : spec.items) add_item(std::move(it));
  registered_messages_[u"TaskbarCreated"] = taskbar_created_;
  set_monitors_locked(std::move(spec.monitors));
  create_shell_windows_locked();
}

VirtualDesktop::~VirtualDesktop() = default;

VirtualDesktop::TrimWhenGone::~TrimWhenGone() {
#if defined(__GLIBC__) && !TDR_ADDRESS_SANITIZER
  // A desktop's controllers work on threads of their own, and the
  // allocator keeps what each thread freed in that thread's arena, up to the
  // trim threshold the GPU device raised (d3d11/device.cpp): desktops used
  // at once would leave that much behind them for good. The machine's end
  // gives it back; by then its controllers, which hold it, have ended.
  (void)malloc_trim(0);
#endif
}

std::shared_ptr<VirtualDesktop> VirtualDesktop::create(DesktopSpec spec) {
  return std::make_shared<VirtualDesktop>(std::move(spec));
}

// ---- state ---------------------------------------------------------------------

std::vector<ItemState> VirtualDesktop::items() const {
  auto g = lock();
  std::vector<ItemState> out;
  out.reserve(items_.size());
  for (const Item& it : items_) out.push_back({it.name, it.path, it.position});
  return out;
}

DWORD VirtualDesktop::flags() const {
  auto g = lock();
  return flags_;
}

void VirtualDesktop::set_flags(DWORD flags) {
  auto g = lock();
  flags_ = flags;
}

int VirtualDesktop::icon_size() const {
  auto g = lock();
  return icon_size_;
}

std::pair<std::uint16_t, std::uint16_t> VirtualDesktop::spacing() const {
  auto g = lock();
  return {spacing_x_, spacing_y_};
}

std::vector<MonitorSpec> VirtualDesktop::monitors() const {
  auto g = lock();
  std::vector<MonitorSpec> out;
  for (const Monitor& m : monitors_) out.push_back(m.spec);
  return out;
}

bool VirtualDesktop::listview_visible() const {
  auto g = lock();
  auto it = windows_.find(listview_);
  return it != windows_.end() && it->second.visible;
}

bool VirtualDesktop::icons_visible() const {
  auto g = lock();
  return icons_visible_locked();
}

bool VirtualDesktop::icons_visible_locked() const {
  auto it = windows_.find(listview_);
  return it != windows_.end() && it->second.visible && (flags_ & kFWF_NOICONS) == 0;
}

std::uint64_t VirtualDesktop::moves_seen() const {
  auto g = lock();
  return moves_seen_;
}

HWND VirtualDesktop::view_window() const {
  auto g = lock();
  return view_hwnd_;
}

HWND VirtualDesktop::listview_window() const {
  auto g = lock();
  return listview_;
}

std::uint64_t VirtualDesktop::explorer_generation() const {
  auto g = lock();
  return explorer_gen_;
}

std::uint64_t VirtualDesktop::calls(std::string_view call) const {
  auto g = lock();
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<VirtualDesktop::DrawCall> VirtualDesktop::draw_calls() const {
  auto g = lock();
  return {draws_.begin(), draws_.end()};
}

void VirtualDesktop::record_draw(DrawCall call) {
  auto g = lock();
  if (draws_.size() == 4096) draws_.pop_front();
  draws_.push_back(std::move(call));
}

std::int64_t VirtualDesktop::live_item_ids() const { return live_pidls_->load(std::memory_order_relaxed); }

std::size_t VirtualDesktop::live_windows() const {
  auto g = lock();
  return windows_.size();
}

std::vector<Broadcast> VirtualDesktop::broadcasts() const {
  auto g = lock();
  return broadcasts_;
}

std::size_t VirtualDesktop::com_apartments() const {
  auto g = lock();
  return apartments_.size();
}

// ---- changes -------------------------------------------------------------------

void VirtualDesktop::add_item(ItemSpec item) {
  auto g = lock();
  const std::uint64_t key = next_key_++;
  item_index_[key] = items_.size();
  items_.push_back({key, std::move(item.name), std::move(item.path), item.position, item.shield});
}

std::size_t VirtualDesktop::remove_items(std::u16string_view name) {
  auto g = lock();
  const std::size_t before = items_.size();
  std::erase_if(items_, [&](const Item& it) { return it.name == name; });
  item_index_.clear();
  for (std::size_t i = 0; i < items_.size(); ++i) item_index_[items_[i].key] = i;
  return before - items_.size();
}

std::size_t VirtualDesktop::select_items(std::u16string_view name, bool selected) {
  auto g = lock();
  std::size_t n = 0;
  for (Item& it : items_) {
    if (it.name == name) {
      it.selected = selected;
      ++n;
    }
  }
  return n;
}

std::vector<std::u16string> VirtualDesktop::selected_items() const {
  auto g = lock();
  std::vector<std::u16string> out;
  for (const Item& it : items_) {
    if (it.selected) out.push_back(it.name);
  }
  return out;
}

// ---- faults --------------------------------------------------------------------

const std::vector<std::string_view>& VirtualDesktop::fault_call_names() {
  static const std::vector<std::string_view> names = {
      "CoInitializeEx",
      "CoCreateInstance",
      "IShellWindows::FindWindowSW",
      "IDispatch::QueryInterface",
      "IServiceProvider::QueryService",
      "IShellBrowser::QueryActiveShellView",
      "IShellView::GetWindow",
      "IShellView::QueryInterface",
      "IFolderView2::GetCurrentFolderFlags",
      "IFolderView2::SetCurrentFolderFlags",
      "IFolderView2::GetFolder",
      "IFolderView2::Items",
      "IFolderView2::GetItemPosition",
      "IFolderView2::SelectAndPositionItems",
      "IFolderView2::GetViewModeAndIconSize",
      "IEnumIDList::Next",
      "IShellFolder::GetDisplayNameOf",
      "StrRetToStrW",
      "SHGetPathFromIDListW",
      // Imaging
      "SHCreateItemFromIDList",
      "IShellItem::QueryInterface",
      "IShellItemImageFactory::GetImage",
      "SHGetFileInfoW",
      "SHGetImageList",
      "IImageList::GetOverlayImage",
      "IImageList::GetIcon",
      "SHBindToParent",
      "IShellFolder::GetUIObjectOf",
      "IExtractIconW::GetIconLocation",
      "SHGetStockIconInfo",
      "GetObjectW",
      "GetDC",
      "GetDIBits",
      "GetIconInfo",
      "VariantClear",
      "FindWindowExW",
      "RedrawWindow",
      "SendMessageTimeoutW",
      "SetThreadDpiAwarenessContext",
      "EnumDisplayMonitors",
      "GetMonitorInfoW",
      "GetDpiForMonitor",
      "GetModuleHandleW",
      "RegisterClassExW",
      "CreateWindowExW",
      "DestroyWindow",
      "SetWindowPos",
      "SetLayeredWindowAttributes",
      "GetWindowRect",
      "CreateWaitableTimerExW",
      "timeBeginPeriod",
      "RegGetValueW",
      "RegSetKeyValueW",
      "RegDeleteKeyValueW",
      // Graphics
      "D3D11CreateDevice",
      "ID3D11Device::QueryInterface",
      "IDXGIDevice::GetAdapter",
      "ID3D11Device::CreateTexture2D",
      "ID3D11Texture2D::QueryInterface",
      "ID3D11DeviceContext::Map",
      "ID3D11DeviceContext::Draw",
      "ID3D11DeviceContext::DrawInstanced",
      "ID3D11Device::CreateBuffer",
      "ID3D11Device::CreateShaderResourceView",
      "ID3D11Device::CreateRenderTargetView",
      "ID3D11Device::CreateSamplerState",
      "ID3D11Device::CreateBlendState",
      "ID3D11Device::CreateRasterizerState",
      "ID3D11Device::CreateVertexShader",
      "ID3D11Device::CreatePixelShader",
      "ID3D11Device::CreateInputLayout",
      "D2D1CreateDevice",
      "ID2D1Device::CreateDeviceContext",
      "ID2D1DeviceContext::CreateBitmap",
      "ID2D1DeviceContext::CreateBitmapFromDxgiSurface",
      "ID2D1DeviceContext::CreateSolidColorBrush",
      "ID2D1DeviceContext::EndDraw",
      "ID2D1Bitmap::CopyFromBitmap",
      "ID2D1Bitmap1::Map",
      "ID2D1Bitmap1::Unmap",
      "DWriteCreateFactory",
      "IDWriteFactory::CreateTextFormat",
      "IDWriteFactory::CreateTextLayout",
      "IDWriteFactory::CreateEllipsisTrimmingSign",
      "IDWriteTextFormat::SetTextAlignment",
      "IDWriteTextFormat::SetParagraphAlignment",
      "IDWriteTextFormat::SetWordWrapping",
      "IDWriteTextFormat::SetTrimming",
      "IDWriteTextLayout::SetTextAlignment",
      "IDWriteTextLayout::SetParagraphAlignment",
      "IDWriteTextLayout::SetWordWrapping",
      "IDWriteTextLayout::SetTrimming",
      "IDWriteTextLayout::GetMetrics",
      "DCompositionCreateDevice",
      "IDCompositionDevice::Commit",
      "IDCompositionDevice::WaitForCommitCompletion",
      "IDCompositionDevice::CreateTargetForHwnd",
      "IDCompositionDevice::CreateVisual",
      "IDCompositionDevice::CreateSurface",
      "IDCompositionTarget::SetRoot",
      "IDCompositionVisual::SetContent",
      "IDCompositionSurface::BeginDraw",
      "IDCompositionSurface::EndDraw",
      "SystemParametersInfoForDpi",
      "SystemParametersInfoW",
  };
  return names;
}

bool VirtualDesktop::fail(Fault fault) {
  const auto& names = fault_call_names();
  if (std::find(names.begin(), names.end(), fault.call) == names.end()) return false;
  auto g = lock();
  faults_.push_back({std::move(fault), 0});
  return true;
}

void VirtualDesktop::clear_faults() {
  auto g = lock();
  faults_.clear();
}

std::uint64_t& VirtualDesktop::call_count_locked(std::string_view call) {
  if (auto it = call_slots_.find(call.data()); it != call_slots_.end() && it->second.size == call.size())
    return *it->second.count;
  std::uint64_t& count = calls_[call];
  call_slots_[call.data()] = CallSlot{call.size(), &count};
  return count;
}

std::optional<HRESULT> VirtualDesktop::enter_locked(std::string_view call, const Lifetime* lifetime) {
  ++call_count_locked(call);
  if (lifetime) {
    // A proxy whose server went away, or an object of a view that was torn
    // down, answers every call with the disconnection code.
    if (lifetime->explorer != explorer_gen_) return kRPC_S_SERVER_UNAVAILABLE;
    if (lifetime->view != 0 && lifetime->view != view_gen_) return kRPC_E_DISCONNECTED;
  }
  // Every fault counts every call of its name, so that faults scheduled
  // together (fail the first, then the third) do not shift each other.
  const ScheduledFault* firing = nullptr;
  for (ScheduledFault& f : faults_) {
    if (f.fault.call != call) continue;
    const std::uint32_t n = ++f.seen;
    if (n <= f.fault.skip) continue;
    if (f.fault.times && n - f.fault.skip > *f.fault.times) continue;
    if (!firing) firing = &f;
  }
  if (!firing) return std::nullopt;
  t_error_info = firing->fault.description;
  return firing->fault.hr;
}

VirtualDesktop::Lifetime VirtualDesktop::lifetime_locked(bool of_view) const {
  return Lifetime{explorer_gen_, of_view ? view_gen_ : 0};
}

PIDL VirtualDesktop::make_pidl_locked(std::uint64_t key) { return std::make_unique<ItemIdList>(key, live_pidls_); }

const VirtualDesktop::Item* VirtualDesktop::item_locked(const ITEMIDLIST* pidl) const {
  const auto* own = dynamic_cast<const ItemIdList*>(pidl);
  if (!own) return nullptr;
  auto it = item_index_.find(own->key());
  return it == item_index_.end() ? nullptr : &items_[it->second];
}

VirtualDesktop::Item* VirtualDesktop::item_locked(const ITEMIDLIST* pidl) {
  return const_cast<Item*>(std::as_const(*this).item_locked(pidl));
}

void VirtualDesktop::set_last_error_from(HRESULT hr) {
  const auto bits = static_cast<std::uint32_t>(hr);
  t_last_error = (bits & 0xFFFF0000u) == 0x80070000u ? (bits & 0xFFFFu) : bits;
}

// ---- Explorer's windows ---------------------------------------------------------------

HWND VirtualDesktop::create_window_locked(HWND parent, std::u16string cls, std::u16string title, DWORD ex_style) {
  const HWND h = next_hwnd_;
  next_hwnd_ += 0x12;
  Window w;
  w.parent = parent;
  w.cls = std::move(cls);
  w.title = std::move(title);
  w.ex_style = ex_style;
  windows_[h] = std::move(w);
  window_order_.push_back(h);
  if (parent == 0) raise_window_locked(h, (ex_style & kWS_EX_TOPMOST) ? kHWND_TOPMOST : kHWND_TOP);
  return h;
}

void VirtualDesktop::raise_window_locked(HWND hwnd, HWND insert_after) {
  std::erase(z_order_, hwnd);
  Window& w = windows_.at(hwnd);
  if (insert_after == kHWND_TOPMOST) w.ex_style |= kWS_EX_TOPMOST;
  if (insert_after == kHWND_NOTOPMOST) w.ex_style &= ~kWS_EX_TOPMOST;
  // Topmost windows form a band above all others.
  const auto band_end = std::find_if(z_order_.begin(), z_order_.end(), [&](HWND h) {
    return (windows_.at(h).ex_style & kWS_EX_TOPMOST) == 0;
  });
  const bool topmost = (w.ex_style & kWS_EX_TOPMOST) != 0;
  if (insert_after == kHWND_BOTTOM) {
    z_order_.push_back(hwnd);
  } else if (insert_after == kHWND_TOP || insert_after == kHWND_TOPMOST || insert_after == kHWND_NOTOPMOST) {
    z_order_.insert(topmost ? z_order_.begin() : band_end, hwnd);
  } else {
    auto at = std::find(z_order_.begin(), z_order_.end(), insert_after);
    z_order_.insert(at == z_order_.end() ? band_end : at + 1, hwnd);
  }
}

void VirtualDesktop::destroy_window_locked(HWND hwnd) {
  // Children go with their parent.
  std::vector<HWND> children;
  for (const auto& [h, w] : windows_) {
    if (w.parent == hwnd) children.push_back(h);
  }
  for (HWND c : children) destroy_window_locked(c);
  windows_.erase(hwnd);
  std::erase(window_order_, hwnd);
  std::erase(z_order_, hwnd);
  for (auto& [thread, queue] : queues_) std::erase_if(queue, [&](const MSG& m) { return m.hwnd == hwnd; });
  // A sender waiting on a window that goes returns.
  for (auto& [thread, queue] : sent_) {
    std::erase_if(queue, [&](const Sent& s) {
      if (s.msg.hwnd != hwnd) return false;
      answered_locked(s);
      return true;
    });
  }
}

void VirtualDesktop::create_shell_windows_locked() {
  progman_ = create_window_locked(0, u"Progman", u"Program Manager");
  create_view_windows_locked();
  create_window_locked(0, u"Shell_TrayWnd", u"", kWS_EX_TOPMOST);
  workerw_ = create_window_locked(0, u"WorkerW", u"");
}

void VirtualDesktop::create_view_windows_locked() {
  view_hwnd_ = create_window_locked(progman_, u"SHELLDLL_DefView", u"");
  listview_ = create_window_locked(view_hwnd_, u"SysListView32", u"FolderView");
  fit_desktop_windows_locked();
}

RECT VirtualDesktop::virtual_screen_locked() const {
  if (monitors_.empty()) return RECT{0, 0, 0, 0};
  RECT u = monitors_.front().spec.bounds;
  for (const Monitor& m : monitors_) {
    u.left = std::min(u.left, m.spec.bounds.left);
    u.top = std::min(u.top, m.spec.bounds.top);
    u.right = std::max(u.right, m.spec.bounds.right);
    u.bottom = std::max(u.bottom, m.spec.bounds.bottom);
  }
  return u;
}

void VirtualDesktop::fit_desktop_windows_locked() {
  const RECT screen = virtual_screen_locked();
  for (HWND h : {progman_, view_hwnd_, listview_}) {
    if (auto it = windows_.find(h); it != windows_.end()) it->second.rect = screen;
  }
}

POINT VirtualDesktop::listview_origin() const {
  auto g = lock();
  auto it = windows_.find(listview_);
  if (it == windows_.end()) return POINT{0, 0};
  return POINT{it->second.rect.left, it->second.rect.top};
}

void VirtualDesktop::post_broadcast_locked(UINT message, std::string name) {
  broadcasts_.push_back({message, std::move(name)});
  // Every top-level window of ours hears it. The broadcasts are sent, not
  // posted: they never wait in the queue for the next pump but reach the
  // window procedure inside whatever call of its thread delivers sent
  // messages first.
  for (HWND h : z_order_) {
    const Window& w = windows_.at(h);
    if (w.proc) sent_[w.owner].push_back(Sent{MSG{h, message, 0, 0}});
  }
}

void VirtualDesktop::answered_locked(const Sent& s) {
  if (s.waiter == 0) return;
  auto it = awaited_.find(s.waiter);
  if (it == awaited_.end() || it->second == 0) return;
  if (--it->second == 0) sent_cv_.notify_all();
}

bool VirtualDesktop::send_broadcast(UINT message, std::chrono::milliseconds timeout) {
  auto g = lock();
  const std::uint64_t id = next_waiter_++;
  std::size_t& pending = awaited_[id];
  for (HWND h : z_order_) {
    const Window& w = windows_.at(h);
    // Explorer's own windows answer at once; ours when their thread takes it.
    if (!w.proc) continue;
    sent_[w.owner].push_back(Sent{MSG{h, message, 0, 0}, id});
    ++pending;
  }
  for (const auto& [thread, apartment] : apartments_) {
    if ((apartment.mode & kCOINIT_APARTMENTTHREADED) == 0) continue;
    sent_[thread].push_back(Sent{MSG{0, message, 0, 0}, id});
    ++pending;
  }
  const bool all = sent_cv_.wait_for(g, timeout, [&] { return awaited_.at(id) == 0; });
  awaited_.erase(id);
  return all;
}

void VirtualDesktop::deliver_sent_messages() {
  for (;;) {
    Sent sent;
    WNDPROC proc = nullptr;
    {
      auto g = lock();
      auto q = sent_.find(std::this_thread::get_id());
      if (q == sent_.end() || q->second.empty()) return;
      sent = q->second.front();
      q->second.pop_front();
      auto w = windows_.find(sent.msg.hwnd);
      if (w != windows_.end()) proc = w->second.proc;
      if (!proc) {
        answered_locked(sent);  // COM's window, or one gone meanwhile
        continue;
      }
    }
    // Without the lock: the procedure calls back into the desktop. Its
    // sender returns once the procedure has.
    const MSG& m = sent.msg;
    proc(m.hwnd, m.message, m.wParam, m.lParam);
    auto g = lock();
    answered_locked(sent);
  }
}

void VirtualDesktop::restart_explorer(std::chrono::milliseconds register_after) {
  {
    auto g = lock();
    // Explorer's windows go; those of other programs stay.
    for (HWND h : std::vector<HWND>(window_order_)) {
      auto it = windows_.find(h);
      if (it != windows_.end() && it->second.parent == 0 && !it->second.proc) destroy_window_locked(h);
    }
    ++explorer_gen_;
    ++view_gen_;
    hung_since_.reset();
    pending_shows_.clear();
    registers_at_ = std::chrono::steady_clock::now() + register_after;
    create_shell_windows_locked();
    post_broadcast_locked(taskbar_created_, "TaskbarCreated");
  }
  hang_cv_.notify_all();
}

bool VirtualDesktop::desktop_registered_locked() const {
  return !registers_at_ || std::chrono::steady_clock::now() >= *registers_at_;
}

void VirtualDesktop::destroy_view_window() {
  {
    auto g = lock();
    destroy_window_locked(view_hwnd_);
    ++view_gen_;
    hung_since_.reset();
    apply_pending_shows_locked();
    // Explorer builds a new desktop view straight away.
    create_view_windows_locked();
  }
  hang_cv_.notify_all();
}

void VirtualDesktop::hang_listview(bool hung) {
  {
    auto g = lock();
    if (hung && !hung_since_) hung_since_ = std::chrono::steady_clock::now();
    if (!hung) {
      hung_since_.reset();
      apply_pending_shows_locked();
    }
  }
  hang_cv_.notify_all();
}

// ---- monitors ---------------------------------------------------------------------------

void VirtualDesktop::set_monitors_locked(std::vector<MonitorSpec> monitors) {
  monitors_.clear();
  for (MonitorSpec& m : monitors) monitors_.push_back({next_monitor_++, std::move(m)});
}

void VirtualDesktop::change_display(std::vector<MonitorSpec> monitors) {
  auto g = lock();
  set_monitors_locked(std::move(monitors));
  // Explorer stretches its windows over the new virtual screen; the items
  // keep their list-view coordinates.
  fit_desktop_windows_locked();
  post_broadcast_locked(kWM_DISPLAYCHANGE, "WM_DISPLAYCHANGE");
}

bool VirtualDesktop::change_dpi(std::u16string_view device, UINT dpi) {
  auto g = lock();
  auto changed = std::find_if(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.spec.device == device; });
  if (changed == monitors_.end()) return false;
  // WM_DPICHANGED goes only to the windows whose own DPI changes: per-monitor
  // aware ones whose biggest monitor this is. A window spanning monitors
  // hears nothing of the others.
  std::unordered_map<HWND, UINT> before;
  for (const auto& [h, w] : windows_) {
    if (w.parent == 0 && w.proc) before[h] = window_dpi_locked(w);
  }
  changed->spec.dpi = dpi;
  broadcasts_.push_back({kWM_DPICHANGED, "WM_DPICHANGED"});
  for (HWND h : z_order_) {
    const Window& w = windows_.at(h);
    auto was = before.find(h);
    if (was != before.end() && window_dpi_locked(w) != was->second) {
      sent_[w.owner].push_back(Sent{MSG{h, kWM_DPICHANGED, 0, 0}});
    }
  }
  return true;
}

const VirtualDesktop::Monitor* VirtualDesktop::monitor_locked(HMONITOR handle) const {
  for (const Monitor& m : monitors_) {
    if (m.handle == handle) return &m;
  }
  return nullptr;
}

// ---- Platform: COM runtime ---------------------------------------------------------------

HRESULT VirtualDesktop::CoInitializeEx(DWORD dwCoInit) {
  auto g = lock();
  if (auto r = enter_locked("CoInitializeEx")) return *r;
  Apartment& a = apartments_[std::this_thread::get_id()];
  if (a.count == 0) {
    a = Apartment{dwCoInit, 1};
    return kS_OK;
  }
  if (a.mode != dwCoInit) return kRPC_E_CHANGED_MODE;
  ++a.count;
  return kS_FALSE;
}

void VirtualDesktop::CoUninitialize() {
  auto g = lock();
  ++call_count_locked("CoUninitialize");
  auto it = apartments_.find(std::this_thread::get_id());
  if (it != apartments_.end() && --it->second.count == 0) {
    apartments_.erase(it);
    // The apartment's hidden window goes with it.
    if (auto q = sent_.find(std::this_thread::get_id()); q != sent_.end()) {
      std::erase_if(q->second, [&](const Sent& s) {
        if (s.msg.hwnd != 0) return false;
        answered_locked(s);
        return true;
      });
    }
  }
}

HRESULT VirtualDesktop::VariantClear(VARIANT* v) {
  auto g = lock();
  if (auto r = enter_locked("VariantClear")) return *r;
  if (v) *v = VARIANT{};
  return kS_OK;
}

HRESULT VirtualDesktop::GetErrorInfo(std::u16string* description) {
  std::optional<std::u16string> info = std::exchange(t_error_info, std::nullopt);
  if (!info) return kS_FALSE;
  *description = std::move(*info);
  return kS_OK;
}

// ---- Platform: Shell helpers -------------------------------------------------------------

BOOL VirtualDesktop::SHGetPathFromIDListW(const ITEMIDLIST* pidl, std::array<char16_t, kMAX_PATH>& path) {
  auto g = lock();
  path[0] = 0;
  if (auto r = enter_locked("SHGetPathFromIDListW")) {
    set_last_error_from(*r);
    return 0;
  }
  const Item* it = item_locked(pidl);
  // Items outside the file system have no path; nor does one too long for
  // the buffer.
  if (!it || !it->path || it->path->size() >= kMAX_PATH) return 0;
  std::copy(it->path->begin(), it->path->end(), path.begin());
  path[it->path->size()] = 0;
  return 1;
}

HRESULT VirtualDesktop::StrRetToStrW(STRRET* strret, const ITEMIDLIST*, std::u16string* text) {
  auto g = lock();
  if (auto r = enter_locked("StrRetToStrW")) return *r;
  if (!strret || !text) return kE_INVALIDARG;
  *text = strret->wide;
  return kS_OK;
}

// ---- Platform: window manager ------------------------------------------------------------

HWND VirtualDesktop::FindWindowExW(HWND parent, HWND childAfter, const char16_t* className,
                                   const char16_t* windowName) {
  auto g = lock();
  if (auto r = enter_locked("FindWindowExW")) {
    set_last_error_from(*r);
    return 0;
  }
  if (parent != 0 && !window_alive_locked(parent)) {
    t_last_error = kERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  bool past = childAfter == 0;
  for (HWND h : window_order_) {
    const Window& w = windows_.at(h);
    if (w.parent != parent) continue;
    if (!past) {
      past = h == childAfter;
      continue;
    }
    if (className && !same_class(w.cls, className)) continue;
    if (windowName && w.title != windowName) continue;
    return h;
  }
  t_last_error = 0;
  return 0;
}

BOOL VirtualDesktop::IsWindow(HWND hwnd) {
  auto g = lock();
  ++call_count_locked("IsWindow");
  return window_alive_locked(hwnd) ? 1 : 0;
}

bool VirtualDesktop::hung_window_locked(HWND hwnd) const {
  return hung_since_ && hwnd != 0 && (hwnd == listview_ || hwnd == view_hwnd_);
}

bool VirtualDesktop::wait_for_explorer_locked(std::unique_lock<std::mutex>& g, HWND hwnd) {
  hang_cv_.wait(g, [&] { return !hung_since_ || !window_alive_locked(hwnd); });
  return window_alive_locked(hwnd);
}

void VirtualDesktop::apply_pending_shows_locked() {
  for (const auto& [hwnd, cmd] : pending_shows_) {
    if (auto it = windows_.find(hwnd); it != windows_.end()) it->second.visible = cmd != kSW_HIDE;
  }
  pending_shows_.clear();
}

BOOL VirtualDesktop::ShowWindowAsync(HWND hwnd, int nCmdShow) {
  auto g = lock();
  ++call_count_locked("ShowWindowAsync");
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) {
    t_last_error = kERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  if (hung_window_locked(hwnd)) {
    pending_shows_.emplace_back(hwnd, nCmdShow);
  } else {
    it->second.visible = nCmdShow != kSW_HIDE;
  }
  return 1;
}

BOOL VirtualDesktop::ShowWindow(HWND hwnd, int nCmdShow) {
  deliver_sent_messages();
  WNDPROC proc = nullptr;
  bool was_visible = false, visible = false;
  {
    auto g = lock();
    ++call_count_locked("ShowWindow");
    // Explorer's thread must do it: a hung Explorer holds the caller.
    if (hung_window_locked(hwnd) && !wait_for_explorer_locked(g, hwnd)) {
      t_last_error = kERROR_INVALID_WINDOW_HANDLE;
      return 0;
    }
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) {
      t_last_error = kERROR_INVALID_WINDOW_HANDLE;
      return 0;
    }
    was_visible = it->second.visible;
    proc = it->second.proc;
    // The process's first ShowWindow on a window of its own takes what the
    // program that started it asked for, whatever this one asks.
    if (proc && startup_show_) nCmdShow = *std::exchange(startup_show_, std::nullopt);
    visible = it->second.visible = nCmdShow != kSW_HIDE;
    constexpr int kSW_SHOWNORMAL = 1, kSW_SHOWMINIMIZED = 2, kSW_SHOWMAXIMIZED = 3, kSW_MINIMIZE = 6,
                  kSW_SHOWMINNOACTIVE = 7, kSW_RESTORE = 9, kSW_FORCEMINIMIZE = 11;
    if (nCmdShow == kSW_SHOWMINIMIZED || nCmdShow == kSW_MINIMIZE || nCmdShow == kSW_SHOWMINNOACTIVE ||
        nCmdShow == kSW_FORCEMINIMIZE) {
      it->second.iconic = true;
    } else if (nCmdShow == kSW_SHOWNORMAL || nCmdShow == kSW_SHOWMAXIMIZED || nCmdShow == kSW_SHOWNOACTIVATE ||
               nCmdShow == kSW_RESTORE) {
      it->second.iconic = false;
    }
  }
  // A window of ours hears of it at once, through its procedure.
  if (proc && visible != was_visible) proc(hwnd, kWM_SHOWWINDOW, visible ? 1 : 0, 0);
  return was_visible ? 1 : 0;
}

BOOL VirtualDesktop::RedrawWindow(HWND hwnd, UINT flags) {
  auto g = lock();
  if (auto r = enter_locked("RedrawWindow")) {
    set_last_error_from(*r);
    return 0;
  }
  // An immediate repaint is Explorer's thread painting, now: a hung one
  // holds the caller (the view's children include the list view).
  const bool through_children = (flags & kRDW_ALLCHILDREN) != 0 && hwnd == view_hwnd_;
  if ((flags & kRDW_UPDATENOW) != 0 && hung_since_ && (hung_window_locked(hwnd) || through_children) &&
      !wait_for_explorer_locked(g, hwnd)) {
    t_last_error = kERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  if (!window_alive_locked(hwnd)) {
    t_last_error = kERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  return 1;
}

LRESULT VirtualDesktop::SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM, UINT fuFlags,
                                            UINT uTimeout, DWORD_PTR* result) {
  deliver_sent_messages();
  auto g = lock();
  if (auto r = enter_locked("SendMessageTimeoutW")) {
    set_last_error_from(*r);
    return 0;
  }
  if (!window_alive_locked(hwnd)) {
    t_last_error = kERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  if (hwnd == listview_ && hung_since_) {
    // Explorer's thread does not answer. Once it has been stuck for a while
    // the system calls it hung, and SMTO_ABORTIFHUNG gives up at once;
    // before that the call waits out its timeout (or the thread recovers).
    const auto now = std::chrono::steady_clock::now();
    const bool abort_now = (fuFlags & kSMTO_ABORTIFHUNG) != 0 && now - *hung_since_ >= kHungAfter;
    const HWND target = hwnd;
    if (abort_now || !hang_cv_.wait_until(g, now + std::chrono::milliseconds(uTimeout), [&] {
          return !hung_since_ || !window_alive_locked(target);
        })) {
      t_last_error = kERROR_TIMEOUT;
      return 0;
    }
    if (!window_alive_locked(target)) {
      t_last_error = kERROR_INVALID_WINDOW_HANDLE;
      return 0;
    }
  }
  DWORD_PTR answer = 0;
  if (hwnd == listview_ && msg == kLVM_GETITEMSPACING) {
    // Low word the cell width, high word its height; small-icon view packs
    // rows tighter.
    const std::uint32_t cy = wParam == 0 ? spacing_y_ : 21u;
    answer = static_cast<DWORD_PTR>(spacing_x_) | (static_cast<DWORD_PTR>(cy) << 16);
  }
  if (result) *result = answer;
  return 1;
}

DWORD VirtualDesktop::GetLastError() { return t_last_error; }

// ---- Platform: monitors and DPI ---------------------------------------------------------------

namespace {

bool known_awareness(std::intptr_t context) {
  return context <= kDPI_AWARENESS_CONTEXT_UNAWARE && context >= kDPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED;
}

// The values the system hands back for each context, shaped like Windows'
// own (the DPI a context scales to in the second byte, its kind in the
// first): never the constants a caller passes in.
constexpr std::intptr_t kUnawareValue = 0x6010, kPerMonitorValue = 0x12, kPerMonitorV2Value = 0x22,
                        kGdiScaledValue = 0x40006010;

std::intptr_t system_value(std::intptr_t context, UINT system_dpi) {
  switch (context) {
    case kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE: return (static_cast<std::intptr_t>(system_dpi) << 8) | 0x11;
    case kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE: return kPerMonitorValue;
    case kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2: return kPerMonitorV2Value;
    case kDPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED: return kGdiScaledValue;
    default: return kUnawareValue;
  }
}

// The constant a context stands for, the constants and the system's values
// alike; 0 for what is neither.
std::intptr_t context_constant(std::intptr_t context) {
  if (known_awareness(context)) return context;
  if (context == kUnawareValue) return kDPI_AWARENESS_CONTEXT_UNAWARE;
  if (context == kPerMonitorValue) return kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE;
  if (context == kPerMonitorV2Value) return kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
  if (context == kGdiScaledValue) return kDPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED;
  if ((context & 0xff) == 0x11 && context > 0xff && context < 0x10000) return kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE;
  return 0;
}

bool per_monitor(std::intptr_t context) {
  return context == kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE || context == kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
}

std::int32_t mul_div(std::int32_t v, std::int32_t num, std::int32_t den) {
  const double x = static_cast<double>(v) * num / den;
  return static_cast<std::int32_t>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5));
}

}  // namespace

std::intptr_t VirtualDesktop::SetThreadDpiAwarenessContext(std::intptr_t context) {
  auto g = lock();
  if (auto r = enter_locked("SetThreadDpiAwarenessContext")) {
    set_last_error_from(*r);
    return 0;
  }
  const std::intptr_t constant = context_constant(context);
  if (constant == 0) {
    t_last_error = kERROR_INVALID_PARAMETER;
    return 0;
  }
  const auto me = std::this_thread::get_id();
  auto it = thread_dpi_awareness_.find(me);
  const std::intptr_t previous = it == thread_dpi_awareness_.end() ? process_dpi_awareness_ : it->second;
  thread_dpi_awareness_[me] = constant;
  return system_value(previous, system_dpi_locked());
}

std::intptr_t VirtualDesktop::GetThreadDpiAwarenessContext() {
  auto g = lock();
  auto it = thread_dpi_awareness_.find(std::this_thread::get_id());
  return system_value(it == thread_dpi_awareness_.end() ? process_dpi_awareness_ : it->second, system_dpi_locked());
}

int VirtualDesktop::GetAwarenessFromDpiAwarenessContext(std::intptr_t context) {
  const std::intptr_t c = context_constant(context);
  if (c == 0) return kDPI_AWARENESS_INVALID;
  if (per_monitor(c)) return kDPI_AWARENESS_PER_MONITOR_AWARE;
  return c == kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE ? kDPI_AWARENESS_SYSTEM_AWARE : kDPI_AWARENESS_UNAWARE;
}

BOOL VirtualDesktop::AreDpiAwarenessContextsEqual(std::intptr_t a, std::intptr_t b) {
  const std::intptr_t c = context_constant(a);
  return c != 0 && c == context_constant(b);
}

std::intptr_t VirtualDesktop::thread_dpi_awareness(std::thread::id thread) const {
  auto g = lock();
  auto it = thread_dpi_awareness_.find(thread);
  return it == thread_dpi_awareness_.end() ? process_dpi_awareness_ : it->second;
}

UINT VirtualDesktop::system_dpi_locked() const {
  for (const Monitor& m : monitors_) {
    if (m.spec.primary) return m.spec.dpi ? m.spec.dpi : 96;
  }
  return 96;
}

VirtualDesktop::DpiScale VirtualDesktop::caller_scale_locked(UINT dpi) const {
  auto it = thread_dpi_awareness_.find(std::this_thread::get_id());
  const std::intptr_t awareness = it == thread_dpi_awareness_.end() ? process_dpi_awareness_ : it->second;
  if (per_monitor(awareness) || dpi == 0) return {};
  const auto to = static_cast<std::int32_t>(awareness == kDPI_AWARENESS_CONTEXT_SYSTEM_AWARE ? system_dpi_locked() : 96);
  return {to, static_cast<std::int32_t>(dpi)};
}

UINT VirtualDesktop::caller_dpi_locked(UINT dpi) const {
  const DpiScale s = caller_scale_locked(dpi);
  return s.num == s.den ? dpi : static_cast<UINT>(s.num);
}

RECT VirtualDesktop::scaled_locked(RECT r, UINT dpi) const {
  const DpiScale s = caller_scale_locked(dpi);
  if (s.num == s.den) return r;
  return RECT{mul_div(r.left, s.num, s.den), mul_div(r.top, s.num, s.den), mul_div(r.right, s.num, s.den),
              mul_div(r.bottom, s.num, s.den)};
}

BOOL VirtualDesktop::EnumDisplayMonitors(const std::function<BOOL(HMONITOR, const RECT&)>& callback) {
  std::vector<std::pair<HMONITOR, RECT>> snapshot;
  {
    auto g = lock();
    if (auto r = enter_locked("EnumDisplayMonitors")) {
      set_last_error_from(*r);
      return 0;
    }
    for (const Monitor& m : monitors_) snapshot.emplace_back(m.handle, scaled_locked(m.spec.bounds, m.spec.dpi));
  }
  // The callback runs without the lock: it calls back into the platform.
  for (const auto& [h, r] : snapshot) {
    if (!callback(h, r)) break;
  }
  return 1;
}

BOOL VirtualDesktop::GetMonitorInfoW(HMONITOR monitor, MONITORINFOEXW* info) {
  auto g = lock();
  if (auto r = enter_locked("GetMonitorInfoW")) {
    set_last_error_from(*r);
    return 0;
  }
  const Monitor* m = monitor_locked(monitor);
  if (!m || !info || info->cbSize != kMONITORINFOEXW_SIZE) {
    t_last_error = kERROR_INVALID_PARAMETER;
    return 0;
  }
  // A thread that is not per-monitor aware sees them virtualised.
  info->rcMonitor = scaled_locked(m->spec.bounds, m->spec.dpi);
  info->rcWork = scaled_locked(m->spec.work_area, m->spec.dpi);
  info->dwFlags = m->spec.primary ? kMONITORINFOF_PRIMARY : 0;
  std::fill(std::begin(info->szDevice), std::end(info->szDevice), 0);
  const std::size_t n = std::min<std::size_t>(m->spec.device.size(), 31);
  std::copy_n(m->spec.device.begin(), n, info->szDevice);
  return 1;
}

HRESULT VirtualDesktop::GetDpiForMonitor(HMONITOR monitor, int dpiType, UINT* dpiX, UINT* dpiY) {
  auto g = lock();
  if (auto r = enter_locked("GetDpiForMonitor")) return *r;
  const Monitor* m = monitor_locked(monitor);
  if (!m || dpiType < 0 || dpiType > 2 || !dpiX || !dpiY) return kE_INVALIDARG;
  *dpiX = *dpiY = caller_dpi_locked(m->spec.dpi);
  return kS_OK;
}

// ---- Platform: errors and time -------------------------------------------------------------

DWORD VirtualDesktop::FormatMessageW(MessageTable table, DWORD id, std::u16string* text) {
  DWORD key = id;
  if (table == MessageTable::System && (id & 0xFFFF0000u) == 0x80070000u) key = id & 0xFFFFu;
  const auto find = [&](const auto& messages) -> const char* {
    for (const MessageText& m : messages) {
      if (m.id == key) return m.text;
    }
    return nullptr;
  };
  const char* found = table == MessageTable::System ? find(kSystemMessages) : find(kNtdllMessages);
  if (!found) {
    t_last_error = 317;  // ERROR_MR_MID_NOT_FOUND
    return 0;
  }
  *text = u16(found);
  return static_cast<DWORD>(text->size());
}

// ---- Platform: registry ------------------------------------------------------------------------

namespace {

std::u16string fold(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// A fault's HRESULT as the registry's status: the Win32 code inside it.
LONG status_of(HRESULT hr) {
  const auto bits = static_cast<std::uint32_t>(hr);
  return (bits & 0xFFFF0000u) == 0x80070000u ? static_cast<LONG>(bits & 0xFFFFu) : 31;  // ERROR_GEN_FAILURE
}

}  // namespace

LONG VirtualDesktop::RegGetValueW(HKEY key, const char16_t* subKey, const char16_t* value, DWORD flags, DWORD* type,
                                  void* data, DWORD* cbData) {
  auto g = lock();
  if (auto r = enter_locked("RegGetValueW")) return status_of(*r);
  if (key != kHKEY_CURRENT_USER) return kERROR_INVALID_HANDLE;
  if (!cbData && data) return kERROR_INVALID_PARAMETER;
  auto k = registry_.find(fold(subKey ? subKey : u""));
  if (k == registry_.end()) return kERROR_FILE_NOT_FOUND;
  auto v = k->second.find(fold(value ? value : u""));
  if (v == k->second.end()) return kERROR_FILE_NOT_FOUND;
  // Only the restriction this code asks for is modelled: REG_DWORD.
  if ((flags & kRRF_RT_REG_DWORD) == 0 || v->second.type != kREG_DWORD) return kERROR_UNSUPPORTED_TYPE;
  if (type) *type = v->second.type;
  const auto size = static_cast<DWORD>(v->second.bytes.size());
  if (data && *cbData < size) {
    *cbData = size;
    return kERROR_MORE_DATA;
  }
  if (data) std::copy(v->second.bytes.begin(), v->second.bytes.end(), static_cast<std::uint8_t*>(data));
  if (cbData) *cbData = size;
  return kERROR_SUCCESS;
}

LONG VirtualDesktop::RegSetKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, DWORD type,
                                     const void* data, DWORD cbData) {
  auto g = lock();
  if (auto r = enter_locked("RegSetKeyValueW")) return status_of(*r);
  if (key != kHKEY_CURRENT_USER) return kERROR_INVALID_HANDLE;
  if ((type == kREG_DWORD && cbData != 4) || (cbData && !data)) return kERROR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  registry_[fold(subKey ? subKey : u"")][fold(valueName ? valueName : u"")] =
      RegValue{type, std::vector<std::uint8_t>(bytes, bytes + cbData)};
  return kERROR_SUCCESS;
}

LONG VirtualDesktop::RegDeleteKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName) {
  auto g = lock();
  if (auto r = enter_locked("RegDeleteKeyValueW")) return status_of(*r);
  if (key != kHKEY_CURRENT_USER) return kERROR_INVALID_HANDLE;
  auto k = registry_.find(fold(subKey ? subKey : u""));
  if (k == registry_.end() || k->second.erase(fold(valueName ? valueName : u"")) == 0) return kERROR_FILE_NOT_FOUND;
  return kERROR_SUCCESS;
}

std::optional<DWORD> VirtualDesktop::registry_dword(std::u16string_view subKey, std::u16string_view value) const {
  auto g = lock();
  auto k = registry_.find(fold(subKey));
  if (k == registry_.end()) return std::nullopt;
  auto v = k->second.find(fold(value));
  if (v == k->second.end() || v->second.type != kREG_DWORD || v->second.bytes.size() != 4) return std::nullopt;
  DWORD out = 0;
  std::memcpy(&out, v->second.bytes.data(), 4);
  return out;
}

void VirtualDesktop::set_registry_dword(std::u16string_view subKey, std::u16string_view value,
                                        std::optional<DWORD> data) {
  auto g = lock();
  if (!data) {
    if (auto k = registry_.find(fold(subKey)); k != registry_.end()) k->second.erase(fold(value));
    return;
  }
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &*data, 4);
  registry_[fold(subKey)][fold(value)] = RegValue{kREG_DWORD, std::move(bytes)};
}

// ---- Platform: timers ------------------------------------------------------------------------

HANDLE VirtualDesktop::CreateWaitableTimerExW(DWORD flags, DWORD desiredAccess) {
  auto g = lock();
  if (auto r = enter_locked("CreateWaitableTimerExW")) {
    set_last_error_from(*r);
    return 0;
  }
  if ((flags & ~kCREATE_WAITABLE_TIMER_HIGH_RESOLUTION) != 0 || desiredAccess == 0) {
    t_last_error = kERROR_INVALID_PARAMETER;
    return 0;
  }
  const HANDLE h = next_timer_++;
  timers_.emplace(h, std::nullopt);
  return h;
}

BOOL VirtualDesktop::SetWaitableTimer(HANDLE timer, std::int64_t dueTime) {
  auto g = lock();
  ++call_count_locked("SetWaitableTimer");
  auto it = timers_.find(timer);
  if (it == timers_.end()) {
    t_last_error = kERROR_INVALID_HANDLE;
    return 0;
  }
  // Negative: relative, in 100 ns units. Absolute times are not modelled.
  if (dueTime > 0) {
    t_last_error = kERROR_INVALID_PARAMETER;
    return 0;
  }
  it->second = std::chrono::steady_clock::now() + std::chrono::nanoseconds(-dueTime * 100);
  return 1;
}

DWORD VirtualDesktop::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::chrono::steady_clock::time_point due;
  {
    auto g = lock();
    ++call_count_locked("WaitForSingleObject");
    auto it = timers_.find(handle);
    if (it == timers_.end()) {
      t_last_error = kERROR_INVALID_HANDLE;
      return kWAIT_FAILED;
    }
    // A timer that was never set does not fire.
    due = it->second.value_or(std::chrono::steady_clock::time_point::max());
  }
  const auto now = std::chrono::steady_clock::now();
  const auto limit = milliseconds == kINFINITE ? std::chrono::steady_clock::time_point::max()
                                               : now + std::chrono::milliseconds(milliseconds);
  if (due <= limit) {
    std::this_thread::sleep_until(due);
    return kWAIT_OBJECT_0;
  }
  if (limit == std::chrono::steady_clock::time_point::max()) return kWAIT_FAILED;  // would never return
  std::this_thread::sleep_until(limit);
  return kWAIT_TIMEOUT;
}

BOOL VirtualDesktop::CloseHandle(HANDLE handle) {
  auto g = lock();
  ++call_count_locked("CloseHandle");
  if (timers_.erase(handle) == 0) {
    t_last_error = kERROR_INVALID_HANDLE;
    return 0;
  }
  return 1;
}

UINT VirtualDesktop::timeBeginPeriod(UINT period) {
  auto g = lock();
  if (auto r = enter_locked("timeBeginPeriod")) return kTIMERR_NOCANDO;
  if (period == 0) return kTIMERR_NOCANDO;
  periods_.push_back(period);
  return kTIMERR_NOERROR;
}

UINT VirtualDesktop::timeEndPeriod(UINT period) {
  auto g = lock();
  ++call_count_locked("timeEndPeriod");
  // Only a period that was asked for can be given back.
  auto it = std::find(periods_.begin(), periods_.end(), period);
  if (it == periods_.end()) return kTIMERR_NOCANDO;
  periods_.erase(it);
  return kTIMERR_NOERROR;
}

std::size_t VirtualDesktop::open_timers() const {
  auto g = lock();
  return timers_.size();
}

UINT VirtualDesktop::timer_period() const {
  auto g = lock();
  return periods_.empty() ? 0 : *std::min_element(periods_.begin(), periods_.end());
}

std::uint64_t VirtualDesktop::GetTickCount64() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void VirtualDesktop::Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace tdr::platform::virtual_desktop
