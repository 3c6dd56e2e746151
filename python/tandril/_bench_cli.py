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

On the native desktop ``tandril doctor --bench`` also runs the same lines
there (native_scenes): the off-screen scenes on the real Direct3D device
with the desktop's own icons (as many as each scene has, at most), and a
live overlay run on three of them, out and back, that ends where they
began; its frames are counted by the run's tick callback.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import time
from dataclasses import asdict, dataclass
from typing import Any, Callable, Optional

from . import (Canvas, Curve, Duration, Effect, IconAnimationSpec, Shader, ShaderSource, TandrilError, __version__,
               _tandril)

try:
    from ._tandril import VirtualDesktop
except ImportError:  # a Windows build without the virtual platform's libraries
    VirtualDesktop = None  # type: ignore[assignment, misc]

NO_VIRTUAL_DESKTOP = "this build of tandril has no virtual desktop (built without Cairo, Pango and shaderc)"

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


def bench_desktop() -> Any:
    names = [f"document {i:02}.txt" for i in range(50)]
    return VirtualDesktop(icons=[{"name": n, "path": f"C:\\Users\\someone\\Desktop\\{n}"} for n in names])


def scene_fps(ctl: Any, icons: list[Any], canvas: Canvas, fx: Optional[Effect], frames: int, columns: int,
              times: tuple[float, float], ready: Optional[Callable[[Any, float], None]] = None,
              check: Callable[[], None] = lambda: None) -> tuple[float, float]:
    """Frames per second and CPU milliseconds per frame, medians. `ready`
    is called with the session and a time mid-run once the pipelines are
    made, before the timing; `check` before each frame (it raises to stop:
    a signal, say)."""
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
            check()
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


# The off-screen scenes: name, canvas, icons, effect, layout columns and the
# stretch of the run timed.
OFFSCREEN = ([("direct2d", 1920, 1080, 50, None, 10, (0.0, 1.0)),
              ("sprites", 1920, 1080, 50, "identity", 10, (0.0, 1.0))]
             + [(name, 1280, 720, 10, name, 5, (0.3, 0.7)) for name in BUILTINS])
LIVE = ("live-overlay", 1920, 1080, 10, "glitch")
# How many of a person's own icons the live run on the native desktop moves.
NATIVE_LIVE_ICONS = 3


def scene_table() -> list[tuple[str, int, int, int, Optional[str]]]:
    """Every scene's name, size, icons and effect, in the order they run."""
    return [row[:5] for row in OFFSCREEN] + [LIVE]


def offscreen_scenes(ctl: Any, icons: list[Any], frames: int, progress: Callable[[str], None],
                     ready: Optional[Callable[[str, Any, float], None]] = None,
                     check: Callable[[], None] = lambda: None) -> list[Result]:
    """The off-screen scenes with `icons` (as many of them as each scene
    has, at most)."""
    results: list[Result] = []
    for name, width, height, count, fx_name, columns, times in OFFSCREEN:
        check()
        progress(name)
        n = min(count, len(icons))
        hook = (lambda session, t, name=name: ready(name, session, t)) if ready else None
        try:
            fps, cpu = scene_fps(ctl, icons[:n], Canvas(width, height), effect(fx_name) if fx_name else None,
                                 frames, columns, times, hook, check)
        except TandrilError as e:  # a machine without a device for effects, say
            results.append(Result(name, width, height, n, fx_name, None, None, str(e)))
            continue
        results.append(Result(name, width, height, n, fx_name, fps, cpu))
    return results


def run_scenes(frames: int, desk: Any = None, progress: Callable[[str], None] = lambda _: None,
               ready: Optional[Callable[[str, Any, float], None]] = None,
               live_ready: Optional[Callable[[Any, Any, list[Any], Effect], None]] = None,
               check: Callable[[], None] = lambda: None) -> list[Result]:
    """Every scene, in the order of the module's header, on `desk` (a
    VirtualDesktop, made by bench_desktop when not given). `ready` is handed
    the scene's name besides scene_fps's arguments; `live_ready` runs before
    the live overlay's timing; `check` between frames and runs, raising to
    stop. In a build without the virtual desktop every scene fails, saying
    so."""
    if desk is None and VirtualDesktop is None:
        return [Result(name, w, h, n, fx, None, None, NO_VIRTUAL_DESKTOP) for name, w, h, n, fx in scene_table()]
    desk = desk or bench_desktop()
    ctl = desk.controller()
    icons = ctl.list_icons()
    results = offscreen_scenes(ctl, icons, frames, progress, ready, check)

    check()
    progress("live-overlay")
    screen = desk.monitors()[0]["bounds"]
    name, _, _, n, fx_name = LIVE
    live = Result(name, screen[2] - screen[0], screen[3] - screen[1], n, fx_name, None, None)
    try:
        glitch = effect("glitch")
        live_fps(desk, ctl, icons[:n], glitch, 0.2)  # pipelines compile at their first submit
        check()
        if live_ready:
            live_ready(desk, ctl, icons[:n], glitch)
        live.fps, live.cpu_ms = live_fps(desk, ctl, icons[:n], glitch, 2.0)
    except (TandrilError, RunFailed) as e:
        live.error = str(e)
    results.append(live)
    return results


def ticked_fps(ctl: Any, specs: list[IconAnimationSpec]) -> tuple[float, float, int]:
    """Frames per second, CPU milliseconds per frame and frames counted of
    one animate, counted by its tick callback (which the worker calls after
    each frame), for a desktop whose commits cannot be counted from here."""
    ticks: list[float] = []
    start_cpu = time.process_time()
    handle = ctl.animate(specs)
    handle.on_tick(lambda _: ticks.append(time.perf_counter()))
    reason = handle.wait()
    cpu = time.process_time() - start_cpu
    if reason.kind != "completed":
        raise RunFailed(reason.message or f"the run ended: {reason.kind}")
    if len(ticks) < 2:
        raise RunFailed(f"the run drew {len(ticks)} frames")
    return (len(ticks) - 1) / (ticks[-1] - ticks[0]), 1000 * cpu / len(ticks), len(ticks)


def native_scenes(ctl: Any, frames: int, progress: Callable[[str], None] = lambda _: None,
                  check: Callable[[], None] = lambda: None) -> list[Result]:
    """The scenes on the desktop `ctl` drives, on its own device: the
    off-screen ones with the desktop's own icons (as many as each scene has,
    at most), then a live overlay run on a few of them, out and back, that
    ends where they began. Its frames are counted by the tick callback, over
    the run back (the run out compiles the pipelines)."""
    try:
        icons = ctl.list_icons()
        bounds = ctl.desktop_info().bounds
        if not icons:
            raise RunFailed("the desktop has no icon to draw")
    except (TandrilError, RunFailed) as e:
        return [Result(name, w, h, 0, fx, None, None, str(e)) for name, w, h, n, fx in scene_table()]
    results = offscreen_scenes(ctl, icons, frames, progress, check=check)

    check()
    progress("live-overlay")
    few = icons[:NATIVE_LIVE_ICONS]
    name, _, _, _, fx_name = LIVE
    live = Result(name, bounds.right - bounds.left, bounds.bottom - bounds.top, len(few), fx_name, None, None)
    failure, left = None, None
    try:
        glitch = effect("glitch")

        def specs(to: Callable[[tuple[int, int]], tuple[int, int]]) -> list[IconAnimationSpec]:
            return [IconAnimationSpec(i.id, to(i.position), Duration.fixed(1.0), Curve.linear(), effect=glitch)
                    for i in few]

        ticked_fps(ctl, specs(lambda p: (p[0] + 40, p[1])))
        live.fps, live.cpu_ms, _ = ticked_fps(ctl, specs(lambda p: p))
    except (TandrilError, RunFailed) as e:
        failure = str(e)
    finally:
        # A run that failed either way leaves a person's icons where they
        # were, not 40 pixels off.
        left = put_back(ctl, few)
    live.error = "; ".join(e for e in (failure, left) if e) or None
    results.append(live)
    return results


def put_back(ctl: Any, icons: list[Any]) -> Optional[str]:
    """Moves the icons a run left away from where they were back at once.
    None when every one was where it began; else what was found and done."""
    def away() -> list[Any]:
        now = {i.id: i.position for i in ctl.list_icons()}
        return [i for i in icons if now.get(i.id) != i.position]

    names = ""
    try:
        moved = away()
        if not moved:
            return None
        names = ", ".join(i.display_name for i in moved)
        ctl.set_positions([(i.id, i.position) for i in moved])
        still = away()
    except TandrilError as e:
        return f"{names or 'the icons'} did not end where they began, and could not be put back: {e}"
    if still:
        return (f"{names} did not end where they began, and {', '.join(i.display_name for i in still)} "
                "could not be put back")
    return f"{names} did not end where they began; put back"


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


def record(frames: int, progress: Callable[[str], None] = lambda _: None,
           check: Callable[[], None] = lambda: None) -> dict[str, Any]:
    """Every scene run on this machine: the record ``--json`` prints.
    `check` raises to stop it between frames (Ctrl-C)."""
    info = machine()
    results = run_scenes(frames, progress=progress, check=check)
    return {"tandril": __version__, "frames": frames, "machine": info, "results": [asdict(r) for r in results]}


def record_table(rec: dict[str, Any]) -> str:
    return table([Result(**r) for r in rec["results"]], rec["machine"])


def failed(rec: dict[str, Any]) -> bool:
    """Whether a scene of the record could not run."""
    return any(r["error"] for r in rec["results"])


def run(args: argparse.Namespace, out: Any, check: Callable[[], None] = lambda: None) -> int:
    rec = record(args.frames, lambda name: out.progress(f"bench: {name}"), check)
    out.status(f"bench: {len(rec['results'])} scenes, {args.frames} frames each")
    if args.json:
        out.json(rec)
    else:
        out.result(record_table(rec))
    return 1 if failed(rec) else 0
