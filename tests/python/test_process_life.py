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


# A program that forks at a given moment of its controller's life and checks,
# in the child, that what it inherited is closed and what it makes works.
FORK_PROGRAM = textwrap.dedent("""
    import os, sys, threading, time
    import tandril as t

    when = sys.argv[1]

    def effect():
        return t.Effect(t.Shader.compile(t.ShaderSource.builtin("glitch")))

    def spec(icon, seconds, eff=None, target=None):
        target = target or (icon.position[0] + 200, icon.position[1])
        return t.IconAnimationSpec(icon.id, target, t.Duration.fixed(seconds), t.Curve.linear(), effect=eff)

    desk = t.VirtualDesktop()
    ctl = desk.controller()
    icons = ctl.list_icons()
    scene = None
    if when == "during a run":
        handle = ctl.animate([spec(icons[0], 30.0, effect())])
        time.sleep(0.3)
    elif when == "after an effect frame":
        scene = ctl.prepare_scene(t.Canvas(64, 64), [spec(icons[0], 1.0, effect(), (8, 8))],
                                  [(icons[0].id, (0, 0))])
        scene.render_at(0.5)
    elif when == "while a compile runs":
        def compiling():
            while True:
                t.Shader.compile(t.ShaderSource.builtin("glitch"))
        threading.Thread(target=compiling, daemon=True).start()
        time.sleep(0.3)

    pid = os.fork()
    if pid == 0:
        started = time.monotonic()
        try:
            ctl.list_icons()
            sys.exit("the inherited controller answered")
        except t.WorkerCrashed as e:
            assert "channel closed" in str(e), e
        if when == "during a run":
            # The run goes on in the parent; here a wait answers at once.
            reason = handle.wait()
            assert str(reason.kind) == "error" and "parent process" in str(reason), reason
        if scene is not None:
            try:
                scene.render_at(0.25)
                sys.exit("the inherited scene answered")
            except t.BackendUnavailable as e:
                assert "render session closed" in str(e), e
        assert time.monotonic() - started < 1.0
        mine = t.VirtualDesktop()
        c = mine.controller()
        got = c.list_icons()
        # Both with the overlay (the parent's session, if any, is not this
        # process's): the real icons are hidden while the run draws them.
        for eff in (None, effect()):
            target = (got[1].position[0] + 300, got[1].position[1])
            h = c.animate([spec(got[1], 1.0, eff, target)])
            deadline = time.monotonic() + 30
            while mine.icons_visible and h.is_running() and time.monotonic() < deadline:
                time.sleep(0.005)
            assert not mine.icons_visible
            assert h.wait().kind == "completed"
            assert next(i for i in c.list_icons() if i.id == got[1].id).position == target
            got = c.list_icons()
        with c.prepare_scene(t.Canvas(64, 64), [spec(got[0], 1.0, effect(), (8, 8))], [(got[0].id, (0, 0))]) as s:
            assert any(s.render_at(0.5).pixels)
        t.Shader.compile(t.ShaderSource.builtin("particle-vortex"))
        print("child ok", flush=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    # The parent goes on as before.
    if when == "during a run":
        handle.stop()
        assert handle.wait().kind == "stopped"
    if scene is not None:
        assert scene.render_at(0.75).seconds == 0.75
        scene.close()
    assert ctl.list_icons()
    print("parent ok", flush=True)
""")

needs_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")


@needs_fork
@pytest.mark.parametrize("when", ["with a controller", "during a run", "after an effect frame",
                                  "while a compile runs"])
def test_a_forked_child_closes_what_it_inherited_and_makes_its_own(when):
    done = subprocess.run([sys.executable, "-c", FORK_PROGRAM, when], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["child", "ok", "parent", "ok"], done.stderr
    assert "terminate called" not in done.stderr


POOL_PROGRAM = textwrap.dedent("""
    import multiprocessing, sys
    import tandril as t

    def animate(k):
        desk = t.VirtualDesktop()
        ctl = desk.controller()
        icon = ctl.list_icons()[k]
        target = (icon.position[0] + 200, icon.position[1] + 100)
        reason = ctl.animate([t.IconAnimationSpec(icon.id, target, t.Duration.fixed(0.2), t.Curve.linear())]).wait()
        return reason.kind, next(i for i in ctl.list_icons() if i.id == icon.id).position == target

    if __name__ == "__main__":
        parent = t.VirtualDesktop().controller()
        parent.list_icons()
        with multiprocessing.get_context(sys.argv[1]).Pool(2) as pool:
            got = pool.map(animate, range(4), chunksize=1)
        assert got == [("completed", True)] * 4, got
        print("ok")
""")


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_multiprocessing_pool_animates_in_every_task(method, tmp_path):
    if method not in __import__("multiprocessing").get_all_start_methods():
        pytest.skip(f"no {method} start method here")
    program = tmp_path / "pool.py"
    program.write_text(POOL_PROGRAM)
    done = subprocess.run([sys.executable, str(program), method], capture_output=True, text=True, timeout=180)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


# Four threads, each with a desktop of its own, animating at once, round
# after round; prints the resident memory of the early rounds and of the last
# ones.
DESKTOPS_PROGRAM = textwrap.dedent("""
    import gc, threading
    import tandril as t

    def resident_mb():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmRSS:"))

    effect = t.Effect(t.Shader.compile(t.ShaderSource.builtin("glitch")))

    def run(k, failures):
        desk = t.VirtualDesktop()
        ctl = desk.controller()
        specs, targets = [], {}
        for n, icon in enumerate(ctl.list_icons()[:4]):
            targets[icon.id] = (100 + 90 * n, 100 + 110 * k)
            specs.append(t.IconAnimationSpec(icon.id, targets[icon.id], t.Duration.fixed(0.4), t.Curve.linear(),
                                             effect=effect))
        reason = ctl.animate(specs).wait()
        now = {i.id: i.position for i in ctl.list_icons()}
        if str(reason.kind) != "completed" or any(now[i] != p for i, p in targets.items()) or not desk.icons_visible:
            failures.append((k, reason, now, targets))

    def round_():
        failures = []
        threads = [threading.Thread(target=run, args=(k, failures)) for k in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        gc.collect()
        assert not failures, failures

    # The first rounds make the GPU device and compile the pipelines. A
    # round's figure still moves by steps of some 8 MB with what the driver's
    # threads hold at that moment, for up to four rounds in a row (104, 113,
    # 113, 114, 113, 104 MB was seen), so each window's figure is its lowest,
    # over a later window longer than that: the level a leak would raise.
    for _ in range(2):
        round_()
    figures = []
    for _ in range(16):
        round_()
        figures.append(resident_mb())
    print(min(figures[:4]), min(figures[-6:]))
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="resident memory read from /proc")
def test_desktops_on_threads_of_their_own_each_animate_and_leave_no_memory_behind():
    # Without the validation layer, whose own records of the devices that
    # came and went grow with them. With two malloc arenas: glibc gives each
    # new thread an arena of its own, up to eight a core, and what the
    # threads that came and went freed there stays resident, which moves the
    # figure by tens of megabytes with nothing leaked.
    env = {k: v for k, v in os.environ.items() if k != "TDR_VULKAN_VALIDATION"}
    env["MALLOC_ARENA_MAX"] = "2"
    done = subprocess.run([sys.executable, "-c", DESKTOPS_PROGRAM], capture_output=True, text=True, timeout=300,
                          env=env)
    assert done.returncode == 0, done.stderr
    # Each desktop draws on its own overlay: none falls back to teleporting.
    assert "overlay renderer unavailable" not in done.stderr
    before, after = map(int, done.stdout.split())
    assert after <= before * 1.10, (before, after)
