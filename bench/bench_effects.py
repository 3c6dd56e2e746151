"""Frames per second of the sprite renderer, in one run:

- a 1920x1080 scene of 50 icons with labels drawn by the sprite renderer
  (every icon with the identity effect, so every frame goes through it)
  against the same scene on the Direct2D path (no effect);
- each built-in effect at 1280x720 with 10 icons, mid-run;
- a live run on the overlay of a 1920x1080 desktop: 10 icons with glitch,
  frames committed per second (the tick loop asks for 100) and the CPU time
  of each.

A frame is RenderSession.render_at: draw, read back, copy out. Besides frames
per second (wall clock) each line gives the CPU time of a frame over all of
the process's threads (lavapipe draws on the CPU), which a shared machine
disturbs less. Run without the validation layer (it is off unless
TDR_VULKAN_VALIDATION=1).

    python bench/bench_effects.py [--frames N]
"""

from __future__ import annotations

import argparse
import statistics
import time

from tandril import Canvas, Curve, Duration, Effect, IconAnimationSpec, Shader, ShaderSource, VirtualDesktop

BUILTINS = ["identity", "glitch", "particle-vortex", "dust-transfer", "silk-flow"]


def layout(i: int, t: float, columns: int) -> tuple[int, int]:
    col, row = i % columns, i // columns
    return 40 + col * 180 + round(60 * t), 40 + row * 200 + round(40 * t)


def fps(ctl, icons, canvas: Canvas, effect: Effect | None, frames: int, columns: int,
        times: tuple[float, float]) -> tuple[float, float]:
    """Frames per second and CPU milliseconds per frame, medians."""
    specs = [IconAnimationSpec(icon.id, layout(i, 1.0, columns), Duration.fixed(1.0), Curve.linear(), effect=effect)
             for i, icon in enumerate(icons)]
    positions = [(icon.id, layout(i, 0.0, columns)) for i, icon in enumerate(icons)]
    lo, hi = times
    stamps = [lo + (hi - lo) * i / max(1, frames - 1) for i in range(frames)]
    with ctl.prepare_scene(canvas, specs, positions) as session:
        session.render_at(stamps[0])  # pipelines compile at their first submit
        took, cpu = [], []
        for t in stamps:
            start, start_cpu = time.perf_counter(), time.process_time()
            session.render_at(t)
            took.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
    return 1.0 / statistics.median(took), 1000 * statistics.median(cpu)


def live(desk, ctl, icons, effect: Effect, seconds: float) -> tuple[float, float]:
    """Commits per second and CPU milliseconds per commit of one animate."""
    specs = [IconAnimationSpec(icon.id, (100 + 150 * (i % 5), 400 + 150 * (i // 5)), Duration.fixed(seconds),
                               Curve.linear(), effect=effect)
             for i, icon in enumerate(icons)]
    commits = desk.calls("IDCompositionDevice::Commit")
    start, start_cpu = time.perf_counter(), time.process_time()
    ctl.animate(specs).wait()
    took, cpu = time.perf_counter() - start, time.process_time() - start_cpu
    n = max(1, desk.calls("IDCompositionDevice::Commit") - commits)
    return n / took, 1000 * cpu / n


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=40)
    args = parser.parse_args()

    names = [f"document {i:02}.txt" for i in range(50)]
    desk = VirtualDesktop(icons=[{"name": n, "path": f"C:\\Users\\someone\\Desktop\\{n}"} for n in names])
    ctl = desk.controller()
    icons = ctl.list_icons()

    def effect(name: str) -> Effect:
        return Effect(Shader.compile(ShaderSource.builtin(name)))

    full = Canvas(1920, 1080)
    direct2d, d2d_cpu = fps(ctl, icons, full, None, args.frames, 10, (0.0, 1.0))
    sprites, sprite_cpu = fps(ctl, icons, full, effect("identity"), args.frames, 10, (0.0, 1.0))
    print(f"1920x1080, 50 icons: Direct2D path {direct2d:.1f} fps ({d2d_cpu:.1f} ms CPU), sprite renderer "
          f"{sprites:.1f} fps ({sprite_cpu:.1f} ms CPU): {sprites / direct2d:.2f} x (target >= 0.5 x)")

    for name in BUILTINS:
        # Mid-run, where every effect is at full strength.
        rate, cpu = fps(ctl, icons[:10], Canvas(1280, 720), effect(name), args.frames, 5, (0.3, 0.7))
        print(f"1280x720, 10 icons, {name}: {rate:.1f} fps ({cpu:.1f} ms CPU) (target >= 30)")

    live(desk, ctl, icons[:10], effect("glitch"), 0.2)  # pipelines compile at their first submit
    rate, cpu = live(desk, ctl, icons[:10], effect("glitch"), 2.0)
    print(f"live overlay, 10 icons, glitch: {rate:.1f} commits per second ({cpu:.1f} ms CPU each)")


if __name__ == "__main__":
    main()
