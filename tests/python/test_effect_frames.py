"""Effects drawn, end to end on the virtual desktop: scenes with each
built-in effect checked against what its mathematics allows (the plain icon
at the ends, frames pure in time, particles on their orbit, dust travelling,
ribbons between origin and target), a user's own shader, and live runs with
an effect that end as runs without one do. Expected values are worked out
here from the placement rules, never taken from earlier runs."""

from __future__ import annotations

import pytest

import tandril as t

BUILTINS = ["identity", "glitch", "particle-vortex", "dust-transfer", "silk-flow"]
W, H = 320, 160


def icon(ctl: t.DesktopController, name: str) -> t.IconSnapshot:
    return next(i for i in ctl.list_icons() if i.display_name == name)


def effect(name: str, **kw) -> t.Effect:
    return t.Effect(t.Shader.compile(t.ShaderSource.builtin(name)), **kw)


def scene(ctl: t.DesktopController, eff: t.Effect | None, origin=(20, 40), target=(220, 40)):
    projects = icon(ctl, "Projects")
    spec = t.IconAnimationSpec(projects.id, target, t.Duration.fixed(1.0), t.Curve.linear(), effect=eff)
    return ctl.prepare_scene(t.Canvas(W, H), [spec], [(projects.id, origin)])


def inked(frame) -> list[tuple[int, int]]:
    """Every pixel with some coverage."""
    px = frame.pixels
    return [(i // 4 % frame.width, i // 4 // frame.width) for i in range(3, len(px), 4) if px[i]]


def near(a: bytes, b: bytes) -> bool:
    return all(abs(x - y) <= 1 for x, y in zip(a, b)) and len(a) == len(b)


@pytest.mark.parametrize("name", BUILTINS)
def test_builtins_are_plain_at_the_ends_and_pure_in_time(ctl: t.DesktopController, name: str) -> None:
    with scene(ctl, None) as plain:
        expected = {s: plain.render_at(s).pixels for s in (0.0, 0.5, 1.0)}
    with scene(ctl, effect(name)) as fx:
        for seconds in (0.0, 1.0):
            assert near(fx.render_at(seconds).pixels, expected[seconds]), seconds
        middle = fx.render_at(0.5)
        fx.render_at(0.25)
        assert fx.render_at(0.5).pixels == middle.pixels
    # Identity is the plain icon all the way; the others show mid-run.
    assert near(middle.pixels, expected[0.5]) == (name == "identity")


@pytest.mark.parametrize("name", ["glitch", "particle-vortex", "dust-transfer"])
def test_seeds_draw_different_frames(ctl: t.DesktopController, name: str) -> None:
    frames = []
    for seed in (0.0, 3.0):
        with scene(ctl, effect(name, seed=seed)) as s:
            frames.append(s.render_at(0.5).pixels)
    assert frames[0] != frames[1]


def test_vortex_particles_stay_on_their_orbit(ctl: t.DesktopController) -> None:
    # At mid-run every particle is on its ellipse around the body centre:
    # at most params.y body widths across, flattened to 75 percent.
    radius, cell = 0.75, 4.0
    eff = effect("particle-vortex", params=(cell, radius, 2.0, 0.65))
    with scene(ctl, eff, origin=(130, 40), target=(130, 40)) as s:
        frame = s.render_at(0.5)
    cx, cy = 130 + 24, 40 + 5 + 24
    r = 48 * radius
    half = max(1.0, cell * 0.65) / 2 + 1  # a dot's half size, and a pixel of rounding
    points = inked(frame)
    assert points
    for x, y in points:
        assert abs(x + 0.5 - cx) <= r + half and abs(y + 0.5 - cy) <= 0.75 * r + half, (x, y)
    # The particles left the icon: some lie outside its box.
    assert any(abs(x + 0.5 - cx) > 24 for x, y in points)


def test_dust_travels_from_origin_to_target(ctl: t.DesktopController) -> None:
    with scene(ctl, effect("dust-transfer"), origin=(20, 40), target=(220, 40)) as s:
        centres = []
        for seconds in (0.1, 0.5, 0.9):
            points = inked(s.render_at(seconds))
            assert points, seconds
            centres.append(sum(x for x, _ in points) / len(points))
    assert centres[0] < centres[1] < centres[2]
    assert centres[0] < 20 + 24 + 60 and centres[2] > 220 + 24 - 60


def test_silk_ribbons_lie_between_origin_and_target(ctl: t.DesktopController) -> None:
    eff = effect("silk-flow")
    with scene(ctl, eff, origin=(20, 40), target=(220, 40)) as s:
        frame = s.render_at(0.5)
    points = inked(frame)
    assert points
    xs = [x for x, _ in points]
    # Drawn within the cells of origin and target (padded by the effect) and
    # reaching across the gap between them.
    pad = 16 + eff.padding_px
    assert min(xs) >= 20 - pad and max(xs) <= 220 + 48 + pad
    assert any(80 <= x <= 180 for x in xs)


def test_a_users_shader_draws_and_names_its_line(ctl: t.DesktopController) -> None:
    red = t.Shader.compile(t.ShaderSource("float4 pixel(VertexOutput input) : SV_Target { return float4(1, 0, 0, 1); }"))
    with scene(ctl, t.Effect(red), origin=(130, 40), target=(130, 40)) as s:
        frame = s.render_at(0.5)
    i = ((40 + 5 + 24) * W + 130 + 24) * 4
    # Full strength mid-run (the standard fade), so the effect's colour.
    assert tuple(frame.pixels[i:i + 4]) == (0, 0, 255, 255)
    with pytest.raises(t.InvalidEffect, match=r"pixel\.hlsl.*3"):
        t.Shader.compile(t.ShaderSource("float4 pixel(VertexOutput input) : SV_Target {\n  float a = 1;\n  return oops;\n}"))


def live_run(eff: t.Effect | None, fault: str | None, prepared: bool = False) -> tuple[list, bool, bool]:
    """A run of two icons on a fresh desktop: for each icon its origin, target
    and where it ended; whether the icons show and the flags are as before."""
    desk = t.VirtualDesktop()
    ctl = desk.controller()
    flags = desk.flags
    icons = [icon(ctl, "Projects"), icon(ctl, "notes.txt")]
    targets = [(600, 300), (700, 300)]
    specs = [t.IconAnimationSpec(i.id, p, t.Duration.fixed(0.3), t.Curve.linear(), effect=eff)
             for i, p in zip(icons, targets)]
    if fault:
        desk.fail(fault, 0x80004005, skip=3, times=1)
    handle = ctl.prepare(specs).start() if prepared else ctl.animate(specs)
    assert handle.wait_timeout(60) is not None
    positions = {i["id"]: i["position"] for i in desk.icons()}
    ends = [(i.position, p, positions[i.id]) for i, p in zip(icons, targets)]
    return ends, desk.icons_visible, desk.flags == flags


def on_path(origin, target, at) -> bool:
    """`at` lies on the straight path (to a pixel of rounding)."""
    (x0, y0), (x1, y1), (x, y) = origin, target, at
    inside = min(x0, x1) - 1 <= x <= max(x0, x1) + 1 and min(y0, y1) - 1 <= y <= max(y0, y1) + 1
    cross = abs((x1 - x0) * (y - y0) - (y1 - y0) * (x - x0))
    return inside and cross <= 2 * max(abs(x1 - x0), abs(y1 - y0))


@pytest.mark.parametrize("eff", [None, "glitch", "silk-flow"])
@pytest.mark.parametrize("fault", [None, "IDCompositionDevice::Commit", "IDCompositionSurface::BeginDraw"])
@pytest.mark.parametrize("prepared", [False, True])
def test_a_live_run_with_an_effect_ends_as_a_plain_one(eff: str | None, fault: str | None, prepared: bool) -> None:
    # Without faults every icon lands on its target; a failing frame ends the
    # run early, with every icon somewhere on its way. Either way the icons
    # show again and the folder flags are restored.
    ends, visible, flags_restored = live_run(effect(eff) if eff else None, fault, prepared)
    assert visible and flags_restored
    for origin, target, at in ends:
        assert at == target if fault is None else on_path(origin, target, at), (origin, target, at)


DEVICE_CALLS = [c for c in t.VirtualDesktop.fault_calls() if c.startswith(("D3D11", "ID3D11"))]


@pytest.mark.parametrize("call", DEVICE_CALLS)
@pytest.mark.parametrize("skip", [0, 3])
def test_a_device_that_claims_success_without_an_answer_fails_the_scene_cleanly(call: str, skip: int) -> None:
    # The device answers S_OK but hands nothing back (no object, no mapped
    # memory): the scene with an effect fails with E_POINTER or draws, and
    # the process goes on to draw the next scene.
    desk = t.VirtualDesktop()
    ctl = desk.controller()
    desk.fail(call, 0, skip=skip, times=1)
    try:
        with scene(ctl, effect("particle-vortex")) as s:
            for at in (0.25, 0.5):
                s.render_at(at)
    except t.InvalidEffect as e:
        assert any(m in str(e) for m in ("(0x80004003)", "missing render device", "missing shader pipeline resource")), e
    desk.clear_faults()
    with scene(ctl, effect("particle-vortex")) as s:
        assert inked(s.render_at(0.5))


def test_the_screen_shows_the_overlays_effect_frames(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    notes = icon(ctl, "notes.txt")
    x0, y0 = notes.position
    red = t.Shader.compile(t.ShaderSource("float4 pixel(VertexOutput input) : SV_Target { return float4(1, 0, 0, 1); }"))
    spec = t.IconAnimationSpec(notes.id, (x0 + 400, y0), t.Duration.fixed(1.0), t.Curve.linear(),
                               effect=t.Effect(red))
    timeline = ctl.prepare([spec]).open_timeline()
    try:
        timeline.seek(0.5)
        screen = desk.screen()
        i = ((y0 + 5 + 24) * screen.width + x0 + 200 + 24) * 4
        assert tuple(screen.pixels[i:i + 3]) == (0, 0, 255)
        frame = timeline.capture()
        j = ((y0 + 5 + 24) * frame.width + x0 + 200 + 24) * 4
        assert tuple(frame.pixels[j:j + 4]) == (0, 0, 255, 255)
    finally:
        timeline.close()


def test_without_a_vulkan_device_effects_fail_and_plain_scenes_draw() -> None:
    import os
    import subprocess
    import sys

    code = """
import tandril as t
desk = t.VirtualDesktop(); ctl = desk.controller()
projects = next(i for i in ctl.list_icons() if i.display_name == "Projects")
def scene(effect):
    spec = t.IconAnimationSpec(projects.id, (60, 40), t.Duration.fixed(1.0), t.Curve.linear(), effect=effect)
    return ctl.prepare_scene(t.Canvas(160, 120), [spec], [(projects.id, (20, 40))])
with scene(None) as s:
    assert s.render_at(0.5).width == 160
try:
    scene(t.Effect(t.Shader.compile(t.ShaderSource.builtin("glitch"))))
except t.InvalidEffect as e:
    print(e)
"""
    # No driver for the loader to find: the process has no Vulkan device.
    env = dict(os.environ, VK_ICD_FILENAMES=os.devnull, VK_DRIVER_FILES=os.devnull)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ("invalid effect: D3D11: The specified device interface or feature level is not "
                                  "supported on this system. (0x887A0004)")
