"""A frame that never ends: a user pixel shader whose loop the compiler cannot
remove takes the CPU device tens of seconds for one small frame. The GPU's
watchdog hangs the device after 2 s; the scene, live run or timeline that
drew it fails at once with the device loss named, the icons go to their
targets and show, the next session draws on a new device, and the process
exits without waiting for the hung work.

Each case runs in a process of its own: the hung work keeps running there
in the background until that process ends, and exit times are part of what
is checked."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tandril as t

WATCHDOG = 2.0

# Every step needs the one before, so no compiler can drop the loop: about
# ten seconds for a 64 x 64 frame on the CPU device, minutes for a large one.
HEAVY = """
float4 pixel(VertexOutput input) : SV_Target
{
    float4 colour = default_pixel(input);
    float acc = colour.r;
    [loop] for (int i = 0; i < 60000; ++i) {
        [unroll] for (int j = 0; j < 16; ++j) acc = frac(sin(acc * 12.9898 + float(i ^ j)) * 43758.5453);
    }
    return float4(acc, colour.g, colour.b, colour.a);
}
"""

PRELUDE = f"""
import sys, threading, time
import tandril as t
HEAVY = {HEAVY!r}
desk = t.VirtualDesktop()
ctl = desk.controller()
icon = [i for i in ctl.list_icons() if i.display_name == "Projects"][0]
heavy = t.Effect(t.Shader.compile(t.ShaderSource(HEAVY)))
TARGET = (600, 300)
def spec(effect=heavy, target=TARGET):
    return t.IconAnimationSpec(icon.id, target, t.Duration.fixed(1.0), t.Curve.linear(), effect=effect)
def where():
    return [i["position"] for i in desk.icons() if i["id"] == icon.id][0]
def ink(frame):
    return sum(frame.pixels[3::4])
"""

LOSS_WORDS = ("0x887A0006", "The GPU will not respond to more commands")


def run(body: str, timeout: float = 60) -> tuple[subprocess.CompletedProcess, float]:
    start = time.monotonic()
    out = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                         timeout=timeout)
    return out, time.monotonic() - start


def values(out: subprocess.CompletedProcess) -> dict[str, str]:
    """`name=value` lines of the child's output."""
    assert out.returncode == 0, out.stderr
    return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)


def test_a_hung_scene_frame_fails_within_the_watchdog_and_the_next_scene_draws() -> None:
    out, total = run("""
        with ctl.prepare_scene(t.Canvas(64, 64), [spec(target=(40, 0))], [(icon.id, (0, 0))]) as scene:
            start = time.monotonic()
            try:
                scene.render_at(0.5)
            except t.InvalidEffect as e:
                print(f"error={e}")
            print(f"took={time.monotonic() - start}")
            start = time.monotonic()
            try:
                scene.render_at(0.6)
            except t.InvalidEffect as e:
                print(f"again={e}")
            print(f"again_took={time.monotonic() - start}")
        plain = t.Effect(t.Shader.compile(t.ShaderSource.builtin("glitch")))
        with ctl.prepare_scene(t.Canvas(64, 64), [spec(plain, (40, 0))], [(icon.id, (0, 0))]) as scene:
            print(f"next_ink={ink(scene.render_at(0.5))}")
        print(f"ended={time.monotonic()}")
    """)
    got = values(out)
    assert got["error"].startswith("invalid effect: D3D11: ") and all(w in got["error"] for w in LOSS_WORDS)
    assert WATCHDOG - 0.1 <= float(got["took"]) < WATCHDOG + 1
    # The scene's device stays removed, and says so at once.
    assert "0x887A0005" in got["again"] and "GPU device instance has been suspended" in got["again"]
    assert float(got["again_took"]) < 1
    assert int(got["next_ink"]) > 0


@pytest.mark.parametrize("kind", ["live", "stop", "timeline"])
def test_a_hung_frame_ends_the_run_with_the_icons_at_their_targets(kind: str) -> None:
    body = {
        "live": """
            start = time.monotonic()
            reason = ctl.animate([spec()]).wait_timeout(60)
            print(f"took={time.monotonic() - start}")
            print(f"reason={reason.message}")
        """,
        "stop": """
            handle = ctl.animate([spec()])
            time.sleep(0.5)
            start = time.monotonic()
            handle.stop()
            reason = handle.wait_timeout(60)
            print(f"took={time.monotonic() - start}")
            print(f"reason={reason.message}")
        """,
        "timeline": """
            tl = ctl.prepare([spec()]).open_timeline()
            start = time.monotonic()
            try:
                tl.seek_and_capture(0.5)
            except t.TandrilError as e:
                print(f"capture={e}")
            print(f"took={time.monotonic() - start}")
            start = time.monotonic()
            reason = tl.close()
            print(f"close_took={time.monotonic() - start}")
            print(f"reason={reason.message}")
        """,
    }[kind]
    body = textwrap.dedent(body) + textwrap.dedent("""
        print(f"visible={desk.icons_visible}")
        print(f"at={where()}")
        # The next run makes a new device and draws its effect on the screen.
        glitch = t.Effect(t.Shader.compile(t.ShaderSource.builtin("glitch")))
        print(f"next={ctl.animate([spec(glitch, (700, 400))]).wait_timeout(60).kind}")
        print(f"next_at={where()}")
    """)
    got = values(run(body)[0])
    assert float(got["took"]) < WATCHDOG + 3
    assert all(w in got["reason"] for w in LOSS_WORDS), got["reason"]
    if kind == "timeline":
        assert all(w in got["capture"] for w in LOSS_WORDS), got["capture"]
        assert float(got["close_took"]) < 3
    assert got["visible"] == "True"
    assert got["at"] == "(600, 300)"
    assert got["next"] == "completed" and got["next_at"] == "(700, 400)"


@pytest.mark.parametrize("waiter", ["render_at", "close", "drop"])
@pytest.mark.parametrize("daemon", [False, True])
def test_the_process_exits_promptly_with_its_own_status_while_a_frame_hangs(waiter: str, daemon: bool) -> None:
    # Another thread waits on the hung frame (a scene's render_at, a
    # timeline's close after a seek, or nothing: the main thread drops the
    # controller itself) while the main thread leaves with status 7.
    out, total = run(f"""
        if {waiter!r} == "render_at":
            scene = ctl.prepare_scene(t.Canvas(64, 64), [spec(target=(40, 0))], [(icon.id, (0, 0))])
            work = lambda: scene.render_at(0.5)
        else:
            tl = ctl.prepare([spec()]).open_timeline()
            def work():
                try:
                    tl.seek(0.5)
                except t.TandrilError:
                    pass
                tl.close()
        if {waiter!r} == "drop":
            def seek():
                try:
                    tl.seek(0.5)
                except t.TandrilError:
                    pass
            threading.Thread(target=seek, daemon={daemon}).start()
            time.sleep(0.3)
            del tl, ctl
        else:
            threading.Thread(target=work, daemon={daemon}).start()
            time.sleep(0.3)
        sys.exit(7)
    """)
    assert out.returncode == 7, out.stderr
    assert "terminate called" not in out.stderr
    # Start-up and the watchdog's 2 s, then at most 3 s more.
    assert total < WATCHDOG + 3 + 2, total


def test_preview_of_a_hung_shader_fails_in_one_line_and_ctrl_c_ends_it_at_once(tmp_path) -> None:
    shader = tmp_path / "heavy.hlsl"
    shader.write_text(HEAVY)
    cmd = [sys.executable, "-m", "tandril", "preview", "--virtual", "--out", str(tmp_path), "--shader", str(shader)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert out.returncode == 1, out.stderr
    lines = out.stderr.strip().splitlines()
    assert len(lines) == 1 and all(w in lines[0] for w in LOSS_WORDS), out.stderr

    child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)  # compiled and drawing its first heavy frame
    child.send_signal(signal.SIGINT)
    start = time.monotonic()
    _, err = child.communicate(timeout=60)
    assert child.returncode == 130, err
    assert time.monotonic() - start < 1.5


@pytest.mark.parametrize("call", ["IDCompositionSurface::EndDraw", "ID3D11DeviceContext::DrawInstanced"])
def test_a_device_removed_in_a_live_run_ends_it_restored_and_the_next_run_draws(call: str, events) -> None:
    # DXGI_ERROR_DEVICE_REMOVED on a present or on a draw, a few frames in.
    desk = t.VirtualDesktop()
    ctl = desk.controller()
    flags = desk.flags
    icon = [i for i in ctl.list_icons() if i.display_name == "Projects"][0]
    glitch = t.Effect(t.Shader.compile(t.ShaderSource.builtin("glitch")))

    def run_to(target):
        spec = t.IconAnimationSpec(icon.id, target, t.Duration.fixed(0.4), t.Curve.linear(), effect=glitch)
        reason = ctl.animate([spec]).wait_timeout(60)
        at = [i["position"] for i in desk.icons() if i["id"] == icon.id][0]
        return reason, at

    desk.fail(call, 0x887A0005, skip=4, times=1)
    reason, at = run_to((600, 300))
    assert reason.kind == "error" and "0x887A0005" in reason.message, reason
    assert "GPU device instance has been suspended" in reason.message
    assert at == (600, 300) and desk.icons_visible and desk.flags == flags
    # The log says why the device went, as the device tells it when asked.
    lost = [e for e in events if e["message"].startswith("graphics device lost")]
    assert lost and lost[0]["level"] == "WARN", events
    if call.endswith("DrawInstanced"):  # the device itself was removed
        assert "(0x887A0005)" in lost[0]["extras"]["reason"], lost
    # A new session makes a new device, which draws the effect on screen.
    frames = []
    spec = t.IconAnimationSpec(icon.id, (700, 400), t.Duration.fixed(0.4), t.Curve.linear(), effect=glitch)
    handle = ctl.animate([spec])
    handle.on_tick(lambda ctx: frames.append(ctx.progress))
    assert handle.wait_timeout(60).kind == "completed"
    assert [i["position"] for i in desk.icons() if i["id"] == icon.id][0] == (700, 400)
    assert frames and desk.icons_visible
