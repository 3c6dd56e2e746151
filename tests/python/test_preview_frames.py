"""Preview frames rendered several at once: handed on in order, each scene
used by one thread at a time, a bounded number in flight, and every lane
stopped when the reader stops."""

from __future__ import annotations

import functools
import random
import signal
import threading
import time
from pathlib import Path

import pytest

from tandril import _preview_frames
from tandril.__main__ import main


class Recorder:
    """A render that takes a little while and notes what overlaps."""

    def __init__(self, fail_at: float | None = None) -> None:
        self.lock = threading.Lock()
        self.busy: set[int] = set()
        self.overlapped_lane = False
        self.started: list[float] = []
        self.in_flight = 0
        self.most_in_flight = 0
        self.fail_at = fail_at
        self.rng = random.Random(7)

    def __call__(self, lane: int, t: float) -> tuple[int, float]:
        with self.lock:
            if lane in self.busy:
                self.overlapped_lane = True
            self.busy.add(lane)
            self.started.append(t)
            self.in_flight += 1
            self.most_in_flight = max(self.most_in_flight, self.in_flight)
            pause = self.rng.uniform(0, 0.004)
        time.sleep(pause)
        with self.lock:
            self.busy.discard(lane)
        if t == self.fail_at:
            raise RuntimeError(f"frame {t} failed")
        return lane, t

    def handed_on(self) -> None:
        with self.lock:
            self.in_flight -= 1


@pytest.mark.parametrize("lanes", [1, 3, 8])
def test_frames_come_in_order_with_each_lane_one_at_a_time(lanes: int) -> None:
    times = [i / 10 for i in range(50)]
    r = Recorder()
    got = []
    for lane, t in _preview_frames.in_order(r, lanes, times):
        got.append((lane, t))
        r.handed_on()
        time.sleep(0.001)  # a slow writer: the lanes must wait for it
    assert got == [(i % lanes, t) for i, t in enumerate(times)]
    assert not r.overlapped_lane
    assert r.most_in_flight <= lanes * _preview_frames.AHEAD_PER_LANE


def test_stopping_early_or_a_failed_frame_stops_every_lane() -> None:
    times = [float(i) for i in range(100)]
    r = Recorder()
    frames = _preview_frames.in_order(r, 4, times)
    for _ in range(5):
        next(frames)
    frames.close()
    started = len(r.started)
    time.sleep(0.05)
    assert len(r.started) == started < 5 + 4 * _preview_frames.AHEAD_PER_LANE + 1

    r = Recorder(fail_at=7.0)
    with pytest.raises(RuntimeError, match="frame 7.0 failed"):
        for _ in _preview_frames.in_order(r, 4, times):
            pass
    started = len(r.started)
    time.sleep(0.05)
    assert len(r.started) == started < 100


def test_a_frame_that_failed_because_of_another_raises_the_others_cause() -> None:
    # Frame 1 fails as soon as frame 2, under way on the other lane, has
    # done what ends the device they share; frame 2 says so a little later.
    def render(ended: threading.Event, lane: int, t: float) -> float:
        if t == 1.0:
            ended.wait(5)
            raise RuntimeError("device removed")
        if t == 2.0:
            ended.set()
            time.sleep(0.1)
            raise RuntimeError("device hung")
        return t

    def hung(errors: list[Exception]) -> Exception:
        return next((e for e in errors if "hung" in str(e)), errors[0])

    times = [float(i) for i in range(40)]
    for cause, message in [(None, "device removed"), (hung, "device hung")]:
        with pytest.raises(RuntimeError, match=message):
            list(_preview_frames.in_order(functools.partial(render, threading.Event()), 2, times, cause=cause))


def test_a_signal_while_waiting_for_a_frame_waits_for_nothing() -> None:
    class Interrupted(Exception):
        pass

    def interrupt(*_: object) -> None:
        raise Interrupted()

    def slow(lane: int, t: float) -> float:
        time.sleep(1.0)
        return t

    frames = _preview_frames.in_order(slow, 2, [float(i) for i in range(8)], cause=lambda errors: errors[-1])
    previous = signal.signal(signal.SIGALRM, interrupt)
    start = time.monotonic()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(Interrupted):
            next(frames)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert time.monotonic() - start < 0.9


@pytest.mark.parametrize("frames,frame_bytes,cpus,lanes", [
    (25, 960 * 540 * 4, 16, 2),        # a short preview: a lane per 12 frames
    (120, 960 * 540 * 4, 16, 8),       # a long one: at most 8
    (120, 960 * 540 * 4, 3, 3),        # no more than the cores
    (5, 960 * 540 * 4, 16, 1),
    (1000, 3840 * 2160 * 4, 16, 2),    # big frames: what is in flight stays bounded
    (1000, 8192 * 8192 * 4, 16, 1),
])
def test_lanes_by_frames_cores_and_memory(frames: int, frame_bytes: int, cpus: int, lanes: int) -> None:
    got = _preview_frames.lanes_for(frames, frame_bytes, cpus)
    assert got == lanes
    in_flight = got * frame_bytes * (2 * _preview_frames.AHEAD_PER_LANE + 2)
    assert got == 1 or in_flight <= _preview_frames.IN_FLIGHT_BYTES


def test_a_preview_on_several_lanes_is_the_preview_on_one(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    image = pytest.importorskip("PIL.Image")

    def frames(path: Path) -> list[bytes]:
        with image.open(path) as im:
            out = []
            for n in range(im.n_frames):
                im.seek(n)
                out.append(im.convert("RGB").tobytes())
            return out

    args = ["preview", "--virtual", "--duration", "1.2", "--fps", "30", "--scale", "0.15", "--effect", "glitch", "-q"]
    assert _preview_frames.lanes_for(36, 1, 16) == 3
    assert main([*args, "--out", str(tmp_path / "many")]) == 0
    monkeypatch.setattr(_preview_frames, "MOST_LANES", 1)
    assert main([*args, "--out", str(tmp_path / "one")]) == 0
    many, one = frames(tmp_path / "many" / "preview.apng"), frames(tmp_path / "one" / "preview.apng")
    assert len(many) == 37 and many == one
    assert len(set(one)) > 30  # the frames differ, so an order mix-up would show
