#include "motion/geometry.hpp"

#include <algorithm>

namespace tdr::motion {

namespace {

// All grid arithmetic runs in 64 bits: coordinates are 32-bit, and their
// differences and column offsets (i * cell width) do not fit in 32 bits at
// the extremes.
using i64 = std::int64_t;

CoreError grid_error(std::string detail) {
  return CoreError::make(ErrorKind::InvalidGrid, std::move(detail));
}

// |a - b| without signed overflow: any two int64 values differ by < 2^64.
std::uint64_t abs_diff(i64 a, i64 b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

u128 square(i64 a, i64 b) {
  const std::uint64_t d = abs_diff(a, b);
  return u128::product(d, d);
}

// |a - b| < limit, for any limit (a non-positive limit never holds).
bool within(i64 a, i64 b, i64 limit) {
  return limit > 0 && abs_diff(a, b) < static_cast<std::uint64_t>(limit);
}

constexpr std::uint64_t kMaxPlacementCells = 1'000'000;

}  // namespace

CoreResult<IconGrid> IconGrid::make(std::string monitor_id, Rect work_area, Size icon_size,
                                    Size cell_size, std::optional<Point> origin,
                                    bool origin_inferred) {
  if (icon_size.w <= 0 || icon_size.h <= 0 || cell_size.w <= 0 || cell_size.h <= 0 ||
      !(work_area.left < work_area.right) || !(work_area.top < work_area.bottom)) {
    return fail(grid_error("non-positive desktop geometry"));
  }
  std::uint32_t columns = 0, rows = 0;
  if (origin) {
    if (!work_area.contains(*origin)) return fail(grid_error("grid origin outside work area"));
    // right - origin.x lies in 1 ..= 2^32 - 1, so the quotient fits in u32.
    columns = static_cast<std::uint32_t>((i64{work_area.right} - origin->x) / cell_size.w);
    rows = static_cast<std::uint32_t>((i64{work_area.bottom} - origin->y) / cell_size.h);
  }
  return IconGrid{std::move(monitor_id), work_area, icon_size, cell_size, origin,
                  origin_inferred,       columns,   rows};
}

Size IconGrid::footprint() const {
  return {std::max(icon_size.w, cell_size.w), std::max(icon_size.h, cell_size.h)};
}

u128 distance_sq(Point p, const Rect& r) {
  const i64 cx = std::clamp<i64>(p.x, r.left, i64{r.right} - 1);
  const i64 cy = std::clamp<i64>(p.y, r.top, i64{r.bottom} - 1);
  return square(p.x, cx) + square(p.y, cy);
}

const IconGrid& nearest_grid(const std::vector<IconGrid>& grids, Point p) {
  if (grids.size() == 1) return grids[0];
  const IconGrid* best = &grids[0];
  u128 best_d = distance_sq(p, best->work_area);
  for (std::size_t i = 1; i < grids.size(); ++i) {
    const u128 d = distance_sq(p, grids[i].work_area);
    if (d < best_d) {
      best = &grids[i];
      best_d = d;
    }
  }
  return *best;
}

CoreResult<std::vector<IconGrid>> validate_grids_for_placement(std::vector<IconGrid> grids) {
  if (grids.empty()) return fail(grid_error("desktop has no icon grids"));
  for (const IconGrid& g : grids) {
    auto rebuilt = IconGrid::make(g.monitor_id, g.work_area, g.icon_size, g.cell_size, g.origin,
                                  g.origin_inferred);
    if (!rebuilt) return fail(std::move(rebuilt).error());
    if (rebuilt->columns != g.columns || rebuilt->rows != g.rows ||
        g.capacity() > kMaxPlacementCells) {
      return fail(grid_error("invalid or excessive grid capacity"));
    }
  }
  return grids;
}

CoreResult<Point> find_free_cell(const IconGrid& grid, Point target,
                                 const std::vector<OccupiedRect>& occupied, std::string_view id) {
  if (!grid.origin) return fail(grid_error("grid origin unavailable for " + grid.monitor_id));
  const Size fp = grid.footprint();
  const i64 max_x = i64{grid.work_area.right} - fp.w;
  const i64 max_y = i64{grid.work_area.bottom} - fp.h;

  bool found = false;
  i64 best_x = 0, best_y = 0;
  u128 best_d = 0;
  // Column-major scan with strict improvement: ties keep the lowest column,
  // then the lowest row.
  for (std::uint32_t i = 0; i < grid.columns; ++i) {
    const i64 x = i64{grid.origin->x} + i64{i} * grid.cell_size.w;
    if (x > max_x) continue;
    for (std::uint32_t j = 0; j < grid.rows; ++j) {
      const i64 y = i64{grid.origin->y} + i64{j} * grid.cell_size.h;
      if (y > max_y) continue;
      const bool blocked = std::any_of(occupied.begin(), occupied.end(), [&](const OccupiedRect& o) {
        return within(x, o.x, std::max(fp.w, o.w)) && within(y, o.y, std::max(fp.h, o.h));
      });
      if (blocked) continue;
      const u128 d = square(x, target.x) + square(y, target.y);
      if (!found || d < best_d) {
        found = true;
        best_d = d;
        best_x = x;
        best_y = y;
      }
    }
  }
  if (!found) {
    return fail(grid_error("no free grid cell on " + grid.monitor_id + " for " + std::string(id)));
  }
  // A cell that passed the bounds check lies inside the work area.
  return Point{static_cast<std::int32_t>(best_x), static_cast<std::int32_t>(best_y)};
}

CoreResult<std::vector<Point>> snap_targets(const std::vector<IconGrid>& grids,
                                            const std::vector<Point>& stationary,
                                            const std::vector<SnapRequest>& requests) {
  if (grids.empty()) return fail(grid_error("desktop has no icon grids"));
  std::vector<OccupiedRect> occupied;
  occupied.reserve(stationary.size() + requests.size());
  for (Point p : stationary) {
    const Size fp = nearest_grid(grids, p).footprint();
    occupied.push_back({p.x, p.y, fp.w, fp.h});
  }
  std::vector<Point> cells;
  cells.reserve(requests.size());
  for (const SnapRequest& r : requests) {
    const IconGrid& g = nearest_grid(grids, r.target);
    auto cell = find_free_cell(g, r.target, occupied, r.id);
    if (!cell) return fail(std::move(cell).error());
    const Size fp = g.footprint();
    occupied.push_back({cell->x, cell->y, fp.w, fp.h});
    cells.push_back(*cell);
  }
  return cells;
}

}  // namespace tdr::motion
