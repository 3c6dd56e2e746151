"""A process's whole life around its controllers: threads still using one
when the program ends, and children forked from a process that has one."""

import os
import subprocess
import sys
import textwrap

import pytest

EXIT_TIMEOUT = 3.0  # seconds from the program's last line to its exit

# A program whose daemon thread keeps using a controller while the main
# thread ends. argv: what the thread does, whether another run is in flight
# when the program ends, how the program ends.
EXIT_PROGRAM = textwrap.dedent("""
    import sys, threading, time
    import tandril as t

    doing, in_flight, ending = sys.argv[1:]
    desk = t.VirtualDesktop()
    ctl = desk.controller()
    icons = ctl.list_icons()

    def spec(icon, seconds):
        return t.IconAnimationSpec(icon.id, (icon.position[0] + 200, icon.position[1]), t.Duration.fixed(seconds),
                                   t.Curve.linear())

    def scene():
        return ctl.prepare_scene(t.Canvas(64, 64), [spec(icons[0], 1.0)], [(icons[0].id, (0, 0))])

    def list_icons():
        ctl.list_icons()

    def animate_wait():
        ctl.animate([spec(icons[0], 0.05)]).wait()

    held = []
    def render_at():
        if not held:
            held.append(scene())
        held[0].render_at(0.5)

    def close():
        s = scene()
        s.render_at(0.25)
        s.close()

    step = globals()[doing]
    started = threading.Event()
    def loop():
        while True:
            try:
                step()
            except Exception:
                pass  # the controller is closed once the program ends
            started.set()
    threading.Thread(target=loop, daemon=True).start()
    started.wait(30)
    if in_flight == "yes":
        # Another desktop's run, far from over when the program ends.
        other = t.VirtualDesktop()
        octl = other.controller()
        handle = octl.animate([spec(octl.list_icons()[1], 60.0)])
    time.sleep(0.2)
    print("ending", flush=True)
    if ending == "sys.exit":
        sys.exit(3)
    if ending == "raise":
        raise RuntimeError("unhandled")
""")

ENDINGS = [("sys.exit", 3), ("raise", 1), ("fall off", 0)]


@pytest.mark.parametrize("ending,status", ENDINGS)
@pytest.mark.parametrize("in_flight", ["no", "yes"])
@pytest.mark.parametrize("doing", ["list_icons", "animate_wait", "render_at", "close"])
def test_exit_with_a_daemon_thread_in_a_call_ends_as_python_does(doing, in_flight, ending, status):
    proc = subprocess.Popen([sys.executable, "-c", EXIT_PROGRAM, doing, in_flight, ending], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # The program's own start (import, first frames) is not what is timed.
    assert proc.stdout.readline() == "ending\n", proc.stderr.read()
    try:
        _, err = proc.communicate(timeout=EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        pytest.fail(f"still running {EXIT_TIMEOUT} s after its last line: {err}")
    assert proc.returncode == status, err
    assert "terminate called" not in err
