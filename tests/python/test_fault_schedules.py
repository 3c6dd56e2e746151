"""Random schedules of operations and faults on a virtual desktop.

Hypothesis drives a controller through animations (overlay and fallback,
with and without effects, stopped both ways), prepared runs, timelines, scenes, snapshots, flag
operations and position writes, interleaved with platform calls failing,
Explorer restarts, display and DPI changes, the view window dying, a hung
ListView and controllers being dropped. After every step it checks what a
user relies on: every call comes back, the controller answers, nothing
leaks, and once no session is open and no write is being refused the real
icons are visible and the flag word is what the operations asked for. A finished run left its icons where
its finish reason says whenever no fault could have stopped the writes.

The profile comes from TANDRIL_HYPOTHESIS_PROFILE (see conftest.py): "ci"
runs a short schedule set, "long" the release one.
"""

from __future__ import annotations

import gc
import threading
import time

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule  # noqa: E402

import tandril as t  # noqa: E402

HIDE = 0x1000  # the folder-view bit that hides the icons
AUTOARRANGE = 0x1  # with it, Explorer keeps no position it is sent
BOUND = 60.0  # seconds any one call may take, hung ListView included
SCREEN = (1920, 1080)

HRESULTS = [0x80004005, 0x8007000E, 0x80010108, 0x800706BA, 0x80070005, 0]
FAULT_CALLS = sorted(t.VirtualDesktop.fault_calls())
# Flag bits the operations may touch: never the hide bit, which is the
# library's own while a session lives.
FLAG_BITS = st.integers(0, 0xFFFFFFFF).map(lambda f: f & ~HIDE)


# Built-in effects, compiled once; a spec draws one of them or none.
EFFECTS = [None] + [t.Effect(t.Shader.compile(t.ShaderSource.builtin(n))) for n in t.BuiltinShader]


class Hung(AssertionError):
    pass


def bounded(fn, *args, **kwargs):
    """fn(*args) on a thread; its result, or its TandrilError as a value.
    Anything else it raises, or not returning within BOUND, fails."""
    out: dict = {}

    def target():
        try:
            out["value"] = fn(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001 - classified below
            out["error"] = e

    th = threading.Thread(target=target, daemon=True)
    th.start()
    th.join(BOUND)
    if th.is_alive():
        raise Hung(f"{getattr(fn, '__qualname__', fn)} did not return within {BOUND} s")
    err = out.get("error")
    if err is None:
        return out.get("value")
    if isinstance(err, t.WorkerCrashed):
        raise AssertionError(f"the worker died: {err!r}")
    if isinstance(err, t.TandrilError):
        return err
    raise err


def positions(desk):
    return {i["id"]: tuple(i["position"]) for i in desk.icons()}


class FaultSchedules(RuleBasedStateMachine):
    @initialize()
    def start(self):
        gc.collect()
        self.desk = t.VirtualDesktop()
        self.baseline = self.desk.live_objects()
        self.ctl = self.desk.controller()
        self.ids = [i["id"] for i in self.desk.icons()]
        self.flags = self.desk.flags
        self.run = None  # (handle, targets, origins, clean) of a run in flight
        self.timeline = None  # (session, targets, origins)
        self.scene = None
        # Anything since the last clear_faults that may have made a write
        # fail or a session end early: positions are then not checked.
        self.disturbed = False
        self.refused_destroy = False
        self.refusing = False  # flag writes refused until clear_faults
        # Auto-arrange was on at some moment since the run or timeline in
        # flight began: where its icons end is Explorer's order, not theirs.
        self.arranged = False

    # Every rule is always enabled: which ones may run must not depend on how
    # an earlier operation came out (a fault may or may not have hit it), or
    # Hypothesis could not replay an example. An operation that needs the
    # controller to itself first ends what is in flight.
    def settle(self):
        if self.run is not None:
            self.finish_run(None, 0.0)
        if self.timeline is not None:
            self.close_timeline(t.TimelineCloseMode.RestoreOrigins)

    def was_arranged(self):
        """Auto-arrange was on at some moment of the run or timeline that
        just ended: where its icons are is then Explorer's order."""
        return self.arranged or bool(self.desk.flags & AUTOARRANGE)

    # ---- faults and desktop events ------------------------------------------------
    @rule(call=st.sampled_from(FAULT_CALLS), hr=st.sampled_from(HRESULTS), skip=st.integers(0, 30),
          times=st.integers(1, 3))
    def fault(self, call, hr, skip, times):
        self.desk.fail(call, hr, skip=skip, times=times)
        self.disturbed = True
        # A window the platform refused to destroy stays, hidden, until the
        # backend tries again (the next overlay session, or the controller's
        # end): from now on only the teardown counts windows.
        self.refused_destroy |= call == "DestroyWindow"

    @rule(hr=st.sampled_from(HRESULTS[:-1]), skip=st.integers(0, 3))
    def refuse_flag_writes(self, hr, skip):
        # Refused for good, from some write on: a run ending meanwhile cannot
        # show its icons again until the refusals stop. A run in flight is
        # let hide them first.
        if self.run is not None:
            deadline = time.monotonic() + 2.0
            while self.desk.icons_visible and self.run[0].is_running() and time.monotonic() < deadline:
                time.sleep(0.002)
        self.desk.fail("IFolderView2::SetCurrentFolderFlags", hr, skip=skip, times=1_000_000)
        self.disturbed = self.refusing = True

    @rule()
    def clear_faults(self):
        self.desk.clear_faults()
        self.refusing = False

    @rule(event=st.sampled_from(["restart", "display", "dpi", "view", "hang"]), dpi=st.sampled_from([96, 120, 144, 192]))
    def desktop_event(self, event, dpi):
        self.disturbed = True
        if event == "restart":
            self.desk.restart_explorer()
        elif event == "display":
            monitors = self.desk.monitors()
            self.desk.change_display(monitors)
        elif event == "dpi":
            self.desk.change_dpi(self.desk.monitors()[0]["name"], dpi)
        elif event == "view":
            self.desk.destroy_view_window()
        else:
            self.desk.hang_listview(True)
            # A short hang: calls meanwhile wait out their own timeouts.
            threading.Timer(0.3, self.desk.hang_listview, (False,)).start()

    @rule()
    def drop_controller(self):
        self.settle()
        self.ctl = None
        gc.collect()
        self.ctl = self.desk.controller()

    # ---- operations --------------------------------------------------------------
    def specs(self, data, count):
        chosen = data.draw(st.lists(st.sampled_from(self.ids), min_size=1, max_size=count, unique=True))
        specs = []
        targets = {}
        for icon in chosen:
            target = (data.draw(st.integers(0, SCREEN[0] - 80)), data.draw(st.integers(0, SCREEN[1] - 140)))
            seconds = data.draw(st.sampled_from([0.001, 0.02, 0.08, 0.15]))
            effect = data.draw(st.sampled_from(EFFECTS))
            specs.append(t.IconAnimationSpec(icon, target, t.Duration.fixed(seconds), t.Curve.ease_in_out(),
                                             effect=effect))
            targets[icon] = target
        return specs, targets

    @rule(data=st.data(), fallback=st.booleans(), flag_ops=st.booleans())
    def animate(self, data, fallback, flag_ops):
        specs, targets = self.specs(data, 4)
        self.settle()
        options = {"force_fallback": fallback, "tick_hz": 120}
        if flag_ops:
            options["before_flags"] = ("set", data.draw(FLAG_BITS))
            options["after_flags"] = ("exactly", data.draw(FLAG_BITS))
        origins = positions(self.desk)
        # The run's own flag writes may turn auto-arrange on too.
        self.arranged = bool(self.desk.flags & AUTOARRANGE) or (
            flag_ops and bool((options["before_flags"][1] | options["after_flags"][1]) & AUTOARRANGE))
        h = bounded(self.ctl.animate, specs, options)
        if isinstance(h, t.TandrilError):
            self.flags = self.desk.flags & ~HIDE
            return
        self.run = (h, targets, origins, not self.disturbed, flag_ops)

    @rule(mode=st.sampled_from([None, t.StopMode.LeaveInPlace, t.StopMode.TeleportToTarget]),
          delay=st.sampled_from([0.0, 0.01, 0.05]))
    def finish_run(self, mode, delay):
        if self.run is None:
            return
        h, targets, origins, clean, flag_ops = self.run
        self.run = None
        if mode is not None:
            time.sleep(delay)
            h.stop(mode)
        reason = bounded(h.wait_timeout, BOUND)
        assert reason is not None, "the run did not end"
        assert not h.is_running()
        if flag_ops or str(reason.kind) == "error":
            self.flags = self.desk.flags & ~HIDE
        clean = clean and not self.disturbed and not self.was_arranged()
        if not clean:
            return
        now = positions(self.desk)
        kind = str(reason.kind)
        if kind == "completed" or (kind == "stopped" and reason.stop_mode == t.StopMode.TeleportToTarget):
            for icon, target in targets.items():
                assert now[icon] == target, (kind, icon, now[icon], target)
        elif kind == "stopped":
            # Left in place: where the last frame drew each icon.
            for state in h.snapshot():
                assert now[state.id] == tuple(state.current), (state.id, now[state.id], state.current)

    @rule(data=st.data(), how=st.sampled_from(["start", "cancel", "timeline"]))
    def prepare(self, data, how):
        specs, targets = self.specs(data, 3)
        self.settle()
        origins = positions(self.desk)
        self.arranged = bool(self.desk.flags & AUTOARRANGE)
        prepared = bounded(self.ctl.prepare, specs)
        if isinstance(prepared, t.TandrilError):
            return
        if how == "cancel":
            assert not isinstance(bounded(prepared.cancel), AssertionError)
            assert positions(self.desk) == origins or self.disturbed
        elif how == "start":
            h = bounded(prepared.start)
            if not isinstance(h, t.TandrilError):
                self.run = (h, targets, origins, not self.disturbed, False)
        else:
            session = bounded(prepared.open_timeline)
            if not isinstance(session, t.TandrilError):
                self.timeline = (session, targets, origins, not self.disturbed)

    @rule(op=st.sampled_from(["seek", "play_to", "speed", "capture", "visible", "pause"]),
          x=st.floats(-0.5, 1.5, allow_nan=False), speed=st.sampled_from([0.5, 1.0, 4.0, -1.0]),
          visible=st.booleans())
    def timeline_step(self, op, x, speed, visible):
        if self.timeline is None:
            return
        session = self.timeline[0]
        if op == "seek":
            bounded(session.seek, x)
        elif op == "play_to":
            played = bounded(session.play_to, x, speed if speed > 0 else 2.0)
            if not isinstance(played, t.TandrilError):
                assert bounded(played.wait_timeout, BOUND) is not None
        elif op == "speed":
            bounded(session.set_speed, speed)
        elif op == "capture":
            frame = bounded(session.capture)
            if not isinstance(frame, t.TandrilError):
                assert len(frame.pixels) == frame.stride * frame.height
        elif op == "visible":
            bounded(session.set_real_icons_visible, visible)
        else:
            bounded(session.pause)

    @rule(mode=st.sampled_from([t.TimelineCloseMode.RestoreOrigins, t.TimelineCloseMode.LeaveInPlace,
                                t.TimelineCloseMode.TeleportToTarget]))
    def close_timeline(self, mode):
        if self.timeline is None:
            return
        session, targets, origins, clean = self.timeline
        self.timeline = None
        reason = bounded(session.close, mode)
        clean = clean and not self.disturbed and not self.was_arranged()
        if isinstance(reason, t.TandrilError) or str(reason.kind) != "stopped" or not clean:
            return
        now = positions(self.desk)
        if mode == t.TimelineCloseMode.RestoreOrigins:
            for icon in targets:
                assert now[icon] == origins[icon], (icon, now[icon], origins[icon])
        elif mode == t.TimelineCloseMode.TeleportToTarget:
            for icon, target in targets.items():
                assert now[icon] == target, (icon, now[icon], target)
        else:
            for state in session.snapshot():
                assert now[state.id] == tuple(state.current), (state.id, now[state.id], state.current)

    @rule(data=st.data(), at=st.sampled_from([0.0, 0.05, 1.0, 1e9]), renders=st.integers(0, 3))
    def scene(self, data, at, renders):
        specs, _ = self.specs(data, 3)
        self.settle()
        moves = [(s.id, (10 * n, 20 * n)) for n, s in enumerate(specs)]
        session = bounded(self.ctl.prepare_scene, t.Canvas(96, 64), specs, moves)
        if isinstance(session, t.TandrilError):
            return
        for _ in range(renders):
            frame = bounded(session.render_at, at)
            if not isinstance(frame, t.TandrilError):
                assert (frame.width, frame.height) == (96, 64)
        bounded(session.close)

    @rule(size=st.sampled_from([(1, 1), (32, 24), (120, 80)]), scale=st.sampled_from([0.5, 1.0, 2.5]),
          count=st.integers(0, 4))
    def snapshot(self, size, scale, count):
        moves = [(i, (15 * n, 10 * n)) for n, i in enumerate(self.ids[:count])]
        result = bounded(self.ctl.render_overlay_snapshot, size[0], size[1], scale, moves)
        if not isinstance(result, t.TandrilError):
            assert (result["width"], result["height"]) == size

    @rule(op=st.sampled_from(["set", "unset", "toggle", "exactly", "apply"]), bits=FLAG_BITS, values=FLAG_BITS)
    def flags_op(self, op, bits, values):
        self.settle()
        before = self.desk.flags & ~HIDE
        if op == "set":
            r, expect = bounded(self.ctl.set_flags, bits), before | bits
        elif op == "unset":
            r, expect = bounded(self.ctl.unset_flags, bits), before & ~bits
        elif op == "toggle":
            r, expect = bounded(self.ctl.toggle_flags, bits), before ^ bits
        elif op == "exactly":
            r, expect = bounded(self.ctl.set_flags_exactly, bits), None
        else:
            r, expect = bounded(self.ctl.apply_flags, bits, values), (before & ~bits) | (values & bits)
        if isinstance(r, t.TandrilError) or expect is None:
            self.flags = self.desk.flags & ~HIDE
        else:
            self.flags = expect
        self.arranged |= bool(self.desk.flags & AUTOARRANGE)

    @rule(data=st.data())
    def set_positions(self, data):
        chosen = data.draw(st.lists(st.sampled_from(self.ids), min_size=1, max_size=4, unique=True))
        moves = {i: (data.draw(st.integers(0, 1800)), data.draw(st.integers(0, 950))) for i in chosen}
        self.settle()
        before = positions(self.desk)
        r = bounded(self.ctl.set_positions, list(moves.items()))
        if not isinstance(r, t.TandrilError) and not self.disturbed:
            now = positions(self.desk)
            # With auto-arrange on, Explorer keeps none of them.
            kept = not self.desk.flags & AUTOARRANGE
            for icon, p in moves.items():
                want = p if kept else before[icon]
                assert now[icon] == want, (icon, now[icon], want)

    # ---- what holds after every step -----------------------------------------------
    @invariant()
    def controller_answers(self):
        if self.ctl is None:
            return
        bounded(self.ctl.list_monitors)

    @invariant()
    def desktop_given_back(self):
        if self.run is not None or self.timeline is not None or self.refusing:
            return
        # Icons a refused write kept hidden come back from the idle worker
        # within a few of its retry periods once the refusals stop.
        deadline = time.monotonic() + 3.0
        while (self.desk.flags & HIDE or not self.desk.listview_visible) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert self.desk.listview_visible, "the ListView was left hidden"
        assert self.desk.flags & HIDE == 0, f"icons left hidden: flags {self.desk.flags:#x}"
        assert self.desk.flags == self.flags, f"flags {self.desk.flags:#x}, asked for {self.flags:#x}"

    @invariant()
    def nothing_leaked(self):
        if self.run is not None or self.timeline is not None:
            return
        now = self.desk.live_objects()
        for key in ("bitmaps", "icons", "dcs", "windows", "textures"):
            if key == "windows" and self.refused_destroy:
                continue
            assert now[key] == self.baseline[key], (key, now, self.baseline)

    def teardown(self):
        if not hasattr(self, "desk"):
            return
        self.desk.clear_faults()
        self.desk.hang_listview(False)
        if self.run is not None:
            self.run[0].stop()
            assert bounded(self.run[0].wait_timeout, BOUND) is not None
        if self.timeline is not None:
            bounded(self.timeline[0].close)
        self.run = self.timeline = None
        self.ctl = None
        gc.collect()
        now = self.desk.live_objects()
        assert now == self.baseline, (now, self.baseline)
        assert self.desk.icons_visible


test_fault_schedules = FaultSchedules.TestCase
