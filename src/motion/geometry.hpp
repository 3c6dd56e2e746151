#pragma once
// Desktop geometry in virtual-screen pixels: rectangles, monitors, icon grids,
// and the grid arithmetic that snaps animation targets to free cells.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/u128.hpp"

namespace tdr::motion {

using u128 = U128;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Left and top inclusive, right and bottom exclusive.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool contains(Point p) const { return left <= p.x && p.x < right && top <= p.y && p.y < bottom; }
  std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> as_tuple() const {
    return {left, top, right, bottom};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct MonitorInfo {
  std::string id;
  std::string name;
  Rect bounds;
  Rect work_area;
  float scale_factor = 1.0f;
  bool is_primary = false;

  float dpi() const { return scale_factor * 96.0f; }
  Size resolution() const { return {bounds.width(), bounds.height()}; }
  bool contains(Point p) const { return bounds.contains(p); }
};

struct IconGrid {
  std::string monitor_id;
  Rect work_area;
  Size icon_size;
  Size cell_size;
  std::optional<Point> origin;
  bool origin_inferred = false;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;

  // The only way to build a grid: validates the geometry and counts the
  // whole cells from the origin (none without an origin).
  static CoreResult<IconGrid> make(std::string monitor_id, Rect work_area, Size icon_size,
                                   Size cell_size, std::optional<Point> origin,
                                   bool origin_inferred);

  std::uint64_t capacity() const { return std::uint64_t{columns} * rows; }
  Size footprint() const;
};

struct DesktopInfo {
  Rect bounds;
  std::vector<MonitorInfo> monitors;
  std::vector<IconGrid> grids;
};

// A cell-sized box anchored at an icon position, for placement only.
struct OccupiedRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// Squared distance from p to the pixels of a non-empty rectangle, exact.
u128 distance_sq(Point p, const Rect& r);

// The grid whose work area is nearest to p; earliest wins ties. `grids` must
// not be empty.
const IconGrid& nearest_grid(const std::vector<IconGrid>& grids, Point p);

CoreResult<std::vector<IconGrid>> validate_grids_for_placement(std::vector<IconGrid> grids);

CoreResult<Point> find_free_cell(const IconGrid& grid, Point target,
                                 const std::vector<OccupiedRect>& occupied, std::string_view id);

struct SnapRequest {
  std::string id;
  Point target;
};

// Snaps each target, in order, to the nearest free cell of the grid nearest
// to it. `stationary` are the positions of icons that do not move. Grids must
// have passed validate_grids_for_placement.
CoreResult<std::vector<Point>> snap_targets(const std::vector<IconGrid>& grids,
                                            const std::vector<Point>& stationary,
                                            const std::vector<SnapRequest>& requests);

}  // namespace tdr::motion
