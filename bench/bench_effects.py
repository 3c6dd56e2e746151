"""Frames per second of the sprite renderer, in one run, each line against
the device's floor:

- a 1920x1080 scene of 50 icons with labels drawn by the sprite renderer
  (every icon with the identity effect, so every frame goes through it),
  and the same scene on the Direct2D path (no effect);
- each built-in effect at 1280x720 with 10 icons, mid-run;
- a live run on the overlay of a 1920x1080 desktop: 10 icons with glitch,
  frames committed per second (the tick loop asks for 100) and the CPU time
  of each.

The scenes are those of `tandril bench` (tandril/_bench_cli.py). A frame is
RenderSession.render_at: draw, read back, copy out. Besides frames per
second (wall clock) each line gives the CPU time of a frame over all of the
process's threads (lavapipe draws on the CPU), which a shared machine
disturbs less.

The floor (bench/vulkan_floor, built with -DTDR_BUILD_BENCH=ON) replays one
frame's draws, recorded on the virtual desktop, with the least Vulkan work
on the same device: one render pass, the same draws, one read-back in the
same submit. "pass-through" draws every instance's cell with a pass-through
program; "own shaders" runs the effect's own compiled programs, which
separates what the shaders cost from what we add around them. "x floor" is
the floor's frames per second over ours (1.0: as fast as the device allows)
and "x CPU" our CPU time per frame over the floor's, which a loaded machine
disturbs less;
"same frame" says whether the floor's replay with the effect's own programs
drew our frame's pixels (within one step of rounding), which shows that it
did the same work.
The live overlay is paced by the tick loop, so its line compares CPU time
per frame only. Run without the validation layer (it is off unless
TDR_VULKAN_VALIDATION=1).

    python bench/bench_effects.py [--frames N] [--floor PATH]
"""

from __future__ import annotations

import argparse
import pathlib
import struct
import subprocess
import tempfile
from typing import Any, Optional

from tandril import _bench_cli

DEFAULT_FLOOR = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "bench" / "vulkan_floor"


def trailing_recorded(desk: Any) -> list[dict[str, Any]]:
    """The last run of draws that recorded their inputs."""
    draws = desk.draw_calls()
    end = len(draws)
    start = end
    while start > 0 and draws[start - 1]["inputs"] is not None:
        start -= 1
    return draws[start:end]


def pack(draws: list[dict[str, Any]]) -> bytes:
    """The floor program's file (its header describes it)."""
    out = [struct.pack("<4sII", b"TDRF", 1, len(draws))]

    def blob(b: bytes) -> bytes:
        return struct.pack("<I", len(b)) + b

    for d in draws:
        i = d["inputs"]
        out.append(struct.pack("<6I", *i["target"], d["vertices"], d["instances"], i["topology"], i["stride"]))
        out.append(struct.pack("<8I", *i["blend"]))
        out.append(struct.pack("<I", len(i["attributes"])))
        out.extend(struct.pack("<3I", *a) for a in i["attributes"])
        for key in ("instance_data", "canvas", "values", "vertex_code", "pixel_code"):
            out.append(blob(i[key]))
        out.append(blob(i["vertex_entry"].encode()))
        out.append(blob(i["pixel_entry"].encode()))
        out.append(struct.pack("<2I", *i["texture_size"]))
        out.append(blob(i["texture"]))
    return b"".join(out)


class Floors:
    """Records a frame's draws and runs the floor program on them."""

    def __init__(self, program: pathlib.Path, frames: int, folder: pathlib.Path) -> None:
        self.program, self.frames, self.folder = program, frames, folder
        self.found: dict[str, tuple[Optional[tuple[float, float]], Optional[tuple[float, float]]]] = {}
        self.differences: dict[str, int] = {}
        self.device = ""

    def measure(self, name: str, draws: list[dict[str, Any]], frame: Optional[bytes] = None) -> None:
        if not draws or not self.program.exists():
            return
        path = self.folder / f"{name}.draws"
        path.write_bytes(pack(draws))
        replay = self.folder / f"{name}.bgra"
        self.found[name] = (self._run(path, []), self._run(path, ["--own-shaders", "--write", str(replay)]))
        if frame is not None and replay.exists():
            # With its own programs the floor draws the very frame: how many
            # bytes differ by more than one step of rounding.
            theirs = replay.read_bytes()
            self.differences[name] = (len(frame) if len(theirs) != len(frame)
                                      else sum(abs(a - b) > 1 for a, b in zip(frame, theirs)))

    def _run(self, path: pathlib.Path, extra: list[str]) -> Optional[tuple[float, float]]:
        done = subprocess.run([str(self.program), str(path), "--frames", str(self.frames), *extra],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(f"floor of {path.stem}{' ' + extra[0] if extra else ''}: {done.stderr.strip()}")
            return None
        fps, cpu, device = done.stdout.split(maxsplit=2)
        self.device = device.strip()
        return float(fps), float(cpu)

    def scene_ready(self, desk: Any) -> Any:
        def ready(name: str, session: Any, t: float) -> None:
            if name == "direct2d":
                return  # no draws: the Direct2D path does not touch the device
            desk.keep_draw_inputs(True)
            frame = bytes(session.render_at(t).pixels)
            desk.keep_draw_inputs(False)
            self.measure(name, trailing_recorded(desk), frame)
        return ready

    def live_ready(self, desk: Any, ctl: Any, icons: list[Any], fx: Any) -> None:
        # One short run recorded; its frames draw alike, so its last frame's
        # draws are the last (draws / commits) of them.
        commits = desk.calls("IDCompositionDevice::Commit")
        desk.keep_draw_inputs(True)
        _bench_cli.live_fps(desk, ctl, icons, fx, 0.2)
        desk.keep_draw_inputs(False)
        draws = trailing_recorded(desk)
        n = max(1, desk.calls("IDCompositionDevice::Commit") - commits)
        per_frame = max(1, len(draws) // n)
        self.measure("live-overlay", draws[-per_frame:])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=40)
    parser.add_argument("--floor", type=pathlib.Path, default=DEFAULT_FLOOR,
                        help="the vulkan_floor program (default: %(default)s)")
    args = parser.parse_args()
    if not args.floor.exists():
        print(f"no floor program at {args.floor}: build vulkan_floor (-DTDR_BUILD_BENCH=ON) to compare")

    desk = _bench_cli.bench_desktop()
    with tempfile.TemporaryDirectory() as folder:
        floors = Floors(args.floor, args.frames, pathlib.Path(folder))
        results = _bench_cli.run_scenes(args.frames, desk, ready=floors.scene_ready(desk),
                                        live_ready=floors.live_ready)

    print(f"device: {floors.device or _bench_cli.machine()['device']}")
    print(f"{'scene':<30}{'fps':>8}{'CPU ms':>8} |{'floor':>8}{'CPU ms':>8}{'x floor':>8}{'x CPU':>7} |"
          f"{'own shaders':>12}{'CPU ms':>8}{'x floor':>8}{'x CPU':>7}")
    d2d = next(r for r in results if r.scene == "direct2d")
    for r in results:
        if r.fps is None or r.cpu_ms is None:
            print(f"{r.scene}: {r.error}")
            continue
        label = f"{'live ' if r.scene == 'live-overlay' else ''}{r.width}x{r.height} {r.icons} {r.effect or 'Direct2D'}"
        line = f"{label:<30}{r.fps:>8.1f}{r.cpu_ms:>8.2f}"
        for k, floor in enumerate(floors.found.get(r.scene, ())):
            width = 8 if k == 0 else 12
            if floor is None:
                line += f" |{'-':>{width}}{'-':>8}{'-':>8}{'-':>7}"
                continue
            fps, cpu = floor
            # Paced by the tick loop, the live line has no wall-clock ratio.
            ratio = f"{fps / r.fps:>8.2f}" if r.scene != "live-overlay" else f"{'-':>8}"
            line += f" |{fps:>{width}.1f}{cpu:>8.2f}{ratio}{r.cpu_ms / cpu:>7.2f}"
        if r.scene in floors.differences:
            line += f"   same frame: {'yes' if floors.differences[r.scene] == 0 else 'no'}"
        if r.scene == "sprites":
            line += f", {r.fps / d2d.fps:.2f} x the Direct2D path"
        print(line)

if __name__ == "__main__":
    main()
