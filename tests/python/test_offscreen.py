"""Icons rendered into memory on the virtual desktop, end to end: snapshots
with their geometry, scenes rendered at any time, and captures of a timeline's
overlay. Expected pixels follow from the placement rules (the box 5 pixels
below the point, the artwork filling a 48-pixel box), not from earlier runs.
Setting a renderer up again and again keeps memory flat."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

import tandril as t

BOX = 48
# The placeholder tile (0.0, 0.7, 1.0, 0.85) premultiplied, as BGRA.
PLACEHOLDER = (round(1.0 * 0.85 * 255), round(0.7 * 0.85 * 255), 0, round(0.85 * 255))


def icon(ctl: t.DesktopController, name: str) -> t.IconSnapshot:
    return next(i for i in ctl.list_icons() if i.display_name == name)


def pixel(pixels: bytes, width: int, x: int, y: int) -> tuple[int, int, int, int]:
    i = (y * width + x) * 4
    return tuple(pixels[i:i + 4])


def box_centre(at: tuple[int, int]) -> tuple[int, int]:
    return at[0] + BOX // 2, at[1] + 5 + BOX // 2


def test_snapshot_pixels_and_geometry(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    projects = icon(ctl, "Projects")
    before = [i["position"] for i in desk.icons()]
    snap = ctl.render_overlay_snapshot(200, 120, 1.0, [(projects.id, (10, 10)), {"id": "beef", "position": (110, 10)}])
    assert (snap["width"], snap["height"], len(snap["pixels"])) == (200, 120, 200 * 120 * 4)
    known, unknown = snap["geometry"]
    assert known["id"] == projects.id
    assert known["icon_rect_px"] == (10, 15, BOX, BOX)
    assert known["arrow_rect_px"] is None
    lx, ly, lw, lh = known["label_rect_px"]
    assert ly >= 15 + BOX + 4 and 0 < lw <= 75 and lh > 0
    # An id the desktop does not have is a tile without a label.
    assert unknown == {"id": "beef", "icon_rect_px": (110, 15, BOX, BOX), "label_rect_px": None, "arrow_rect_px": None}
    px = snap["pixels"]
    assert pixel(px, 200, *box_centre((10, 10)))[3] == 255
    assert all(abs(a - b) <= 1 for a, b in zip(pixel(px, 200, *box_centre((110, 10))), PLACEHOLDER))
    assert pixel(px, 200, 5, 5) == (0, 0, 0, 0)
    # Rendering touched nothing on the desktop.
    assert [i["position"] for i in desk.icons()] == before and desk.icons_visible

    quiet = ctl.render_overlay_snapshot(200, 120, 1.0, [(projects.id, (10, 10))], t.AnimationOptions(draw_labels=False))
    assert quiet["geometry"][0]["label_rect_px"] is None


def test_empty_snapshot_is_one_transparent_pixel(ctl: t.DesktopController) -> None:
    snap = ctl.render_overlay_snapshot(0, 0, 1.0, [])
    assert (snap["width"], snap["height"], snap["pixels"], snap["geometry"]) == (1, 1, bytes(4), [])


# Run in a fresh interpreter so that its peak memory is this check's alone.
HUGE_SCALES = r"""
import json, resource, sys, tandril
desk = tandril.VirtualDesktop()
ctl = desk.controller()
icons = {i.display_name: i.id for i in ctl.list_icons()}
def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
out = []
for w, h, scale, name in json.loads(sys.argv[1]):
    before = peak_mb()
    box = 48 * scale
    # The box's centre on the target's centre where it can be placed there.
    at = (w // 2 - int(box // 2), h // 2 - 5 - int(box // 2)) if box < 2 ** 20 else (0, 0)
    try:
        snap = ctl.render_overlay_snapshot(w, h, scale, [(icons[name], at)])
        got = {"geometry": snap["geometry"][0], "centre": list(snap["pixels"][(h // 2 * w + w // 2) * 4:][:4])}
    except tandril.TandrilError as e:
        got = {"error": str(e)}
    got["growth_mb"] = peak_mb() - before
    got["still_serving"] = len(ctl.list_icons()) == len(icons)
    out.append(got)
print(json.dumps(out))
"""


def test_snapshot_cost_is_bounded_by_the_target_not_the_scale() -> None:
    cases = [(16, 16, 1.0, "Projects"), (16, 16, float("inf"), "Projects"), (16, 16, 1e4, "Projects"),
             (64, 64, 600.0, "Projects"), (64, 64, 1000.0, "Projects")]
    done = subprocess.run([sys.executable, "-c", HUGE_SCALES, json.dumps(cases)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    normal = results[0]["centre"]
    assert normal[3] == 255
    for (w, h, scale, _), got in zip(cases, results):
        assert "error" not in got, (scale, got)
        assert got["still_serving"], scale
        # Far below the gigabytes the full-size artwork would take.
        assert got["growth_mb"] < 300, (scale, got["growth_mb"])
        x, y, width, height = got["geometry"]["icon_rect_px"]
        if scale == float("inf"):
            assert width == height >= 2 ** 31 - 1
        else:
            # The box as the scale makes it, filled by the picture: its centre
            # has the colour it has at the normal scale.
            assert width == height == round(48 * scale)
            assert got["centre"] == normal, scale


@pytest.mark.parametrize("x", [2 ** 30, 2 ** 31 - 1, -(2 ** 31)])
def test_snapshot_rectangles_keep_their_size_far_from_the_origin(ctl: t.DesktopController, x: int) -> None:
    browser = icon(ctl, "Browser")  # a shortcut: it has an arrow
    near = ctl.render_overlay_snapshot(8, 8, 1.0, [(browser.id, (0, 0))])["geometry"][0]
    far = ctl.render_overlay_snapshot(8, 8, 1.0, [(browser.id, (x, x))])["geometry"][0]
    assert near["icon_rect_px"][2:] == (BOX, BOX) and near["arrow_rect_px"][2:] == (17, 17)
    assert far["icon_rect_px"][2:] == near["icon_rect_px"][2:]
    assert far["arrow_rect_px"][2:] == near["arrow_rect_px"][2:]


def test_scene_frames_are_pure_in_time(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    projects = icon(ctl, "Projects")
    before = [i["position"] for i in desk.icons()]
    specs = [t.IconAnimationSpec(projects.id, (100, 20), t.Duration.fixed(1.0), t.Curve.linear())]
    with ctl.prepare_scene(t.Canvas(160, 90), specs, [(projects.id, (0, 20))]) as scene:
        assert scene.duration == 1.0
        start, middle, end = (scene.render_at(s) for s in (0.0, 0.5, 1.0))
        for frame, seconds in ((start, 0.0), (middle, 0.5), (end, 1.0)):
            assert (frame.width, frame.height, frame.stride, frame.seconds) == (160, 90, 640, seconds)
            assert frame.pixel_format == "BGRA8_PREMULTIPLIED" and len(frame.pixels) == 160 * 90 * 4
        # The icon is wherever the time puts it, and only there.
        for frame, x in ((start, 0), (middle, 50), (end, 100)):
            for other in (0, 50, 100):
                alpha = pixel(frame.pixels, 160, *box_centre((other, 20)))[3]
                assert alpha == (255 if other == x else 0), (frame.seconds, other)
        assert scene.render_at(0.5).pixels == middle.pixels
        assert scene.render_at(0.0).pixels == start.pixels
    assert [i["position"] for i in desk.icons()] == before and desk.icons_visible


def test_a_large_frame_is_the_snapshot_of_the_same_places(ctl: t.DesktopController) -> None:
    # Large enough that the calling thread helps read the frame back.
    width, height = 1280, 720
    icons = ctl.list_icons()
    start = [(i.id, (40 + 150 * (k % 8), 30 + 160 * (k // 8))) for k, i in enumerate(icons)]
    end = [(id_, (width - 100 - x, height - 100 - y)) for id_, (x, y) in start]
    specs = [t.IconAnimationSpec(id_, at, t.Duration.fixed(1.0), t.Curve.linear()) for id_, at in end]
    with ctl.prepare_scene(t.Canvas(width, height), specs, start) as scene:
        for seconds, places in ((0.0, start), (1.0, end)):
            expected = ctl.render_overlay_snapshot(width, height, 1.0, places)
            assert scene.render_at(seconds).pixels == bytes(expected["pixels"]), seconds


def test_scene_without_artwork_is_refused(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    projects = icon(ctl, "Projects")
    specs = [t.IconAnimationSpec(projects.id, (10, 10), t.Duration.fixed(1.0), t.Curve.linear())]
    # A scene never draws placeholder tiles.
    desk.fail("IShellItemImageFactory::GetImage", 0x80004005)
    with pytest.raises(t.TandrilError, match=f"artwork unavailable for {projects.id}"):
        ctl.prepare_scene(t.Canvas(64, 64), specs, [(projects.id, (0, 0))])


def test_timeline_capture_shows_the_current_frame(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    notes = icon(ctl, "notes.txt")
    x0, y0 = notes.position
    target = (x0 + 400, y0)
    spec = t.IconAnimationSpec(notes.id, target, t.Duration.fixed(1.0), t.Curve.linear())
    timeline = ctl.prepare([spec]).open_timeline()
    try:
        timeline.seek(0.5)
        frame = timeline.capture()
        # The overlay covers the 1920 x 1080 screen exactly.
        assert (frame.width, frame.height, frame.seconds) == (1920, 1080, 0.5)
        assert pixel(frame.pixels, frame.width, *box_centre((x0 + 200, y0)))[3] == 255
        assert pixel(frame.pixels, frame.width, *box_centre(target))[3] == 0
        # Capturing changes nothing: the same frame again.
        assert timeline.capture().pixels == frame.pixels
    finally:
        timeline.close()


def resident_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def snapshot(desk: t.VirtualDesktop, ctl: t.DesktopController, id_: str) -> None:
    ctl.render_overlay_snapshot(8, 8, 1.0, [(id_, (0, 0))])


def scene(desk: t.VirtualDesktop, ctl: t.DesktopController, id_: str) -> None:
    spec = t.IconAnimationSpec(id_, (10, 10), t.Duration.fixed(1.0), t.Curve.linear())
    with ctl.prepare_scene(t.Canvas(8, 8), [spec], [(id_, (0, 0))]) as s:
        s.render_at(0.5)


def screen(desk: t.VirtualDesktop, ctl: t.DesktopController, id_: str) -> None:
    desk.screen()


# Each set-up draws a label, so each sets the text renderer up too. Before
# the fonts were shared, every one kept about 24 kB: these counts grew the
# process by 23 to 47 MB.
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
@pytest.mark.parametrize("set_up, times", [(snapshot, 2000), (scene, 1000), (screen, 1000)])
def test_repeated_set_ups_keep_memory_flat(desk: t.VirtualDesktop, ctl: t.DesktopController, set_up, times) -> None:
    id_ = icon(ctl, "Projects").id
    for _ in range(50):
        set_up(desk, ctl, id_)
    before = resident_mib()
    for _ in range(times):
        set_up(desk, ctl, id_)
    assert resident_mib() - before < 10
