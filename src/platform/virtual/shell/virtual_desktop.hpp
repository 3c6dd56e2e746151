#pragma once
// VirtualDesktop: a deterministic simulation of the Windows desktop as the
// backend sees it through the platform seam. Explorer's desktop folder with
// its items, the folder-view flag word, icon size and ListView spacing, the
// Progman / SHELLDLL_DefView / SysListView32 windows, monitors with their work
// areas and DPI, and the COM objects that lead from ShellWindows to the
// folder view.
//
// It is also the test bench: any platform call can be made to fail with a
// chosen HRESULT, Explorer can restart (every window and connection dies and
// comes back under new handles; items keep their positions), the display or
// a monitor's DPI can change, the ListView can hang, and the view window can
// be destroyed.
//
// Thread-safe: the worker calls it as a platform while a test or a Python
// program reads its state and scripts faults from another thread. Calls
// never hold the desktop's lock while they wait.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"

namespace tdr::platform::virtual_desktop {

struct ItemSpec {
  std::u16string name;                 // display name
  std::optional<std::u16string> path;  // file-system path; none for virtual items
  // Where Explorer holds it: in the desktop list view's client coordinates,
  // whose (0, 0) is the virtual screen's top-left.
  POINT position;
  bool shield = false;  // starting it needs elevation: its icon carries the shield
};

struct MonitorSpec {
  std::u16string device;  // "\\.\DISPLAY1"
  RECT bounds;
  RECT work_area;
  UINT dpi = 96;
  bool primary = false;
};

struct DesktopSpec {
  std::vector<MonitorSpec> monitors;
  std::vector<ItemSpec> items;
  DWORD flags = 0;
  int icon_size = 48;           // logical pixels, as the folder view reports it
  std::uint16_t spacing_x = 75;  // ListView large-icon spacing, physical pixels
  std::uint16_t spacing_y = 100;
  // The DPI awareness the host process chose (its manifest, or its own code
  // before ours ran), which every thread has until it sets its own. None:
  // the host chose nothing, and the process is unaware.
  std::optional<std::intptr_t> host_dpi_awareness;
  // The host process was started with STARTF_USESHOWWINDOW and this
  // wShowWindow (a GUI program launched hidden, or from a shortcut set to
  // run minimized): the first ShowWindow of the process on a window of its
  // own takes it in place of the command given.
  std::optional<int> host_startup_show;
};

// A 1920x1080 monitor with a 40-pixel taskbar at the bottom and a dozen
// items on a 75x100 grid: files and a folder under the user's desktop
// folder, shortcuts (one from the public desktop) and virtual items.
DesktopSpec sample_desktop();

struct Fault {
  std::string call;  // the platform name, as in fault_call_names()
  HRESULT hr = kE_FAIL;
  std::uint32_t skip = 0;                 // let this many calls through first
  std::optional<std::uint32_t> times;     // then fail this many; none: always
  std::optional<std::u16string> description;  // left in the thread's error info
};

// A broadcast the desktop posted to top-level windows.
struct Broadcast {
  UINT message = 0;
  std::string name;  // "TaskbarCreated", "WM_DISPLAYCHANGE", "WM_DPICHANGED"
};

struct ItemState {
  std::u16string name;
  std::optional<std::u16string> path;
  POINT position;
};

// The Vulkan device the simulated Direct3D draws with (made on first call;
// false where no device offers Vulkan 1.1), and what the validation layer
// reported since the process started (errors only) when
// TDR_VULKAN_VALIDATION=1 asked for it.
bool vulkan_available();
// That device's name ("llvmpipe (LLVM 15.0.7, 256 bits)"); empty without one.
std::string vulkan_device_name();
std::uint64_t vulkan_validation_errors();
std::string vulkan_last_validation_message();

class VirtualDesktop final : public Platform, public std::enable_shared_from_this<VirtualDesktop> {
 public:
  // Always held by a shared_ptr: the Shell objects it hands out keep it alive.
  static std::shared_ptr<VirtualDesktop> create(DesktopSpec spec);
  explicit VirtualDesktop(DesktopSpec spec);
  ~VirtualDesktop() override;
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  // ---- state ------------------------------------------------------------------
  std::vector<ItemState> items() const;
  DWORD flags() const;
  void set_flags(DWORD flags);
  int icon_size() const;
  std::pair<std::uint16_t, std::uint16_t> spacing() const;
  std::vector<MonitorSpec> monitors() const;
  bool listview_visible() const;
  // What a person sees: the ListView shown and the folder not told to hide
  // its icons.
  bool icons_visible() const;
  // Item moves a person saw: items that SelectAndPositionItems put somewhere
  // else while Explorer showed its icons (it repaints them at once).
  std::uint64_t moves_seen() const;
  HWND view_window() const;
  HWND listview_window() const;
  // The list view's client origin on the screen: the virtual screen's
  // top-left, which the list view spans.
  POINT listview_origin() const;
  std::uint64_t explorer_generation() const;
  // How many times a platform call was made (names as in fault_call_names()).
  std::uint64_t calls(std::string_view call) const;
  // The Direct3D draws made on this desktop's devices, oldest first (the
  // last 4096 of them).
  // What a draw read, enough to run it again outside the simulation (the
  // device floor benchmark does): its target's size, the per-instance data
  // of its instances, the two constant buffers, the Vulkan-ready programs
  // and their inputs. Kept only while asked for (keep_draw_inputs).
  struct DrawInputs {
    std::uint32_t target_width = 0, target_height = 0;
    UINT topology = 0;
    // Vulkan's blend attachment: enabled, colour source, destination and
    // operation, alpha source, destination and operation, write mask.
    std::array<std::uint32_t, 8> blend{};
    std::uint32_t stride = 0;
    struct Attribute {
      std::uint32_t location, offset, format;  // format: a VkFormat
    };
    std::vector<Attribute> attributes;
    std::vector<std::uint8_t> instance_data;  // instances x stride bytes
    std::vector<std::uint8_t> canvas, values;  // b0 and b1
    // The texture at t0 (the atlas), rows tightly packed; empty when the GPU
    // holds newer pixels than the CPU side.
    std::uint32_t texture_width = 0, texture_height = 0;
    std::vector<std::uint8_t> texture;
    std::shared_ptr<const std::vector<std::uint32_t>> vertex_code, pixel_code;
    std::string vertex_entry, pixel_entry;
  };
  struct DrawCall {
    UINT vertices = 0, instances = 0, start_instance = 0;
    std::shared_ptr<const DrawInputs> inputs;
    // The same draw: the same counts.
    friend bool operator==(const DrawCall& a, const DrawCall& b) {
      return a.vertices == b.vertices && a.instances == b.instances && a.start_instance == b.start_instance;
    }
  };
  std::vector<DrawCall> draw_calls() const;
  void record_draw(DrawCall call);
  // Whether draws record their inputs (off: a draw costs no copy).
  void keep_draw_inputs(bool on) { keep_draw_inputs_.store(on); }
  bool keeps_draw_inputs() const { return keep_draw_inputs_.load(); }
  // Item identifier lists handed out and not yet freed.
  std::int64_t live_item_ids() const;
  std::vector<Broadcast> broadcasts() const;
  // Threads that have COM initialised on this desktop.
  std::size_t com_apartments() const;
  // Windows alive: Explorer's and our own.
  std::size_t live_windows() const;

  // ---- changes ------------------------------------------------------------------
  void add_item(ItemSpec item);
  // Removes every item with this display name; returns how many.
  std::size_t remove_items(std::u16string_view name);
  // The user's selection: items with this display name selected (or not);
  // returns how many. The names of the selected items, in folder order.
  std::size_t select_items(std::u16string_view name, bool selected);
  std::vector<std::u16string> selected_items() const;

  // ---- faults ---------------------------------------------------------------------
  static const std::vector<std::string_view>& fault_call_names();
  // False (and nothing scheduled) for a name that is not a platform call.
  bool fail(Fault fault);
  void clear_faults();
  // Every window and connection dies; the new Explorer's windows are there
  // at once, its desktop is registered with ShellWindows `register_after`
  // later.
  static constexpr std::chrono::milliseconds kRegisterDelay{300};
  void restart_explorer(std::chrono::milliseconds register_after = kRegisterDelay);
  // Whether FindWindowSW would find the desktop now.
  bool desktop_registered_locked() const;
  void change_display(std::vector<MonitorSpec> monitors);
  // False when no monitor has this device name.
  bool change_dpi(std::u16string_view device, UINT dpi);
  void hang_listview(bool hung);
  void destroy_view_window();
  // Another program broadcasts `message` with SendMessage, as a setting
  // change or ShellExecute's DDE conversation does: the call returns once
  // every top-level window has had it. That includes the hidden window COM
  // gives each thread in a single-threaded apartment, and a thread takes a
  // sent message only inside a call that delivers them (PeekMessageW and
  // the others above), so a thread that waits without one holds the
  // broadcaster. True when all had it within `timeout`.
  bool send_broadcast(UINT message, std::chrono::milliseconds timeout);

  // ---- Platform -----------------------------------------------------------------
  HRESULT CoInitializeEx(DWORD dwCoInit) override;
  void CoUninitialize() override;
  HRESULT CoCreateInstance(CLSID clsid, DWORD dwClsContext, Com<IShellWindows>* out) override;
  HRESULT VariantClear(VARIANT* v) override;
  HRESULT GetErrorInfo(std::u16string* description) override;
  BOOL SHGetPathFromIDListW(const ITEMIDLIST* pidl, std::array<char16_t, kMAX_PATH>& path) override;
  HRESULT StrRetToStrW(STRRET* strret, const ITEMIDLIST* pidl, std::u16string* text) override;

  // ---- Imaging (icons, bitmaps, image lists) ----
  HRESULT SHCreateItemFromIDList(const ITEMIDLIST* pidl, Com<IShellItem>* item) override;
  DWORD_PTR SHGetFileInfoW(const ITEMIDLIST* pidl, DWORD fileAttributes, SHFILEINFOW* psfi, UINT cbFileInfo,
                           UINT uFlags) override;
  HRESULT SHGetImageList(int iImageList, Com<IImageList>* list) override;
  HRESULT SHBindToParent(const ITEMIDLIST* pidl, Com<IShellFolder>* parent, const ITEMIDLIST** child) override;
  HRESULT SHGetStockIconInfo(int siid, UINT uFlags, SHSTOCKICONINFO* psii) override;
  int GetObjectW(HBITMAP bitmap, int cbBuffer, BITMAP* out) override;
  HDC GetDC(HWND hwnd) override;
  int ReleaseDC(HWND hwnd, HDC hdc) override;
  int GetDIBits(HDC hdc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* bmi, UINT usage) override;
  BOOL GetIconInfo(HICON icon, ICONINFO* info) override;
  BOOL DeleteObject(HGDIOBJ object) override;
  BOOL DestroyIcon(HICON icon) override;
  // A picture as GDI keeps it: BGRA as its maker wrote it (straight in an
  // icon's colour bitmap, premultiplied from the image factory), rows
  // top-down, four bytes a pixel.
  struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgra;
  };
  // GDI objects handed out and not yet freed, so that tests see leaks.
  std::size_t live_bitmaps() const;
  std::size_t live_icons() const;
  std::size_t open_dcs() const;
  // Objects a test hands to the code under test, as CreateDIBSection and
  // CreateIconIndirect make them (a null colour picture: a monochrome icon).
  HBITMAP create_bitmap(Picture picture);
  HICON create_icon(std::optional<Picture> color, Picture mask);
  // The size of the jumbo image list's overlay pictures (256 x 256 unless set).
  void set_jumbo_overlay_size(std::int32_t width, std::int32_t height);
  // The GDI handle tables, for the simulated imaging objects.
  struct Imaging;
  Imaging& imaging_locked();

 private:
  // First, so that it goes last: gives the allocator's free memory back once
  // everything of this desktop is gone.
  struct TrimWhenGone {
    TrimWhenGone() = default;
    TrimWhenGone(const TrimWhenGone&) = delete;
    TrimWhenGone& operator=(const TrimWhenGone&) = delete;
    ~TrimWhenGone();
  } trim_when_gone_;
  std::shared_ptr<Imaging> imaging_;

 public:
  HWND FindWindowExW(HWND parent, HWND childAfter, const char16_t* className, const char16_t* windowName) override;
  BOOL IsWindow(HWND hwnd) override;
  BOOL ShowWindow(HWND hwnd, int nCmdShow) override;
  BOOL ShowWindowAsync(HWND hwnd, int nCmdShow) override;
  BOOL RedrawWindow(HWND hwnd, UINT flags) override;
  LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                              DWORD_PTR* result) override;
  DWORD GetLastError() override;
  std::intptr_t SetThreadDpiAwarenessContext(std::intptr_t context) override;
  std::intptr_t GetThreadDpiAwarenessContext() override;
  int GetAwarenessFromDpiAwarenessContext(std::intptr_t context) override;
  BOOL AreDpiAwarenessContextsEqual(std::intptr_t a, std::intptr_t b) override;
  // The awareness a thread works with: its own, else the process's.
  std::intptr_t thread_dpi_awareness(std::thread::id thread) const;
  BOOL EnumDisplayMonitors(const std::function<BOOL(HMONITOR, const RECT&)>& callback) override;
  BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFOEXW* info) override;
  HRESULT GetDpiForMonitor(HMONITOR monitor, int dpiType, UINT* dpiX, UINT* dpiY) override;
  DWORD FormatMessageW(MessageTable table, DWORD id, std::u16string* text) override;

  // ---- Windows of our own and their messages ------------------------------------
  HINSTANCE GetModuleHandleW(const char16_t* moduleName) override;
  ATOM RegisterClassExW(const WNDCLASSEXW* wc) override;
  HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* windowName, DWORD style, int x,
                       int y, int width, int height, HWND parent, HINSTANCE instance) override;
  BOOL DestroyWindow(HWND hwnd) override;
  BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) override;
  BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags) override;
  HWND FindWindowW(const char16_t* className, const char16_t* windowName) override;
  HWND GetWindow(HWND hwnd, UINT cmd) override;
  int GetClassNameW(HWND hwnd, char16_t* className, int maxCount) override;
  BOOL IsWindowVisible(HWND hwnd) override;
  BOOL GetWindowRect(HWND hwnd, RECT* rect) override;
  UINT GetDpiForWindow(HWND hwnd) override;
  int GetSystemMetrics(int index) override;
  UINT RegisterWindowMessageW(const char16_t* name) override;
  BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) override;
  BOOL TranslateMessage(const MSG* msg) override;
  LRESULT DispatchMessageW(const MSG* msg) override;
  LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
  void PostQuitMessage(int exitCode) override;
  LONG RegGetValueW(HKEY key, const char16_t* subKey, const char16_t* value, DWORD flags, DWORD* type, void* data,
                    DWORD* cbData) override;
  LONG RegSetKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName, DWORD type, const void* data,
                       DWORD cbData) override;
  LONG RegDeleteKeyValueW(HKEY key, const char16_t* subKey, const char16_t* valueName) override;
  // The test bench's view of the current user's registry: a DWORD value
  // (none when missing or of another type), set or deleted (none).
  std::optional<DWORD> registry_dword(std::u16string_view subKey, std::u16string_view value) const;
  void set_registry_dword(std::u16string_view subKey, std::u16string_view value, std::optional<DWORD> data);
  HANDLE CreateWaitableTimerExW(DWORD flags, DWORD desiredAccess) override;
  BOOL SetWaitableTimer(HANDLE timer, std::int64_t dueTime) override;
  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;
  BOOL CloseHandle(HANDLE handle) override;
  UINT timeBeginPeriod(UINT period) override;
  UINT timeEndPeriod(UINT period) override;
  // The timer state a test reads: waitable timers open, and the finest
  // period programs have asked for (0: none, the system tick stands).
  std::size_t open_timers() const;
  UINT timer_period() const;
  std::uint64_t GetTickCount64() override;
  void Sleep(DWORD milliseconds) override;
  OverlaySlot& overlay_slot() override { return overlay_slot_; }

  // ---- Graphics (Direct3D 11, Direct2D, DirectWrite, DirectComposition) ----
  HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, UINT driverType, std::uintptr_t software, UINT flags,
                            const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                            Com<ID3D11Device>* device, D3D_FEATURE_LEVEL* featureLevel,
                            Com<ID3D11DeviceContext>* immediateContext) override;
  HRESULT D2D1CreateDevice(IDXGIDevice* dxgiDevice, const void* creationProperties,
                           Com<ID2D1Device>* d2dDevice) override;
  HRESULT DWriteCreateFactory(UINT factoryType, Com<IDWriteFactory>* factory) override;
  HRESULT DCompositionCreateDevice(IDXGIDevice* dxgiDevice, Com<IDCompositionDevice>* device) override;
  BOOL SystemParametersInfoForDpi(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni, UINT dpi) override;
  BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni) override;
  // The icon-title font as the system reports it at 96 DPI (9-point Segoe UI
  // unless set), scaled with the DPI asked for; and whether titles wrap.
  struct IconTitleFont {
    std::u16string face = u"Segoe UI";
    std::int32_t height = -12;  // LOGFONTW lfHeight at 96 DPI
    std::int32_t weight = 400;
    bool italic = false;
  };
  void set_icon_title_font(IconTitleFont font);
  // The highest Direct3D feature level the simulated GPU offers (11_1 unless
  // set): D3D11CreateDevice gives the first level of the caller's list at or
  // below it (of 11_0, 10_1, 10_0, 9_3, 9_2, 9_1 without a list), and
  // DXGI_ERROR_UNSUPPORTED when there is none.
  void set_gpu_feature_level(D3D_FEATURE_LEVEL level);
  // Text drawn with ClearType (or the default mode) onto a target with
  // alpha, where its colour fringes show against whatever is under it.
  std::uint64_t cleartype_on_alpha() const { return cleartype_on_alpha_.load(); }
  void count_cleartype_on_alpha() { ++cleartype_on_alpha_; }
  void set_icon_title_wrap(bool wrap);
  // What a window's composition target showed at its last commit:
  // premultiplied BGRA, rows top-down and tightly packed. None for a window
  // that is gone or never had content committed.
  struct ComposedSurface {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
  };
  std::optional<ComposedSurface> composed_surface(HWND hwnd) const;
  // A committed frame. The simulated composition hands over the surface it
  // committed rather than its pixels: a frame drawn on the GPU is read back
  // only when someone looks at it (the screen, composed_surface), not at
  // every commit.
  class CommittedFrame {
   public:
    virtual ~CommittedFrame() = default;
    virtual ComposedSurface read() const = 0;
  };
  // For the simulated composition objects, with the desktop's lock held.
  // A window has at most one composition target at a time.
  HRESULT claim_composition_target_locked(HWND hwnd);
  void release_composition_target_locked(HWND hwnd);
  void present_locked(HWND hwnd, std::optional<ComposedSurface> content);
  void present_locked(HWND hwnd, std::shared_ptr<const CommittedFrame> content);

 private:
  BOOL system_parameters_info(const char* call, UINT uiAction, UINT uiParam, void* pvParam, UINT dpi,
                              bool for_dpi);
  IconTitleFont icon_title_font_;
  D3D_FEATURE_LEVEL gpu_feature_level_ = kD3D_FEATURE_LEVEL_11_1;
  std::atomic<std::uint64_t> cleartype_on_alpha_{0};
  bool icon_title_wrap_ = true;
  std::unordered_map<HWND, bool> composition_targets_;
  std::unordered_map<HWND, std::shared_ptr<const CommittedFrame>> composed_;

 public:
  // ---- Screen (what a person would see) ----
  // One frame of the virtual screen (the union of the monitors' bounds),
  // premultiplied BGRA, rows top-down and tightly packed, opaque inside the
  // monitors and opaque black outside them. Bottom up:
  //  - the wallpaper: on each monitor a vertical gradient from kWallpaperTop
  //    on its first row to kWallpaperBottom on its last, channel by channel
  //    top + (bottom - top) * row / (rows - 1), rounded to nearest;
  //  - while icons_visible(), the real icons in enumeration order, as
  //    Explorer draws them and where the overlay paints them: the Shell's
  //    picture in the icon box of the item's monitor DPI, the shortcut arrow,
  //    the shield, and the title below;
  //  - every visible top-level window with composed content, from the bottom
  //    of the z-order up, "over" at its window rectangle.
  // Drawn from a copy of the state: the lock is held only while copying.
  struct Screen {
    std::int32_t left = 0;  // the virtual screen's top-left
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
  };
  struct Bgr {
    std::uint8_t b = 0, g = 0, r = 0;
  };
  static constexpr Bgr kWallpaperTop{0x70, 0x38, 0x10};
  static constexpr Bgr kWallpaperBottom{0xB0, 0x80, 0x30};
  Screen screen() const;

  // Sent messages waiting for the calling thread: Windows hands them to the
  // window procedure inside any call that waits on another thread or pumps
  // (PeekMessageW, SendMessageTimeoutW, ShowWindow, a COM call into
  // Explorer), whoever made that call and why. Called without the lock.
  void deliver_sent_messages();

  // ---- for the simulated Shell objects --------------------------------------------
  struct Lifetime {
    std::uint64_t explorer = 0;
    std::uint64_t view = 0;  // 0: not tied to a view
  };
  struct Item {
    std::uint64_t key = 0;
    std::u16string name;
    std::optional<std::u16string> path;
    POINT position;
    bool shield = false;
    bool selected = false;
  };
  struct Window {
    HWND parent = 0;
    std::u16string cls;
    std::u16string title;
    bool visible = true;
    DWORD ex_style = 0;
    RECT rect;                    // screen coordinates, right and bottom exclusive
    std::thread::id owner;        // the thread whose queue gets its messages
    WNDPROC proc = nullptr;       // windows of our own; Explorer's have none
    // The awareness of the thread that created it (Explorer is per-monitor
    // aware).
    std::intptr_t dpi_awareness = kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
    // A layered window's constant alpha, once SetLayeredWindowAttributes
    // gave it one; until then the window is not composed at all.
    std::optional<BYTE> layered_alpha;
    // Minimized: shown as a button, not where its rectangle is.
    bool iconic = false;
  };
  // Top-level windows from the top of the z-order down.
  std::vector<HWND> z_order() const;
  // The class and visibility of a window, for tests and the screen.
  std::optional<Window> window(HWND hwnd) const;
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  // Counts the call, checks that the caller's objects are still connected
  // and applies a scheduled fault. A value means: return it now.
  std::optional<HRESULT> enter_locked(std::string_view call, const Lifetime* lifetime = nullptr);
  Lifetime lifetime_locked(bool of_view) const;
  PIDL make_pidl_locked(std::uint64_t key);
  const Item* item_locked(const ITEMIDLIST* pidl) const;
  Item* item_locked(const ITEMIDLIST* pidl);
  const std::vector<Item>& items_locked() const { return items_; }
  DWORD& flags_locked() { return flags_; }
  int icon_size_locked() const { return icon_size_; }
  bool icons_visible_locked() const;
  void count_move_seen_locked() { ++moves_seen_; }
  void deselect_all_locked() {
    for (Item& it : items_) it.selected = false;
  }
  HWND view_window_locked() const { return view_hwnd_; }

 private:
  struct ScheduledFault {
    Fault fault;
    std::uint32_t seen = 0;
  };
  struct Monitor {
    HMONITOR handle = 0;
    MonitorSpec spec;
  };
  struct Apartment {
    DWORD mode = 0;
    std::uint32_t count = 0;
  };

  HWND create_window_locked(HWND parent, std::u16string cls, std::u16string title, DWORD ex_style = 0);
  void raise_window_locked(HWND hwnd, HWND insert_after);
  void destroy_window_locked(HWND hwnd);
  void create_shell_windows_locked();
  void create_view_windows_locked();
  void set_monitors_locked(std::vector<MonitorSpec> monitors);
  // The union of the monitors' bounds (empty without monitors).
  RECT virtual_screen_locked() const;
  // Explorer's desktop windows span the virtual screen.
  void fit_desktop_windows_locked();
  void post_broadcast_locked(UINT message, std::string name);
  const Monitor* monitor_locked(HMONITOR handle) const;
  bool window_alive_locked(HWND hwnd) const { return windows_.count(hwnd) != 0; }
  void set_last_error_from(HRESULT hr);

  mutable std::mutex mu_;
  // The current user's hive: key path and value name, both folded to lower
  // case as the registry compares them, to the value's type and bytes.
  struct RegValue {
    DWORD type = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::unordered_map<std::u16string, std::unordered_map<std::u16string, RegValue>> registry_;
  // Waitable timers by handle: when each is due (none: not set).
  std::unordered_map<HANDLE, std::optional<std::chrono::steady_clock::time_point>> timers_;
  HANDLE next_timer_ = 0x7000;
  // Periods asked for with timeBeginPeriod and not yet given back.
  std::vector<UINT> periods_;
  std::condition_variable hang_cv_;
  std::vector<Item> items_;
  std::unordered_map<std::uint64_t, std::size_t> item_index_;
  std::uint64_t next_key_ = 1;
  DWORD flags_ = 0;
  int icon_size_ = 48;
  std::uint16_t spacing_x_ = 75, spacing_y_ = 100;
  std::vector<Monitor> monitors_;
  HMONITOR next_monitor_ = 0x10001;
  std::intptr_t process_dpi_awareness_ = kDPI_AWARENESS_CONTEXT_UNAWARE;
  std::unordered_map<std::thread::id, std::intptr_t> thread_dpi_awareness_;
  // How a coordinate in physical pixels on a monitor of `dpi` looks to the
  // calling thread: multiplied by num / den. Per-monitor aware threads see
  // physical pixels; a system-aware one sees them scaled to the system
  // (primary) DPI; an unaware one to 96.
  struct DpiScale {
    std::int32_t num = 1, den = 1;
  };
  DpiScale caller_scale_locked(UINT dpi) const;
  UINT caller_dpi_locked(UINT dpi) const;
  // The DPI a window has: its biggest monitor's when per-monitor aware.
  UINT window_dpi_locked(const Window& window) const;
  UINT system_dpi_locked() const;
  RECT scaled_locked(RECT r, UINT dpi) const;

  std::unordered_map<HWND, Window> windows_;
  std::vector<HWND> window_order_;  // creation order: FindWindowExW searches it
  std::vector<HWND> z_order_;       // top-level windows, topmost first
  std::unordered_map<std::u16string, WNDPROC> classes_;
  std::unordered_map<std::u16string, UINT> registered_messages_;
  std::unordered_map<std::thread::id, std::vector<MSG>> queues_;  // posted
  // A sent message not yet delivered, and the broadcast waiting for it (0:
  // a sender that does not wait). hwnd 0 is the hidden window of the
  // thread's COM apartment, which has no procedure of ours.
  struct Sent {
    MSG msg;
    std::uint64_t waiter = 0;
  };
  std::unordered_map<std::thread::id, std::deque<Sent>> sent_;
  // Broadcasts waiting, with how many windows have yet to take them.
  std::unordered_map<std::uint64_t, std::size_t> awaited_;
  std::uint64_t next_waiter_ = 1;
  std::condition_variable sent_cv_;
  // A sent message taken (or its window gone): its broadcaster hears.
  void answered_locked(const Sent& s);
  HWND next_hwnd_ = 0x10010;
  HWND progman_ = 0, view_hwnd_ = 0, listview_ = 0, workerw_ = 0;
  std::uint64_t explorer_gen_ = 1;
  std::uint64_t view_gen_ = 1;
  std::optional<std::chrono::steady_clock::time_point> hung_since_;
  // A restarted Explorer builds its windows first and registers its desktop
  // with ShellWindows a moment later; until then FindWindowSW finds none.
  std::optional<std::chrono::steady_clock::time_point> registers_at_;
  // ShowWindowAsync requests posted to Explorer's hung thread, applied in
  // order when it answers again.
  std::vector<std::pair<HWND, int>> pending_shows_;
  // Explorer's thread owns this window and it does not answer.
  bool hung_window_locked(HWND hwnd) const;
  // Waits (the lock released) until Explorer's thread answers again or the
  // window dies; false when it died.
  bool wait_for_explorer_locked(std::unique_lock<std::mutex>& g, HWND hwnd);
  void apply_pending_shows_locked();

  std::unordered_map<std::thread::id, Apartment> apartments_;
  std::vector<ScheduledFault> faults_;
  // Keyed by the call names, which are string literals. Every Shell call is
  // counted, and hashing its name was a tenth of a listing: the counter of
  // a name is found again by the name's address, which literals keep.
  std::unordered_map<std::string_view, std::uint64_t> calls_;
  struct CallSlot {
    std::size_t size;
    std::uint64_t* count;  // in calls_, whose nodes never move
  };
  std::unordered_map<const char*, CallSlot> call_slots_;
  std::uint64_t& call_count_locked(std::string_view call);
  std::deque<DrawCall> draws_;
  std::atomic<bool> keep_draw_inputs_{false};
  std::shared_ptr<std::atomic<std::int64_t>> live_pidls_;
  std::vector<Broadcast> broadcasts_;
  std::optional<int> startup_show_;  // not yet taken by a first ShowWindow
  UINT taskbar_created_ = 0;
  std::uint64_t moves_seen_ = 0;
  OverlaySlot overlay_slot_;  // this machine's overlay
};

}  // namespace tdr::platform::virtual_desktop
