"""What a person sees of the virtual desktop while tandril animates it: the
overlay draws the icons while the real ones are hidden, and nothing jumps or
goes missing when the real icons come back."""

from __future__ import annotations

import pytest

import tandril as t

FWF_NOICONS = 0x1000
# The documented wallpaper: a vertical gradient per monitor, BGR.
WALLPAPER_TOP = (0x70, 0x38, 0x10)
WALLPAPER_BOTTOM = (0xB0, 0x80, 0x30)
ICON = 48  # the sample desktop's icon size at 96 DPI


def wallpaper(y: int, rows: int = 1080) -> tuple[int, int, int, int]:
    t_ = y / (rows - 1)
    return (*(round(a + (b - a) * t_) for a, b in zip(WALLPAPER_TOP, WALLPAPER_BOTTOM)), 255)


def pixel(frame: t.CapturedFrame, x: int, y: int, pixels: bytes | None = None) -> tuple[int, int, int, int]:
    data = frame.pixels if pixels is None else pixels
    i = y * frame.stride + x * 4
    return tuple(data[i:i + 4])  # type: ignore[return-value]


def box_is_bare(frame: t.CapturedFrame, pixels: bytes, position: tuple[int, int]) -> bool:
    """Whether the icon box of an item at `position` shows only wallpaper."""
    x0, y0 = position[0], position[1] + 5
    return all(pixel(frame, x, y, pixels) == wallpaper(y)
               for y in range(y0, y0 + ICON, 3) for x in range(x0, x0 + ICON, 3))


def box_centre(frame: t.CapturedFrame, pixels: bytes, position: tuple[int, int]) -> tuple[int, int, int, int]:
    return pixel(frame, position[0] + ICON // 2, position[1] + 5 + ICON // 2, pixels)


def test_the_screen_frame(desk: t.VirtualDesktop) -> None:
    frame = desk.screen()
    assert (frame.width, frame.height, frame.stride) == (1920, 1080, 1920 * 4)
    assert (frame.pixel_format, frame.seconds) == ("BGRA8_PREMULTIPLIED", 0.0)
    pixels = frame.pixels
    assert len(pixels) == 1920 * 1080 * 4
    assert all(pixels[i] == 255 for i in range(3, len(pixels), 4 * 997))
    for x, y in [(0, 0), (1919, 0), (960, 540), (1919, 1079), (600, 300)]:
        assert pixel(frame, x, y, pixels) == wallpaper(y)
    # The sample's icons sit column by column from (12, 4).
    for icon in desk.icons():
        assert not box_is_bare(frame, pixels, icon["position"]), icon["name"]
    desk.flags = desk.flags | FWF_NOICONS
    hidden = desk.screen()
    assert all(box_is_bare(hidden, hidden.pixels, icon["position"]) for icon in desk.icons())


def test_the_overlay_covers_for_the_hidden_icons_during_a_run(desk: t.VirtualDesktop,
                                                            ctl: t.DesktopController) -> None:
    icons = ctl.list_icons()
    moving, still = icons[4], icons[5]
    at_rest = desk.screen()
    at_rest_px = at_rest.pixels
    origin = moving.position
    target = (origin[0] + 600, origin[1])
    timeline = ctl.prepare([t.IconAnimationSpec(moving.id, target, t.Duration.fixed(1.0), t.Curve.linear())]
                           ).open_timeline()
    timeline.seek(0.5)
    assert not desk.icons_visible
    frame = desk.screen()
    px = frame.pixels
    half_way = (origin[0] + 300, origin[1])
    # The moving icon is drawn half-way, and neither at its origin nor its
    # target; its picture is the one it had at rest.
    assert not box_is_bare(frame, px, half_way)
    assert box_centre(frame, px, half_way) == box_centre(at_rest, at_rest_px, origin)
    assert box_is_bare(frame, px, origin)
    assert box_is_bare(frame, px, target)
    # The icons that do not move stay where they were on screen, although
    # the real ones are hidden.
    assert box_centre(frame, px, still.position) == box_centre(at_rest, at_rest_px, still.position)

    # Left where it is, the real icon takes over exactly where the overlay
    # drew it; nothing is left hidden, nothing of the overlay remains.
    timeline.close(t.TimelineCloseMode.LeaveInPlace)
    assert desk.icons_visible and desk.flags & FWF_NOICONS == 0
    assert next(i["position"] for i in desk.icons() if i["id"] == moving.id) == half_way
    after = desk.screen()
    after_px = after.pixels
    assert box_centre(after, after_px, half_way) == box_centre(at_rest, at_rest_px, origin)
    assert box_is_bare(after, after_px, origin)
    assert box_is_bare(after, after_px, target)
    assert box_centre(after, after_px, still.position) == box_centre(at_rest, at_rest_px, still.position)


def test_every_tick_shows_the_moving_icon(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    moving = ctl.list_icons()[4]
    at_rest = desk.screen()
    expected = box_centre(at_rest, at_rest.pixels, moving.position)
    seen: list[tuple[bool, tuple[int, int], tuple[int, int, int, int]]] = []
    spec = t.IconAnimationSpec(moving.id, (600, 300), t.Duration.fixed(0.3), t.Curve.linear())
    handle = ctl.animate([spec])

    def on_tick(ctx: t.TickContext) -> None:
        # Between frames, on the worker: the screen shows the frame just
        # committed, whose position the snapshot holds.
        [state] = handle.snapshot()
        frame = desk.screen()
        seen.append((desk.icons_visible, state.current, box_centre(frame, frame.pixels, state.current)))

    handle.on_tick(on_tick)
    assert handle.wait().kind == "completed"
    assert seen
    for visible, where, centre in seen:
        assert not visible
        assert centre == expected, where
    after = desk.screen()
    assert box_centre(after, after.pixels, (600, 300)) == expected


def test_a_monitor_left_of_the_primary() -> None:
    # The list view spans the virtual screen from (-1280, 0): Explorer holds
    # positions from there, the controller speaks virtual-screen pixels.
    left = -1280
    desk = t.VirtualDesktop(
        monitors=[{"name": "\\\\.\\DISPLAY1", "bounds": (0, 0, 1920, 1080), "work_area": (0, 0, 1920, 1040),
                   "primary": True},
                  {"name": "\\\\.\\DISPLAY2", "bounds": (left, 0, 0, 1024)}],
        icons=[{"name": "notes.txt", "path": "C:\\Users\\someone\\Desktop\\notes.txt", "position": (12 - left, 4)},
               {"name": "Recycle Bin", "position": (10, 20)}])
    ctl = desk.controller()

    def on_screen(frame: t.CapturedFrame, p: tuple[int, int]) -> tuple[int, int, int, int]:
        return box_centre(frame, frame.pixels, (p[0] - left, p[1]))

    assert desk.listview_origin == (left, 0)
    notes, bin_ = ctl.list_icons()
    assert (notes.position, bin_.position) == ((12, 4), (left + 10, 20))
    info = ctl.desktop_info()
    assert ctl.monitor_for_point(notes.position).id == "\\\\.\\DISPLAY1"
    assert ctl.monitor_for_point(bin_.position).id == "\\\\.\\DISPLAY2"
    assert info.bounds.left == left
    at_rest = desk.screen()
    assert (at_rest.width, at_rest.height) == (3200, 1080)
    look = on_screen(at_rest, notes.position)
    bare = wallpaper(notes.position[1] + 5 + ICON // 2)  # the primary's, behind that box's centre
    assert look[3] == 255 and look != bare

    # Half-way to the left monitor, the overlay draws the icon there, and
    # a capture of the overlay shows it at the same place.
    target = (-1000, 300)
    half_way = ((12 + target[0]) // 2, (4 + target[1]) // 2)
    spec = t.IconAnimationSpec(notes.id, target, t.Duration.fixed(1.0), t.Curve.linear())
    timeline = ctl.prepare([spec]).open_timeline()
    try:
        timeline.seek(0.5)
        assert not desk.icons_visible
        frame = desk.screen()
        assert on_screen(frame, half_way) == look
        assert on_screen(frame, notes.position) == bare
        captured = timeline.capture()
        assert (captured.width, captured.height) == (3200, 1080)
        assert on_screen(captured, half_way)[3] == 255
        assert on_screen(captured, notes.position)[3] == 0
    finally:
        timeline.close(t.TimelineCloseMode.TeleportToTarget)

    # Written back on the left monitor, where the caller put it.
    assert next(i["position"] for i in desk.icons() if i["name"] == "notes.txt") == (target[0] - left, target[1])
    assert ctl.list_icons()[0].position == target
    assert ctl.monitor_for_point(target).id == "\\\\.\\DISPLAY2"
    after = desk.screen()
    assert on_screen(after, target) == look
    assert on_screen(after, notes.position) == bare
