// The overlay: a transparent, click-through window over the whole virtual
// screen, just above the desktop and below every application window, on which
// the icons are drawn while the real ones are hidden. Its session runs
// None -> Prepared (window and devices ready, nothing shown) -> Live (first
// frame presented, real icons hidden and teleported) -> None (final
// positions written, real icons back).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "common/fork.hpp"
#include "common/log.hpp"
#include "common/per_thread.hpp"
#include "platform/graphics.hpp"
#include "windows/artwork.hpp"
#include "windows/error_text.hpp"
#include "windows/overlay_session.hpp"
#include "windows/painter.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::windows {

using namespace platform;

namespace {

constexpr const char* kTarget = "tdr_platform_windows::backend";

// One overlay per machine (the platform's slot: per process on Windows),
// and the reason the current one must end, both shared with the window
// procedure.

// Takes the slot for a session of this process; false while another holds
// it. A holder of an earlier fork generation is the parent's session, gone
// with the thread that ran it.
bool take_overlay(OverlaySlot& slot) {
  const std::uint64_t mine = fork_generation() + 1;
  std::uint64_t seen = 0;
  while (!slot.owner.compare_exchange_weak(seen, mine)) {
    if (seen == mine) return false;
  }
  return true;
}
// The platform of each overlay window of this thread, for its window
// procedure. Windows calls the procedure whenever the thread makes a call
// that delivers sent messages (a COM call into Explorer, SendMessageTimeoutW,
// ShowWindow, the pump), and from inside CreateWindowExW and DestroyWindow;
// a window whose WM_NCCREATE gets 0 instead of DefWindowProcW's answer is
// never created. `t_creating` stands for the window being created, whose
// handle is not known yet.
using WindowPlatforms = std::unordered_map<HWND, Platform*>;
WindowPlatforms& window_platforms() { return PerThread<WindowPlatforms>::get(); }
thread_local Platform* t_creating = nullptr;

// Sets t_creating for a scope.
class Creating {
 public:
  explicit Creating(Platform* p) : previous_(std::exchange(t_creating, p)) {}
  ~Creating() { t_creating = previous_; }
  Creating(const Creating&) = delete;
  Creating& operator=(const Creating&) = delete;

 private:
  Platform* previous_;
};

Platform* platform_of(HWND hwnd) {
  if (WindowPlatforms* mine = PerThread<WindowPlatforms>::find()) {
    if (auto it = mine->find(hwnd); it != mine->end()) return it->second;
  }
  return t_creating;
}

// Destroys an overlay window; its procedure keeps its platform until the
// window is gone. False when the platform would not destroy it.
bool destroy_overlay_window(Platform& p, HWND hwnd) {
  window_platforms()[hwnd] = &p;
  const bool destroyed = p.DestroyWindow(hwnd) != 0;
  if (destroyed || !p.IsWindow(hwnd)) window_platforms().erase(hwnd);
  return destroyed;
}

const char* abort_text(std::uint8_t reason) {
  switch (reason) {
    case 1: return "Explorer restarted (TaskbarCreated broadcast)";
    case 2: return "display topology changed (WM_DISPLAYCHANGE)";
    case 3: return "monitor DPI changed (WM_DPICHANGED)";
    case 4: return "shell view HWND is no longer valid";
    default: return "";
  }
}

// The first reason recorded wins until it is taken.
bool record_abort(OverlaySlot& slot, std::uint8_t reason) {
  std::uint8_t none = 0;
  if (!slot.abort_reason.compare_exchange_strong(none, reason)) return false;
  drop_image_caches();
  return true;
}

// What a message means is recorded whenever it arrives, in a poll or in
// any other call; the next poll reports it.
LRESULT overlay_window_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Platform* p = platform_of(hwnd);
  if (!p) return 0;  // not a window of ours on this thread
  // Asked of the window's platform: each machine numbers its own messages.
  const UINT taskbar_created = p->RegisterWindowMessageW(u"TaskbarCreated");
  if (msg == taskbar_created && taskbar_created != 0) {
    record_abort(p->overlay_slot(), 1);
  } else if (msg == kWM_DISPLAYCHANGE) {
    record_abort(p->overlay_slot(), 2);
  } else if (msg == kWM_DPICHANGED) {
    record_abort(p->overlay_slot(), 3);
  } else if (msg == kWM_DESTROY) {
    p->PostQuitMessage(0);
    return 0;
  }
  return p->DefWindowProcW(hwnd, msg, wParam, lParam);
}

HRESULT last_error_hresult(Platform& p) { return hresult_from_win32(p.GetLastError()); }

// One frame into the composition surface: with the sprite renderer when the
// session has one, else with Direct2D. The stationary icons are drawn where
// they stand, plain.
CoreResult<Unit> draw_frame(Platform& p, OverlaySession& s, const std::vector<backend::FrameEntry>& entries) {
  if (!s.sprites) {
    return draw_frame_direct2d(p, *s.context, *s.surface, s.brushes, s.resources, s.area, entries, s.stationary);
  }
  Com<IDXGISurface> surface;
  POINT offset;
  HRESULT hr = s.surface->BeginDraw(nullptr, &surface, &offset);
  if (failed(hr) || !surface) return fail(overlay_step_error(p, "BeginDraw", failed(hr) ? hr : kE_POINTER));
  Com<ID3D11Texture2D> texture;
  hr = surface->QueryInterface(&texture);
  CoreResult<Unit> drawn = Unit{};
  if (failed(hr) || !texture) {
    drawn = fail(overlay_step_error(p, "BeginDraw", failed(hr) ? hr : kE_POINTER));
  } else {
    std::vector<backend::FrameEntry> all = entries;
    for (const backend::Move& m : s.stationary) all.push_back({m.id, m.position, 0.0f, 0.0f});
    const RECT update{offset.x, offset.y, offset.x + static_cast<std::int32_t>(s.area.width),
                      offset.y + static_cast<std::int32_t>(s.area.height)};
    drawn = draw_sprites(p, *s.sprites, *texture, offset, update, s.area.left, s.area.top, all);
  }
  hr = s.surface->EndDraw();
  if (!drawn) return drawn;
  if (failed(hr)) return fail(overlay_step_error(p, "sprite EndDraw", hr));
  return Unit{};
}

std::int32_t round_i32(float v) { return static_cast<std::int32_t>(std::lround(v)); }

// Takes up to `most` of the thread's messages, sent and posted.
void take_messages(Platform& p, int most) {
  MSG msg;
  for (int i = 0; i < most && p.PeekMessageW(&msg, 0, 0, 0, kPM_REMOVE); ++i) {
    p.TranslateMessage(&msg);
    p.DispatchMessageW(&msg);
  }
}

// Each monitor's effective DPI as the thread sees it; a monitor whose DPI
// cannot be read is left out.
std::vector<std::pair<HMONITOR, UINT>> monitor_dpis(Platform& p) {
  std::vector<std::pair<HMONITOR, UINT>> out;
  (void)p.EnumDisplayMonitors([&](HMONITOR monitor, const RECT&) -> BOOL {
    UINT x = 0, y = 0;
    if (succeeded(p.GetDpiForMonitor(monitor, kMDT_EFFECTIVE_DPI, &x, &y)) && x != 0) out.emplace_back(monitor, x);
    return 1;
  });
  return out;
}

}  // namespace

OverlaySession::~OverlaySession() {
  if (device) {
    Com<ID3D11DeviceContext> immediate;
    device->GetImmediateContext(&immediate);
    if (immediate) {
      immediate->ClearState();
      immediate->Flush();
    }
  }
  if (target) {
    (void)target->SetRoot(nullptr);
    if (dcomp) (void)dcomp->Commit();
  }
  if (window) {
    if (!destroy_overlay_window(*platform, window)) {
      // Out of sight now, and gone at the backend's next try.
      (void)platform->SetWindowPos(window, 0, 0, 0, 0, 0,
                                   kSWP_NOSIZE | kSWP_NOMOVE | kSWP_NOZORDER | kSWP_NOACTIVATE | kSWP_HIDEWINDOW);
      if (undestroyed) undestroyed->push_back(window);
    }
  }
  resources.clear();
  platform->overlay_slot().owner.store(0);
}

WindowsBackend::WindowsBackend(std::shared_ptr<Platform> platform) : platform_(std::move(platform)) {}

WindowsBackend::~WindowsBackend() {
  end_tick_pacing();
  try {
    // A Live session leaves the desktop as it found it: real icons shown,
    // nothing written.
    if (guard_) guard_->restore(*this);
    // One more try at what an earlier backend of this machine left.
    if (!guard_) (void)retry_restore();
    if (guard_ && guard_->flag_set()) platform_->overlay_slot().hide_flag_left.store(true);
    guard_.reset();
    session_.reset();
    destroy_undestroyed_windows();
    // A window that outlives its backend no longer has a platform to go to.
    if (WindowPlatforms* mine = PerThread<WindowPlatforms>::find())
      std::erase_if(*mine, [&](const auto& entry) { return entry.second == platform_.get(); });
    clear_cache();
    drop_view();
  } catch (...) {
    TDR_EVENT(log::Level::Error, kTarget,
              "panic while restoring desktop state during Drop; desktop icons may remain hidden until the next "
              "animation");
  }
  // COM goes last, after every interface it served has been released.
  if (com_initialized_) platform_->CoUninitialize();
}

void WindowsBackend::destroy_session() {
  session_.reset();
  slot_ = Slot::None;
}

void WindowsBackend::destroy_undestroyed_windows() {
  std::erase_if(undestroyed_windows_,
                [&](HWND w) { return destroy_overlay_window(*platform_, w) || !platform_->IsWindow(w); });
}

// ---- polling -------------------------------------------------------------------------

CoreResult<Unit> WindowsBackend::poll() {
  take_messages(*platform_, 64);
  OverlaySlot& slot = platform_->overlay_slot();
  // The window hears WM_DPICHANGED only for its own monitor (the one holding
  // most of it), and not at all unless its thread is per-monitor aware: the
  // others' are compared with what they were when the session began.
  if (session_ && !session_->monitor_dpis.empty()) {
    for (const std::pair<HMONITOR, UINT>& now : monitor_dpis(*platform_)) {
      const auto& was = session_->monitor_dpis;
      const auto it = std::find_if(was.begin(), was.end(), [&](const auto& m) { return m.first == now.first; });
      if (it != was.end() && it->second != now.second) record_abort(slot, 3);
    }
  }
  if (const std::uint8_t r = slot.abort_reason.exchange(0); r >= 1 && r <= 4) {
    return fail(CoreError::make(ErrorKind::OverlayCancelled, abort_text(r)));
  }
  if (view_ && !platform_->IsWindow(view_->window)) {
    record_abort(slot, 4);
    // A reason the window procedure recorded meanwhile wins.
    const std::uint8_t r = slot.abort_reason.exchange(0);
    return fail(CoreError::make(ErrorKind::OverlayCancelled, abort_text(r ? r : 4)));
  }
  return Unit{};
}

CoreResult<Unit> WindowsBackend::poll_prepared_session() { return poll(); }

std::optional<std::chrono::milliseconds> WindowsBackend::pump_idle() {
  // A thread in a single-threaded apartment has COM's hidden top-level
  // window; a program that broadcasts with SendMessage (a setting change,
  // ShellExecute's DDE conversation when a desktop icon is opened) waits
  // until every such window has had its message, for as long as the thread
  // takes none.
  if (!com_initialized_ && !session_ && undestroyed_windows_.empty()) return std::nullopt;
  take_messages(*platform_, 256);
  return kIdlePumpPeriod;
}

CoreResult<Unit> WindowsBackend::poll_overlay() { return poll(); }

// ---- beginning ----------------------------------------------------------------------

CoreResult<Unit> WindowsBackend::begin_overlay_session(std::vector<backend::OverlayInstance> instances,
                                                       const backend::OverlayFeatures& features) {
  if (slot_ != Slot::None) {
    return fail(CoreError::make(ErrorKind::OverlayUnavailable, "an overlay session is already open on this backend"));
  }
  // The process's one overlay is taken before anything on the desktop is
  // touched: while another backend's session is live the hide flag is its
  // own, not a crashed session's leftover, and a refused session must leave
  // it alone.
  if (!take_overlay(platform_->overlay_slot())) {
    return fail(
        CoreError::make(ErrorKind::OverlayUnavailable, "another overlay session is already active in this process"));
  }
  // From here on the session owns the flag: destroying it releases the flag.
  // An earlier session's icons the Shell would not give back: one more try.
  // What is still refused stays with its guard until this session hides the
  // icons itself (its guard takes the flag over): a session that never draws
  // leaves it to the idle worker and the backend's end.
  (void)retry_restore();
  destroy_undestroyed_windows();
  auto session = std::make_unique<OverlaySession>();
  session->platform = platform_;
  session->undestroyed = &undestroyed_windows_;

  clear_stale_hide_flag();

  // The Shell's icon size, clamped; 48 when it cannot be read.
  int shell_size = 48;
  if (auto view = acquire_view()) {
    int mode = 0, size = 0;
    if (succeeded((*view)->GetViewModeAndIconSize(&mode, &size)) && size > 0) shell_size = std::clamp(size, 16, 256);
  }
  std::vector<motion::MonitorInfo> monitors;
  if (auto m = list_monitors()) monitors = std::move(*m);

  // The DPI each icon's title is laid out at: its monitor's, as Explorer
  // draws it (0: on no monitor).
  std::vector<UINT> title_dpis;
  title_dpis.reserve(instances.size());
  for (backend::OverlayInstance& inst : instances) {
    float scale = 1.0f;
    std::uint32_t monitor_side = 0;
    title_dpis.push_back(0);
    for (const motion::MonitorInfo& m : monitors) {
      if (m.bounds.contains(inst.origin)) {
        scale = std::max(m.scale_factor, 0.01f);
        title_dpis.back() = static_cast<UINT>(std::max(1, round_i32(scale * 96.0f)));
        const std::int64_t w = std::int64_t{m.bounds.right} - m.bounds.left;
        const std::int64_t h = std::int64_t{m.bounds.bottom} - m.bounds.top;
        monitor_side = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::min(w, h), 0, UINT32_MAX));
        break;
      }
    }
    const LabelMetrics metrics = label_metrics(*platform_, static_cast<UINT>(std::max(1, round_i32(scale * 96.0f))));
    inst.box_width = static_cast<std::uint32_t>(std::max(16, round_i32(static_cast<float>(shell_size) * scale)));
    inst.box_height = inst.box_width;
    inst.draw_offset_x = 0;
    inst.draw_offset_y = 5;
    inst.artwork.reset();
    inst.arrow.reset();
    inst.label.reset();
    inst.artwork_scale = 1.0f;
    if (const ITEMIDLIST* pidl = item_id_list(inst.id)) {
      // The icon is drawn on its monitor, which bounds what is worth
      // fetching however high that monitor's DPI.
      const ArtworkRequest request = artwork_request(inst.box_height, monitor_side);
      if (auto art = fetch_icon_artwork(*platform_, pidl, request.size, features.draw_shortcut_overlay,
                                        features.draw_shield_overlay)) {
        inst.artwork = std::move(art->artwork);
        inst.arrow = std::move(art->arrow);
        inst.artwork_scale = request.scale;
      }
    }
    if (features.draw_labels) {
      if (const std::string* name = display_name(inst.id)) {
        const auto label_w = static_cast<std::uint32_t>(std::max(16, metrics.horizontal_spacing));
        const auto label_h = static_cast<std::uint32_t>(
            std::max({8, std::max(metrics.vertical_spacing - static_cast<std::int32_t>(inst.box_height), 0),
                      round_i32(2.0f * metrics.line_height + 8.0f)}));
        inst.label = backend::OverlayLabel{*name, label_w, label_h};
      }
    }
  }
  std::vector<backend::Move> teleports;
  for (const backend::OverlayInstance& inst : instances) {
    if (!inst.stationary) teleports.push_back({inst.id, inst.target});
  }

  Platform& p = *platform_;
  auto win32_failure = [&](const char* step) {
    return fail(overlay_step_error(p, step, last_error_hresult(p)));
  };

  // The window inherits the thread's awareness.
  make_thread_dpi_aware();
  if (!p.GetModuleHandleW(nullptr)) return win32_failure("GetModuleHandleW");
  WNDCLASSEXW wc;
  wc.cbSize = kWNDCLASSEXW_SIZE;
  wc.style = kCS_HREDRAW | kCS_VREDRAW;
  wc.lpfnWndProc = overlay_window_proc;
  wc.lpszClassName = u"TandrilOverlay";
  if (!p.RegisterClassExW(&wc) && last_error_hresult(p) != hresult_from_win32(kERROR_CLASS_ALREADY_EXISTS)) {
    return win32_failure("RegisterClassExW");
  }
  p.overlay_slot().abort_reason.store(0);
  session->monitor_dpis = monitor_dpis(p);

  const int left = p.GetSystemMetrics(kSM_XVIRTUALSCREEN), top = p.GetSystemMetrics(kSM_YVIRTUALSCREEN);
  const int cx = p.GetSystemMetrics(kSM_CXVIRTUALSCREEN), cy = p.GetSystemMetrics(kSM_CYVIRTUALSCREEN);
  // Right and bottom are exclusive: the window is exactly the virtual screen.
  session->rect = RECT{left, top, left + cx, top + cy};
  const int width = std::max(1, session->rect.right - left), height = std::max(1, session->rect.bottom - top);
  session->area = OverlayArea{left, top, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};

  const HINSTANCE module = p.GetModuleHandleW(nullptr);
  if (!module) return win32_failure("GetModuleHandleW (create)");
  constexpr DWORD kExStyle = kWS_EX_NOACTIVATE | kWS_EX_NOREDIRECTIONBITMAP | kWS_EX_LAYERED | kWS_EX_TOOLWINDOW |
                             kWS_EX_TRANSPARENT;
  {
    Creating creating(&p);
    session->window = p.CreateWindowExW(kExStyle, u"TandrilOverlay", u"Tandril Overlay", kWS_POPUP, left, top, width,
                                        height, 0, module);
  }
  if (!session->window) return win32_failure("CreateWindowExW");
  window_platforms()[session->window] = &p;
  // A layered window is not shown at all until it has attributes: fully
  // opaque, so the surface's own alpha decides. LAYERED | TRANSPARENT stay:
  // together they make the window click-through.
  if (!p.SetLayeredWindowAttributes(session->window, 0, 255, kLWA_ALPHA)) {
    return win32_failure("SetLayeredWindowAttributes");
  }

  // Directly above the desktop: under the first window over Progman and its
  // WorkerW siblings, visible or not. Hidden windows (a machine has hundreds)
  // sink below the application windows over time; one of them shown later
  // must not come up under the overlay, and however many there are, the
  // overlay must never stay above the applications.
  constexpr UINT kZOnly = kSWP_NOSIZE | kSWP_NOMOVE | kSWP_NOACTIVATE;
  (void)p.SetWindowPos(session->window, kHWND_NOTOPMOST, 0, 0, 0, 0, kZOnly);
  if (HWND w = p.FindWindowW(u"Progman", nullptr)) {
    for (int steps = 0; steps < 64; ++steps) {
      w = p.GetWindow(w, kGW_HWNDPREV);
      if (!w) break;
      if (w == session->window) continue;  // already just above the desktop
      char16_t cls[64] = {};
      p.GetClassNameW(w, cls, 64);
      const std::u16string_view name(cls);
      if (name == u"Progman" || name == u"WorkerW") continue;
      (void)p.SetWindowPos(session->window, w, 0, 0, 0, 0, kZOnly);
      break;
    }
  }

  auto device_failure = [&](const char* step, HRESULT hr) {
    return fail(overlay_step_error(p, step, hr));
  };
  HRESULT hr = create_d3d_device(p, &session->device);
  if (failed(hr)) return fail(device_step_error(p, "D3D11CreateDevice", hr));
  if (!session->device) {
    return fail(CoreError::make(ErrorKind::OverlayUnavailable, "D3D11CreateDevice returned S_OK but no device"));
  }
  if (failed(hr = session->device->QueryInterface(&session->dxgi)) || !session->dxgi)
    return device_failure("ID3D11Device \xE2\x86\x92 IDXGIDevice", hr);
  if (failed(hr = p.D2D1CreateDevice(session->dxgi.get(), nullptr, &session->d2d)) || !session->d2d)
    return device_failure("D2D1CreateDevice", hr);
  if (failed(hr = session->d2d->CreateDeviceContext(kD2D1_DEVICE_CONTEXT_OPTIONS_NONE, &session->context)) ||
      !session->context)
    return device_failure("CreateDeviceContext", hr);
  // The surface is transparent: ClearType's colour fringes would show against
  // whatever is under the window.
  session->context->SetTextAntialiasMode(kD2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
  if (failed(hr = p.DCompositionCreateDevice(session->dxgi.get(), &session->dcomp)) || !session->dcomp)
    return device_failure("DCompositionCreateDevice", hr);
  if (failed(hr = session->dcomp->CreateTargetForHwnd(session->window, 1, &session->target)) || !session->target)
    return device_failure("CreateTargetForHwnd", hr);
  if (failed(hr = session->dcomp->CreateVisual(&session->visual)) || !session->visual)
    return device_failure("CreateVisual", hr);
  if (failed(hr = session->target->SetRoot(session->visual.get()))) return device_failure("SetRoot", hr);
  if (failed(hr = session->dcomp->CreateSurface(static_cast<UINT>(width), static_cast<UINT>(height),
                                                kDXGI_FORMAT_B8G8R8A8_UNORM, kDXGI_ALPHA_MODE_PREMULTIPLIED,
                                                &session->surface)) ||
      !session->surface)
    return device_failure("CreateSurface", hr);
  if (failed(hr = session->visual->SetContent(session->surface.get()))) return device_failure("SetContent", hr);

  auto brushes = create_painter_brushes(p, *session->context, kOverlayBrushNames);
  if (!brushes) return fail(std::move(brushes).error());
  session->brushes = std::move(*brushes);

  // The window has one DPI, its biggest monitor's; the titles on a monitor
  // of another DPI are laid out in that monitor's font, one text format per
  // DPI. An icon on no monitor takes the window's.
  UINT window_dpi = p.GetDpiForWindow(session->window);
  if (window_dpi == 0) window_dpi = 96;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const UINT dpi = title_dpis[i] != 0 ? title_dpis[i] : window_dpi;
    auto format = session->formats.find(dpi);
    if (format == session->formats.end()) {
      auto made = create_label_format(p, dpi);
      if (!made) return fail(std::move(made).error());
      format = session->formats.emplace(dpi, std::move(*made)).first;
    }
    session->resources[instances[i].id] = build_icon_resources(p, *session->context, format->second, instances[i]);
  }
  if (std::any_of(instances.begin(), instances.end(), [](const auto& i) { return i.effect.has_value(); })) {
    auto sprites = prepare_sprite_renderer(p, session->device, *session->context, session->brushes,
                                           session->resources, instances);
    if (!sprites) return fail(std::move(sprites).error());
    session->sprites = std::move(*sprites);
  }

  std::vector<backend::FrameEntry> first;
  for (const backend::OverlayInstance& inst : instances) {
    session->timing.push_back({inst.id, inst.origin, 0.0f, 0.0f});
    if (inst.stationary) {
      session->stationary.push_back({inst.id, inst.origin});
    } else {
      first.push_back({inst.id, inst.origin, 0.0f, 0.0f});
    }
  }
  if (auto drawn = draw_frame(p, *session, first); !drawn) return fail(std::move(drawn).error());
  if (failed(hr = session->dcomp->Commit())) return device_failure("dcomp Commit (pre-render)", hr);

  session_ = std::move(session);
  teleports_ = std::move(teleports);
  slot_ = Slot::Prepared;
  return Unit{};
}

// ---- frames ----------------------------------------------------------------------------

CoreResult<Unit> WindowsBackend::commit_overlay_frame(const std::vector<backend::FrameEntry>& frame) {
  // The timing is kept for captures; the frame is drawn from it directly,
  // without copying the ids again into a move list.
  if (!session_) return commit_frame(frame);
  session_->timing = frame;
  return commit_frame(session_->timing);
}

CoreResult<Unit> WindowsBackend::draw_and_present(const std::vector<backend::FrameEntry>& entries) {
  OverlaySession& s = *session_;
  auto lost = [&](CoreError e) {
    // Windows says why a device went only when asked.
    if (e.device_lost) {
      const HRESULT reason = s.device ? s.device->GetDeviceRemovedReason() : kS_OK;
      TDR_EVENT(log::Level::Warn, kTarget, "graphics device lost; the run ends with its icons at their targets",
                {"error", e.message()},
                {"reason", failed(reason) ? error_text(*platform_, reason) : std::string("not given")});
    }
    return fail(std::move(e));
  };
  if (auto drawn = draw_frame(*platform_, s, entries); !drawn) return lost(std::move(drawn).error());
  if (const HRESULT hr = s.dcomp->Commit(); failed(hr)) {
    return lost(overlay_step_error(*platform_, "dcomp Commit", hr));
  }
  if (!s.shown) {
    if (const HRESULT hr = s.dcomp->WaitForCommitCompletion(); failed(hr)) {
      return fail(overlay_step_error(*platform_, "initial composition wait", hr));
    }
    // Shown where it stands, without activation. Not with ShowWindow: the
    // process's first ShowWindow may take what the program that started it
    // asked for (STARTF_USESHOWWINDOW: hidden, minimized) in its place.
    if (!platform_->SetWindowPos(s.window, 0, 0, 0, 0, 0,
                                 kSWP_NOSIZE | kSWP_NOMOVE | kSWP_NOZORDER | kSWP_NOACTIVATE | kSWP_SHOWWINDOW)) {
      return fail(overlay_step_error(*platform_, "SetWindowPos (show)", last_error_hresult(*platform_)));
    }
    s.shown = true;
    TDR_EVENT(log::Level::Debug, kTarget, "overlay shown");
  }
  return Unit{};
}

CoreResult<Unit> WindowsBackend::commit_overlay_positions(const std::vector<backend::Move>& moves) {
  std::vector<backend::FrameEntry> entries;
  entries.reserve(moves.size());
  for (const backend::Move& m : moves) entries.push_back({m.id, m.position, 0.0f, 0.0f});
  return commit_frame(entries);
}

CoreResult<Unit> WindowsBackend::commit_frame(const std::vector<backend::FrameEntry>& entries) {
  if (auto polled = poll(); !polled) return polled;
  if (!session_) {
    return fail(
        CoreError::make(ErrorKind::OverlayUnavailable, "commit_overlay_frame called with no active overlay session"));
  }
  TDR_EVENT(log::Level::Trace, kTarget, "overlay frame", {"icons", entries.size()});
  if (auto presented = draw_and_present(entries); !presented) return presented;
  if (slot_ == Slot::Prepared) {
    // Live from here, whatever fails (or throws) below: finalization then
    // writes the final positions and gives back whatever was hidden.
    slot_ = Slot::Live;
    guard_.emplace(platform_);
    // Hidden first, then moved: Explorer repaints a move at once, and icons
    // moved while shown would flash at their targets.
    guard_->hide(*this);
    if (!teleports_.empty()) {
      if (auto moved = set_positions(teleports_); moved) {
        TDR_EVENT(log::Level::Debug, kTarget, "teleported real icons to targets", {"icons", teleports_.size()});
      } else {
        TDR_EVENT(log::Level::Warn, kTarget,
                  "first-frame set_positions failed; real icons will pop into place at animation end instead",
                  {"error", moved.error().message()}, {"icons", teleports_.size()});
      }
    }
  }
  return Unit{};
}

// ---- the real icons -----------------------------------------------------------------------

CoreResult<Unit> WindowsBackend::set_real_icons_visible(bool visible) {
  if (slot_ != Slot::Live || !guard_) {
    return fail(CoreError::make(ErrorKind::BackendUnavailable, "real-icon visibility requires a live overlay"));
  }
  const HWND listview = view_ ? platform_->FindWindowExW(view_->window, 0, u"SysListView32", nullptr) : 0;
  if (!listview) return fail(CoreError::make(ErrorKind::BackendUnavailable, "desktop ListView is unavailable"));
  if (!visible && !guard_->user_hidden()) set_hide_record(true);
  if (auto r = apply_flags(FWF_HIDEICONS, visible ? 0 : FWF_HIDEICONS); !r) return r;
  guard_->mark_hidden(listview);
  redraw_view();
  // Posted to Explorer's thread, which may be hung: the change is waited
  // for a bounded while.
  platform_->ShowWindowAsync(listview, visible ? kSW_SHOW : kSW_HIDE);
  const std::uint64_t deadline = platform_->GetTickCount64() + 500;
  while ((platform_->IsWindowVisible(listview) != 0) != visible && platform_->GetTickCount64() < deadline) {
    platform_->Sleep(10);
  }
  if ((platform_->IsWindowVisible(listview) != 0) != visible) {
    return fail(
        CoreError::make(ErrorKind::BackendUnavailable, "desktop ListView visibility did not change as requested"));
  }
  auto flags = get_flags();
  if (!flags) return fail(std::move(flags).error());
  if (((*flags & FWF_HIDEICONS) != 0) == visible) {
    return fail(CoreError::make(ErrorKind::BackendUnavailable, "desktop icon flag did not change as requested"));
  }
  if (visible) {
    guard_->mark_shown();
    set_hide_record(false);
  }
  return Unit{};
}

// ---- ending -----------------------------------------------------------------------------

void WindowsBackend::discard_prepared_session() {
  if (slot_ != Slot::Prepared) return;
  destroy_session();
  teleports_.clear();
}

void WindowsBackend::restore_real_icons() {
  if (!guard_) return;
  // An exception part-way (an allocation failing while the flag is written)
  // gets one more attempt; the guard's own destruction then shows the
  // ListView whatever happened, and a flag still set is cleared by the next
  // session's stale-flag step.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      guard_->restore(*this);
      break;
    } catch (...) {
      if (attempt == 1) {
        guard_.reset();
        throw;
      }
    }
  }
  // What the Shell still refused stays with the guard, outside any session:
  // the idle worker tries again (retry_restore), and so does the backend's
  // end and the next session's start.
  if (!guard_->flag_set() && !guard_->listview_hidden()) guard_.reset();
}

bool WindowsBackend::retry_restore() {
  if (slot_ != Slot::None) return false;
  OverlaySlot& machine = platform_->overlay_slot();
  // Left by an earlier backend; never while a session of this machine lives
  // (the flag is then that session's).
  if (!guard_ && machine.hide_flag_left.load()) {
    const std::uint64_t owner = machine.owner.load();
    if (owner != 0 && owner == fork_generation() + 1) return true;
    if (!apply_flags(FWF_HIDEICONS, 0)) return true;
    machine.hide_flag_left.store(false);
    set_hide_record(false);
    TDR_EVENT(log::Level::Info, kTarget, "real icons restored after an earlier refusal");
    return false;
  }
  if (!guard_) return false;
  std::optional<CoreError> error;
  if (!guard_->restore_once(*this, error)) return true;
  guard_.reset();
  TDR_EVENT(log::Level::Info, kTarget, "real icons restored after an earlier refusal");
  return false;
}

CoreResult<backend::FinalCommitOutcome> WindowsBackend::finalize_overlay_session(
    const std::vector<backend::Move>& finals) {
  // The real icons come back however this ends, an exception included.
  struct RestoreOnExit {
    WindowsBackend& backend;
    bool done = false;
    // Once: what the Shell refused then is left to the idle worker's retry.
    void now() {
      if (std::exchange(done, true)) return;
      backend.restore_real_icons();
    }
    ~RestoreOnExit() {
      try {
        now();
      } catch (...) {
        try {
          TDR_EVENT(log::Level::Error, kTarget,
                    "restoring the real icons failed; the next overlay session clears the flag");
        } catch (...) {
        }
      }
    }
  } restore{*this};
  const Slot slot = std::exchange(slot_, Slot::None);
  std::unique_ptr<OverlaySession> session = std::move(session_);
  std::vector<backend::Move> teleported = std::move(teleports_);
  teleports_.clear();
  if (slot == Slot::Prepared) return backend::FinalCommitOutcome{};

  std::vector<backend::Move> moves = finals;
  {
    std::unordered_set<std::string> named;
    for (const backend::Move& m : finals) named.insert(m.id);
    for (const backend::Move& m : teleported) {
      if (!named.count(m.id)) moves.push_back(m);
    }
  }
  backend::FinalCommitOutcome outcome;
  if (!moves.empty()) {
    auto written = set_positions(moves);
    // A view that went stale under the session (Explorer restarted, the
    // view window died) was dropped by the failed write: one reconnection,
    // or the icons would stay where the first frame left them.
    if (!written) written = set_positions(moves);
    if (written) {
      outcome.missing_ids = std::move(*written);
    } else {
      TDR_EVENT(log::Level::Warn, kTarget, "finalize: final set_positions failed; continuing with cleanup",
                {"error", written.error().message()}, {"icons", moves.size()});
    }
  }
  outcome.moved_ids = confirm_landing(finals, outcome.missing_ids);
  if (!moves.empty()) {
    if (auto flags = get_flags(); flags && (*flags & kFWF_AUTOARRANGE) != 0) {
      outcome.auto_arranged = true;
      TDR_EVENT(log::Level::Warn, kTarget,
                "the desktop has FWF_AUTOARRANGE set (View \xE2\x86\x92 Auto arrange icons): Explorer puts the icons "
                "back in order, so the final positions were not kept",
                {"icons", moves.size()}, {"landed", outcome.moved_ids.size()});
    }
  }

  if (slot == Slot::Live && session) {
    // One last frame with every icon exactly where the real ones now are.
    session->timing.clear();
    for (const backend::Move& m : moves) session->timing.push_back({m.id, m.position, 1.0f, 0.0f});
    session_ = std::move(session);
    (void)draw_and_present(session_->timing);
    session = std::move(session_);
  }
  restore.now();
  redraw_view();
  // The overlay stays on top while Explorer repaints the real icons.
  platform_->Sleep(300);
  session.reset();
  TDR_EVENT(log::Level::Info, kTarget, "overlay session finalized", {"moved", outcome.moved_ids.size()},
            {"missing", outcome.missing_ids.size()});
  return outcome;
}

}  // namespace tdr::windows
