// Monitors and the icon grid of each: bounds, work areas and DPI from the
// window manager, icon size and cell spacing from the live desktop view, and
// the grid origin voted by where the icons actually sit.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "common/log.hpp"
#include "common/utf16.hpp"
#include "windows/error_text.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::windows {

using namespace platform;

namespace {

constexpr const char* kTarget = "tdr_platform_windows::backend";

motion::Rect rect_of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

CoreError unavailable(std::string message) {
  return CoreError::make(ErrorKind::BackendUnavailable, std::move(message));
}

// The offset within a cell shared by most of the icons of a work area, when
// exactly one offset has the most votes.
std::optional<motion::Point> infer_origin(const motion::Rect& bounds, const motion::Rect& work,
                                          const std::vector<backend::IconSnapshot>& icons, std::int32_t cell_w,
                                          std::int32_t cell_h) {
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint32_t> votes;
  for (const backend::IconSnapshot& icon : icons) {
    if (!bounds.contains(icon.position) || !work.contains(icon.position)) continue;
    auto rem = [](std::int64_t v, std::int64_t m) { return ((v % m) + m) % m; };
    ++votes[{rem(std::int64_t{icon.position.x} - work.left, cell_w),
             rem(std::int64_t{icon.position.y} - work.top, cell_h)}];
  }
  std::uint32_t best = 0, holders = 0;
  std::pair<std::int64_t, std::int64_t> winner{};
  for (const auto& [offset, count] : votes) {
    if (count > best) {
      best = count;
      holders = 1;
      winner = offset;
    } else if (count == best) {
      ++holders;
    }
  }
  if (best == 0 || holders != 1) return std::nullopt;
  const std::int64_t x = std::int64_t{work.left} + winner.first, y = std::int64_t{work.top} + winner.second;
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  if (x < lo || x > hi || y < lo || y > hi) return std::nullopt;
  return motion::Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

}  // namespace

void WindowsBackend::make_thread_dpi_aware() {
  const std::thread::id me = std::this_thread::get_id();
  if (dpi_aware_thread_ == me) return;
  dpi_aware_thread_ = me;
  // V2 from Windows 10 1703 on; before it, per-monitor aware is the best
  // there is; before 1607 there is no thread awareness at all. What the
  // first call that takes hands back is what the thread had before: the
  // process's.
  worker_dpi_ = {};
  static constexpr std::pair<std::intptr_t, backend::DpiAwareness> kWanted[] = {
      {kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, backend::DpiAwareness::PerMonitorV2},
      {kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE, backend::DpiAwareness::PerMonitor}};
  for (const auto& [context, awareness] : kWanted) {
    if (const std::intptr_t before = platform_->SetThreadDpiAwarenessContext(context); before != 0) {
      worker_dpi_.process_context = before;
      worker_dpi_.set = awareness;
      return;
    }
  }
  worker_dpi_.error = error_text(*platform_, hresult_from_win32(platform_->GetLastError()));
  TDR_EVENT(log::Level::Warn, kTarget,
            "per-monitor DPI awareness is unavailable on this thread; monitor geometry may come back scaled",
            {"error", worker_dpi_.error});
}

backend::DpiAwareness WindowsBackend::dpi_awareness_of(std::intptr_t context) {
  using A = backend::DpiAwareness;
  Platform& p = *platform_;
  if (context == 0) return A::Unknown;
  // Contexts are compared through the system, never by value.
  if (p.AreDpiAwarenessContextsEqual(context, kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return A::PerMonitorV2;
  if (p.AreDpiAwarenessContextsEqual(context, kDPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED)) return A::UnawareGdiScaled;
  switch (p.GetAwarenessFromDpiAwarenessContext(context)) {
    case kDPI_AWARENESS_UNAWARE: return A::Unaware;
    case kDPI_AWARENESS_SYSTEM_AWARE: return A::System;
    case kDPI_AWARENESS_PER_MONITOR_AWARE: return A::PerMonitor;
    default: return A::Unknown;
  }
}

CoreResult<std::vector<motion::MonitorInfo>> WindowsBackend::list_monitors() {
  make_thread_dpi_aware();

  std::vector<motion::MonitorInfo> monitors;
  const BOOL ok = platform_->EnumDisplayMonitors([&](HMONITOR handle, const RECT&) -> BOOL {
    MONITORINFOEXW info;
    info.cbSize = kMONITORINFOEXW_SIZE;
    if (!platform_->GetMonitorInfoW(handle, &info)) return 1;  // left out; the others still count
    const std::u16string_view device(info.szDevice, std::find(std::begin(info.szDevice), std::end(info.szDevice), 0) -
                                                        std::begin(info.szDevice));
    UINT dpi_x = 0, dpi_y = 0;
    float scale = 1.0f;
    if (succeeded(platform_->GetDpiForMonitor(handle, kMDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x != 0) {
      scale = static_cast<float>(dpi_x) / 96.0f;
    }
    motion::MonitorInfo m;
    m.id = utf8_from_utf16(device);
    m.name = m.id;
    m.bounds = rect_of(info.rcMonitor);
    m.work_area = rect_of(info.rcWork);
    m.scale_factor = scale;
    m.is_primary = (info.dwFlags & kMONITORINFOF_PRIMARY) != 0;
    monitors.push_back(std::move(m));
    return 1;
  });
  if (!ok) return fail(unavailable("EnumDisplayMonitors returned FALSE"));
  return monitors;
}

CoreResult<motion::DesktopInfo> WindowsBackend::desktop_info(const std::vector<backend::IconSnapshot>& icons) {
  auto monitors = list_monitors();
  if (!monitors) return fail(std::move(monitors).error());
  auto view = acquire_view();
  if (!view) return fail(std::move(view).error());

  int mode = 0, shell_icon_size = 0;
  if (const HRESULT hr = (*view)->GetViewModeAndIconSize(&mode, &shell_icon_size); failed(hr)) {
    const bool described = describes_failures(**view);
    drop_view();
    return fail(unavailable("icon size query failed: " + error_text(*platform_, hr, described)));
  }
  if (shell_icon_size < 1) return fail(unavailable("invalid Shell icon size"));

  const HWND listview = platform_->FindWindowExW(view_window(), 0, u"SysListView32", nullptr);
  if (!listview) return fail(unavailable("desktop ListView is unavailable"));

  // Bounded: a hung Explorer costs at most a second.
  DWORD_PTR spacing = 0;
  const LRESULT sent =
      platform_->SendMessageTimeoutW(listview, kLVM_GETITEMSPACING, 0, 0, kSMTO_ABORTIFHUNG, 1000, &spacing);
  const auto cell_w = static_cast<std::int32_t>(spacing & 0xFFFF);
  const auto cell_h = static_cast<std::int32_t>((spacing >> 16) & 0xFFFF);
  if (sent == 0 || cell_w == 0 || cell_h == 0) {
    drop_view();
    return fail(unavailable("live desktop grid spacing is unavailable"));
  }

  motion::DesktopInfo info;
  for (const motion::MonitorInfo& m : *monitors) {
    const std::optional<motion::Point> origin = infer_origin(m.bounds, m.work_area, icons, cell_w, cell_h);
    const float scaled = static_cast<float>(shell_icon_size) * std::max(m.scale_factor, 0.01f);
    // Clamped below 2^31 before the conversion; the grid refuses such sizes.
    const auto icon = static_cast<std::int32_t>(std::clamp(std::round(scaled), 16.0f, 2147483520.0f));
    auto grid = motion::IconGrid::make(m.id, m.work_area, {icon, icon}, {cell_w, cell_h}, origin, true);
    if (!grid) return fail(std::move(grid).error());
    info.grids.push_back(std::move(grid).value());
  }
  if (monitors->empty()) return fail(unavailable("no desktop monitors"));
  info.bounds = monitors->front().bounds;
  for (const motion::MonitorInfo& m : *monitors) {
    info.bounds.left = std::min(info.bounds.left, m.bounds.left);
    info.bounds.top = std::min(info.bounds.top, m.bounds.top);
    info.bounds.right = std::max(info.bounds.right, m.bounds.right);
    info.bounds.bottom = std::max(info.bounds.bottom, m.bounds.bottom);
  }
  info.monitors = std::move(*monitors);
  return info;
}

}  // namespace tdr::windows
