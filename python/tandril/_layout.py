"""Icon layouts that know the screens they were saved on.

A layout file holds one layout per monitor configuration: the monitors
(bounds, work areas, DPI, icon grids) and every icon's position on them.
Saving replaces the layout of the screens connected now and keeps the
others; restoring picks the layout of the screens connected now. A layout
saved on other screens is mapped: each icon goes to the same place relative
to its monitor's work area (a monitor that is gone hands its icons to the
one nearest to where it was) and is snapped to a free cell of the grid
there. Icons of the desktop that the layout does not name stay where they
are.

File format, version 3 (versions 1 and 2, one layout without DPI, still
load; keys a later version adds are ignored):

    {"format": "tandril layout", "version": 3,
     "layouts": {
       "\\\\.\\DISPLAY1 1920x1080 at 0,0, 96 dpi": {
         "monitors": [{"id": "\\\\.\\DISPLAY1", "bounds": [0, 0, 1920, 1080],
                       "work_area": [0, 0, 1920, 1040], "dpi": 96, "primary": true,
                       "grid": {"cell_size": [75, 100], "icon_size": [48, 48],
                                "origin": [12, 4]}}],
         "icons": [{"id": "...", "name": "notes.txt", "path": "C:\\\\...\\\\notes.txt",
                    "position": [12, 404], "monitor": "\\\\.\\DISPLAY1"}]}}}
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any, Optional, Sequence

from ._tandril import Curve, DesktopController, TandrilError

FORMAT = "tandril layout"
VERSION = 3  # 1: icons with id, name and position; 2 adds paths, monitors and grids; 3: one layout per screens
INT32 = (-(2**31), 2**31 - 1)

Point = tuple[int, int]
Box = tuple[int, int, int, int]


class LayoutError(TandrilError):
    """A layout file that cannot be read or written, or icons that cannot be
    placed on the desktop's grid."""


# ---- geometry: work areas, grids, snapping ------------------------------------------


def distance_sq(p: Point, r: Box) -> int:
    cx = min(max(p[0], r[0]), r[2] - 1)
    cy = min(max(p[1], r[1]), r[3] - 1)
    return (p[0] - cx) ** 2 + (p[1] - cy) ** 2


@dataclass
class Grid:
    monitor: str
    area: Box
    icon: tuple[int, int]
    cell: tuple[int, int]
    origin: Optional[Point]

    @property
    def footprint(self) -> tuple[int, int]:
        return max(self.icon[0], self.cell[0]), max(self.icon[1], self.cell[1])


def grids_of(info: Any) -> list[Grid]:
    return [Grid(g.monitor_id, g.work_area.as_tuple(), tuple(g.icon_size), tuple(g.cell_size),
                 tuple(g.origin) if g.origin else None) for g in info.grids]


def nearest(grids: Sequence[Grid], p: Point) -> Grid:
    return min(grids, key=lambda g: distance_sq(p, g.area))


def clamp(grids: Sequence[Grid], p: Point) -> Point:
    """`p` if an icon placed there lies inside some monitor's work area, else
    the nearest such place on the nearest work area."""
    if not grids:
        return p
    for g in grids:
        fw, fh = g.footprint
        if g.area[0] <= p[0] <= g.area[2] - fw and g.area[1] <= p[1] <= g.area[3] - fh:
            return p
    g = nearest(grids, p)
    fw, fh = g.footprint
    return (max(g.area[0], min(p[0], g.area[2] - fw)), max(g.area[1], min(p[1], g.area[3] - fh)))


def infer_origin(grid: Grid, positions: Sequence[Point]) -> Optional[Point]:
    """The grid origin most of `positions` agree on (None without a clear
    majority), as the desktop infers its own."""
    counts: dict[Point, int] = {}
    for x, y in positions:
        if grid.area[0] <= x < grid.area[2] and grid.area[1] <= y < grid.area[3]:
            key = ((x - grid.area[0]) % grid.cell[0], (y - grid.area[1]) % grid.cell[1])
            counts[key] = counts.get(key, 0) + 1
    if not counts:
        return None
    best = max(counts.values())
    winners = [k for k, v in counts.items() if v == best]
    if len(winners) != 1:
        return None
    return grid.area[0] + winners[0][0], grid.area[1] + winners[0][1]


def snap(grids: Sequence[Grid], stationary: Sequence[Point], targets: Sequence[Point]) -> list[Point]:
    """Each target moved to the nearest free grid cell, in order; cells taken
    by stationary icons or earlier targets are not free. Every grid needs an
    origin (`snapping_grids` gives one)."""
    occupied = [(p, nearest(grids, p).footprint) for p in stationary]
    placed = []
    for target in targets:
        g = nearest(grids, target)
        fw, fh = g.footprint
        best, best_d = None, None
        ox, oy = g.origin  # type: ignore[misc]
        x = ox
        while x <= g.area[2] - fw:
            y = oy
            while y <= g.area[3] - fh:
                free = all(not (abs(x - o[0]) < max(fw, size[0]) and abs(y - o[1]) < max(fh, size[1]))
                           for o, size in occupied)
                d = (x - target[0]) ** 2 + (y - target[1]) ** 2
                if free and (best_d is None or d < best_d):
                    best, best_d = (x, y), d
                y += g.cell[1]
            x += g.cell[0]
        if best is None:
            raise LayoutError(f"no free grid cell left on {g.monitor} to snap to")
        placed.append(best)
        occupied.append((best, (fw, fh)))
    return placed


def snapping_grids(info: Any, saved: Optional[dict[str, Point]] = None,
                   positions: Sequence[Point] = ()) -> list[Grid]:
    """The desktop's grids, each with an origin: for a layout being restored
    the one it recorded (else the one its positions agree on), then the
    desktop's own, and last the corner of the monitor's work area."""
    grids = grids_of(info)
    if not grids:
        raise LayoutError("the desktop has no icon grid to snap to")
    for g in grids:
        layout_origin = (saved or {}).get(g.monitor) or (infer_origin(g, positions) if positions else None)
        if layout_origin is not None and g.area[0] <= layout_origin[0] < g.area[2] \
                and g.area[1] <= layout_origin[1] < g.area[3]:
            g.origin = layout_origin
        if g.origin is None:
            g.origin = (g.area[0], g.area[1])
    return grids


# ---- the monitor configuration ----------------------------------------------------------


@dataclass
class Monitor:
    """One monitor as a layout records it. `dpi` and the grid are None in
    files of version 2 (and a version 1 file records no monitors at all)."""

    id: str
    bounds: Box
    work_area: Box
    primary: bool = False
    dpi: Optional[int] = None
    cell: Optional[tuple[int, int]] = None
    icon: Optional[tuple[int, int]] = None
    origin: Optional[Point] = None

    @property
    def footprint(self) -> Optional[tuple[int, int]]:
        if self.cell is None or self.icon is None:
            return None
        return max(self.icon[0], self.cell[0]), max(self.icon[1], self.cell[1])

    def describe(self) -> str:
        l, t, r, b = self.bounds
        dpi = f", {self.dpi} dpi" if self.dpi is not None else ""
        return f"{self.id} {r - l}x{b - t} at {l},{t}{dpi}"

    def to_json(self) -> dict[str, Any]:
        entry: dict[str, Any] = {"id": self.id, "bounds": list(self.bounds), "work_area": list(self.work_area),
                                 "dpi": self.dpi, "primary": self.primary}
        if self.cell is not None and self.icon is not None:
            entry["grid"] = {"cell_size": list(self.cell), "icon_size": list(self.icon),
                             "origin": list(self.origin) if self.origin else None}
        return entry


def configuration(info: Any) -> list[Monitor]:
    """The monitors of a desktop (`DesktopController.desktop_info()`) with
    their icon grids."""
    grids = {g.monitor_id: g for g in info.grids}
    out = []
    for m in info.monitors:
        g = grids.get(m.id)
        out.append(Monitor(m.id, m.bounds.as_tuple(), m.work_area.as_tuple(), m.is_primary, round(m.dpi),
                           tuple(g.cell_size) if g else None, tuple(g.icon_size) if g else None,
                           tuple(g.origin) if g and g.origin else None))
    return out


def screens_key(monitors: Sequence[Monitor]) -> str:
    """The name a layout is filed under: its monitors, left to right."""
    if not monitors:
        return "unknown screens"
    return "; ".join(m.describe() for m in sorted(monitors, key=lambda m: (m.bounds[0], m.bounds[1], m.id)))


def same_screens(a: Sequence[Monitor], b: Sequence[Monitor]) -> bool:
    """The same monitors with the same bounds, and the same DPI where both
    record it."""
    if not a or len(a) != len(b):
        return False
    by_id = {m.id: m for m in b}
    for m in a:
        o = by_id.get(m.id)
        if o is None or o.bounds != m.bounds:
            return False
        if m.dpi is not None and o.dpi is not None and m.dpi != o.dpi:
            return False
    return True


def same_place(saved: Monitor, now: Monitor) -> bool:
    """Whether positions on `saved` mean the same on `now`: the same monitor,
    work area, DPI and grid cells (where the layout records them)."""
    if saved.id != now.id or saved.bounds != now.bounds or saved.work_area != now.work_area:
        return False
    if saved.dpi is not None and saved.dpi != now.dpi:
        return False
    return saved.footprint is None or now.footprint is None or saved.footprint == now.footprint


def centre(b: Box) -> tuple[float, float]:
    return (b[0] + b[2]) / 2, (b[1] + b[3]) / 2


def counterpart(saved: Monitor, now: Sequence[Monitor]) -> Monitor:
    """The monitor now connected that takes the icons of `saved`: the same
    monitor, else (for the primary) the primary, else the one nearest to
    where it was."""
    for m in now:
        if m.id == saved.id:
            return m
    if saved.primary:
        for m in now:
            if m.primary:
                return m
    cx, cy = centre(saved.bounds)
    return min(now, key=lambda m: distance_sq((round(cx), round(cy)), m.bounds))


def relative_place(p: Point, saved: Monitor, now: Monitor, footprint: tuple[int, int]) -> Point:
    """`p` on `saved`'s work area moved to the same place relative to
    `now`'s: the fraction of the room an icon has there (the work area less
    one cell) is kept, so icons at an edge stay at that edge."""
    sl, st, sr, sb = saved.work_area
    nl, nt, nr, nb = now.work_area
    sfw, sfh = saved.footprint or footprint
    fw, fh = footprint

    def along(v: int, lo: int, size: int, cell: int, new_lo: int, new_size: int, new_cell: int) -> int:
        room = size - cell
        f = 0.0 if room <= 0 else min(1.0, max(0.0, (v - lo) / room))
        return new_lo + round(f * max(0, new_size - new_cell))

    return (along(p[0], sl, sr - sl, sfw, nl, nr - nl, fw), along(p[1], st, sb - st, sfh, nt, nb - nt, fh))


# ---- layouts and their files ------------------------------------------------------------


@dataclass
class Entry:
    id: str
    name: str
    path: Optional[str]
    position: Point
    monitor: Optional[str] = None


@dataclass
class Layout:
    monitors: list[Monitor]
    icons: list[Entry]

    @property
    def key(self) -> str:
        return screens_key(self.monitors)

    def to_json(self) -> dict[str, Any]:
        return {"monitors": [m.to_json() for m in self.monitors],
                "icons": [{"id": e.id, "name": e.name, "path": e.path, "position": list(e.position),
                           "monitor": e.monitor} for e in self.icons]}


def monitor_of(monitors: Sequence[Monitor], p: Point) -> Optional[str]:
    for m in monitors:
        if m.bounds[0] <= p[0] < m.bounds[2] and m.bounds[1] <= p[1] < m.bounds[3]:
            return m.id
    return None


def capture(ctl: Any) -> Layout:
    """The layout of a desktop now: its monitors and every icon's position."""
    icons = ctl.list_icons()
    monitors = configuration(ctl.desktop_info())
    return Layout(monitors, [Entry(i.id, i.display_name, i.path, tuple(i.position), monitor_of(monitors, i.position))
                             for i in icons])


def valid_point(value: Any) -> bool:
    return (isinstance(value, (list, tuple)) and len(value) == 2
            and all(isinstance(v, int) and not isinstance(v, bool) and INT32[0] <= v <= INT32[1] for v in value))


def valid_box(value: Any) -> bool:
    return (isinstance(value, (list, tuple)) and len(value) == 4
            and all(isinstance(v, int) and not isinstance(v, bool) and INT32[0] <= v <= INT32[1] for v in value)
            and value[0] < value[2] and value[1] < value[3])


# A monitor's DPI: 50 % to 1000 % of 96.
DPI_RANGE = (48, 960)


def shown(value: Any) -> str:
    """A value of a file for a message: short, and on one line."""
    text = json.dumps(value, ensure_ascii=True) if not isinstance(value, str) else repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def monitor_problem(m: dict[str, Any], where: str) -> Optional[str]:
    """What is wrong with a monitor's bounds, work area and DPI, or None.
    `dpi` may be missing (or null), as files of version 2 have it."""
    for key in ("bounds", "work_area"):
        if not valid_box(m.get(key)):
            return f"{where}.{key} is not left, top, right, bottom (whole numbers, right of left, below top)"
    b, w = m["bounds"], m["work_area"]
    if not (b[0] <= w[0] and b[1] <= w[1] and w[2] <= b[2] and w[3] <= b[3]):
        return f"{where}.work_area {shown(w)} is not inside its bounds {shown(b)}"
    dpi = m.get("dpi")
    if dpi is not None and (not isinstance(dpi, int) or isinstance(dpi, bool)
                            or not DPI_RANGE[0] <= dpi <= DPI_RANGE[1]):
        return f"{where}.dpi must be a whole number from {DPI_RANGE[0]} to {DPI_RANGE[1]}, not {shown(dpi)}"
    return None


def read_document(path: str) -> Any:
    from ._cli_files import read_json

    return read_json(path, "layout", LayoutError)


def parse(data: Any, path: str) -> list[Layout]:
    """Every layout of a layout document, oldest first."""

    def bad(detail: str) -> LayoutError:
        return LayoutError(f"layout {path} is not a tandril layout: {detail}")

    if not isinstance(data, dict):
        raise bad("it is not a JSON object")
    version = data.get("version")
    if not isinstance(version, int) or isinstance(version, bool) or version < 1:
        raise bad("it has no version")
    if version > VERSION:
        raise LayoutError(f"layout {path} was written by a newer tandril (version {version}; "
                          f"this one reads up to {VERSION})")
    if version < 3:
        return [parse_layout(data, "", bad)]
    layouts = data.get("layouts")
    if not isinstance(layouts, dict) or not layouts:
        raise bad("it has no layouts" if not isinstance(layouts, dict) else "its 'layouts' are empty")
    return [parse_layout(body, f"layouts[{json.dumps(key)}].", bad) for key, body in layouts.items()]


def parse_layout(data: Any, where: str, bad: Any) -> Layout:
    if not isinstance(data, dict):
        raise bad(f"{where.rstrip('.') or 'the layout'} is not a JSON object")
    if not isinstance(data.get("icons"), list):
        raise bad(f"{where}icons is missing" if where else "it has no list of icons")
    monitors: list[Monitor] = []
    listed = data.get("monitors")
    if listed is not None and not isinstance(listed, list):
        raise bad(f"{where}monitors is not a list")
    for n, m in enumerate(listed or []):
        at = f"{where}monitors[{n}]"
        if not isinstance(m, dict) or not isinstance(m.get("id"), str) or not m["id"]:
            raise bad(f"{at} has no id")
        if any(o.id == m["id"] for o in monitors):
            raise bad(f"{at}.id {shown(m['id'])} names another monitor too")
        problem = monitor_problem(m, at)
        if problem:
            raise bad(problem)
        grid = m.get("grid")
        if grid is not None and not isinstance(grid, dict):
            raise bad(f"{at}.grid is not a JSON object")
        grid = grid or {}
        for key in ("cell_size", "icon_size"):
            if key in grid and not (valid_point(grid[key]) and min(grid[key]) > 0):
                raise bad(f"{at}.grid.{key} is not two positive whole numbers")
        if grid.get("origin") is not None and not valid_point(grid["origin"]):
            raise bad(f"{at}.grid.origin is not two whole numbers")
        sizes_ok = "cell_size" in grid and "icon_size" in grid
        monitors.append(Monitor(m["id"], tuple(m["bounds"]), tuple(m["work_area"]), m.get("primary") is True,
                                m.get("dpi"),
                                tuple(grid["cell_size"]) if sizes_ok else None,
                                tuple(grid["icon_size"]) if sizes_ok else None,
                                tuple(grid["origin"]) if grid.get("origin") is not None else None))
    entries = []
    for n, e in enumerate(data["icons"]):
        if not isinstance(e, dict) or not isinstance(e.get("id"), str) or not e["id"]:
            raise bad(f"{where}icons[{n}] has no id")
        if not valid_point(e.get("position")):
            raise bad(f"{where}icons[{n}].position is not two whole numbers")
        name = e.get("name") if isinstance(e.get("name"), str) else e["id"]
        p = e.get("path") if isinstance(e.get("path"), str) else None
        monitor = e.get("monitor") if isinstance(e.get("monitor"), str) else None
        position = tuple(e["position"])
        if monitor is None:
            monitor = monitor_of(monitors, position)  # type: ignore[arg-type]
        entries.append(Entry(e["id"], name, p, position, monitor))  # type: ignore[arg-type]
    return Layout(monitors, entries)


def load(path: str) -> list[Layout]:
    """Every layout in the file at `path`, oldest first."""
    return parse(read_document(path), path)


def document(layouts: Sequence[Layout]) -> dict[str, Any]:
    return {"format": FORMAT, "version": VERSION, "layouts": {lay.key: lay.to_json() for lay in layouts}}


def save(path: str, layout: Layout) -> list[Layout]:
    """Put `layout` into the file at `path` in place of any layout of the
    same screens, keeping the others; returns the others. A file that is
    there but is not a layout is left alone."""
    from ._cli_files import CliError, check_target, dump_json, write_text_atomically

    others: list[Layout] = []
    try:
        there = check_target(path, "write the layout")
    except CliError as e:
        raise LayoutError(e.message) from None
    if there is not None:
        try:
            existing = load(path)
        except LayoutError as e:
            raise LayoutError(f"{e}; nothing was written (remove the file or choose another name)") from None
        others = [lay for lay in existing if not same_screens(lay.monitors, layout.monitors)
                  and lay.key != layout.key]
    try:
        write_text_atomically(path, dump_json(document(others + [layout])), "write the layout")
    except CliError as e:
        raise LayoutError(e.message) from None
    return others


def choose(layouts: Sequence[Layout], now: Sequence[Monitor]) -> tuple[Layout, bool]:
    """The layout for the screens connected now, and whether it was saved on
    them. Without one: the layout that shares the most monitors with them,
    then has as many monitors, then was saved last."""
    for lay in reversed(layouts):
        if same_screens(lay.monitors, now):
            return lay, True
    ids = {m.id for m in now}

    def score(item: tuple[int, Layout]) -> tuple[int, int, int]:
        n, lay = item
        return (sum(1 for m in lay.monitors if m.id in ids), -abs(len(lay.monitors) - len(now)), n)

    return max(enumerate(layouts), key=score)[1], False


# ---- restoring --------------------------------------------------------------------------


def describe_icon(icon: Any) -> str:
    return f"{icon.display_name} ({icon.path})" if icon.path else icon.display_name


def owners(icons: Sequence[Any]) -> dict[str, Any]:
    """For each id, the icon the Shell moves under it: when several desktop
    items share an id (the same file name on the user's and the public
    desktop), the one listed last."""
    return {icon.id: icon for icon in icons}


@dataclass
class Mapped:
    name: str
    saved: Point
    target: Point
    monitor_then: str
    monitor_now: str


@dataclass
class RestorePlan:
    """Where each icon of a layout goes on the desktop now, and why.

    `moves` pairs each icon with its target. `mapped` lists the icons whose
    monitor changed since the layout was saved (moved relative to the work
    area and snapped), `clamped` the targets moved back into a work area,
    `absent` the icons of the layout that are not on the desktop,
    `unplaced` those that share their id with another icon and stay,
    `not_in_layout` the desktop's icons that the layout does not name (they
    stay where they are), and `notes` says all of it in sentences."""

    layout: Layout
    saved_here: bool
    moves: list[tuple[Any, Point]] = field(default_factory=list)
    mapped: list[Mapped] = field(default_factory=list)
    clamped: list[tuple[str, Point, Point]] = field(default_factory=list)
    absent: list[str] = field(default_factory=list)
    unplaced: list[str] = field(default_factory=list)
    not_in_layout: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)

    def to_json(self) -> dict[str, Any]:
        """The plan as plain JSON types, as `tandril restore --json` prints it:
        the layout's name, each icon's target, what was mapped, clamped,
        not placed and not in the layout."""
        return {
            "layout": self.layout.key,
            "saved_on_these_screens": self.saved_here,
            "icons": [{"name": i.display_name, "id": i.id, "path": i.path, "target": list(t)} for i, t in self.moves],
            "mapped": [{"name": m.name, "saved": list(m.saved), "target": list(m.target), "from": m.monitor_then,
                        "to": m.monitor_now} for m in self.mapped],
            "clamped": [{"name": n, "requested": list(r), "target": list(t)} for n, r, t in self.clamped],
            "not_placed": self.unplaced,
            "not_in_layout": self.not_in_layout,
        }


def plan_restore(icons: Sequence[Any], info: Any, layouts: Sequence[Layout], snap_all: bool = False) -> RestorePlan:
    """Targets for the desktop's icons from the layout of these screens (or
    the closest one, mapped). Icons are found by path, else by id."""
    now = configuration(info)
    layout, here = choose(layouts, now)
    plan = RestorePlan(layout, here)
    own = owners(icons)
    by_path = {i.path.casefold(): i for i in icons if i.path}
    saved_monitors = {m.id: m for m in layout.monitors}
    now_by_id = {m.id: m for m in now}
    grids = grids_of(info)
    footprints = {g.monitor: g.footprint for g in grids}

    # id -> (icon, entry, whether the entry named the icon by its path)
    chosen: dict[str, tuple[Any, Entry, bool]] = {}
    for e in layout.icons:
        icon = by_path.get(e.path.casefold()) if e.path else None
        exact = icon is not None
        if icon is None:
            icon = own.get(e.id)
        if icon is None:
            plan.absent.append(e.name)
        elif own[icon.id] is not icon:
            plan.unplaced.append(describe_icon(icon))
        elif exact or not (icon.id in chosen and chosen[icon.id][2]):
            # Entries sharing an id were saved in the Shell's order, so the
            # later one is the icon that takes the id.
            chosen[icon.id] = (icon, e, exact)
    named = set(chosen) | {icon.id for icon in icons if describe_icon(icon) in plan.unplaced}
    plan.not_in_layout = [icon.display_name for icon in icons if icon.id not in named]

    # Each target: the saved position where it means the same place, else the
    # same place relative to the work area of the monitor that takes it.
    targets: list[tuple[Any, Point, bool]] = []  # icon, target, to be snapped
    mapped_at: list[int] = []  # where in `targets` each of plan.mapped is
    for icon, e, _ in chosen.values():
        then = saved_monitors.get(e.monitor) if e.monitor else None
        here = now_by_id.get(then.id) if then is not None else None
        if then is None or not now or (here is not None and same_place(then, here)):
            targets.append((icon, e.position, snap_all))
            continue
        to = counterpart(then, now)
        footprint = footprints.get(to.id) or to.footprint or then.footprint or (0, 0)
        target = relative_place(e.position, then, to, footprint)
        plan.mapped.append(Mapped(icon.display_name, e.position, target, then.id, to.id))
        mapped_at.append(len(targets))
        targets.append((icon, target, True))

    for n, (icon, p, snapping) in enumerate(targets):
        target = clamp(grids, p)
        if target != p:
            plan.clamped.append((icon.display_name, p, target))
            targets[n] = (icon, target, snapping)

    if any(snapping for _, _, snapping in targets):
        moving = {icon.id for icon, _, _ in targets}
        stationary = [i.position for i in icons if i.id not in moving]
        stationary += [t for _, t, snapping in targets if not snapping]
        origins = grid_origins(layout, now)
        grids_to_snap = snapping_grids(info, origins, [e.position for e in layout.icons] if not origins else ())
        snapped = iter(snap(grids_to_snap, stationary, [t for _, t, snapping in targets if snapping]))
        targets = [(icon, next(snapped) if snapping else t, snapping) for icon, t, snapping in targets]
        for m, n in zip(plan.mapped, mapped_at):
            m.target = targets[n][1]
    plan.moves = [(icon, t) for icon, t, _ in targets]
    plan.notes = restore_notes(plan, now)
    return plan


def grid_origins(layout: Layout, now: Sequence[Monitor]) -> dict[str, Point]:
    """The grid origins a layout recorded, carried onto the monitors now
    connected: the same offset from the corner of the work area."""
    out: dict[str, Point] = {}
    for then in layout.monitors:
        if then.origin is None or then.cell is None or not now:
            continue
        to = counterpart(then, now)
        if to.id in out:
            continue
        if same_place(then, to):
            out[to.id] = then.origin
            continue
        cell = to.cell or then.cell
        dx = (then.origin[0] - then.work_area[0]) % then.cell[0]
        dy = (then.origin[1] - then.work_area[1]) % then.cell[1]
        if dx < cell[0] and dy < cell[1]:
            out[to.id] = (to.work_area[0] + dx, to.work_area[1] + dy)
    return out


def restore_notes(plan: RestorePlan, now: Sequence[Monitor]) -> list[str]:
    notes = []
    if not plan.saved_here and plan.layout.monitors:
        notes.append(f"no layout for these screens ({screens_key(now)}); using the one saved on "
                     f"{plan.layout.key}")
    if plan.mapped:
        pairs: dict[tuple[str, str], int] = {}
        for m in plan.mapped:
            pairs[(m.monitor_then, m.monitor_now)] = pairs.get((m.monitor_then, m.monitor_now), 0) + 1
        now_ids = {m.id for m in now}
        moves = ", ".join(f"{n} from {a}" + (f" (not connected) to {b}" if a not in now_ids else "")
                          for (a, b), n in pairs.items())
        notes.append(f"placed {len(plan.mapped)} icon{'s' if len(plan.mapped) != 1 else ''} at the same place "
                     f"relative to the work area and snapped to the grid: {moves}")
    if plan.clamped:
        parts = ", ".join(f"{name} {a[0]},{a[1]} -> {b[0]},{b[1]}" for name, a, b in plan.clamped)
        notes.append(f"off-screen target{'s' if len(plan.clamped) > 1 else ''} moved into the work area: {parts}")
    if plan.unplaced:
        notes.append("left where they are (each shares its id with another icon, which takes its place): "
                     + ", ".join(plan.unplaced))
    if plan.not_in_layout:
        notes.append("not in the layout, left where they are: " + ", ".join(plan.not_in_layout))
    return notes


# ---- the same from Python -------------------------------------------------------------


def save_layout(controller: DesktopController, path: str) -> Layout:
    """Save where every icon of `controller`'s desktop is to the layout file
    `path`, filed under the screens connected now; layouts of other screens
    already in the file are kept."""
    layout = capture(controller)
    save(path, layout)
    return layout


def restore_layout(controller: DesktopController, path: str, *, seconds: Optional[float] = None,
                   curve: Optional[Curve] = None, snap: bool = False) -> RestorePlan:
    """Put the icons back where the layout file `path` has them: the layout
    of the screens connected now, or the closest one mapped onto them (see
    `RestorePlan.notes`). At once, or animated over `seconds` along `curve`
    (ease in and out by default). With `snap` every target goes to a free
    grid cell, not only the mapped ones. Icons the layout does not name
    stay where they are."""
    from ._tandril import Duration, IconAnimationSpec

    plan = plan_restore(controller.list_icons(), controller.desktop_info(), load(path), snap_all=snap)
    if not plan.moves:
        return plan
    if seconds is None:
        controller.set_positions([(icon.id, target) for icon, target in plan.moves])
    else:
        specs = [IconAnimationSpec(icon.id, target, Duration.fixed(seconds), curve or Curve.ease_in_out())
                 for icon, target in plan.moves]
        reason = controller.animate(specs).wait()
        if str(reason.kind) != "completed":
            raise LayoutError(f"the animation ended early ({reason.kind}: {reason.message})")
    return plan
