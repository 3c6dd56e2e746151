"""Median time of Shader.compile for each built-in effect.

    python bench/bench_compile.py [--repeat N]
"""

from __future__ import annotations

import argparse
import statistics
import time

from tandril import Shader, ShaderSource, _builtin_shader_catalog


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    print(f"{'effect':<18}{'median ms':>10}{'min ms':>10}{'bytes':>10}")
    for _, name in _builtin_shader_catalog():
        source = ShaderSource.builtin(name)
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            shader = Shader.compile(source)
            times.append((time.perf_counter() - start) * 1000)
        print(f"{name:<18}{statistics.median(times):>10.2f}{min(times):>10.2f}{shader.bytecode_size:>10}")


if __name__ == "__main__":
    main()
