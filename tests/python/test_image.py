"""Frames as pictures: straight alpha from premultiplied BGRA, through
Pillow and through the package's own PNG encoder, with values worked out
here from a frame the test builds."""

from __future__ import annotations

import struct
import subprocess
import sys
import zlib

import pytest

import tandril as t

# Premultiplied BGRA pixels and what straight RGBA makes of them.
CASES = [
    ((0, 0, 0, 0), (0, 0, 0, 0)),
    ((10, 20, 30, 0), (0, 0, 0, 0)),  # colour under no alpha means nothing
    ((255, 128, 0, 255), (0, 128, 255, 255)),
    ((0, 64, 128, 128), (255, 128, 0, 128)),
    ((1, 1, 1, 3), (85, 85, 85, 3)),
    ((3, 0, 2, 3), (170, 0, 255, 3)),
    ((90, 60, 30, 180), (43, 85, 128, 180)),
]


def expected_straight(bgra: tuple[int, int, int, int]) -> tuple[int, int, int, int]:
    b, g, r, a = bgra
    if a == 0:
        return (0, 0, 0, 0)
    # c * 255 / a to the nearest whole number, halves up.
    return tuple(min(255, (2 * c * 255 + a) // (2 * a)) for c in (r, g, b)) + (a,)  # type: ignore[return-value]


def test_the_table_agrees_with_the_formula() -> None:
    assert [expected_straight(p) for p, _ in CASES] == [want for _, want in CASES]


def snapshot() -> dict:
    return {"width": len(CASES), "height": 2, "geometry": [],
            "pixels": b"".join(bytes(p) for p, _ in CASES) * 2}


def test_to_image_gives_straight_rgba_for_snapshots_and_frames(ctl: t.DesktopController) -> None:
    image = t.to_image(snapshot())
    assert image.mode == "RGBA" and image.size == (len(CASES), 2)
    assert [image.getpixel((x, y)) for y in (0, 1) for x in range(len(CASES))] == [w for _, w in CASES] * 2

    projects = next(i for i in ctl.list_icons() if i.display_name == "Projects")
    spec = t.IconAnimationSpec(projects.id, (60, 10), t.Duration.fixed(1.0), t.Curve.linear())
    with ctl.prepare_scene(t.Canvas(120, 80), [spec], [(projects.id, (0, 10))]) as scene:
        frame = scene.render_at(0.5)
    image = t.to_image(frame)
    px = frame.pixels
    assert image.size == (120, 80)
    for y in range(80):
        for x in range(0, 120, 7):
            i = (y * 120 + x) * 4
            assert image.getpixel((x, y)) == expected_straight(tuple(px[i:i + 4])), (x, y)


def decode_png(data: bytes) -> tuple[int, int, int, bytes]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    assert header is not None
    width, height, depth, colour = header[:4]
    assert depth == 8
    raw = zlib.decompress(idat)
    stride = width * 4
    rows = []
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        assert line[0] == 0  # no filter
        rows.append(line[1:])
    return width, height, colour, b"".join(rows)


def test_frames_show_themselves_as_png(desk: t.VirtualDesktop) -> None:
    screen = desk.screen()
    width, height, colour, rgba = decode_png(screen._repr_png_())
    assert (width, height, colour) == (screen.width, screen.height, 6)
    px = screen.pixels
    for i in range(0, len(px), 4 * 997):
        assert tuple(rgba[i:i + 4]) == expected_straight(tuple(px[i:i + 4]))


def test_a_snapshot_has_a_frame_view_and_frames_show_their_size(desk: t.VirtualDesktop,
                                                                 ctl: t.DesktopController) -> None:
    icon = ctl.list_icons()[0]
    snap = ctl.render_overlay_snapshot(96, 64, 1.0, [(icon.id, (8, 8))])
    assert type(snap) is dict  # the snapshot itself stays a plain dict
    view = t.SnapshotFrame(snap)
    assert (view.width, view.height, view.stride, view.pixels) == (96, 64, 96 * 4, snap["pixels"])
    assert view.geometry == snap["geometry"] and view.pixel_format == "BGRA8_PREMULTIPLIED"
    assert repr(view) == "SnapshotFrame(96x64, 1 icon)"
    _, _, _, rgba = decode_png(view._repr_png_())
    assert rgba == t.to_image(snap).tobytes()
    screen = desk.screen()
    assert repr(screen) == f"CapturedFrame({screen.width}x{screen.height}, seconds=0.000)"
    with pytest.raises(TypeError, match="'pixels' is missing"):
        t.SnapshotFrame({"width": 1, "height": 1})


def test_to_image_refuses_what_is_not_a_frame() -> None:
    with pytest.raises(TypeError, match="expected a CapturedFrame or a snapshot, got int"):
        t.to_image(3)
    with pytest.raises(TypeError, match="'pixels' is missing"):
        t.to_image({"width": 1, "height": 1})
    with pytest.raises(ValueError, match="a 2x2 frame has 16 bytes of pixels, not 4"):
        t.to_image({"width": 2, "height": 2, "pixels": bytes(4)})


def test_without_pillow_to_image_says_what_it_needs() -> None:
    code = ("import sys; sys.modules['PIL'] = None\n"
            "import tandril\n"
            "frame = tandril.VirtualDesktop().screen()\n"
            "assert frame._repr_png_().startswith(b'\\x89PNG')\n"
            "try:\n    tandril.to_image(frame)\nexcept ImportError as e:\n    print(e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("tandril.to_image needs Pillow (pip install Pillow)")
