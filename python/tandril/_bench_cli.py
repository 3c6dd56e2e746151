"""``tandril bench``: frames per second of the benchmark scenes on this machine.

The scenes, each rendered on a virtual desktop with the machine's own
graphics device:

- "direct2d": 50 icons with labels at 1920x1080, no effect (every frame is
  painted with Direct2D);
- "sprites": the same scene with every icon drawn by the sprite renderer
  (the identity effect);
- one line per built-in effect at 1280x720 with 10 icons, mid-run, where the
  effect is at full strength;
- "live-overlay": a live animation of 10 icons with glitch on the overlay of
  a 1920x1080 desktop: frames committed per second (the tick loop asks for
  100) and the CPU time of each.

A frame of the off-screen scenes is ``RenderSession.render_at``: draw, read
back, copy out. The CPU time of a frame is over all the process's threads (a
CPU device draws on them). ``--json`` prints the record::

    {"tandril": VERSION, "frames": N,
     "machine": {"system": ..., "machine": ..., "cpus": N, "python": ..., "device": NAME or null},
     "results": [{"scene": NAME, "width": W, "height": H, "icons": N, "effect": NAME or null,
                  "fps": FLOAT, "cpu_ms": FLOAT, "error": null}, ...]}

(``fps`` of "live-overlay" counts committed frames; a scene that cannot run
here, for want of a device that draws effects, has null ``fps`` and
``cpu_ms`` and the reason in ``error``, and the command ends with status 1.) The scenes and their
timing are shared with bench/bench_effects.py, which prints each line
against the device's floor.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import time
from dataclasses import asdict, dataclass
from typing import Any, Callable, Optional

from . import (Canvas, Curve, Duration, Effect, IconAnimationSpec, Shader, ShaderSource, TandrilError,
               __version__, _tandril)

try:
    from . import VirtualDesktop
except ImportError:  # a Windows build without the virtual platform's libraries
    VirtualDesktop = None

BUILTINS = ("identity", "glitch", "particle-vortex", "dust-transfer", "silk-flow")
DEFAULT_FRAMES = 40


class RunFailed(Exception):
    """A live run that did not complete (its failure came through its handle)."""


@dataclass
class Result:
    scene: str
    width: int
    height: int
    icons: int
    effect: Optional[str]
    fps: Optional[float]
    cpu_ms: Optional[float]
    error: Optional[str] = None


def layout(i: int, t: float, columns: int) -> tuple[int, int]:
    col, row = i % columns, i // columns
    return 40 + col * 180 + round(60 * t), 40 + row * 200 + round(40 * t)


def effect(name: str) -> Effect:
    return Effect(Shader.compile(ShaderSource.builtin(name)))


def bench_desktop() -> VirtualDesktop:
    if VirtualDesktop is None:
        raise TandrilError("this build of tandril has no virtual desktop (built without Cairo, Pango and shaderc)")
    names = [f"document {i:02}.txt" for i in range(50)]
    return VirtualDesktop(icons=[{"name": n, "path": f"C:\\Users\\someone\\Desktop\\{n}"} for n in names])


def scene_fps(ctl: Any, icons: list[Any], canvas: Canvas, fx: Optional[Effect], frames: int, columns: int,
              times: tuple[float, float], ready: Optional[Callable[[Any, float], None]] = None) -> tuple[float, float]:
    """Frames per second and CPU milliseconds per frame, medians. `ready`
    is called with the session and a time mid-run once the pipelines are
    made, before the timing."""
    specs = [IconAnimationSpec(icon.id, layout(i, 1.0, columns), Duration.fixed(1.0), Curve.linear(), effect=fx)
             for i, icon in enumerate(icons)]
    positions = [(icon.id, layout(i, 0.0, columns)) for i, icon in enumerate(icons)]
    lo, hi = times
    stamps = [lo + (hi - lo) * i / max(1, frames - 1) for i in range(frames)]
    with ctl.prepare_scene(canvas, specs, positions) as session:
        session.render_at(stamps[0])  # pipelines compile at their first submit
        if ready:
            ready(session, (lo + hi) / 2)
        took, cpu = [], []
        for t in stamps:
            start, start_cpu = time.perf_counter(), time.process_time()
            session.render_at(t)
            took.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
    return 1.0 / statistics.median(took), 1000 * statistics.median(cpu)


def live_fps(desk: VirtualDesktop, ctl: Any, icons: list[Any], fx: Effect, seconds: float) -> tuple[float, float]:
    """Commits per second and CPU milliseconds per commit of one animate."""
    specs = [IconAnimationSpec(icon.id, (100 + 150 * (i % 5), 400 + 150 * (i // 5)), Duration.fixed(seconds),
                               Curve.linear(), effect=fx)
             for i, icon in enumerate(icons)]
    commits = desk.calls("IDCompositionDevice::Commit")
    start, start_cpu = time.perf_counter(), time.process_time()
    reason = ctl.animate(specs).wait()
    took, cpu = time.perf_counter() - start, time.process_time() - start_cpu
    if reason.kind != "completed":
        raise RunFailed(reason.message or f"the run ended: {reason.kind}")
    n = max(1, desk.calls("IDCompositionDevice::Commit") - commits)
    return n / took, 1000 * cpu / n


def run_scenes(frames: int, desk: Optional[VirtualDesktop] = None, progress: Callable[[str], None] = lambda _: None,
               ready: Optional[Callable[[str, Any, float], None]] = None,
               live_ready: Optional[Callable[[VirtualDesktop, Any, list[Any], Effect], None]] = None) -> list[Result]:
    """Every scene, in the order of the module's header, on `desk` (made by
    bench_desktop when not given). `ready` is handed the scene's name besides
    scene_fps's arguments; `live_ready` runs before the live overlay's
    timing."""
    desk = desk or bench_desktop()
    ctl = desk.controller()
    icons = ctl.list_icons()
    results: list[Result] = []

    def scene(name: str, canvas: Canvas, n: int, fx_name: Optional[str], columns: int,
              times: tuple[float, float]) -> None:
        progress(name)
        hook = (lambda session, t: ready(name, session, t)) if ready else None
        try:
            fps, cpu = scene_fps(ctl, icons[:n], canvas, effect(fx_name) if fx_name else None, frames, columns,
                                 times, hook)
        except TandrilError as e:  # a machine without a device for effects, say
            results.append(Result(name, canvas.width, canvas.height, n, fx_name, None, None, str(e)))
            return
        results.append(Result(name, canvas.width, canvas.height, n, fx_name, fps, cpu))

    full = Canvas(1920, 1080)
    scene("direct2d", full, 50, None, 10, (0.0, 1.0))
    scene("sprites", full, 50, "identity", 10, (0.0, 1.0))
    for name in BUILTINS:
        scene(name, Canvas(1280, 720), 10, name, 5, (0.3, 0.7))

    progress("live-overlay")
    screen = desk.monitors()[0]["bounds"]
    live = Result("live-overlay", screen[2] - screen[0], screen[3] - screen[1], 10, "glitch", None, None)
    try:
        glitch = effect("glitch")
        live_fps(desk, ctl, icons[:10], glitch, 0.2)  # pipelines compile at their first submit
        if live_ready:
            live_ready(desk, ctl, icons[:10], glitch)
        live.fps, live.cpu_ms = live_fps(desk, ctl, icons[:10], glitch, 2.0)
    except (TandrilError, RunFailed) as e:
        live.error = str(e)
    results.append(live)
    return results


def machine() -> dict[str, Any]:
    return {"system": platform.system(), "machine": platform.machine(), "cpus": os.cpu_count(),
            "python": platform.python_version(), "device": _tandril._graphics_device()}


def add_parser(sub: Any, formatter: type) -> None:
    p = sub.add_parser("bench", help="frames per second of the benchmark scenes on this machine",
                       formatter_class=formatter, description=__doc__.split("\n\n")[0] if __doc__ else None)
    p.add_argument("--frames", type=frame_count, default=DEFAULT_FRAMES,
                   help=f"frames timed per scene (default: {DEFAULT_FRAMES})")
    p.add_argument("--json", action="store_true", help="print the record as JSON on standard output")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")


def frame_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 1 <= value <= 10000:
        raise argparse.ArgumentTypeError(f"must be 1 to 10000 frames, got {text}")
    return value


def table(results: list[Result], info: dict[str, Any]) -> str:
    lines = [f"device: {info['device'] or 'none offering Vulkan 1.1'}; {info['cpus']} CPUs, {info['system']} "
             f"{info['machine']}",
             f"{'scene':<16}{'size':>11}{'icons':>7}  {'effect':<16}{'fps':>9}{'CPU ms':>9}"]
    for r in results:
        head = f"{r.scene:<16}{f'{r.width}x{r.height}':>11}{r.icons:>7}  {r.effect or '-':<16}"
        if r.fps is None or r.cpu_ms is None:
            lines.append(f"{head}  failed: {r.error}")
        else:
            lines.append(f"{head}{r.fps:>9.1f}{r.cpu_ms:>9.2f}")
    return "\n".join(lines)


def run(args: argparse.Namespace, out: Any) -> int:
    info = machine()
    results = run_scenes(args.frames, progress=lambda name: out.progress(f"bench: {name}"))
    out.status(f"bench: {len(results)} scenes, {args.frames} frames each")
    if args.json:
        out.json({"tandril": __version__, "frames": args.frames, "machine": info,
                  "results": [asdict(r) for r in results]})
    else:
        out.result(table(results, info))
    return 1 if any(r.error for r in results) else 0
