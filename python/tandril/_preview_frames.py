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
from concurrent.futures import wait as wait_for_all
from typing import Callable, Iterator, Optional, Sequence, TypeVar

T = TypeVar("T")

MOST_LANES = 8
# Frames done or under way, with their converted copies, stay within this.
IN_FLIGHT_BYTES = 512 << 20
AHEAD_PER_LANE = 2
# A scene of its own costs its preparation (artwork, atlas, pipelines): a
# lane is worth it for this many frames.
FRAMES_PER_LANE = 12


def hang_first(errors: list[Exception]) -> Exception:
    """The scenes share the GPU: when one scene's work hangs it, the frames
    of the others fail too, saying only that the device was removed. The
    error that names the hang (DXGI_ERROR_DEVICE_HUNG) says why."""
    return next((e for e in errors if "0x887A0006" in str(e)), errors[0])


def lanes_for(frames: int, frame_bytes: int, cpus: int | None = None) -> int:
    """How many scenes render at once: one per core, at most MOST_LANES and
    one per FRAMES_PER_LANE frames, with every frame in flight (a frame, its
    RGB copy and the scene's target) within IN_FLIGHT_BYTES."""
    cpus = cpus if cpus is not None else (os.cpu_count() or 1)
    per_lane = max(1, frame_bytes) * (AHEAD_PER_LANE * 2 + 2)
    return max(1, min(cpus, MOST_LANES, frames // FRAMES_PER_LANE, IN_FLIGHT_BYTES // per_lane))


def in_order(render: Callable[[int, float], T], lanes: int, times: Sequence[float],
             cause: Optional[Callable[[list[Exception]], Exception]] = None) -> Iterator[T]:
    """render(lane, t) for every time, the i-th on lane i mod `lanes`; each
    lane renders its frames one after another on a thread of its own. The
    results come in the order of `times`. Closing the iterator early stops
    every lane before it returns; an error (a frame's, or one raised while it
    waits, as by a signal) cancels what has not started and returns at
    once. With `cause`, a frame's error first waits for the frames under way
    and raises what `cause` picks from all their errors, the first frame's
    first: one scene's failure can be the consequence of another's."""
    pools = [ThreadPoolExecutor(max_workers=1, thread_name_prefix=f"tandril-preview-{k}") for k in range(lanes)]
    pending: collections.deque[Future[T]] = collections.deque()
    ahead = lanes * AHEAD_PER_LANE
    wait = True
    awaited: Future[T] | None = None
    try:
        for i, t in enumerate(times):
            pending.append(pools[i % lanes].submit(render, i % lanes, t))
            if len(pending) >= ahead:
                awaited = pending.popleft()
                yield awaited.result()
        while pending:
            awaited = pending.popleft()
            yield awaited.result()
    except GeneratorExit:
        raise
    except Exception as e:
        # A frame's own error, not one raised while waiting for it.
        if cause is None or awaited is None or not awaited.done() or awaited.exception() is not e:
            wait = False
            raise
        wait = False  # a signal now still ends the wait at once
        under_way = [f for f in pending if not f.cancel()]
        wait_for_all(under_way)
        chosen = cause([e, *(x for f in under_way if isinstance(x := f.exception(), Exception))])
        if chosen is e:
            raise
        raise chosen from None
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
