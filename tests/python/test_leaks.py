"""Each public operation many times over: the simulation's live objects come
back exactly to where they were after a warm-up, and the process's memory
stays within a generous bound."""

from __future__ import annotations

import gc

import pytest

import tandril as t

# Allocators keep some of what was freed: the bound is generous, and the
# cheap operations repeat often enough that a leak of a few kilobytes a call
# (a renderer's font set-up once leaked 24 kB) goes past it.
MEMORY_BOUND = 6 << 20
# The Vulkan driver under the simulated Direct3D grows its own caches in
# steps of tens of megabytes over the first few dozen effect runs before it
# settles.
VULKAN_BOUND = 64 << 20


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def spec(icon, target, seconds=0.01, effect=None):
    return t.IconAnimationSpec(icon, target, t.Duration.fixed(seconds), t.Curve.ease_out(), effect=effect)


GLITCH = t.Effect(t.Shader.compile(t.ShaderSource.builtin(t.BuiltinShader.Glitch)))


def timeline(desk, ctl, ids):
    with ctl.prepare([spec(ids[1], (300, 300), 0.05)]).open_timeline() as tl:
        tl.seek(0.5)
        tl.capture()
        tl.play_to(1.0, 4.0).wait()
        tl.close(t.TimelineCloseMode.RestoreOrigins)


def scene(desk, ctl, ids):
    with ctl.prepare_scene(t.Canvas(64, 48), [spec(ids[2], (20, 20))], [(ids[2], (0, 0))]) as s:
        s.render_at(0.0)
        s.render_at(s.duration)


def restart(desk, ctl, ids):
    # Leaks, not timing: the new Explorer registers at once.
    desk.restart_explorer(register_after=0)
    ctl.list_icons()


# name: (operation, repeats[, memory bound]); an overlay session takes a good
# part of a second, so those repeat less.
OPERATIONS = {
    "list_icons": (lambda desk, ctl, ids: ctl.list_icons(), 400),
    "desktop_info": (lambda desk, ctl, ids: ctl.desktop_info(), 400),
    "flags": (lambda desk, ctl, ids: ctl.toggle_flags(0x4), 400),
    "set_positions": (lambda desk, ctl, ids: ctl.set_positions([(ids[0], (12, 4))]), 400),
    "animate": (lambda desk, ctl, ids: ctl.animate([spec(ids[3], (400, 400))]).wait(), 30),
    "animate_effect": (lambda desk, ctl, ids: ctl.animate([spec(ids[3], (400, 400), effect=GLITCH)]).wait(), 20,
                       VULKAN_BOUND),
    "animate_fallback": (
        lambda desk, ctl, ids: ctl.animate([spec(ids[3], (12, 304))], {"force_fallback": True}).wait(), 400),
    "prepare_cancel": (lambda desk, ctl, ids: ctl.prepare([spec(ids[4], (500, 500))]).cancel(), 300),
    "timeline": (timeline, 30),
    "scene": (scene, 300),
    "snapshot": (lambda desk, ctl, ids: ctl.render_overlay_snapshot(32, 32, 1.0, [(ids[5], (0, 0))]), 400),
    "screen": (lambda desk, ctl, ids: desk.screen(), 100),
    "controller": (lambda desk, ctl, ids: desk.controller().list_monitors(), 300),
    "explorer_restart": (restart, 300),
}


@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_repeated_operation_leaks_nothing(name):
    op, repeats, *bound = OPERATIONS[name]
    desk = t.VirtualDesktop()
    gc.collect()
    empty = desk.live_objects()
    ctl = desk.controller()
    ids = [i.id for i in ctl.list_icons()]
    for _ in range(5):
        op(desk, ctl, ids)
    gc.collect()
    objects, memory = desk.live_objects(), rss()
    for _ in range(repeats):
        op(desk, ctl, ids)
    gc.collect()
    assert desk.live_objects() == objects
    assert rss() - memory < (bound[0] if bound else MEMORY_BOUND)
    # Dropping the controller lets go of everything it held.
    del ctl
    gc.collect()
    assert desk.live_objects() == empty
