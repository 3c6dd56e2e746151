"""Handles, prepared runs, timelines and render sessions end to end on the
virtual desktop: what each object reports while a run goes on and after it
ends, and how a consumed object refuses."""

from __future__ import annotations

import re
import sys
import time

import pytest

import tandril as t


def spec(ctl: t.DesktopController, index: int, target: tuple[int, int], seconds: float) -> t.IconAnimationSpec:
    return t.IconAnimationSpec(ctl.list_icons()[index].id, target, t.Duration.fixed(seconds), t.Curve.linear())


def position(desk: t.VirtualDesktop, index: int) -> tuple[int, int]:
    return desk.icons()[index]["position"]


def wait_for_progress(handle: t.AnimationHandle) -> None:
    deadline = time.monotonic() + 10
    while handle.progress() == 0.0 and time.monotonic() < deadline:
        time.sleep(0.005)


@pytest.mark.parametrize("mode", [t.StopMode.TeleportToTarget, t.StopMode.LeaveInPlace])
def test_stop_modes(desk: t.VirtualDesktop, ctl: t.DesktopController, mode: t.StopMode) -> None:
    origin = position(desk, 4)
    handle = ctl.animate([spec(ctl, 4, (1000, 700), 5.0)])
    wait_for_progress(handle)
    assert handle.wait_timeout(0.001) is None and handle.is_running()
    handle.stop(mode)
    reason = handle.wait()
    assert (reason.kind, reason.stop_mode) == ("stopped", mode)
    x, y = position(desk, 4)
    if mode == t.StopMode.TeleportToTarget:
        assert (x, y) == (1000, 700)
    else:
        # Somewhere on the straight way, short of the target.
        assert origin[0] < x < 1000 and origin[1] < y < 700
        assert abs((x - origin[0]) * (700 - origin[1]) - (y - origin[1]) * (1000 - origin[0])) < 2000
    assert desk.icons_visible and not handle.is_running()


def test_progress_snapshot_and_icon_completion(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    # Targets on free cells of the sample grid (origin (12, 4), 75 x 100).
    short, long = spec(ctl, 4, (612, 304), 0.1), spec(ctl, 5, (687, 304), 0.4)
    completed: list[str] = []
    progress: list[float] = []
    # Planning waits on the hung ListView (snapping asks for its spacing), so
    # every callback is in place before the run starts.
    desk.hang_listview()
    handle = ctl.animate([long, short], t.AnimationOptions(position_tolerance_px=0, snap_to_grid=True))
    handle.on_icon_complete(completed.append)
    handle.on_tick(lambda ctx: progress.append(handle.progress()))
    desk.hang_listview(False)
    assert handle.wait().kind == "completed"
    assert completed == [short.id, long.id]
    assert progress == sorted(progress) and progress[-1] <= 1.0
    states = {s.id: s for s in handle.snapshot()}
    assert states[short.id].current == (612, 304) and states[long.id].t == 1.0


def test_callback_exceptions_are_unraisable(desk: t.VirtualDesktop, ctl: t.DesktopController,
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    caught: list[BaseException] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: caught.append(u.exc_value))

    def boom(reason: t.FinishReason) -> None:
        raise ValueError("from on_finish")

    desk.hang_listview()
    handle = ctl.animate([spec(ctl, 4, (600, 300), 0.05)], t.AnimationOptions(snap_to_grid=True))
    handle.on_finish(boom)
    desk.hang_listview(False)
    assert handle.wait().kind == "completed"
    deadline = time.monotonic() + 5
    while not caught and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [str(e) for e in caught] == ["from on_finish"]


def test_waits_inside_callbacks_answer_at_once(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    # A wait on the worker thread could only end with the run, which cannot
    # go on while its callback waits: wait and wait_timeout both answer at
    # once, with the reason in on_finish and a refusal before that.
    seen: dict[str, list[object]] = {"tick": [], "finish": []}

    def probe(event: str) -> None:
        if seen[event]:
            return
        for call in (handle.wait, lambda: handle.wait_timeout(30.0)):
            try:
                seen[event].append(call().kind)
            except t.BackendUnavailable as e:
                seen[event].append(str(e))

    desk.hang_listview()
    handle = ctl.animate([spec(ctl, 4, (600, 300), 0.2)], t.AnimationOptions(snap_to_grid=True))
    handle.on_tick(lambda ctx: probe("tick"))
    handle.on_finish(lambda reason: probe("finish"))
    desk.hang_listview(False)
    assert handle.wait().kind == "completed"
    refusal = "desktop backend is unavailable: blocking animation waits cannot run on the animation worker"
    assert seen == {"tick": [refusal, refusal], "finish": ["completed", "completed"]}


def test_prepared_animation(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    origin = position(desk, 4)
    # Leaving the block without starting cancels: nothing moved.
    with ctl.prepare([spec(ctl, 4, (600, 300), 0.05)]):
        pass
    assert position(desk, 4) == origin
    prepared = ctl.prepare([spec(ctl, 4, (600, 300), 0.05)])
    handle = prepared.start()
    with pytest.raises(RuntimeError, match="prepared animation already consumed"):
        prepared.start()
    with pytest.raises(RuntimeError, match="prepared animation already consumed"):
        prepared.open_timeline()
    assert handle.wait().kind == "completed"
    assert position(desk, 4) == (600, 300)


def test_timeline(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    origin = position(desk, 4)
    with ctl.prepare([spec(ctl, 4, (origin[0] + 400, origin[1]), 1.0)]).open_timeline() as timeline:
        playback = timeline.play_to(0.5, 4.0)
        assert playback.wait() == t.PlaybackOutcome.Reached
        assert (timeline.position(), timeline.state()) == (0.5, t.TimelineState.Paused)
        timeline.set_speed(2.0)
        assert timeline.speed() == 2.0
        frame = timeline.capture()
        assert (frame.width, frame.height, frame.stride) == (1920, 1080, 1920 * 4)
        assert (frame.pixel_format, frame.seconds) == ("BGRA8_PREMULTIPLIED", 0.5)
        assert len(frame.pixels) == frame.stride * frame.height
        assert not desk.icons_visible
        timeline.set_real_icons_visible(True)
        assert desk.icons_visible and timeline.real_icons_visible()
    # Leaving the block closed it; the desktop is whole again.
    assert timeline.state() == t.TimelineState.Closed
    assert timeline.finish_reason() is not None and timeline.final_commit() is not None
    assert desk.icons_visible and desk.flags & 0x1000 == 0
    with pytest.raises(t.BackendUnavailable, match="timeline session is closed"):
        timeline.seek(0.1)


def test_a_second_controller_leaves_the_live_overlay_alone(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    other = desk.controller()
    origin = position(desk, 4)
    moved = (position(desk, 5)[0] + 100, position(desk, 5)[1] + 100)
    with ctl.prepare([spec(ctl, 4, (origin[0] + 400, origin[1]), 1.0)]).open_timeline() as timeline:
        timeline.seek(0.5)
        assert not desk.icons_visible and desk.flags & 0x1000
        # Without the process's one overlay, a run moves its icons straight
        # to their targets and a timeline cannot open; neither may take the
        # live session's hide flag for a crashed session's leftover.
        assert other.animate([spec(other, 5, moved, 0.05)]).wait().kind == "completed"
        assert position(desk, 5) == moved
        with pytest.raises(t.BackendUnavailable, match="another overlay session is already active in this process"):
            other.prepare([spec(other, 5, (600, 300), 1.0)]).open_timeline()
        assert not desk.icons_visible and desk.flags & 0x1000
        assert not timeline.real_icons_visible()
    assert desk.icons_visible and desk.flags & 0x1000 == 0


def test_render_session(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    session = ctl.prepare_scene(t.Canvas(200, 100), [spec(ctl, 4, (100, 50), 0.5)],
                                [(ctl.list_icons()[4].id, (0, 0))])
    assert session.duration == 0.5
    first, again = session.render_at(0.25), session.render_at(0.25)
    assert first.pixels == again.pixels and first.seconds == 0.25
    # The pixels are the drawn frame: the icon at its origin, nothing far
    # from it.
    start = session.render_at(0.0).pixels
    assert len(start) == 200 * 100 * 4
    alpha = [start[(y * 200 + x) * 4 + 3] for y in range(100) for x in range(200)]
    assert any(alpha[y * 200 + x] for y in range(60) for x in range(60))
    assert not any(alpha[y * 200 + x] for y in range(100) for x in range(120, 200))
    session.close()
    session.close()  # closing twice is harmless
    with pytest.raises(t.BackendUnavailable, match="render session closed"):
        session.render_at(0.1)
    # The scene never touched the desktop.
    assert desk.icons_visible and position(desk, 4) == ctl.list_icons()[4].position


def test_dropped_objects_end_their_runs(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    import gc

    def eventually(check) -> bool:
        # Dropping sends the end and returns; the worker gets to it soon.
        deadline = time.monotonic() + 10
        while not check() and time.monotonic() < deadline:
            time.sleep(0.01)
        return check()

    origin = position(desk, 4)
    timeline = ctl.prepare([spec(ctl, 4, (origin[0] + 400, origin[1]), 1.0)]).open_timeline()
    timeline.seek(0.5)
    assert not desk.icons_visible
    # A timeline dropped without closing restores the origins.
    del timeline
    gc.collect()
    assert eventually(lambda: desk.icons_visible and position(desk, 4) == origin)
    assert desk.flags & 0x1000 == 0

    # A preparation dropped unconsumed is abandoned: the worker takes new
    # runs again.
    prepared = ctl.prepare([spec(ctl, 4, (600, 300), 0.05)])
    del prepared
    gc.collect()
    handles: list[t.AnimationHandle] = []

    def started() -> bool:
        try:
            handles.append(ctl.animate([spec(ctl, 4, (600, 300), 0.05)]))
        except t.AnimationBusy:
            return False
        return True

    assert eventually(lambda: bool(handles) or started())
    assert handles[0].wait().kind == "completed" and position(desk, 4) == (600, 300)


def test_early_arrival_by_tolerance(desk: t.VirtualDesktop, ctl: t.DesktopController) -> None:
    ticks: list[float] = []
    desk.hang_listview()  # planning waits (snapping asks for the grid) until the callbacks are in place
    handle = ctl.animate([spec(ctl, 4, (612, 304), 30.0)],
                         t.AnimationOptions(position_tolerance_px=100000, snap_to_grid=True))
    handle.on_tick(lambda ctx: ticks.append(handle.progress()))
    desk.hang_listview(False)
    # Within the tolerance from the first frame on: the icon arrives at once,
    # exactly at its target, instead of after thirty seconds of ticks.
    assert handle.wait().kind == "completed"
    assert len(ticks) <= 2
    assert position(desk, 4) == (612, 304)


# Two threads send renders (or captures) back to back while the main thread
# asks the controller and the timeline for other things, then drops the
# controller and lets the interpreter exit. Run in a child process so that a
# worker that never gets to the other commands fails the test instead of
# hanging it.
FLOOD = """
import gc, json, sys, threading
import tandril as t

desk = t.VirtualDesktop()
ctl = desk.controller()
icon = ctl.list_icons()[4]
spec = t.IconAnimationSpec(icon.id, (icon.position[0] + 400, icon.position[1]), t.Duration.fixed(1.0),
                           t.Curve.linear())
if sys.argv[1] == "render_at":
    session = ctl.prepare_scene(t.Canvas(2048, 2048), [spec], [(icon.id, (0, 0))])
    request = lambda: session.render_at(0.25)
else:
    session = ctl.prepare([spec]).open_timeline()
    request = session.capture

served = [0, 0]
endings = []
two_each = threading.Barrier(3)

def producer(i):
    while True:
        try:
            request()
        except (t.BackendUnavailable, t.WorkerCrashed) as e:
            endings.append(str(e))
            return
        served[i] += 1
        if served[i] == 2:
            two_each.wait()

threads = [threading.Thread(target=producer, args=(i,)) for i in range(2)]
for th in threads:
    th.start()
two_each.wait()

# How many requests the producers got answered while each call waited.
during = {}
def probe(name, call):
    before = sum(served)
    result = call()
    during[name] = sum(served) - before
    return result

probe("list_monitors", ctl.list_monitors)
probe("get_flags", ctl.get_flags)
if sys.argv[1] == "capture":
    # Not probed: a seek waits for the frame that shows it (up to 50 ms on a
    # paused timeline) while the captures sent after it are answered at once.
    session.seek(0.5)
    assert session.position() == 0.5
    reached = session.play_to(1.0).wait()
    assert reached == t.PlaybackOutcome.Reached, reached
    assert session.position() == 1.0
before = sum(served)
del ctl
gc.collect()
during["drop"] = sum(served) - before
for th in threads:
    th.join()
print(json.dumps({"during": during, "endings": endings}))
"""


@pytest.mark.parametrize("flood", ["render_at", "capture"])
def test_a_flood_of_requests_holds_back_no_command(flood: str) -> None:
    import json
    import os
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", FLOOD, flood], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    # Each producer has one request queued at a time, so a command waits for
    # two at most; the rest is room for the threads' own scheduling (after
    # the answer, the caller waits for the GIL while the producers, whose
    # small captures take a fraction of a millisecond, go on: 22 was seen).
    # Served before the order was kept, every one of them waited for
    # hundreds.
    assert all(n <= 50 for n in out["during"].values()), out["during"]
    # Dropping the controller ended the session under both producers.
    closed = "render session closed|render worker stopped" if flood == "render_at" else "timeline session is closed"
    assert len(out["endings"]) == 2 and all(re.search(closed, e) for e in out["endings"]), out["endings"]


# ---- callbacks that keep their own handle alive ------------------------------------

class Payload:
    """What a callback's closure keeps alive (a large buffer, say)."""


@pytest.mark.parametrize("when", ["during the run", "after the end"])
@pytest.mark.parametrize("kind", ["animate", "prepared"])
def test_callbacks_referring_to_their_handle_are_freed(ctl: t.DesktopController, kind: str, when: str) -> None:
    import gc
    import weakref

    item = spec(ctl, 4, (900, 600), 30.0)
    prepared = ctl.prepare([item]) if kind == "prepared" else None
    handle = prepared.start() if prepared else ctl.animate([item])
    payload = Payload()
    freed = weakref.ref(payload)

    def register() -> None:
        # handle -> its state -> callback -> closure -> handle: a cycle the
        # collector cannot see through the native state.
        for on in (handle.on_start, handle.on_tick, handle.on_icon_complete, handle.on_finish):
            on(lambda arg, h=handle, p=prepared, payload=payload: (h.progress(), payload))

    if when == "during the run":
        register()
    handle.stop(t.StopMode.TeleportToTarget)
    assert handle.wait().kind == "stopped"
    if when == "after the end":
        register()  # can never fire
    del handle, prepared, payload
    gc.collect()
    assert freed() is None


# ---- Ctrl-C while waiting -------------------------------------------------------------

def wait_for_animation(handle: t.AnimationHandle) -> None:
    handle.wait()


def wait_for_animation_timeout(handle: t.AnimationHandle) -> None:
    handle.wait_timeout(3600.0)


def wait_for_playback(playback: t.PlaybackHandle) -> None:
    playback.wait()


def wait_for_playback_timeout(playback: t.PlaybackHandle) -> None:
    playback.wait_timeout(3600.0)


def animation(ctl: t.DesktopController):
    """A 30-second run, and how to check it afterwards."""
    handle = ctl.animate([spec(ctl, 4, (900, 600), 30.0)])

    def still_works() -> None:
        assert handle.is_running()
        handle.stop(t.StopMode.TeleportToTarget)
        assert handle.wait().kind == "stopped"

    return handle, still_works


def playback(ctl: t.DesktopController):
    """A 30-second play_to on a timeline, and how to check it afterwards."""
    timeline = ctl.prepare([spec(ctl, 4, (900, 600), 30.0)]).open_timeline()
    pending = timeline.play_to(1.0)

    def still_works() -> None:
        assert timeline.state() == t.TimelineState.Playing
        timeline.seek(0.5)
        assert pending.wait() == t.PlaybackOutcome.Interrupted
        assert timeline.close().kind is not None

    return pending, still_works


WAITS = {
    "AnimationHandle.wait": (animation, wait_for_animation),
    "AnimationHandle.wait_timeout": (animation, wait_for_animation_timeout),
    "PlaybackHandle.wait": (playback, wait_for_playback),
    "PlaybackHandle.wait_timeout": (playback, wait_for_playback_timeout),
}


def interrupt_main_inside(function_name: str, how: str):
    """Sends Ctrl-C to the main thread once it is blocked inside `function_name`."""
    import _thread
    import os
    import signal
    import threading

    main = threading.main_thread().ident
    send = {"SIGINT": lambda: os.kill(os.getpid(), signal.SIGINT), "interrupt_main": _thread.interrupt_main}[how]

    def fire() -> None:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            frame = sys._current_frames().get(main)
            if frame is not None and frame.f_code.co_name == function_name:
                time.sleep(0.2)  # well inside the native wait
                send()
                return
            time.sleep(0.01)

    thread = threading.Thread(target=fire)
    thread.start()
    return thread


@pytest.mark.parametrize("how", ["SIGINT", "interrupt_main"])
@pytest.mark.parametrize("wait", sorted(WAITS))
def test_ctrl_c_interrupts_a_wait_and_leaves_the_run_alone(ctl: t.DesktopController, wait: str, how: str) -> None:
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    start, wait_in = WAITS[wait]
    waited_on, still_works = start(ctl)
    # A test run started in the background inherits SIGINT ignored, and
    # Python then leaves it ignored; at a terminal Ctrl-C reaches Python's
    # own handler, which is what this is about.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = interrupt_main_inside(wait_in.__name__, how)
    began = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            wait_in(waited_on)
    finally:
        sender.join()
        signal.signal(signal.SIGINT, previous)
    # Promptly, not when the thirty seconds are over.
    assert time.monotonic() - began < 10
    still_works()
