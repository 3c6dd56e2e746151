"""Runs over a Shell that refuses calls: the real icons come back even when
the writes that show them are refused (at once when the refusals are
transient, from the idle worker once they stop), and a listing the
enumerator cuts short is not taken for a desktop without those icons."""

import time

import pytest

import tandril as t

HIDE = 0x1000
CLEAR = "IFolderView2::SetCurrentFolderFlags"
RESTORE_ERROR = "failed to clear FWF_HIDEICONS \u2014 desktop icons may stay hidden"


def hidden_run(desk, ctl, seconds=0.3):
    """A run whose first frame has hidden the real icons."""
    icon = ctl.list_icons()[0]
    target = (icon.position[0] + 200, icon.position[1])
    handle = ctl.animate([t.IconAnimationSpec(icon.id, target, t.Duration.fixed(seconds), t.Curve.linear())])
    deadline = time.monotonic() + 10
    while desk.icons_visible and time.monotonic() < deadline:
        time.sleep(0.005)
    assert not desk.icons_visible and desk.flags & HIDE
    return handle, icon.id, target


def errors(events):
    return [e for e in events if e.get("message") == RESTORE_ERROR]


@pytest.mark.parametrize("refusals", [1, 3, 5])
def test_a_run_whose_final_writes_fail_transiently_ends_with_the_icons_shown(desk, ctl, events, refusals):
    handle, icon, target = hidden_run(desk, ctl)
    desk.fail(CLEAR, 0x80004005, times=refusals)
    assert handle.wait().kind == "completed"
    assert desk.icons_visible and desk.flags & HIDE == 0
    assert desk.calls(CLEAR) >= refusals
    assert not errors(events)
    assert next(i for i in ctl.list_icons() if i.id == icon).position == target


def test_icons_refused_for_good_come_back_from_the_idle_worker_once_the_shell_takes_writes(desk, ctl, events):
    handle, _, _ = hidden_run(desk, ctl)
    desk.fail(CLEAR, 0x80070005, times=10_000)
    assert handle.wait().kind == "completed"
    assert not desk.icons_visible and desk.flags & HIDE
    assert len(errors(events)) == 1
    desk.clear_faults()
    # Nothing is asked of the controller meanwhile.
    deadline = time.monotonic() + 3
    while (not desk.icons_visible) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert desk.icons_visible and desk.flags & HIDE == 0
    assert len(errors(events)) == 1


def test_icons_still_refused_are_restored_when_the_controller_ends(desk):
    ctl = desk.controller()
    handle, _, _ = hidden_run(desk, ctl)
    desk.fail(CLEAR, 0x80070005, times=10_000)
    assert handle.wait().kind == "completed"
    assert not desk.icons_visible
    desk.clear_faults()
    del handle, ctl  # the worker ends before it has been idle for a period
    assert desk.icons_visible and desk.flags & HIDE == 0


def test_icons_a_dropped_controller_could_not_restore_come_back_from_the_next_one(desk):
    ctl = desk.controller()
    handle, _, _ = hidden_run(desk, ctl)
    desk.fail(CLEAR, 0x80070005, times=10_000)
    assert handle.wait().kind == "completed"
    del handle, ctl  # its last tries are refused too
    assert not desk.icons_visible
    desk.clear_faults()
    other = desk.controller()
    other.list_icons()  # a controller that has served something, then idles
    deadline = time.monotonic() + 3
    while (not desk.icons_visible) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert desk.icons_visible and desk.flags & HIDE == 0


def test_a_run_over_an_enumeration_failing_twice_ends_with_that_error(desk, ctl):
    icons = ctl.list_icons()
    specs = [t.IconAnimationSpec(i.id, (i.position[0] + 100, i.position[1]), t.Duration.fixed(0.05), t.Curve.linear())
             for i in icons]
    # Part-way through the run's listing and through its one retry: the run
    # names the enumeration, instead of completing over "missing" icons.
    desk.fail("IEnumIDList::Next", 0x80004005, skip=2, times=1)
    desk.fail("IEnumIDList::Next", 0x80004005, skip=5, times=1)
    handle = ctl.animate(specs)
    reason = handle.wait()
    assert str(reason.kind) == "error", reason
    assert "IEnumIDList::Next failed" in str(reason)
    assert all(i.position == j.position for i, j in zip(ctl.list_icons(), icons))
    # Failing once only, the run goes over every icon.
    desk.fail("IEnumIDList::Next", 0x80004005, skip=2, times=1)
    handle = ctl.animate(specs)
    assert str(handle.wait().kind) == "completed"
    assert handle.missing_icons() == []
