"""Handles, prepared runs, timelines and render sessions end to end on the
virtual desktop: what each object reports while a run goes on and after it
ends, and how a consumed object refuses."""

from __future__ import annotations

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
        assert (frame.width, frame.height, frame.stride) == (1919, 1079, 1919 * 4)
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
