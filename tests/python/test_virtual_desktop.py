"""The controller end to end on the virtual desktop: what a program sees of
the desktop, what it can change, and how every failure reaches it."""

from __future__ import annotations

import threading
import time

import pytest

import tandril as t

NOTES = "C:\\Users\\someone\\Desktop\\notes.txt"
FWF_NOICONS = 0x1000


def expected_id(name: str, path: str | None) -> str:
    """Hex of the UTF-16 units after the fourth backslash of the path (or of
    the name), up to the first NUL, worked out independently of the code."""
    source = name
    if path is not None:
        parts = path.split("\\", 4)
        source = parts[4] if len(parts) == 5 else path
    units = source.encode("utf-16-le", "surrogatepass")
    out = []
    for i in range(0, len(units), 2):
        unit = units[i] | units[i + 1] << 8
        if unit == 0:
            break
        out.append(f"{unit:04x}")
    return "".join(out)


def spec(icon_id: str, target: tuple[int, int]) -> t.IconAnimationSpec:
    return t.IconAnimationSpec(icon_id, target, t.Duration.fixed(0.05), t.Curve.linear())


def positions(desk: t.VirtualDesktop) -> dict[str, tuple[int, int]]:
    return {i["id"]: i["position"] for i in desk.icons()}


# ---- the desktop itself --------------------------------------------------------


def test_sample_desktop() -> None:
    d = t.VirtualDesktop()
    assert repr(d) == "VirtualDesktop(icons=12, monitors=1)"
    [m] = d.monitors()
    assert m == {
        "name": "\\\\.\\DISPLAY1",
        "bounds": (0, 0, 1920, 1080),
        "work_area": (0, 0, 1920, 1040),
        "dpi": 96,
        "primary": True,
    }
    icons = d.icons()
    assert any(i["path"] is None for i in icons)
    assert any(i["path"] and i["path"].endswith(".lnk") for i in icons)
    assert any(i["path"] and i["path"].startswith("C:\\Users\\Public\\") for i in icons)
    assert d.listview_visible and d.icons_visible
    assert d.flags & FWF_NOICONS == 0
    assert (d.icon_size, d.spacing) == (48, (75, 100))
    for i in icons:
        assert i["id"] == expected_id(i["name"], i["path"])


def test_described_desktop() -> None:
    # Rectangles are tuples, or Rect objects such as another desktop reports.
    rect = t.VirtualDesktop(monitors=[{"bounds": (1280, 0, 3200, 1080)}]).controller().list_monitors()[0].bounds
    d = t.VirtualDesktop(
        monitors=[
            {"bounds": (0, 0, 1280, 1024)},
            {"name": "\\\\.\\DISPLAY7", "bounds": rect, "work_area": (1280, 0, 3200, 1040),
             "dpi": 144, "primary": True},
        ],
        icons=[{"name": "a", "path": "D:\\a", "position": (5, 6)}, {"name": "b"}],
        flags=0x220,
        icon_size=32,
        spacing=(90, 110),
    )
    m1, m2 = d.monitors()
    assert m1["name"] == "\\\\.\\DISPLAY1" and m1["work_area"] == (0, 0, 1280, 1024) and m1["primary"]
    assert m2["name"] == "\\\\.\\DISPLAY7" and m2["dpi"] == 144 and m2["primary"]
    assert [(i["name"], i["path"], i["position"]) for i in d.icons()] == [("a", "D:\\a", (5, 6)), ("b", None, (0, 0))]
    assert (d.flags, d.icon_size, d.spacing) == (0x220, 32, (90, 110))
    assert [m["dpi"] for m in t.VirtualDesktop(dpi=120).monitors()] == [120]


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"monitors": [{"bounds": (0, 0, 1, 1), "size": 3}]}, ValueError, "unknown monitor key 'size'"),
        ({"monitors": [{"name": "x"}]}, ValueError, "a monitor needs its 'bounds'"),
        ({"monitors": [{"bounds": (0, 0, 1)}]}, ValueError, "a rectangle is (left, top, right, bottom)"),
        ({"monitors": [{"bounds": "wide"}]}, TypeError, "expected a Rect or a (left, top, right, bottom) tuple"),
        ({"icons": [{"path": "C:\\x"}]}, ValueError, "an icon needs its 'name'"),
        ({"icons": [("a", None)]}, TypeError, "each icon is a dict"),
        ({"icons": [{"name": 3}]}, TypeError, "expected str"),
        ({"spacing": (70000, 1)}, ValueError, "spacing must fit in 16 bits per axis"),
        ({"flags": -1}, OverflowError, ""),
    ],
)
def test_bad_descriptions(kwargs: dict, exc: type, message: str) -> None:
    with pytest.raises(exc) as info:
        t.VirtualDesktop(**kwargs)
    assert message in str(info.value)
    first = next(iter(kwargs))
    assert f"while processing '{first}'" in "".join(getattr(info.value, "__notes__", []))


def test_positional_arguments_are_refused() -> None:
    with pytest.raises(TypeError):
        t.VirtualDesktop([])  # type: ignore[misc]


# ---- reading the desktop ---------------------------------------------------------


def test_list_icons(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    listed = ctl.list_icons()
    assert [(s.id, s.display_name, s.path, s.position) for s in listed] == [
        (i["id"], i["name"], i["path"], i["position"]) for i in desk.icons()
    ]
    assert [s.is_virtual for s in listed] == [i["path"] is None for i in desk.icons()]
    by_name = {s.display_name: s for s in listed}
    assert by_name["notes.txt"].id == "006e006f007400650073002e007400780074"
    assert by_name["Recycle Bin"].id == expected_id("Recycle Bin", None)


def test_names_from_the_shell_become_python_text() -> None:
    d = t.VirtualDesktop(icons=[{"name": "lone \ud800 half", "position": (1, 2)}, {"name": "caf\u00e9 \U0001f600"}])
    first, second = d.controller().list_icons()
    assert first.display_name == "lone \ufffd half"
    assert first.id == expected_id("lone \ud800 half", None)
    assert second.display_name == "caf\u00e9 \U0001f600"
    assert second.id == "00630061006600e90020d83dde00"  # the emoji is two units


def test_monitors_and_desktop_info() -> None:
    d = t.VirtualDesktop(
        monitors=[
            {"bounds": (0, 0, 1920, 1080), "work_area": (0, 0, 1920, 1040)},
            {"bounds": (1920, 0, 4480, 1440), "dpi": 144},
        ],
        icons=[
            {"name": "a", "position": (12, 4)},
            {"name": "b", "position": (87, 104)},
            {"name": "c", "position": (40, 40)},
            {"name": "under the taskbar", "position": (40, 1050)},
            {"name": "d", "position": (1930, 0)},
            {"name": "e", "position": (1930 + 37, 50)},
        ],
    )
    c = d.controller()
    m1, m2 = c.list_monitors()
    assert (m1.id, m1.is_primary, m1.scale_factor) == ("\\\\.\\DISPLAY1", True, 1.0)
    assert (m2.bounds.as_tuple(), m2.scale_factor) == ((1920, 0, 4480, 1440), 1.5)
    assert c.monitor_for_point((1919, 1079)).id == m1.id
    assert c.monitor_for_point((1920, 0)).id == m2.id
    assert c.monitor_for_point((-1, 0)) is None

    info = c.desktop_info()
    assert info.bounds.as_tuple() == (0, 0, 4480, 1440)
    g1, g2 = info.grids
    assert (g1.origin, g1.origin_inferred, g1.icon_size, g1.cell_size) == ((12, 4), True, (48, 48), (75, 100))
    # One vote each for two offsets: no origin.
    assert (g2.origin, g2.origin_inferred, g2.icon_size) == (None, True, (72, 72))


# ---- changing it -------------------------------------------------------------------


def test_flag_methods(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    desk.flags = 0x0F0
    assert ctl.get_flags() == 0x0F0
    steps = [
        (lambda: ctl.apply_flags(0x030, 0x101), 0x0C0),
        (lambda: ctl.set_flags(0x1001), 0x10C1),
        (lambda: ctl.unset_flags(0x0041), 0x1080),
        (lambda: ctl.toggle_flags(0x0180), 0x1100),
        # Every bit up to the highest one given is written; those above stay.
        (lambda: ctl.set_flags_exactly(0x0022), 0x1122),
    ]
    for change, expected in steps:
        change()
        assert desk.flags == expected
        assert ctl.get_flags() == expected


def test_set_positions(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    notes = expected_id("notes.txt", NOTES)
    before = positions(desk)
    unresolved = ctl.set_positions([("beef", (1, 1)), (notes, (-20, 5000)), ("cafe", (2, 2))])
    assert unresolved == ["beef", "cafe"]
    after = positions(desk)
    assert after[notes] == (-20, 5000)
    assert {k: v for k, v in after.items() if k != notes} == {k: v for k, v in before.items() if k != notes}
    assert ctl.set_positions([]) == []


def test_successive_set_positions_move_only_what_each_names(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    import threading

    a, b, c = (i.id for i in ctl.list_icons()[:3])
    # Calls on one thread write their moves over the last call's: each must
    # send exactly its own moves, whatever came before.
    assert ctl.set_positions([(a, (10, 10)), (b, (20, 20)), (c, (30, 30))]) == []
    # Another thread's call in between: the next call on this one must not
    # send b's old move again.
    other = threading.Thread(target=ctl.set_positions, args=([(b, (222, 222))],))
    other.start()
    other.join()
    assert ctl.set_positions([("beef", (1, 1))]) == ["beef"]
    assert {k: v for k, v in positions(desk).items() if k in (a, b, c)} == {a: (10, 10), b: (222, 222), c: (30, 30)}
    # A list refused halfway through moves nothing, and the next call is whole.
    with pytest.raises(TypeError):
        ctl.set_positions([(c, (40, 40)), (a, (50, 50)), None])
    assert ctl.set_positions(iter([(c, (41, 41))])) == []
    assert {k: v for k, v in positions(desk).items() if k in (a, b, c)} == {a: (10, 10), b: (222, 222), c: (41, 41)}
    # A long list is announced to the worker before it is converted; one
    # refused at its end never comes, and the worker serves the next call.
    with pytest.raises(TypeError):
        ctl.set_positions([(a, (60, 60))] * 100 + [None])
    time.sleep(0.01)  # past the worker's watch for it
    assert ctl.set_positions([(b, (61, 61))] * 100) == []
    assert {k: v for k, v in positions(desk).items() if k in (a, b, c)} == {a: (10, 10), b: (61, 61), c: (41, 41)}


def test_animate_moves_the_real_icons(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    icons = ctl.list_icons()
    a, b = icons[4].id, icons[5].id
    handle = ctl.animate([spec(a, (600, 300)), spec("beef", (1, 1))])
    reason = handle.wait()
    assert reason.kind == "completed"
    assert handle.missing_icons() == ["beef"]
    assert positions(desk)[a] == (600, 300)
    assert desk.icons_visible

    forced = ctl.animate([spec(b, (900, 333))], t.AnimationOptions(force_fallback=True))
    assert forced.wait().kind == "completed"
    assert positions(desk)[b] == (900, 333)

    # No overlay to be had (its window cannot be made): the icons still move.
    desk.fail("CreateWindowExW", 0x80004005, times=1)
    fallback = ctl.animate([spec(b, (975, 433))])
    assert fallback.wait().kind == "completed"
    assert positions(desk)[b] == (975, 433)
    # The first run made a window, the forced one none, this one was refused.
    assert desk.calls("CreateWindowExW") == 2


def test_animate_snaps_to_free_cells(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    icons = ctl.list_icons()
    # The sample grid starts at (12, 4) with 75 x 100 cells; the first column
    # holds ten icons. A target near (12, 104) is taken, so the icon goes to
    # the nearest free cell instead.
    moving = icons[11].id
    handle = ctl.animate([spec(moving, (20, 110))], t.AnimationOptions(snap_to_grid=True))
    assert handle.wait().kind == "completed"
    x, y = positions(desk)[moving]
    assert (x - 12) % 75 == 0 and (y - 4) % 100 == 0
    others = {p for k, p in positions(desk).items() if k != moving}
    assert (x, y) not in others
    assert abs(x - 20) <= 75 + 75 and abs(y - 110) <= 100 + 100


# ---- failures -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, prefix",
    [
        ("CoInitializeEx", "CoInitializeEx failed: "),
        ("CoCreateInstance", "CoCreateInstance(ShellWindows) failed: "),
        ("IShellWindows::FindWindowSW", "IShellWindows::FindWindowSW(CSIDL_DESKTOP) failed: "),
        ("IDispatch::QueryInterface", "IDispatch \u2192 IServiceProvider cast failed: "),
        ("IServiceProvider::QueryService", "IServiceProvider::QueryService(SID_STopLevelBrowser) failed: "),
        ("IShellBrowser::QueryActiveShellView", "IShellBrowser::QueryActiveShellView failed: "),
        ("IShellView::GetWindow", "IShellView::GetWindow failed: "),
        ("IShellView::QueryInterface", "IShellView \u2192 IFolderView2 cast failed: "),
        ("IFolderView2::GetCurrentFolderFlags", "IFolderView2::GetCurrentFolderFlags failed: "),
    ],
)
def test_connection_chain_failures(desk: t.VirtualDesktop, ctl: t.DesktopController, call: str,
                                   prefix: str) -> None:
    desk.fail(call, 0x80070005, times=1)
    with pytest.raises(t.BackendUnavailable) as info:
        ctl.get_flags()
    assert str(info.value) == f"desktop backend is unavailable: {prefix}Access is denied. (0x80070005)"
    assert ctl.get_flags() == desk.flags  # the next call reconnects


def test_error_text_sources(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    # The description counts where the failing object vouches for it.
    desk.fail("IShellWindows::FindWindowSW", 0x80004005, times=1, description="Explorer is busy")
    desk.fail("CoCreateInstance", 0x80ABCDEF, skip=1, times=1)
    desk.fail("CoCreateInstance", 0, skip=2, times=1)
    messages = []
    for _ in range(3):
        with pytest.raises(t.BackendUnavailable) as info:
            ctl.list_icons()
        messages.append(str(info.value).split(" failed: ", 1)[1])
    assert messages == [
        "Explorer is busy (0x80004005)",
        "0x80ABCDEF",
        "The operation completed successfully. (0x00000000)",
    ]


def test_view_is_cached_and_dropped_after_a_failure(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    ctl.get_flags()
    ctl.list_icons()
    ctl.get_flags()
    assert desk.calls("CoCreateInstance") == 1
    desk.fail("IFolderView2::SelectAndPositionItems", 0x80004005, times=1)
    notes = expected_id("notes.txt", NOTES)
    with pytest.raises(t.BackendUnavailable,
                       match="IFolderView2::SelectAndPositionItems failed: Unspecified error \\(0x80004005\\)"):
        ctl.set_positions([(notes, (1, 1))])
    # View and caches went: the next move reconnects and lists again.
    listed_before = desk.calls("IFolderView2::Items")
    assert ctl.set_positions([(notes, (1, 1))]) == []
    assert desk.calls("CoCreateInstance") == 2
    assert desk.calls("IFolderView2::Items") == listed_before + 1
    assert positions(desk)[notes] == (1, 1)


def test_listing_failure_names_the_item(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    desk.fail("IFolderView2::GetItemPosition", 0x80004005, skip=4, times=1)
    with pytest.raises(t.BackendUnavailable) as info:
        ctl.list_icons()
    assert str(info.value).endswith(
        f"IFolderView2::GetItemPosition failed: name=notes.txt, path={NOTES}, HRESULT=0x80004005: Unspecified error"
    )


@pytest.mark.parametrize("first_call", ["list_icons", "get_flags", "set_positions"])
def test_explorer_restart_and_view_death(desk: t.VirtualDesktop, ctl: t.DesktopController, first_call: str) -> None:
    # The cached connection dies with the Explorer (or view) that made it;
    # the first call after it reconnects, waiting for a restarted Explorer
    # to register its desktop, and answers.
    icons = ctl.list_icons()
    before = positions(desk)
    for event in (desk.restart_explorer, desk.destroy_view_window):
        event()
        if first_call == "list_icons":
            assert [s.position for s in ctl.list_icons()] == list(before.values())
        elif first_call == "get_flags":
            assert ctl.get_flags() == desk.flags
        else:
            assert ctl.set_positions([(icons[0].id, (7, 9))]) == []
            assert positions(desk)[icons[0].id] == (7, 9)
            ctl.set_positions([(icons[0].id, icons[0].position)])
    assert desk.broadcasts() == ["TaskbarCreated"]


def test_display_changes(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    desk.change_dpi("\\\\.\\DISPLAY1", 120)
    assert ctl.list_monitors()[0].scale_factor == 1.25
    desk.change_display([{"bounds": (0, 0, 2560, 1440)}, {"bounds": (2560, 0, 3840, 1024)}])
    assert [m.bounds.as_tuple() for m in ctl.list_monitors()] == [(0, 0, 2560, 1440), (2560, 0, 3840, 1024)]
    assert desk.broadcasts() == ["WM_DPICHANGED", "WM_DISPLAYCHANGE"]
    with pytest.raises(ValueError, match="no monitor named"):
        desk.change_dpi("\\\\.\\DISPLAY9", 96)


def test_monitor_failures(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    desk.change_display([{"bounds": (0, 0, 100, 100)}, {"bounds": (100, 0, 200, 100)}])
    desk.fail("GetMonitorInfoW", 0x80004005, times=1)
    assert [m.id for m in ctl.list_monitors()] == ["\\\\.\\DISPLAY2"]
    desk.fail("GetDpiForMonitor", 0x80004005, times=1)
    desk.change_dpi("\\\\.\\DISPLAY1", 192)
    assert [m.scale_factor for m in ctl.list_monitors()] == [1.0, 1.0]
    desk.fail("EnumDisplayMonitors", 0x80004005, times=1)
    with pytest.raises(t.BackendUnavailable, match="EnumDisplayMonitors returned FALSE"):
        ctl.list_monitors()


def test_grid_failures(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    desk.fail("IFolderView2::GetViewModeAndIconSize", 0x80004005, times=1)
    with pytest.raises(t.BackendUnavailable, match="icon size query failed: Unspecified error"):
        ctl.desktop_info()
    # The listing before it finds the list view first, for its origin.
    desk.fail("FindWindowExW", 0x80004005, skip=1, times=1)
    with pytest.raises(t.BackendUnavailable, match="desktop ListView is unavailable"):
        ctl.desktop_info()
    assert ctl.desktop_info().grids[0].origin == (12, 4)
    with pytest.raises(t.BackendUnavailable, match="invalid Shell icon size"):
        t.VirtualDesktop(icon_size=0).controller().desktop_info()


def test_hung_listview_costs_at_most_a_second(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    ctl.get_flags()
    desk.hang_listview()
    start = time.monotonic()
    with pytest.raises(t.BackendUnavailable, match="live desktop grid spacing is unavailable"):
        ctl.desktop_info()
    assert time.monotonic() - start >= 0.95
    desk.hang_listview(False)
    assert ctl.desktop_info().grids


@pytest.mark.parametrize(
    "operation, outcome",
    [
        ("set_positions", "moved"),
        ("animate", "completed"),
        # Snapping needs the grid, which a hung list view cannot give.
        ("animate_snapped", "error"),
    ],
)
def test_a_hung_explorer_holds_no_call(desk: t.VirtualDesktop, ctl: t.DesktopController, operation: str,
                                       outcome: str) -> None:
    # Explorer's thread stops answering for far longer than any call may
    # hold the worker: what waits for that thread (an immediate repaint,
    # ShowWindow) must not be called; the grid query gives up in a second.
    icons = ctl.list_icons()
    icon = icons[4]
    desk.hang_listview()
    resume = threading.Timer(8.0, desk.hang_listview, (False,))
    resume.start()
    try:
        start = time.monotonic()
        if operation == "set_positions":
            assert ctl.set_positions([(icon.id, (640, 320))]) == []
        else:
            options = t.AnimationOptions(snap_to_grid=operation == "animate_snapped")
            handle = ctl.animate([t.IconAnimationSpec(icon.id, (640, 320), t.Duration.fixed(0.2), t.Curve.linear())],
                                 options)
            reason = handle.wait_timeout(15.0)
            assert reason is not None and reason.kind == outcome
        elapsed = time.monotonic() - start
    finally:
        resume.cancel()
        desk.hang_listview(False)
    assert elapsed < 4.0
    assert positions(desk)[icon.id] == (icon.position if outcome == "error" else (640, 320))
    # What was posted to Explorer's thread took effect once it answered.
    assert desk.listview_visible and desk.icons_visible


def test_fault_scripting_errors(desk: t.VirtualDesktop) -> None:
    assert "CoCreateInstance" in t.VirtualDesktop.fault_calls()
    with pytest.raises(ValueError, match="not a platform call"):
        desk.fail("DeleteEverything", 0x80004005)
    with pytest.raises(OverflowError, match="an HRESULT is 32 bits"):
        desk.fail("CoCreateInstance", 1 << 40)
    desk.fail("CoCreateInstance", -2147467259)  # 0x80004005 written signed
    with pytest.raises(t.BackendUnavailable, match="Unspecified error \\(0x80004005\\)"):
        desk.controller().get_flags()
    desk.clear_faults()
    assert desk.controller().get_flags() == desk.flags


def test_add_and_remove_icons(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    new_id = desk.add_icon("extra.txt", "C:\\Users\\someone\\Desktop\\extra.txt", (500, 500))
    assert new_id == expected_id("extra.txt", None)
    assert ctl.set_positions([(new_id, (510, 510))]) == []
    assert positions(desk)[new_id] == (510, 510)
    assert desk.remove_icons("extra.txt") == 1
    handle = ctl.animate([spec(new_id, (0, 0))])
    handle.wait()
    assert handle.missing_icons() == [new_id]


# ---- handles on the virtual desktop -----------------------------------------------


def test_callbacks_run_on_the_worker(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    icons = ctl.list_icons()
    seen: list[object] = []
    # Planning with snapping asks the ListView for its spacing; while it
    # hangs the run cannot start, so the callbacks are in place in time.
    desk.hang_listview()
    handle = ctl.animate([spec(icons[11].id, (900, 500))], t.AnimationOptions(snap_to_grid=True))

    def on_start(ctx: t.StartContext) -> None:
        seen.append("start")
        with pytest.raises(t.BackendUnavailable, match="cannot run on the animation worker"):
            handle.wait()
        with pytest.raises(t.BackendUnavailable, match="controller calls cannot run on the animation worker"):
            ctl.get_flags()
        seen.append("refused")

    def on_finish(reason: t.FinishReason) -> None:
        seen.append(("finish", reason.kind, handle.wait().kind))

    handle.on_start(on_start)
    handle.on_finish(on_finish)
    desk.hang_listview(False)
    assert handle.wait().kind == "completed"
    assert seen == ["start", "refused", ("finish", "completed", "completed")]
    assert handle.final_commit() is not None
    [state] = handle.snapshot()
    assert (state.current, state.t) == (state.target, 1.0)
    assert (handle.progress(), handle.is_running()) == (1.0, False)


def test_animation_on_the_overlay(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    icons = ctl.list_icons()
    moving, other = icons[4], icons[5]
    hidden_during_ticks: list[bool] = []
    handle = ctl.animate([t.IconAnimationSpec(moving.id, (600, 300), t.Duration.fixed(0.3), t.Curve.linear())])
    handle.on_tick(lambda ctx: hidden_during_ticks.append(not desk.icons_visible))
    assert handle.wait().kind == "completed"
    # The real icons were hidden while the overlay drew them, and are back.
    assert hidden_during_ticks and all(hidden_during_ticks)
    assert desk.icons_visible and desk.flags & FWF_NOICONS == 0
    assert positions(desk)[moving.id] == (600, 300)
    assert positions(desk)[other.id] == other.position
    assert handle.final_commit().moved_ids == [moving.id]


def test_prepared_runs(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    icons = ctl.list_icons()
    specs = [spec(icons[4].id, (600, 300))]
    prepared = ctl.prepare(specs)
    # Ready, and nothing on the desktop has changed yet.
    assert desk.icons_visible and positions(desk)[icons[4].id] == icons[4].position
    prepared.cancel()
    assert positions(desk)[icons[4].id] == icons[4].position
    handle = ctl.prepare(specs).start()
    assert handle.wait().kind == "completed"
    assert positions(desk)[icons[4].id] == (600, 300)
    assert desk.icons_visible


@pytest.mark.parametrize(
    "mode, expected",
    [
        (t.TimelineCloseMode.RestoreOrigins, "origin"),
        (t.TimelineCloseMode.TeleportToTarget, "target"),
        (t.TimelineCloseMode.LeaveInPlace, "middle"),
    ],
)
def test_timeline_close_modes(desk: t.VirtualDesktop, ctl: t.DesktopController, mode: object,
                              expected: str) -> None:
    icons = ctl.list_icons()
    icon = icons[4]
    target = (icon.position[0] + 400, icon.position[1])
    timeline = ctl.prepare([t.IconAnimationSpec(icon.id, target, t.Duration.fixed(1.0), t.Curve.linear())]
                           ).open_timeline()
    timeline.seek(0.5)
    assert not desk.icons_visible
    timeline.close(mode)
    x, y = positions(desk)[icon.id]
    assert {"origin": icon.position, "target": target, "middle": (icon.position[0] + 200, y)}[expected] == (x, y)
    assert desk.icons_visible and desk.flags & FWF_NOICONS == 0


RECORD = ("Software\\tandril", "HideIconsSet")


@pytest.mark.parametrize(
    "hidden_by, record, hidden_after",
    [
        (None, None, False),  # an ordinary run: hidden, recorded, shown and forgotten
        ("user", None, True),  # "Show desktop icons: off" is the user's and stays
        ("crash", 1, False),  # our run died with the icons hidden: recovered
        ("user", 0, True),  # a record saying "not ours" is not ours
    ],
)
def test_hidden_icons_belong_to_whoever_hid_them(hidden_by: str | None, record: int | None,
                                                 hidden_after: bool) -> None:
    desk = t.VirtualDesktop(flags=FWF_NOICONS if hidden_by else 0)
    desk.set_registry_value(*RECORD, record)
    ctl = desk.controller()
    icons = ctl.list_icons()
    recorded_during_ticks: list[int | None] = []
    handle = ctl.animate([t.IconAnimationSpec(icons[4].id, (600, 300), t.Duration.fixed(0.2), t.Curve.linear())])
    handle.on_tick(lambda ctx: recorded_during_ticks.append(desk.registry_value(*RECORD)))
    assert handle.wait().kind == "completed"
    # It played on the overlay all the same, and landed.
    assert recorded_during_ticks and desk.listview_visible
    assert positions(desk)[icons[4].id] == (600, 300)
    assert bool(desk.flags & FWF_NOICONS) == hidden_after
    assert desk.icons_visible != hidden_after
    # The record is there only while a flag of ours is set; the user's flag
    # leaves it as it was.
    assert set(recorded_during_ticks) == ({record} if hidden_after else {1})
    assert desk.registry_value(*RECORD) == (record if hidden_after else None)


FWF_AUTOARRANGE = 0x1


@pytest.mark.parametrize("arranged", [False, True])
def test_auto_arrange_and_the_users_selection(arranged: bool, events: list) -> None:
    desk = t.VirtualDesktop(flags=FWF_AUTOARRANGE if arranged else 0)
    ctl = desk.controller()
    icons = ctl.list_icons()
    moving, other = icons[4], icons[5]
    desk.select_icons(moving.display_name)
    desk.select_icons(other.display_name)
    handle = ctl.animate([t.IconAnimationSpec(moving.id, (600, 300), t.Duration.fixed(0.1), t.Curve.linear())])
    assert handle.wait().kind == "completed"
    commit = handle.final_commit()
    # Explorer kept its order: the icon is back where it was, and the run
    # says so, naming the flag.
    assert positions(desk)[moving.id] == (moving.position if arranged else (600, 300))
    assert commit.auto_arranged == arranged
    assert commit.moved_ids == ([] if arranged else [moving.id])
    warned = [e for e in events if e["level"] == "WARN" and "FWF_AUTOARRANGE" in e["message"]]
    assert len(warned) == int(arranged)
    # Moving an icon leaves what the user selected as it was.
    assert desk.selected_icons() == [moving.display_name, other.display_name]


@pytest.mark.parametrize("high_resolution", [True, False])
def test_a_run_paces_its_ticks_with_a_finer_timer(high_resolution: bool) -> None:
    desk = t.VirtualDesktop()
    if not high_resolution:
        desk.fail("CreateWaitableTimerExW", 0x80070057)  # before Windows 10 1803: ERROR_INVALID_PARAMETER
    ctl = desk.controller()
    icon = ctl.list_icons()[4]
    during: list[dict[str, int]] = []
    handle = ctl.animate([t.IconAnimationSpec(icon.id, (600, 300), t.Duration.fixed(0.2), t.Curve.linear())])
    handle.on_tick(lambda ctx: during.append(desk.timers()))
    assert handle.wait().kind == "completed"
    expected = {"open": 1, "period": 0} if high_resolution else {"open": 0, "period": 1}
    assert during and all(d == expected for d in during)
    if high_resolution:
        assert desk.calls("WaitForSingleObject") >= len(during) - 1
    # Given back with the run.
    assert desk.timers() == {"open": 0, "period": 0}


def test_explorer_restart_during_a_run(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    icons = ctl.list_icons()
    handle = ctl.animate([t.IconAnimationSpec(icons[4].id, (600, 300), t.Duration.fixed(5.0), t.Curve.linear())])
    started = time.monotonic()
    while handle.progress() == 0.0 and time.monotonic() - started < 10:
        time.sleep(0.01)
    desk.restart_explorer()
    reason = handle.wait()
    assert (reason.kind, reason.stop_mode) == ("stopped", t.StopMode.TeleportToTarget)
    assert positions(desk)[icons[4].id] == (600, 300)
    assert desk.icons_visible and desk.flags & FWF_NOICONS == 0


def test_interpreter_exit_with_a_run_in_flight() -> None:
    # The worker may be logging (through Python) while the interpreter shuts
    # down; the runtime then ends the worker thread, which must not take the
    # process down with it.
    # Three controllers whose runs log a warning (no overlay) as the
    # interpreter goes down.
    script = (
        "import tandril as t\n"
        "cs = [t.VirtualDesktop().controller() for _ in range(3)]\n"
        "o = t.AnimationOptions(force_fallback=True)\n"
        "hs = [c.animate([t.IconAnimationSpec(c.list_icons()[4].id, (600, 300), t.Duration.fixed(0.2),"
        " t.Curve.linear())], o) for c in cs]\n"
    )
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
