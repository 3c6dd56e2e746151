// The virtual desktop's description (monitors, their work areas and DPI,
// items with names, paths and positions, the flag word, icon size and
// spacing) from arbitrary input, then what a controller asks of it first:
// the icons, the monitors, the desktop's geometry and a small snapshot.
// Every answer is a value or an error.

#include <string>

#include "fuzz_input.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"
#include "windows/windows_backend.hpp"

using namespace tdr;
namespace vd = tdr::platform::virtual_desktop;

namespace {

std::u16string text16(fuzz::Input& in, std::size_t max) {
  const std::string bytes = in.text(max * 2);
  std::u16string s(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return s;
}

platform::RECT rect(fuzz::Input& in) {
  // Mostly plausible screens, sometimes anything at all.
  if (in.flag()) return {in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<std::int32_t>()};
  const std::int32_t l = static_cast<std::int16_t>(in.take<std::int16_t>()), t = static_cast<std::int16_t>(in.take<std::int16_t>());
  return {l, t, l + static_cast<std::int32_t>(in.below(4000)), t + static_cast<std::int32_t>(in.below(3000))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  vd::DesktopSpec spec;
  for (std::uint32_t i = 0, n = in.below(4); i < n; ++i) {
    vd::MonitorSpec m;
    m.device = in.flag() ? u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'1' + i)) : text16(in, 16);
    m.bounds = rect(in);
    m.work_area = in.flag() ? m.bounds : rect(in);
    m.dpi = in.flag() ? 96 * (1 + in.below(4)) : in.take<std::uint32_t>();
    m.primary = in.flag();
    spec.monitors.push_back(std::move(m));
  }
  for (std::uint32_t i = 0, n = in.below(24); i < n; ++i) {
    vd::ItemSpec item;
    item.name = text16(in, 24);
    if (in.flag()) item.path = text16(in, 64);
    item.position = {in.take<std::int32_t>(), in.take<std::int32_t>()};
    item.shield = in.flag();
    spec.items.push_back(std::move(item));
  }
  spec.flags = in.take<std::uint32_t>();
  spec.icon_size = in.take<std::int32_t>();
  spec.spacing_x = in.take<std::uint16_t>();
  spec.spacing_y = in.take<std::uint16_t>();

  auto desk = vd::VirtualDesktop::create(std::move(spec));
  windows::WindowsBackend backend(desk);
  auto icons = backend.list_icons();
  (void)backend.list_monitors();
  if (!icons) return 0;
  (void)backend.desktop_info(*icons);
  std::vector<backend::Move> moves;
  for (std::size_t i = 0; i < icons->size() && i < 3; ++i) moves.push_back({(*icons)[i].id, {in.take<std::int16_t>(), in.take<std::int16_t>()}});
  (void)backend.render_overlay_snapshot(1 + in.below(48), 1 + in.below(48), 0.25f + static_cast<float>(in.below(16)) / 4.0f,
                                        moves, {});
  return 0;
}
