"""Median time of Shader.compile for each built-in effect, against the floor
measured in the same run:

- floor: glslang's HLSL front end alone on the same program texts, in one
  process, with no legalisation, optimisation or validation
  (bench_compile_floor, built with -DTDR_BUILD_BENCH=ON); no compile of these
  texts with this compiler costs less.

and the median of `Effect.builtin` after its first call, which shares the
shader compiled then (its peer: the Shader.compile column).

    python bench/bench_compile.py [--repeat N] [--floor PATH]
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import subprocess
import time

from tandril import Effect, Shader, ShaderSource, _builtin_shader_catalog

DEFAULT_FLOOR = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "bench" / "bench_compile_floor"


def floor_medians(program: pathlib.Path, repeat: int) -> dict[str, float]:
    out = subprocess.run([str(program), str(repeat)], check=True, capture_output=True, text=True).stdout
    return {name: float(ms) for name, ms in (line.split() for line in out.splitlines())}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--floor", type=pathlib.Path, default=DEFAULT_FLOOR,
                        help="the bench_compile_floor program (default: %(default)s)")
    args = parser.parse_args()
    floor = floor_medians(args.floor, args.repeat) if args.floor.exists() else {}
    if not floor:
        print(f"no floor program at {args.floor}: build bench_compile_floor to compare")
    print(f"{'effect':<18}{'median ms':>10}{'min ms':>10}{'bytes':>10}{'builtin us':>11}{'floor ms':>10}"
          f"{'x floor':>9}")
    for _, name in _builtin_shader_catalog():
        source = ShaderSource.builtin(name)
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            shader = Shader.compile(source)
            times.append((time.perf_counter() - start) * 1000)
        median = statistics.median(times)
        Effect.builtin(name)
        shared = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            Effect.builtin(name)
            shared.append((time.perf_counter() - start) * 1e6)
        line = (f"{name:<18}{median:>10.2f}{min(times):>10.2f}{shader.bytecode_size:>10}"
                f"{statistics.median(shared):>11.1f}")
        if name in floor:
            line += f"{floor[name]:>10.2f}{median / floor[name]:>9.1f}"
        print(line)


if __name__ == "__main__":
    main()
