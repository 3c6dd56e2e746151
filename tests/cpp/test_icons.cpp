// Icon ids, listing, moving and the landing check, against the virtual
// desktop.

#include <gtest/gtest.h>

#include "virtual_rig.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using platform::virtual_desktop::ItemSpec;
using windows::icon_id;

// Only the items are replaced; every other setting stays as sample_desktop() gives it.
DesktopSpec small_desktop(std::vector<ItemSpec> items) {
  DesktopSpec d = platform::virtual_desktop::sample_desktop();
  d.items = std::move(items);
  return d;
}

// Order and repeats are kept as written, which the checks on the returned ids below depend on.
std::vector<backend::Move> moves(std::initializer_list<std::pair<std::string, motion::Point>> list) {
  std::vector<backend::Move> out;
  for (const auto& [id, p] : list) out.push_back({id, p});
  return out;
}

// With a path, the id encodes what follows its fourth backslash; without one, the name. Each
// UTF-16 unit becomes four lowercase hex digits: C:\Users\someone\Desktop\a.txt leaves a.txt, so
// 0061 002e 0074 0078 0074. The user folder falls away with the prefix, so the same file name on
// two desktops gives equal ids.
TEST(IconId, SourceTextAndEncoding) {
  struct Case {
    std::u16string name;
    std::optional<std::u16string> path;
    std::string id;
  };
  // In the rows with a path, the name differs from the text encoded, so an id built from the name
  // would fail. The explicit length 5 is what carries the embedded NUL into the string; built from
  // the literal alone it would already end at "ab".
  const std::vector<Case> cases = {
      {u"a", u"C:\\Users\\someone\\Desktop\\a.txt", "0061002e007400780074"},
      // The public desktop's copy of a name gets the same id.
      {u"a", u"C:\\Users\\Public\\Desktop\\a.txt", "0061002e007400780074"},
      // Deeper paths keep everything after the fourth backslash.
      {u"x", u"C:\\Users\\someone\\Desktop\\dir\\x", "006400690072005c0078"},
      // Fewer than four backslashes: the whole path.
      {u"x", u"D:\\x", "0044003a005c0078"},
      {u"Recycle Bin", std::nullopt, "00520065006300790063006c0065002000420069006e"},
      // Every UTF-16 unit, surrogates included, up to the first NUL.
      {u"\xD83D\xDE00!", std::nullopt, "d83dde000021"},
      {std::u16string(u"ab\0cd", 5), std::nullopt, "00610062"},
      {u"\xFFFF", std::nullopt, "ffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(icon_id(c.name, c.path), c.id);
}

TEST(ListIcons, SampleDesktop) {
  VirtualRig rig;
  auto listed = rig.backend->list_icons();
  ASSERT_TRUE(listed);
  const auto items = rig.desk->items();
  ASSERT_EQ(listed->size(), items.size());
  // Compared index by index, so the listing must also keep the desktop's item order.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const backend::IconSnapshot& s = (*listed)[i];
    EXPECT_EQ(s.id, icon_id(items[i].name, items[i].path));
    EXPECT_EQ(s.is_virtual, !items[i].path.has_value());
    EXPECT_EQ(s.path.has_value(), items[i].path.has_value());
    EXPECT_EQ(s.position, (motion::Point{items[i].position.x, items[i].position.y}));
  }
  EXPECT_EQ((*listed)[0].display_name, "Recycle Bin");
  EXPECT_FALSE((*listed)[0].path);
  EXPECT_EQ((*listed)[4].path, "C:\\Users\\someone\\Desktop\\notes.txt");
  EXPECT_EQ((*listed)[4].id, "006e006f007400650073002e007400780074");
  // After a listing exactly one id list per item stays alive, the one kept for later moves; any
  // more would be a leak.
  EXPECT_EQ(rig.desk->live_item_ids(), static_cast<std::int64_t>(items.size()));
  // A second listing replaces the cache and frees the old lists.
  ASSERT_TRUE(rig.backend->list_icons());
  EXPECT_EQ(rig.desk->live_item_ids(), static_cast<std::int64_t>(items.size()));
}

// Item texts are UTF-16 and come out as UTF-8, so what has no UTF-8 form or does not fit a buffer
// shows up here.
TEST(ListIcons, TextsFromTheShell) {
  VirtualRig rig(small_desktop({
      {u"lone \xD800 surrogate", std::nullopt, {0, 0}},
      {std::u16string(u"cut\0here", 8), std::nullopt, {1, 1}},
      {u"long", u"C:\\" + std::u16string(300, u'x'), {2, 2}},
      {u"caf\u00e9", u"C:\\Users\\someone\\Desktop\\caf\u00e9", {3, 3}},
  }));
  auto listed = rig.backend->list_icons();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  // The unpaired surrogate becomes U+FFFD (EF BF BD) in the display name, while the id is built
  // from the raw units and keeps d800. Two names that look alike can therefore still have
  // different ids.
  EXPECT_EQ((*listed)[0].display_name, "lone \xEF\xBF\xBD surrogate");
  EXPECT_EQ((*listed)[0].id, icon_id(u"lone \xD800 surrogate", std::nullopt));
  EXPECT_EQ((*listed)[1].display_name, "cut");
  // A path the 260-unit buffer cannot hold is no path.
  EXPECT_TRUE((*listed)[2].is_virtual);
  // The path has 3 + 300 = 303 units. Once it is dropped the id falls back to the name "long":
  // 006c 006f 006e 0067.
  EXPECT_EQ((*listed)[2].id, "006c006f006e0067");
  EXPECT_EQ((*listed)[3].path, "C:\\Users\\someone\\Desktop\\caf\xC3\xA9");
  ASSERT_NE(rig.backend->display_name((*listed)[3].id), nullptr);
  EXPECT_EQ(*rig.backend->display_name((*listed)[3].id), "caf\xC3\xA9");
}

// Each case lists once successfully, so that there is a view and a filled cache to lose, then
// makes one call of the second listing fail.
TEST(ListIcons, EachFailureDropsTheViewAndTheIdCache) {
  struct Case {
    const char* call;
    // Counted from when the failure is set up, not from the first listing. With 4 let through,
    // GetItemPosition fails on the fifth item, notes.txt; with 0 it fails on the Recycle Bin,
    // which has no path and so reads <unavailable>.
    std::uint32_t skip;  // let this many calls through first
    std::string message;
  };
  const std::vector<Case> cases = {
      {"IFolderView2::GetFolder", 0, "IFolderView2::GetFolder failed: Unspecified error (0x80004005)"},
      {"IFolderView2::Items", 0, "IFolderView2::Items(SVGIO_ALLVIEW) failed: Unspecified error (0x80004005)"},
      {"IShellFolder::GetDisplayNameOf", 2, "IShellFolder::GetDisplayNameOf failed: Unspecified error (0x80004005)"},
      {"StrRetToStrW", 2, "StrRetToStrW failed: Unspecified error (0x80004005)"},
      {"IFolderView2::GetItemPosition", 4,
       "IFolderView2::GetItemPosition failed: name=notes.txt, path=C:\\Users\\someone\\Desktop\\notes.txt, "
       "HRESULT=0x80004005: Unspecified error"},
      {"IFolderView2::GetItemPosition", 0,
       "IFolderView2::GetItemPosition failed: name=Recycle Bin, path=<unavailable>, HRESULT=0x80004005: Unspecified "
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    VirtualRig rig;
    ASSERT_TRUE(rig.backend->list_icons());
    ASSERT_NE(rig.backend->item_id_list("00520065006300790063006c0065002000420069006e"), nullptr);
    rig.fail(c.call, kE_FAIL, c.skip, 1);
    auto r = rig.backend->list_icons();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
    EXPECT_EQ(r.error().detail, c.message);
    EXPECT_EQ(rig.backend->view_window(), 0u);
    EXPECT_EQ(rig.backend->item_id_list("00520065006300790063006c0065002000420069006e"), nullptr);
    // Zero covers both listings: the lists cached by the first and those gathered by the second
    // before it failed.
    EXPECT_EQ(rig.desk->live_item_ids(), 0);  // the list in hand was freed too
  }
}

TEST(ListIcons, AnEnumeratorFailingPartWayIsListedAgainOnceThenAnError) {
  // A listing cut short would report every later icon missing.
  VirtualRig clean;
  auto all = clean.backend->list_icons();
  ASSERT_TRUE(all);
  ASSERT_GT(all->size(), 3u);
  for (const std::uint32_t skip : {0u, 3u}) {
    SCOPED_TRACE(skip);
    VirtualRig rig;
    rig.fail("IEnumIDList::Next", kE_FAIL, skip, 1);
    auto again = rig.backend->list_icons();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), all->size());
    for (std::size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*again)[i].id, (*all)[i].id);
    EXPECT_EQ(rig.desk->calls("IFolderView2::Items"), 2u);

    // Failing the second listing too: an error, and nothing cached.
    rig.fail("IEnumIDList::Next", kE_FAIL, skip, 1);
    rig.fail("IEnumIDList::Next", kE_FAIL, 2 * skip + 1, 1);  // the same item of the second listing
    auto r = rig.backend->list_icons();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
    EXPECT_EQ(r.error().detail, "IEnumIDList::Next failed: Unspecified error (0x80004005)");
    EXPECT_EQ(rig.backend->item_id_list((*all)[0].id), nullptr);
    EXPECT_EQ(rig.desk->live_item_ids(), 0);
  }
}

TEST(SetPositions, ResolvesThroughTheIdCache) {
  VirtualRig rig;
  const std::string notes = "006e006f007400650073002e007400780074";
  const std::string bin = "00520065006300790063006c0065002000420069006e";

  // Empty: nothing happens at all.
  auto none = rig.backend->set_positions({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty request returns before COM is even initialised.
  EXPECT_EQ(rig.desk->calls("CoInitializeEx"), 0u);

  // Unknown ids make it list first; known ones move in one call, exactly
  // where they are sent, and the view is repainted.
  auto r = rig.backend->set_positions(moves({{"beef", {1, 1}}, {notes, {501, -7}}, {"cafe", {2, 2}}, {bin, {0, 0}}}));
  ASSERT_TRUE(r);
  // Unknown ids are no error: they come back in request order while the others still move.
  EXPECT_EQ(*r, (std::vector<std::string>{"beef", "cafe"}));
  EXPECT_EQ(rig.desk->calls("IFolderView2::Items"), 1u);
  EXPECT_EQ(rig.desk->calls("IFolderView2::SelectAndPositionItems"), 1u);
  EXPECT_EQ(rig.desk->calls("RedrawWindow"), 1u);
  const auto items = rig.desk->items();
  EXPECT_EQ(items[4].position, (POINT{501, -7}));
  EXPECT_EQ(items[0].position, (POINT{0, 0}));

  // Every id cached: no new listing.
  ASSERT_TRUE(rig.backend->set_positions(moves({{notes, {10, 10}}})));
  EXPECT_EQ(rig.desk->calls("IFolderView2::Items"), 1u);

  // Only unknown ids, after the fresh listing they cause: nothing is written.
  auto unknown = rig.backend->set_positions(moves({{"beef", {1, 1}}, {"beef", {2, 2}}}));
  ASSERT_TRUE(unknown);
  // A repeated unknown id is reported once per request, not once per id.
  EXPECT_EQ(*unknown, (std::vector<std::string>{"beef", "beef"}));
  EXPECT_EQ(rig.desk->calls("IFolderView2::Items"), 2u);
  // Still the two writes of the earlier requests; this one added a listing but no write.
  EXPECT_EQ(rig.desk->calls("IFolderView2::SelectAndPositionItems"), 2u);
}

TEST(SetPositions, ARefusedWriteDropsTheViewAndTheIdCache) {
  VirtualRig rig;
  ASSERT_TRUE(rig.backend->list_icons());
  rig.fail("IFolderView2::SelectAndPositionItems", kE_ACCESSDENIED, 0, 1);
  auto r = rig.backend->set_positions(moves({{"006e006f007400650073002e007400780074", {1, 1}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
  EXPECT_EQ(r.error().detail, "IFolderView2::SelectAndPositionItems failed: Access is denied. (0x80070005)");
  EXPECT_EQ(rig.backend->view_window(), 0u);
  EXPECT_EQ(rig.backend->item_id_list("006e006f007400650073002e007400780074"), nullptr);
  // A listing error is returned as is.
  rig.fail("IFolderView2::Items", kE_FAIL, 0, 1);
  // The refused write emptied the cache, so this request has to list first and meets the listing's
  // failure before any write.
  auto again = rig.backend->set_positions(moves({{"006e006f007400650073002e007400780074", {1, 1}}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail, "IFolderView2::Items(SVGIO_ALLVIEW) failed: Unspecified error (0x80004005)");
}

// Both paths shorten to a.txt, so the two items share an id. The listing returns both, but the
// cache holds one entry per id and the later item takes it over.
TEST(SetPositions, EqualIdsMoveTheLaterItem) {
  VirtualRig rig(small_desktop({
      {u"a.txt", u"C:\\Users\\someone\\Desktop\\a.txt", {0, 0}},
      {u"a.txt", u"C:\\Users\\Public\\Desktop\\a.txt", {100, 0}},
  }));
  auto listed = rig.backend->list_icons();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, (*listed)[1].id);
  EXPECT_EQ(rig.desk->live_item_ids(), 1);  // the earlier list was freed
  ASSERT_TRUE(rig.backend->set_positions(moves({{(*listed)[0].id, {300, 300}}})));
  const auto items = rig.desk->items();
  EXPECT_EQ(items[0].position, (POINT{0, 0}));
  EXPECT_EQ(items[1].position, (POINT{300, 300}));
}

TEST(ConfirmLanding, FirstLandedIconWithinFourPixels) {
  VirtualRig rig;
  auto listed = rig.backend->list_icons();
  ASSERT_TRUE(listed);
  const auto& icons = *listed;
  // Builds a target dx, dy away from where the icon was listed. As the icons do not move, that
  // offset is the error the landing check sees.
  auto at = [&](std::size_t i, int dx, int dy) {
    return backend::Move{icons[i].id, {icons[i].position.x + dx, icons[i].position.y + dy}};
  };
  struct Case {
    const char* name;
    std::vector<backend::Move> finals;
    std::vector<std::string> missing;
    std::vector<std::string> expected;
  };
  // The tolerance is inclusive and per axis: 5 px on one axis is too far, while (4, -4) passes
  // although its straight distance is about 5.7. The exact match after it is not returned, since
  // the search ends at the first hit.
  const std::vector<Case> cases = {
      {"first within tolerance wins", {at(1, 5, 0), at(2, 4, -4), at(3, 0, 0)}, {}, {icons[2].id}},
      {"missing and unknown ids are skipped", {at(1, 0, 0), {"beef", {0, 0}}, at(2, 0, 0)}, {icons[1].id},
       {icons[2].id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.backend->confirm_landing(c.finals, c.missing), c.expected);
  }
  // Nothing lands: empty once the 250 ms are up.
  const std::uint64_t start = rig.desk->GetTickCount64();
  EXPECT_TRUE(rig.backend->confirm_landing({at(1, 50, 0)}, {}).empty());
  // Measured on the virtual desktop's own tick count.
  EXPECT_GE(rig.desk->GetTickCount64() - start, 250u);
  // No view to be had: empty at once.
  rig.fail("CoCreateInstance", kE_FAIL);
  // Without this the view already held would be used, CoCreateInstance would not be needed, and
  // the icon at offset 0 would count as landed.
  rig.backend->drop_view();
  EXPECT_TRUE(rig.backend->confirm_landing({at(1, 0, 0)}, {}).empty());
}

// Explorer holds positions in the desktop list view's client coordinates;
// the list view spans the virtual screen, so with a monitor left of or
// above the primary its (0, 0) is not the primary's. The backend speaks
// virtual-screen pixels on both sides of the Shell.
TEST(ListViewCoordinates, ListedMovedAndConfirmedInScreenPixels) {
  struct Case {
    const char* name;
    RECT second;     // a monitor beside the 1920 x 1080 primary
    POINT origin;    // the virtual screen's top-left
  };
  const std::vector<Case> cases = {
      {"a monitor on the right", RECT{1920, 0, 3200, 1024}, POINT{0, 0}},
      {"a monitor on the left", RECT{-1280, 0, 0, 1024}, POINT{-1280, 0}},
      {"a monitor above and to the left", RECT{-1000, -900, 600, 0}, POINT{-1000, -900}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSpec spec = small_desktop({{u"a.txt", u"C:\\Users\\someone\\Desktop\\a.txt", POINT{0, 0}},
                                      {u"b.txt", u"C:\\Users\\someone\\Desktop\\b.txt", POINT{0, 0}}});
    // The first item stands at the primary's (12, 4), the second at the
    // second monitor's (10, 20), both given as Explorer holds them.
    spec.items[0].position = POINT{12 - c.origin.x, 4 - c.origin.y};
    spec.items[1].position = POINT{c.second.left + 10 - c.origin.x, c.second.top + 20 - c.origin.y};
    spec.monitors.push_back({u"\\\\.\\DISPLAY2", c.second, c.second, 96, false});
    VirtualRig rig(spec);
    ASSERT_EQ(rig.desk->listview_origin(), c.origin);

    auto listed = rig.backend->list_icons();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].position, (motion::Point{12, 4}));
    EXPECT_EQ((*listed)[1].position, (motion::Point{c.second.left + 10, c.second.top + 20}));

    // The second icon goes to the primary, the first to the other monitor.
    const motion::Point to_primary{900, 500}, to_second{c.second.left + 100, c.second.top + 200};
    auto moved = rig.backend->set_positions(moves({{(*listed)[1].id, to_primary}, {(*listed)[0].id, to_second}}));
    ASSERT_TRUE(moved);
    const auto items = rig.desk->items();
    EXPECT_EQ(items[1].position, (POINT{to_primary.x - c.origin.x, to_primary.y - c.origin.y}));
    EXPECT_EQ(items[0].position, (POINT{to_second.x - c.origin.x, to_second.y - c.origin.y}));
    EXPECT_EQ(rig.backend->confirm_landing(moves({{(*listed)[0].id, to_second}}), {}),
              (std::vector<std::string>{(*listed)[0].id}));

    // The grids see each icon on the monitor it stands on.
    auto relisted = rig.backend->list_icons();
    ASSERT_TRUE(relisted);
    EXPECT_EQ((*relisted)[0].position, to_second);
    EXPECT_EQ((*relisted)[1].position, to_primary);
  }
}

TEST(ListViewCoordinates, AnUnreadableListViewFallsBackToTheVirtualScreen) {
  DesktopSpec spec = small_desktop({{u"a.txt", u"C:\\Users\\someone\\Desktop\\a.txt", POINT{1292, 4}}});
  spec.monitors.push_back({u"\\\\.\\DISPLAY2", RECT{-1280, 0, 0, 1024}, RECT{-1280, 0, 0, 1024}, 96, false});
  VirtualRig rig(spec);
  rig.fail("GetWindowRect", kE_FAIL);
  auto listed = rig.backend->list_icons();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].position, (motion::Point{12, 4}));
  ASSERT_TRUE(rig.backend->set_positions(moves({{(*listed)[0].id, {-1000, 30}}})));
  EXPECT_EQ(rig.desk->items()[0].position, (POINT{280, 30}));
}

}  // namespace
}  // namespace tdr::test
