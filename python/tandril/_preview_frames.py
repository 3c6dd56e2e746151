"""Frames of a preview rendered several at once, handed on in order.

A scene's frame depends only on its time, so a long preview can render the
frames of several prepared scenes (each on a controller of its own, whose
worker renders while Python waits without the interpreter lock) at once.
`in_order` keeps a few frames per scene done or under way, never more, and
hands them on in the order of their times, so the writers still take one
frame after another.
"""

from __future__ import annotations

import collections
import os
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Callable, Iterator, Sequence, TypeVar

T = TypeVar("T")

MOST_LANES = 8
# Frames done or under way, with their converted copies, stay within this.
IN_FLIGHT_BYTES = 512 << 20
AHEAD_PER_LANE = 2
# A scene of its own costs its preparation (artwork, atlas, pipelines): a
# lane is worth it for this many frames.
FRAMES_PER_LANE = 12


def lanes_for(frames: int, frame_bytes: int, cpus: int | None = None) -> int:
    """How many scenes render at once: one per core, at most MOST_LANES and
    one per FRAMES_PER_LANE frames, with every frame in flight (a frame, its
    RGB copy and the scene's target) within IN_FLIGHT_BYTES."""
    cpus = cpus if cpus is not None else (os.cpu_count() or 1)
    per_lane = max(1, frame_bytes) * (AHEAD_PER_LANE * 2 + 2)
    return max(1, min(cpus, MOST_LANES, frames // FRAMES_PER_LANE, IN_FLIGHT_BYTES // per_lane))


def in_order(render: Callable[[int, float], T], lanes: int, times: Sequence[float]) -> Iterator[T]:
    """render(lane, t) for every time, the i-th on lane i mod `lanes`; each
    lane renders its frames one after another on a thread of its own. The
    results come in the order of `times`. Closing the iterator early stops
    every lane before it returns; an error (a frame's, or one raised while it
    waits, as by a signal) cancels what has not started and returns at
    once."""
    pools = [ThreadPoolExecutor(max_workers=1, thread_name_prefix=f"tandril-preview-{k}") for k in range(lanes)]
    pending: collections.deque[Future[T]] = collections.deque()
    ahead = lanes * AHEAD_PER_LANE
    wait = True
    try:
        for i, t in enumerate(times):
            pending.append(pools[i % lanes].submit(render, i % lanes, t))
            if len(pending) >= ahead:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
    except GeneratorExit:
        raise
    except BaseException:
        # Given up (a signal, or a frame that failed): the frames under way
        # are not waited for, since a heavy shader's may last until the
        # device's watchdog ends it; their scenes' own close waits for them.
        wait = False
        raise
    finally:
        for f in pending:
            f.cancel()
        for pool in pools:
            pool.shutdown(wait=wait, cancel_futures=True)
