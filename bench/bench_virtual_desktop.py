"""Round trips from Python to a 500-icon virtual desktop: list_icons, and
set_positions of 500 moves. Median, p90 and max in milliseconds, each beside
a floor measured in the same run:

- list_icons: 500 records of the same four fields made in Python from values
  already at hand, the least a listing that hands out 500 objects costs;
- set_positions: building the list of 500 moves alone, the caller's own share
  of the timed call.

    python bench/bench_virtual_desktop.py [--icons N] [--repeat N]
"""

from __future__ import annotations

import argparse
import statistics
import time

from tandril import VirtualDesktop


def measure(fn, repeat: int) -> list[float]:
    fn()  # warm: connection, caches
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return sorted(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--icons", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=200)
    args = parser.parse_args()

    # A 4K monitor holds 500 cells of 75 x 100 on its 51 x 21 grid.
    icons = [
        {"name": f"file {i:03}.txt", "path": f"C:\\Users\\someone\\Desktop\\file {i:03}.txt",
         "position": (12 + 75 * (i // 21), 4 + 100 * (i % 21))}
        for i in range(args.icons)
    ]
    desk = VirtualDesktop(monitors=[{"bounds": (0, 0, 3840, 2160), "work_area": (0, 0, 3840, 2120)}], icons=icons)
    ctl = desk.controller()
    ids = [s.id for s in ctl.list_icons()]
    flip = [False]

    def move_all() -> None:
        # Alternate between two layouts so every call really moves every icon.
        d = 1 if flip[0] else 0
        flip[0] = not flip[0]
        ctl.set_positions([(icon_id, (12 + 75 * (i // 21) + d, 4 + 100 * (i % 21))) for i, icon_id in enumerate(ids)])

    listed = [(s.id, s.display_name, s.path, s.position) for s in ctl.list_icons()]

    def records() -> None:
        [(i, n, p, (xy[0], xy[1])) for i, n, p, xy in listed]

    def moves_alone() -> None:
        d = 1 if flip[0] else 0
        flip[0] = not flip[0]
        [(icon_id, (12 + 75 * (i // 21) + d, 4 + 100 * (i % 21))) for i, icon_id in enumerate(ids)]

    print(f"{'operation':<34}{'median ms':>10}{'p90 ms':>10}{'max ms':>10}{'x floor':>9}")
    for name, fn, floor_name, floor_fn in (
            ("list_icons", ctl.list_icons, f"  floor: {len(listed)} records in Python", records),
            (f"set_positions ({len(ids)} moves)", move_all, "  floor: the moves list alone", moves_alone)):
        # Interleaved rounds, so that both see the same machine.
        t, f = [], []
        for _ in range(5):
            t += measure(fn, args.repeat // 5)
            f += measure(floor_fn, args.repeat // 5)
        t.sort()
        f.sort()
        for label, v in ((name, t), (floor_name, f)):
            print(f"{label:<34}{statistics.median(v):>10.3f}{v[int(len(v) * 0.9)]:>10.3f}{v[-1]:>10.3f}"
                  f"{statistics.median(v) / statistics.median(f):>9.2f}")


if __name__ == "__main__":
    main()
