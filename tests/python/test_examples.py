"""The scripts in examples/, run on the virtual desktop as a person runs
them, and their results checked: where the icons went, and what the pictures
show at places this file works out from the motion itself."""

from __future__ import annotations

import importlib.util
import math
import subprocess
import sys
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

import tandril as t

Image = pytest.importorskip("PIL.Image", reason="the examples write their pictures with Pillow")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
BOX = 48


def example(name: str) -> ModuleType:
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def box_centre(at: tuple[int, int]) -> tuple[int, int]:
    # The artwork fills a 48-pixel box 5 pixels below the icon's position.
    return at[0] + BOX // 2, at[1] + 5 + BOX // 2


def along(a: tuple[int, int], b: tuple[int, int], f: float) -> tuple[int, int]:
    """Part `f` of the way from a to b, rounded half away from zero."""
    def r(v: float) -> int:
        return int(math.copysign(math.floor(abs(v) + 0.5), v))
    return r(a[0] + (b[0] - a[0]) * f), r(a[1] + (b[1] - a[1]) * f)


def alpha(image: Any, p: tuple[int, int]) -> int:
    return image.getpixel(p)[3]


EXPECTED_FILES = {
    "ring": [],
    "layout": ["layout.json"],
    "timeline": ["timeline-000.png", "timeline-025.png", "timeline-050.png", "timeline-075.png", "timeline-100.png"],
    "effects": [f"effect-{s.value}.png" for s in t.BuiltinShader],
    "my_shader": ["my-shader.png"],
    "animated_image": ["scene.png"],
}


@pytest.mark.parametrize("name", sorted(EXPECTED_FILES))
def test_each_example_runs_unchanged_with_virtual(tmp_path: Path, name: str) -> None:
    r = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py"), "--virtual"], cwd=tmp_path,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(EXPECTED_FILES[name])


def test_ring_gathers_the_icons_and_sends_them_home(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    ring = example("ring")
    before = {i["id"]: i["position"] for i in desk.icons()}
    home = ring.gather(ctl)
    assert home == before
    # A ring a third of the work area's short side across, around its middle
    # (the sample's work area is 1920 x 1040: the taskbar takes 40 rows).
    cx, cy, radius = 960, 520, 1040 // 3
    ids = [i["id"] for i in desk.icons()]
    for k, icon in enumerate(desk.icons()):
        angle = 2 * math.pi * k / len(ids)
        assert icon["position"] == (round(cx + radius * math.cos(angle)), round(cy + radius * math.sin(angle)))
    assert desk.icons_visible
    ring.send_home(ctl, home)
    assert {i["id"]: i["position"] for i in desk.icons()} == before and desk.icons_visible


def test_layout_brings_back_every_icon(desk: t.VirtualDesktop, ctl: t.DesktopController, tmp_path: Path) -> None:
    before = {i["id"]: i["position"] for i in desk.icons()}
    plan = example("layout").main(ctl, str(tmp_path / "mine.json"))
    assert {i["id"]: i["position"] for i in desk.icons()} == before
    assert plan.saved_here and not plan.mapped and not plan.not_in_layout and len(plan.moves) == len(before)


def test_timeline_shows_each_moment_and_leaves_the_desktop(desk: t.VirtualDesktop, ctl: t.DesktopController,
                                                           tmp_path: Path) -> None:
    timeline = example("timeline")
    before = {i["id"]: i["position"] for i in desk.icons()}
    icon, spec, written = timeline.main(ctl, str(tmp_path))
    start = before[icon.id]
    assert spec.target == (960, 520)  # the middle of the sample's work area
    places = {m: along(start, spec.target, m) for m in timeline.MOMENTS}
    for moment, path in zip(timeline.MOMENTS, written):
        with Image.open(path) as picture:
            assert picture.mode == "RGBA"
            for other, place in places.items():
                # The moving icon is at its place for this moment and at no other.
                assert alpha(picture, box_centre(place)) == (255 if other == moment else 0), (moment, other)
    assert {i["id"]: i["position"] for i in desk.icons()} == before and desk.icons_visible


def test_animated_image_frames_follow_the_motion(desk: t.VirtualDesktop, ctl: t.DesktopController,
                                                 tmp_path: Path) -> None:
    scene = example("animated_image")
    before = desk.icons()
    icons, specs, path = scene.main(ctl, str(tmp_path))
    curve = t.Curve.ease_out()
    with Image.open(path) as picture:
        assert picture.size == scene.CANVAS and picture.n_frames > 1
        shown_at = 0.0  # Pillow merges equal frames: the time of each is what came before
        for n in range(picture.n_frames):
            picture.seek(n)
            frame = picture.convert("RGBA")
            f = curve.eval(min(1.0, shown_at / scene.SECONDS))
            for spec in specs:
                assert alpha(frame, box_centre(along((8, 8), spec.target, f))) == 255, (n, spec.id)
            shown_at += picture.info["duration"] / 1000
        assert shown_at == pytest.approx(scene.SECONDS + 1 / scene.FPS)
    assert desk.icons() == before  # rendering off-screen changes nothing


def test_each_builtin_effect_draws_the_icon(ctl: t.DesktopController, tmp_path: Path) -> None:
    effects = example("effects")
    icon, pictures = effects.main(ctl, str(tmp_path))
    plain = effects.render(ctl, icon, None)
    # The identity effect draws exactly what no effect draws.
    for a, b in zip(pictures["identity"], plain):
        assert max(abs(x - y) for x, y in zip(a.pixels, b.pixels)) <= 1
    curve = t.Curve.ease_in_out()
    for name, frames in pictures.items():
        for moment, frame in zip(effects.MOMENTS, frames):
            x, y = along(effects.START, effects.END, curve.eval(moment))
            image = t.to_image(frame)
            box = image.crop((x - 16, y - 16, x + BOX + 16, y + 5 + BOX + 16))
            assert box.getextrema()[3][1] > 0, (name, moment)  # something of the icon near its place
        with Image.open(tmp_path / f"effect-{name}.png") as sheet:
            assert sheet.size == (effects.CANVAS[0] * len(effects.MOMENTS), effects.CANVAS[1])


def test_a_users_pixel_shader_keeps_only_red(ctl: t.DesktopController, tmp_path: Path) -> None:
    mine = example("my_shader")
    icon, frame = mine.main(ctl, str(tmp_path))
    spec = t.IconAnimationSpec(icon.id, mine.END, t.Duration.fixed(1.0), t.Curve.linear())
    with ctl.prepare_scene(t.Canvas(*mine.CANVAS), [spec], [(icon.id, mine.START)]) as scene:
        plain = scene.render_at(0.5).pixels
    got = frame.pixels
    # Premultiplied BGRA: blue and green gone, red and coverage as drawn without the shader.
    for i in range(0, len(plain), 4):
        b, g, r, a = got[i:i + 4]
        assert (b, g) == (0, 0) and abs(r - plain[i + 2]) <= 1 and abs(a - plain[i + 3]) <= 1, i // 4
    with Image.open(tmp_path / "my-shader.png") as picture:
        assert picture.size == mine.CANVAS
