// Desktop items: their ids, listing them (which rebuilds the id cache),
// moving them by id, and checking that a final write reached the Shell.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "common/utf16.hpp"
#include "windows/error_text.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::windows {

using namespace platform;

std::string icon_id(std::u16string_view display_name, const std::optional<std::u16string>& path) {
  std::u16string_view source = display_name;
  if (path) {
    source = *path;
    // The part after the fourth backslash: for C:\Users\someone\Desktop\x
    // that is the name within the desktop folder, the same for the user's
    // and the public desktop.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < path->size(); ++i) {
      if ((*path)[i] == u'\\' && ++seen == 4) {
        source = std::u16string_view(*path).substr(i + 1);
        break;
      }
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  source = source.substr(0, source.find(u'\0'));
  std::string id(source.size() * 4, '\0');
  char* out = id.data();
  for (char16_t unit : source) {
    out[0] = kHex[(unit >> 12) & 0xF];
    out[1] = kHex[(unit >> 8) & 0xF];
    out[2] = kHex[(unit >> 4) & 0xF];
    out[3] = kHex[unit & 0xF];
    out += 4;
  }
  return id;
}

namespace {

std::u16string_view up_to_nul(std::u16string_view s) { return s.substr(0, s.find(u'\0')); }

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

motion::Point to_screen(POINT p, POINT origin) {
  return {saturate(std::int64_t{p.x} + origin.x), saturate(std::int64_t{p.y} + origin.y)};
}

POINT to_listview(motion::Point p, POINT origin) {
  return {saturate(std::int64_t{p.x} - origin.x), saturate(std::int64_t{p.y} - origin.y)};
}

// The entry of `id` in the cache being built: the node of the previous
// listing's cache when there is one (an icon that stays on the desktop costs
// no allocation), else a new one.
template <class Cache>
typename Cache::mapped_type& entry_of(Cache& next, Cache& previous, const std::string& id) {
  if (auto it = next.find(id); it != next.end()) return it->second;  // a repeated id
  if (auto node = previous.extract(id)) return next.insert(std::move(node)).position->second;
  return next[id];
}

}  // namespace

void WindowsBackend::clear_cache() { items_.clear(); }

POINT WindowsBackend::listview_origin() {
  if (view_) {
    if (const HWND listview = platform_->FindWindowExW(view_->window, 0, u"SysListView32", nullptr)) {
      RECT r;
      if (platform_->GetWindowRect(listview, &r)) return POINT{r.left, r.top};
    }
  }
  return POINT{platform_->GetSystemMetrics(kSM_XVIRTUALSCREEN), platform_->GetSystemMetrics(kSM_YVIRTUALSCREEN)};
}

const ITEMIDLIST* WindowsBackend::item_id_list(const std::string& id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.pidl.get();
}

const std::string* WindowsBackend::display_name(const std::string& id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second.name;
}

CoreResult<std::vector<backend::IconSnapshot>> WindowsBackend::list_icons() {
  // An enumerator failing part-way would leave every later icon out, and a
  // run over them would end as if they had gone: the listing is made once
  // more from the start, and a second failure is the listing's error.
  bool enumeration_failed = false;
  auto listed = list_icons_once(enumeration_failed);
  if (!listed && enumeration_failed) listed = list_icons_once(enumeration_failed);
  return listed;
}

CoreResult<std::vector<backend::IconSnapshot>> WindowsBackend::list_icons_once(bool& enumeration_failed) {
  enumeration_failed = false;
  auto view = acquire_view();
  if (!view) return fail(std::move(view).error());

  // Any failure from here on forgets the connection and the id cache; the
  // listing is not resumed.
  auto failure = [&](std::string message) {
    drop_view();
    clear_cache();
    return fail(CoreError::make(ErrorKind::BackendUnavailable, std::move(message)));
  };

  Com<IShellFolder> folder;
  if (const HRESULT hr = (*view)->GetFolder(&folder); failed(hr) || !folder) {
    return failure("IFolderView2::GetFolder failed: " +
                   error_text(*platform_, failed(hr) ? hr : kS_OK, failed(hr) && describes_failures(**view)));
  }
  Com<IEnumIDList> items;
  if (const HRESULT hr = (*view)->Items(kSVGIO_ALLVIEW, &items); failed(hr) || !items) {
    return failure("IFolderView2::Items(SVGIO_ALLVIEW) failed: " +
                   error_text(*platform_, failed(hr) ? hr : kS_OK, failed(hr) && describes_failures(**view)));
  }

  const POINT origin = listview_origin();
  ItemCache new_items;
  std::vector<backend::IconSnapshot> result;
  // The desktop rarely changes much between listings.
  new_items.reserve(items_.size());
  result.reserve(items_.size());
  for (;;) {
    PIDL pidl;
    ULONG fetched = 0;
    const HRESULT next = items->Next(1, &pidl, &fetched);
    if (failed(next)) {
      enumeration_failed = true;
      return failure("IEnumIDList::Next failed: " + error_text(*platform_, next));
    }
    if (fetched == 0 || !pidl) break;

    std::optional<std::u16string> path;
    std::array<char16_t, kMAX_PATH> buffer{};
    if (platform_->SHGetPathFromIDListW(pidl.get(), buffer)) {
      const std::u16string_view p = up_to_nul(std::u16string_view(buffer.data(), buffer.size()));
      if (!p.empty()) path.emplace(p);
    }

    STRRET strret;
    if (const HRESULT hr = folder->GetDisplayNameOf(pidl.get(), kSHGDN_NORMAL, &strret); failed(hr)) {
      return failure("IShellFolder::GetDisplayNameOf failed: " + error_text(*platform_, hr, describes_failures(*folder)));
    }
    std::u16string name_wide;
    if (const HRESULT hr = platform_->StrRetToStrW(&strret, pidl.get(), &name_wide); failed(hr)) {
      return failure("StrRetToStrW failed: " + error_text(*platform_, hr));
    }
    name_wide.resize(up_to_nul(name_wide).size());
    std::string name = utf8_from_utf16(name_wide);
    std::optional<std::string> path_text;
    if (path) path_text = utf8_from_utf16(*path);

    POINT pt;
    if (const HRESULT hr = (*view)->GetItemPosition(pidl.get(), &pt); failed(hr)) {
      return failure("IFolderView2::GetItemPosition failed: name=" + name +
                     ", path=" + (path_text ? *path_text : std::string("<unavailable>")) +
                     ", HRESULT=" + hresult_hex(hr) + ": " + system_text(*platform_, hr, describes_failures(**view)));
    }

    std::string id = icon_id(name_wide, path);
    // A later item with the same id takes the cache entries (the earlier
    // identifier list is freed); both stay in the listing.
    CachedItem& entry = entry_of(new_items, items_, id);
    entry.name = name;
    entry.pidl = std::move(pidl);
    const bool is_virtual = !path_text.has_value();
    result.push_back(
        backend::IconSnapshot{std::move(id), std::move(name), std::move(path_text), is_virtual, to_screen(pt, origin)});
  }
  items_ = std::move(new_items);
  return result;
}

CoreResult<std::vector<std::string>> WindowsBackend::set_positions(const std::vector<backend::Move>& moves) {
  if (moves.empty()) return std::vector<std::string>{};
  std::vector<const ITEMIDLIST*> ids;
  std::vector<POINT> points;
  std::vector<std::string> unresolved;
  ids.reserve(moves.size());
  points.reserve(moves.size());
  // One lookup per move; an id the cache does not know (or no cache at all)
  // means listing the desktop again and resolving anew.
  const auto resolve = [&] {
    ids.clear();
    points.clear();
    unresolved.clear();
    for (const backend::Move& m : moves) {
      if (const ITEMIDLIST* pidl = item_id_list(m.id)) {
        ids.push_back(pidl);
        points.push_back(POINT{m.position.x, m.position.y});
      } else {
        unresolved.push_back(m.id);
      }
    }
  };
  const bool cached = !items_.empty();
  resolve();
  if (!cached || !unresolved.empty()) {
    if (auto listed = list_icons(); !listed) return fail(std::move(listed).error());
    resolve();
  }
  auto view = acquire_view();
  if (!view) return fail(std::move(view).error());
  if (ids.empty()) return unresolved;
  // Resolved in virtual-screen pixels; the Shell takes list-view ones.
  const POINT origin = listview_origin();
  for (POINT& pt : points) pt = to_listview({pt.x, pt.y}, origin);

  // One call for the whole batch; the Shell takes the positions as given.
  // The user's selection stays as it is: without SVSI_NOSTATECHANGE the
  // call would deselect every item it moves.
  const HRESULT hr = (*view)->SelectAndPositionItems(static_cast<UINT>(ids.size()), ids.data(), points.data(),
                                                     kSVSI_POSITIONITEM | kSVSI_NOSTATECHANGE);
  if (failed(hr)) {
    const bool described = describes_failures(**view);
    drop_view();
    clear_cache();
    return fail(shell_failure("IFolderView2::SelectAndPositionItems failed: ", hr, described));
  }
  redraw_view();
  return unresolved;
}

std::vector<std::string> WindowsBackend::confirm_landing(const std::vector<backend::Move>& finals,
                                                         const std::vector<std::string>& missing) {
  auto view = acquire_view();
  if (!view) return {};
  const std::unordered_set<std::string> skip(missing.begin(), missing.end());
  const POINT origin = listview_origin();
  const std::uint64_t deadline = platform_->GetTickCount64() + 250;
  for (;;) {
    for (const backend::Move& m : finals) {
      if (skip.count(m.id)) continue;
      const ITEMIDLIST* pidl = item_id_list(m.id);
      if (!pidl) continue;
      POINT pt;
      if (failed((*view)->GetItemPosition(pidl, &pt))) continue;
      const motion::Point at = to_screen(pt, origin);
      const std::int64_t dx = std::int64_t{at.x} - m.position.x, dy = std::int64_t{at.y} - m.position.y;
      if (std::llabs(dx) <= 4 && std::llabs(dy) <= 4) return {m.id};
    }
    if (platform_->GetTickCount64() >= deadline) return {};
    platform_->Sleep(5);
  }
}

}  // namespace tdr::windows
