"""Layout files across monitor changes: saved on one set of screens and
restored on another (fewer monitors, another resolution, another DPI), with
the places worked out here from the rule — the same place relative to the
monitor's work area, then the nearest free cell of the grid."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import tandril as t

D1, D2 = "\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2"
DESK = "C:\\Users\\someone\\Desktop\\"


def monitor(name: str, bounds: tuple[int, int, int, int], taskbar: int = 0, dpi: int = 96,
            primary: bool = False) -> dict[str, Any]:
    l, t_, r, b = bounds
    return {"name": name, "bounds": bounds, "work_area": (l, t_, r, b - taskbar), "dpi": dpi, "primary": primary}


# Where the layout is saved: two 1920 x 1080 monitors side by side, on the
# grid that starts 12,4 into each work area with 75 x 100 cells.
TWO = [monitor(D1, (0, 0, 1920, 1080), 40, primary=True), monitor(D2, (1920, 0, 3840, 1080))]
SAVED = {"a.txt": (12, 4), "b.txt": (1812, 904), "c.txt": (912, 504), "d.txt": (1932, 4), "e.txt": (3732, 904)}


def desktop(monitors: list[dict[str, Any]], positions: dict[str, tuple[int, int]], **kw: Any) -> t.VirtualDesktop:
    return t.VirtualDesktop(monitors=monitors, icons=[{"name": n, "path": DESK + n, "position": p}
                                                      for n, p in positions.items()], **kw)


def where(desk: t.VirtualDesktop) -> dict[str, tuple[int, int]]:
    return {i["name"]: i["position"] for i in desk.icons()}


@pytest.fixture
def saved(tmp_path: Path) -> Path:
    path = tmp_path / "layout.json"
    t.save_layout(desktop(TWO, SAVED).controller(), str(path))
    return path


# ---- the rule, worked out independently -------------------------------------------------


def relative(p: tuple[int, int], then: tuple[int, ...], now: tuple[int, ...], cell_then: tuple[int, int],
             cell_now: tuple[int, int]) -> tuple[int, int]:
    """The same fraction of the room an icon has on each work area."""
    return tuple(round(now[k] + (p[k] - then[k]) / (then[k + 2] - then[k] - cell_then[k])
                       * (now[k + 2] - now[k] - cell_now[k])) for k in (0, 1))  # type: ignore[return-value]


def nearest_free_cell(p: tuple[int, int], area: tuple[int, ...], cell: tuple[int, int],
                      taken: list[tuple[int, int]]) -> tuple[int, int]:
    cells = [(x, y) for x in range(area[0] + 12, area[2] - cell[0] + 1, cell[0])
             for y in range(area[1] + 4, area[3] - cell[1] + 1, cell[1])]
    free = [c for c in cells if all(abs(c[0] - o[0]) >= cell[0] or abs(c[1] - o[1]) >= cell[1] for o in taken)]
    return min(free, key=lambda c: (c[0] - p[0]) ** 2 + (c[1] - p[1]) ** 2)


WA_THEN = {D1: (0, 0, 1920, 1040), D2: (1920, 0, 3840, 1080)}
ON = {"a.txt": D1, "b.txt": D1, "c.txt": D1, "d.txt": D2, "e.txt": D2}


def expected(now_area: dict[str, tuple[int, ...]], cell: tuple[int, int], mapped: list[str],
             stationary: list[tuple[int, int]], to: dict[str, str]) -> dict[str, tuple[int, int]]:
    """Icons not in `mapped` keep their saved place; the mapped ones, in the
    layout's order, take the free cell nearest their relative place."""
    out = {n: p for n, p in SAVED.items() if n not in mapped}
    taken = list(stationary) + list(out.values())
    for name in SAVED:
        if name in mapped:
            area = now_area[to[name]]
            place = relative(SAVED[name], WA_THEN[ON[name]], area, (75, 100), cell)
            out[name] = nearest_free_cell(place, area, cell, taken)
            taken.append(out[name])
    return out


# ---- round trips ---------------------------------------------------------------------------


def test_same_screens_put_every_icon_back_exactly(saved: Path) -> None:
    desk = desktop(TWO, {n: (500, 500 + i) for i, n in enumerate(SAVED)})
    plan = t.restore_layout(desk.controller(), str(saved))
    assert where(desk) == SAVED
    assert plan.saved_here and plan.mapped == [] and plan.notes == []


def test_fewer_monitors(saved: Path) -> None:
    # DISPLAY2 is gone: its icons go to DISPLAY1, the same place relative to
    # its work area; DISPLAY1's own icons keep their places, and a mapped
    # icon whose cell is taken goes to the nearest free one.
    desk = desktop([TWO[0]], {**{n: (700, 100 + 100 * i) for i, n in enumerate(SAVED)}, "extra.txt": (612, 304)})
    plan = t.restore_layout(desk.controller(), str(saved), seconds=0.05)
    want = expected({D1: WA_THEN[D1]}, (75, 100), ["d.txt", "e.txt"], [(612, 304)], {"d.txt": D1, "e.txt": D1})
    assert where(desk) == {**want, "extra.txt": (612, 304)}
    # d.txt lands on a.txt's cell and moves one to the right; e.txt on b.txt's, and moves up.
    assert want["d.txt"] == (87, 4) and want["e.txt"] == (1812, 804)
    assert not plan.saved_here and plan.not_in_layout == ["extra.txt"]
    assert [(m.name, m.monitor_then, m.monitor_now) for m in plan.mapped] == [("d.txt", D2, D1), ("e.txt", D2, D1)]
    assert any("(not connected)" in n for n in plan.notes)
    assert any(n == "not in the layout, left where they are: extra.txt" for n in plan.notes)


def test_another_resolution(saved: Path) -> None:
    # DISPLAY1 is now 2560 x 1440 and pushes DISPLAY2 to the right.
    now = [monitor(D1, (0, 0, 2560, 1440), 40, primary=True), monitor(D2, (2560, 0, 4480, 1080))]
    desk = desktop(now, {n: (700, 100 + 100 * i) for i, n in enumerate(SAVED)})
    t.restore_layout(desk.controller(), str(saved))
    areas = {D1: (0, 0, 2560, 1400), D2: (2560, 0, 4480, 1080)}
    assert where(desk) == expected(areas, (75, 100), list(SAVED), [], ON)
    assert where(desk)["d.txt"] == (2572, 4)  # the same cell of the moved monitor


def test_another_dpi(saved: Path) -> None:
    # One monitor at 150 %: bigger icons in bigger cells.
    desk = desktop([monitor(D1, (0, 0, 1920, 1080), 40, dpi=144, primary=True)],
                   {n: (700, 100 + 150 * i) for i, n in enumerate(SAVED)}, spacing=(113, 150))
    info = desk.controller().desktop_info()
    assert (info.grids[0].cell_size, info.grids[0].icon_size) == ((113, 150), (72, 72))
    plan = t.restore_layout(desk.controller(), str(saved))
    want = expected({D1: WA_THEN[D1]}, (113, 150), list(SAVED), [], {**ON, "d.txt": D1, "e.txt": D1})
    assert where(desk) == want
    assert len(plan.mapped) == len(SAVED) and len(set(want.values())) == len(SAVED)


def test_one_file_keeps_a_layout_per_set_of_screens(saved: Path) -> None:
    alone = {n: (12 + 75 * i, 104) for i, n in enumerate(SAVED)}
    laptop = desktop([TWO[0]], alone)
    t.save_layout(laptop.controller(), str(saved))
    doc = json.loads(saved.read_text())
    assert doc["format"] == "tandril layout" and doc["version"] == 3 and len(doc["layouts"]) == 2
    # Saving again on the same screens replaces their layout only.
    t.save_layout(laptop.controller(), str(saved))
    assert list(json.loads(saved.read_text())["layouts"]) == list(doc["layouts"])

    both = desktop(TWO, alone)
    assert t.restore_layout(both.controller(), str(saved)).saved_here and where(both) == SAVED
    laptop.controller().set_positions([(i["id"], (900, 500 + k)) for k, i in enumerate(laptop.icons())])
    assert t.restore_layout(laptop.controller(), str(saved)).saved_here and where(laptop) == alone


def test_files_of_earlier_versions_restore_as_they_are(tmp_path: Path) -> None:
    desk = desktop(TWO, {n: (700, 100 + 100 * i) for i, n in enumerate(SAVED)})
    ids = {i["name"]: i["id"] for i in desk.icons()}
    v2 = {"format": "tandril layout", "version": 2,
          "monitors": [{"id": m["name"], "bounds": list(m["bounds"]), "work_area": list(m["work_area"]),
                        "primary": m["primary"], "grid": {"cell_size": [75, 100], "icon_size": [48, 48],
                                                          "origin": [12, 4]}} for m in TWO],
          "icons": [{"id": ids[n], "name": n, "path": DESK + n, "position": list(p), "monitor": ON[n]}
                    for n, p in SAVED.items()]}
    v1 = {"version": 1, "icons": [{"id": ids[n], "name": n, "position": list(p)} for n, p in SAVED.items()]}
    for doc in (v2, v1):
        path = tmp_path / f"v{doc['version']}.json"
        path.write_text(json.dumps(doc))
        desk.controller().set_positions([(i, (700, 100)) for i in ids.values()])
        plan = t.restore_layout(desk.controller(), str(path))
        assert where(desk) == SAVED and plan.mapped == [], doc["version"]


def test_save_leaves_a_file_that_is_not_a_layout(tmp_path: Path) -> None:
    other = tmp_path / "notes.json"
    other.write_text('{"shopping": ["milk"]}')
    with pytest.raises(t.LayoutError, match="has no version; nothing was written"):
        t.save_layout(desktop(TWO, SAVED).controller(), str(other))
    assert other.read_text() == '{"shopping": ["milk"]}'


def test_the_command_line_says_what_it_did(saved: Path, tmp_path: Path) -> None:
    state = tmp_path / "state.json"
    d = desktop([TWO[0]], {**{n: (700, 100 + 100 * i) for i, n in enumerate(SAVED)}, "extra.txt": (612, 304)})
    state.write_text(json.dumps({"version": 1, "monitors": d.monitors(), "flags": d.flags, "icon_size": d.icon_size,
                                 "spacing": list(d.spacing),
                                 "icons": [{**i, "position": list(i["position"])} for i in d.icons()]}))
    r = subprocess.run([sys.executable, "-m", "tandril", "restore", str(saved), "--state", str(state), "--json"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert report["saved_on_these_screens"] is False and report["not_in_layout"] == ["extra.txt"]
    assert [(m["name"], m["target"]) for m in report["mapped"]] == [("d.txt", [87, 4]), ("e.txt", [1812, 804])]
    assert "no layout for these screens" in r.stderr and "snapped to the grid: 2 from" in r.stderr
    assert "not in the layout, left where they are: extra.txt" in r.stderr
    after = {i["name"]: tuple(i["position"]) for i in json.loads(state.read_text())["icons"]}
    assert after["d.txt"] == (87, 4) and after["extra.txt"] == (612, 304)


def test_restore_layout_refuses_a_file_without_layouts_with_a_layout_error(tmp_path: Path) -> None:
    path = tmp_path / "empty.json"
    path.write_text(json.dumps({"format": "tandril layout", "version": 3, "layouts": {}}))
    with pytest.raises(t.LayoutError, match="its 'layouts' are empty"):
        t.restore_layout(t.VirtualDesktop().controller(), str(path))
