/*
 * Pins down the arithmetic that places desktop icons, from single rectangles up to whole batches
 * of requests. Grids are built through IconGrid::make, then handed to nearest_grid,
 * validate_grids_for_placement, find_free_cell and snap_targets, whose answers are compared with
 * values worked out by hand. Failures come back as results carrying a kind and a detail text, and
 * the tests compare both. Rect holds left, top, right and bottom edges with the last two
 * exclusive, while OccupiedRect holds a position and a size. The tests share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "motion/geometry.hpp"

using namespace tdr;
using namespace tdr::motion;

namespace {

// The int32 limits serve as coordinates, so that differences, offsets and squares leave the 32-bit
// range and, in places, the 64-bit one.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// The last argument to make ends up in origin_inferred, which is false for grids built here;
// GridMake passes true and checks the flag. EXPECT_TRUE records a failure with the error's
// message.
IconGrid grid_or_die(std::string id, Rect wa, Size icon, Size cell, std::optional<Point> origin) {
  auto r = IconGrid::make(std::move(id), wa, icon, cell, origin, false);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

// 4 columns x 3 rows of 100 px cells, icons smaller than a cell.
IconGrid small_grid() {
  return grid_or_die("MON1", {0, 0, 400, 300}, {50, 50}, {100, 100}, Point{0, 0});
}

}  // namespace

TEST(GeometryRect, ContainsIsHalfOpen) {
  const Rect r{0, 0, 10, 10};
  struct Case {
    Point p;
    bool in;
  };
  // For edges at 0 and 10 the last pixel inside is 9. A point at 10 on either axis is already out,
  // so two areas sharing an edge cannot both contain the same point.
  for (auto c : {Case{{0, 0}, true}, Case{{9, 9}, true}, Case{{10, 0}, false},
                 Case{{0, 10}, false}, Case{{-1, 5}, false}}) {
    EXPECT_EQ(r.contains(c.p), c.in) << c.p.x << "," << c.p.y;
  }
}

TEST(GridMake, ColumnsRowsAndErrors) {
  struct Case {
    const char* what;
    Rect wa;
    Size icon, cell;
    std::optional<Point> origin;
    const char* error;  // nullptr: success with columns x rows
    // Compared on success only; the zeros in the error rows are placeholders.
    std::uint32_t columns, rows;
  };
  const char* geometry = "non-positive desktop geometry";
  const char* outside = "grid origin outside work area";
  // Counts are whole cells between the origin and the right or bottom edge, rounded down: (1920 -
  // 10) / 75 gives 25 columns and (1040 - 5) / 100 gives 10 rows. An origin at x = 1919 leaves one
  // pixel, so 0 columns, which is still a success, as is a grid without an origin. The full int32
  // range is 2^32 - 1 wide, so the width must be computed in more than 32 bits; with cells of 2^31
  // - 1 it holds 2 columns with one pixel left over.
  const Case cases[] = {
      {"typical", {0, 0, 1920, 1040}, {48, 48}, {75, 100}, Point{10, 5}, nullptr, 25, 10},
      {"no origin", {0, 0, 1920, 1040}, {48, 48}, {75, 100}, std::nullopt, nullptr, 0, 0},
      {"origin one pixel from right", {0, 0, 1920, 1040}, {48, 48}, {75, 100}, Point{1919, 0}, nullptr, 0, 10},
      {"one-pixel cells at the edge", {0, 0, 1920, 1040}, {1, 1}, {1, 1}, Point{1919, 1039}, nullptr, 1, 1},
      {"negative coordinates", {-1920, -200, 0, 880}, {32, 32}, {100, 100}, Point{-1920, -200}, nullptr, 19, 10},
      {"full int32 range", {kMin, kMin, kMax, kMax}, {1, 1}, {1, 1}, Point{kMin, kMin}, nullptr,
       0xFFFFFFFFu, 0xFFFFFFFFu},
      {"huge cells", {kMin, kMin, kMax, kMax}, {1, 1}, {kMax, kMax}, Point{kMin, kMin}, nullptr, 2, 2},
      {"origin on right", {0, 0, 1920, 1040}, {48, 48}, {75, 100}, Point{1920, 0}, outside, 0, 0},
      {"origin on bottom", {0, 0, 1920, 1040}, {48, 48}, {75, 100}, Point{0, 1040}, outside, 0, 0},
      {"origin left of area", {0, 0, 1920, 1040}, {48, 48}, {75, 100}, Point{-1, 0}, outside, 0, 0},
      {"icon width 0", {0, 0, 1920, 1040}, {0, 48}, {75, 100}, std::nullopt, geometry, 0, 0},
      {"icon height negative", {0, 0, 1920, 1040}, {48, -1}, {75, 100}, std::nullopt, geometry, 0, 0},
      {"cell width 0", {0, 0, 1920, 1040}, {48, 48}, {0, 100}, std::nullopt, geometry, 0, 0},
      {"cell height negative", {0, 0, 1920, 1040}, {48, 48}, {75, -100}, std::nullopt, geometry, 0, 0},
      {"empty width", {5, 0, 5, 1040}, {48, 48}, {75, 100}, std::nullopt, geometry, 0, 0},
      {"inverted height", {0, 10, 1920, 0}, {48, 48}, {75, 100}, std::nullopt, geometry, 0, 0},
      {"geometry checked before origin", {0, 0, 1920, 1040}, {0, 48}, {75, 100}, Point{-5, -5}, geometry, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = IconGrid::make("M", c.wa, c.icon, c.cell, c.origin, true);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidGrid);
      EXPECT_EQ(r.error().detail, c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->columns, c.columns);
    EXPECT_EQ(r->rows, c.rows);
    // Widened before multiplying: with 2^32 - 1 columns and as many rows the product needs nearly
    // all 64 bits, and a 32-bit multiplication would wrap.
    EXPECT_EQ(r->capacity(), std::uint64_t{c.columns} * c.rows);
    EXPECT_TRUE(r->origin_inferred);
  }
}

TEST(GridFootprint, LargerOfIconAndCellPerAxis) {
  // Each axis is decided separately: the width comes from the cell (75 over 64) and the height
  // from the icon (72 over 60), so the footprint can match neither size as a whole.
  EXPECT_EQ(grid_or_die("M", {0, 0, 500, 500}, {64, 72}, {75, 60}, std::nullopt).footprint(),
            (Size{75, 72}));
  EXPECT_EQ(grid_or_die("M", {0, 0, 500, 500}, {10, 10}, {20, 30}, std::nullopt).footprint(),
            (Size{20, 30}));
}

TEST(GridDistance, SquaredDistanceToRectPixels) {
  const Rect r{0, 0, 10, 10};
  struct Case {
    Point p;
    std::uint64_t want;
  };
  // Distance is measured to the closest pixel inside, and the last one is at 9. So (10, 5) is 1
  // away, not 0, and (13, 14) gives 4 * 4 + 5 * 5 = 41.
  const Case cases[] = {{{5, 5}, 0},  {{0, 0}, 0},     {{9, 9}, 0},   {{10, 5}, 1},
                        {{5, 10}, 1}, {{-3, -4}, 25}, {{13, 14}, 41}, {{-2, 5}, 4}};
  for (auto c : cases) EXPECT_TRUE(distance_sq(c.p, r) == c.want) << c.p.x << "," << c.p.y;

  // Opposite corners of the coordinate space: the result needs 66 bits.
  const Rect corner{kMax - 1, kMax - 1, kMax, kMax};
  // The gap on each axis, (2^31 - 2) - (-2^31). One square of it still fits in 64 bits but the sum
  // of the two does not, hence u128.
  const std::uint64_t d = (std::uint64_t{1} << 32) - 2;
  const u128 d2 = u128::product(d, d);
  EXPECT_TRUE(distance_sq({kMin, kMin}, corner) == d2 + d2);
}

TEST(GridNearest, PicksClosestWorkAreaEarliestOnTies) {
  const IconGrid left = grid_or_die("L", {0, 0, 100, 100}, {10, 10}, {10, 10}, Point{0, 0});
  const IconGrid right = grid_or_die("R", {199, 0, 300, 100}, {10, 10}, {10, 10}, Point{199, 0});
  // The same grids in both orders: only a true tie may change its answer with the order.
  const std::vector<IconGrid> lr{left, right}, rl{right, left};
  struct Case {
    Point p;
    const char* lr_pick;
    const char* rl_pick;
  };
  // The last pixel column of L is 99 and the first of R is 199. From x = 148 they are 49 and 51
  // away, from 149 both 50, and from 150 it is 51 and 49.
  const Case cases[] = {
      {{50, 50}, "L", "L"},
      {{250, 50}, "R", "R"},
      {{148, 50}, "L", "L"},
      {{149, 50}, "L", "R"},  // 50 px from both: the earlier grid wins
      {{150, 50}, "R", "R"},
      {{-5000, 900000}, "L", "L"},
      {{kMax, kMin}, "R", "R"},
  };
  for (auto c : cases) {
    EXPECT_EQ(nearest_grid(lr, c.p).monitor_id, c.lr_pick) << c.p.x << "," << c.p.y;
    EXPECT_EQ(nearest_grid(rl, c.p).monitor_id, c.rl_pick) << c.p.x << "," << c.p.y;
  }
  // A single grid is returned however far away the point is.
  EXPECT_EQ(nearest_grid({right}, {kMin, kMin}).monitor_id, "R");
}

TEST(GridValidate, RebuildsEachGridAndBoundsCapacity) {
  // message() puts the text for the error kind in front of the detail; most other checks here
  // compare the detail alone.
  EXPECT_EQ(validate_grids_for_placement({}).error().message(),
            "cannot resolve desktop grid: desktop has no icon grids");

  const IconGrid good = small_grid();
  auto ok = validate_grids_for_placement({good, good});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);

  // Edits a copy of the good grid directly, which yields field combinations that make would not
  // produce, such as cells without an origin.
  auto with = [&](auto edit) {
    IconGrid g = good;
    edit(g);
    return g;
  };
  const char* capacity = "invalid or excessive grid capacity";
  struct Case {
    const char* what;
    std::vector<IconGrid> grids;
    const char* error;
  };
  // The two grids bracket the capacity limit: 1,000,000 cells pass and 1,001,000 do not.
  const IconGrid big_ok = grid_or_die("B", {0, 0, 1000, 1000}, {1, 1}, {1, 1}, Point{0, 0});
  const IconGrid too_big = grid_or_die("B", {0, 0, 1001, 1000}, {1, 1}, {1, 1}, Point{0, 0});
  const Case cases[] = {
      {"1000 x 1000 cells", {big_ok}, nullptr},
      {"1001 x 1000 cells", {too_big}, capacity},
      {"stored columns differ", {with([](IconGrid& g) { g.columns += 1; })}, capacity},
      {"stored rows differ", {with([](IconGrid& g) { g.rows = 0; })}, capacity},
      {"cells without origin", {with([](IconGrid& g) { g.origin.reset(); })}, capacity},
      {"bad geometry", {with([](IconGrid& g) { g.cell_size.w = 0; })}, "non-positive desktop geometry"},
      {"origin moved out", {with([](IconGrid& g) { g.origin = Point{400, 0}; })},
       "grid origin outside work area"},
      {"second grid is checked", {good, too_big}, capacity},
  };
  for (const auto& c : cases) {
    auto r = validate_grids_for_placement(c.grids);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidGrid) << c.what;
    EXPECT_EQ(r.error().detail, c.error) << c.what;
  }
}

TEST(GridFreeCell, NearestFreeCellWithColumnMajorTies) {
  const IconGrid g = small_grid();  // cells at x 0..300, y 0..200, footprint 100
  struct Case {
    const char* what;
    Point target;
    std::vector<OccupiedRect> occupied;
    Point want;
  };
  // Distances run from the target to a cell's top-left corner: (260, 140) goes to x = 300, 40 px
  // off, though it lies in the cell starting at 200. An occupant blocks a cell when their corners
  // are closer on both axes than the larger of its size and the footprint. So the 10 px one at
  // (60, 60) blocks columns 0 and 100 in rows 0 and 100; (0, 200) and (200, 0) then tie, and the
  // lower column wins.
  const Case cases[] = {
      {"nearest", {260, 140}, {}, {300, 100}},
      {"far outside snaps to the corner", {-9000, 9000}, {}, {0, 200}},
      {"four-way tie takes the first column, first row", {50, 50}, {}, {0, 0}},
      // (0,100) and (100,0) tie; scanning columns first finds (0,100).
      {"tie goes to the lower column", {50, 50}, {{0, 0, 1, 1}}, {0, 100}},
      {"small occupant still blocks a footprint", {10, 10}, {{60, 60, 10, 10}}, {0, 200}},
      {"wide occupant blocks three columns", {10, 10}, {{0, 0, 250, 10}}, {0, 100}},
      {"occupant between cells blocks four", {150, 150}, {{150, 150, 1, 1}}, {0, 100}},
      {"exactly a footprint apart is free", {10, 10}, {{100, 100, 100, 100}}, {0, 0}},
  };
  for (const auto& c : cases) {
    auto r = find_free_cell(g, c.target, c.occupied, "icon");
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.what << ": got " << r->x << "," << r->y;
  }
}

TEST(GridFreeCell, FootprintMustStayInsideTheWorkArea) {
  // Icons wider than cells: the bottom row's footprint would cross the edge.
  const IconGrid g = grid_or_die("M", {0, 0, 350, 300}, {120, 120}, {100, 100}, Point{0, 0});
  // The row at y = 200 counts as a cell because 100 px cells fit, yet its 120 px footprint would
  // end at 320, past 300. The search must skip it, while column 200 ends at 320 within 350 and
  // stays usable.
  ASSERT_EQ(g.rows, 3u);
  auto r = find_free_cell(g, {250, 290}, {}, "icon");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Point{200, 100}));
}

TEST(GridFreeCell, Errors) {
  IconGrid no_origin = grid_or_die("MON2", {0, 0, 400, 300}, {50, 50}, {100, 100}, std::nullopt);
  auto r = find_free_cell(no_origin, {0, 0}, {}, "icon-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidGrid);
  EXPECT_EQ(r.error().detail, "grid origin unavailable for MON2");

  // One occupant as large as the work area leaves all twelve cells blocked. The error names both
  // the grid and the icon passed in.
  const std::vector<OccupiedRect> everything{{0, 0, 400, 300}};
  r = find_free_cell(small_grid(), {0, 0}, everything, "icon-7");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "no free grid cell on MON1 for icon-7");

  // A grid whose only cell is too small for the icon has nothing to offer.
  const IconGrid cramped = grid_or_die("M3", {0, 0, 100, 100}, {150, 50}, {100, 100}, Point{0, 0});
  EXPECT_EQ(find_free_cell(cramped, {0, 0}, {}, "x").error().detail, "no free grid cell on M3 for x");
}

TEST(GridFreeCell, ExtremeCoordinatesDoNotOverflow) {
  // Distances here exceed 2^64 and offsets exceed int32.
  const IconGrid g = grid_or_die("EDGE", {kMax - 300, kMax - 300, kMax, kMax}, {50, 50},
                                 {100, 100}, Point{kMax - 300, kMax - 300});
  ASSERT_EQ(g.columns, 3u);
  // Its right and bottom edges come to kMin + kMax = -1, far short of the grid, so it must block
  // nothing. Corner differences computed in int32 would wrap and could make it look close.
  const OccupiedRect far_away{kMin, kMin, kMax, kMax};
  struct Case {
    Point target;
    std::vector<OccupiedRect> occupied;
    Point want;
  };
  // In the third case the bottom-left cell is taken. The next row up wins over the next column
  // because the target is level with the grid vertically but almost 2^32 px away horizontally,
  // where 100 px more costs far more once squared.
  const Case cases[] = {
      {{kMin, kMax}, {}, {kMax - 300, kMax - 100}},
      {{kMin, kMax}, {far_away}, {kMax - 300, kMax - 100}},
      {{kMin, kMax}, {{kMax - 300, kMax - 100, 1, 1}}, {kMax - 300, kMax - 200}},
      {{kMax, kMin}, {}, {kMax - 100, kMax - 300}},
      {{kMin, kMin}, {}, {kMax - 300, kMax - 300}},
  };
  for (const auto& c : cases) {
    auto r = find_free_cell(g, c.target, c.occupied, "icon");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << r->x << "," << r->y;
  }

  // Squared distances on either side of 2^64: the nearest cell is at 2^63,
  // the farthest at 1.125 * 2^64, which 64-bit arithmetic would wrap to 2^61.
  const IconGrid wide =
      grid_or_die("WIDE", {0, 0, kMax, kMax}, {1, 1}, {1 << 29, 1 << 29}, Point{0, 0});
  ASSERT_EQ(wide.columns, 3u);
  auto r = find_free_cell(wide, {kMin, kMin}, {}, "icon");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Point{0, 0}));
}

TEST(GridSnap, TargetsShareTheGridWithoutCollisions) {
  const std::vector<IconGrid> grids{small_grid()};
  // Requests are served in order and each placed icon counts as occupied for the next, so three
  // identical targets spread over three cells. Results keep the order of the requests.
  auto r = snap_targets(grids, {}, {{"a", {10, 10}}, {"b", {10, 10}}, {"c", {10, 10}}});
  ASSERT_TRUE(r.ok());
  // b ties between (100,0) and (0,100) and takes the lower column.
  EXPECT_EQ(*r, (std::vector<Point>{{0, 0}, {0, 100}, {100, 0}}));

  // A stationary icon keeps its cell.
  r = snap_targets(grids, {{0, 0}}, {{"a", {10, 10}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<Point>{{0, 100}}));

  // Thirteen requests for twelve cells: the last one fails, naming itself.
  std::vector<SnapRequest> many;
  for (int i = 0; i < 13; ++i) many.push_back({"icon-" + std::to_string(i), {200, 150}});
  r = snap_targets(grids, {}, many);
  // A single request that cannot be placed fails the whole call; the twelve that did fit are not
  // returned.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "no free grid cell on MON1 for icon-12");

  // An empty grid list is an error even when there is nothing to place.
  EXPECT_EQ(snap_targets({}, {}, {}).error().detail, "desktop has no icon grids");
}

TEST(GridSnap, FootprintsComeFromTheNearestGrid) {
  // G1: 100 px cells on the left. G2: 200 px cells on the right.
  const IconGrid g1 = small_grid();
  // 400 x 300 px with 200 px cells gives two columns and one row, at x = 400 and x = 600.
  const IconGrid g2 = grid_or_die("MON2", {400, 0, 800, 300}, {50, 50}, {200, 200}, Point{400, 0});
  const std::vector<IconGrid> grids{g1, g2};

  // The stationary icon sits in G2 and so blocks 200 px around it, reaching
  // G1's cell at x = 300.
  auto r = snap_targets(grids, {{450, 0}}, {{"a", {300, 0}}});
  ASSERT_TRUE(r.ok());
  // The cell at 300 is 150 px from the icon at 450, closer than G2's 200 px footprint, though G1's
  // own 100 px would have allowed it. The cell at 200 is 250 px away and free.
  EXPECT_EQ(*r, (std::vector<Point>{{200, 0}}));

  // A placed icon blocks with its own grid's footprint for later requests.
  r = snap_targets(grids, {}, {{"a", {400, 0}}, {"b", {300, 0}}});
  ASSERT_TRUE(r.ok());
  // Here the distance from 400 to 200 equals the 200 px footprint exactly, which is enough.
  EXPECT_EQ(*r, (std::vector<Point>{{400, 0}, {200, 0}}));

  // A target far outside every work area goes to the nearest grid.
  r = snap_targets(grids, {}, {{"far", {5000, 50}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<Point>{{600, 0}}));
}

TEST(GridSnap, IconsLargerThanCellsNeverOverlap) {
  // Cells are smaller than icons on both axes, so neighbouring cells cannot both be used; the
  // footprint is the icon size, 64 x 80.
  const IconGrid g = grid_or_die("M", {0, 0, 1000, 1000}, {64, 80}, {40, 50}, Point{0, 0});
  const Size fp = g.footprint();
  std::vector<SnapRequest> requests;
  for (int i = 0; i < 40; ++i) requests.push_back({"i" + std::to_string(i), {500, 500}});
  // The stationary icon at y = 470 lies between the 50 px rows, so the placements also have to
  // keep clear of something off the grid.
  auto r = snap_targets({g}, {{480, 470}}, requests);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<Point> all = *r;
  // Included so that the pairwise check also covers placed icons against the stationary one.
  all.push_back({480, 470});
  for (std::size_t a = 0; a < all.size(); ++a) {
    EXPECT_LE(all[a].x + fp.w, 1000);
    EXPECT_LE(all[a].y + fp.h, 1000);
    for (std::size_t b = a + 1; b < all.size(); ++b) {
      // Two footprints of equal size are disjoint as soon as their corners differ by at least one
      // footprint on either axis; touching edges count as apart.
      const bool apart = std::abs(all[a].x - all[b].x) >= fp.w || std::abs(all[a].y - all[b].y) >= fp.h;
      EXPECT_TRUE(apart) << a << " and " << b;
    }
  }
}
