"""Time and peak-memory growth of one render_overlay_snapshot per DPI scale,
each in a fresh process: the cost follows the target's size, not the scale.

    python bench/bench_snapshot_scale.py [--size 64]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys

ONE = r"""
import json, resource, sys, time, tandril
size, scale = int(sys.argv[1]), float(sys.argv[2])
ctl = tandril.VirtualDesktop().controller()
first = ctl.list_icons()[0].id
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
ctl.render_overlay_snapshot(size, size, scale, [(first, (0, 0))])
seconds = time.perf_counter() - start
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"seconds": seconds, "peak_growth_mb": grown / 1024}))
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=64)
    args = parser.parse_args()
    print(f"{'dpi_scale':>10} {'seconds':>9} {'peak +MB':>9}")
    for scale in ("1", "6", "60", "600", "1000", "1e4", "inf"):
        done = subprocess.run([sys.executable, "-c", ONE, str(args.size), scale], capture_output=True, text=True,
                              check=True)
        r = json.loads(done.stdout)
        print(f"{scale:>10} {r['seconds']:9.3f} {r['peak_growth_mb']:9.1f}")


if __name__ == "__main__":
    main()
