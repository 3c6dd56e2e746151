"""`tandril bench` and the draw records a frame's floor is measured from."""

from __future__ import annotations

import json
import math
import os
import signal
import struct
import subprocess
import sys
import time
from typing import Any

import pytest

from tandril import Canvas, Curve, Duration, Effect, IconAnimationSpec, Shader, ShaderSource, VirtualDesktop, _tandril

SCENES = [("direct2d", 1920, 1080, 50, None), ("sprites", 1920, 1080, 50, "identity"),
          ("identity", 1280, 720, 10, "identity"), ("glitch", 1280, 720, 10, "glitch"),
          ("particle-vortex", 1280, 720, 10, "particle-vortex"), ("dust-transfer", 1280, 720, 10, "dust-transfer"),
          ("silk-flow", 1280, 720, 10, "silk-flow"), ("live-overlay", 1920, 1080, 10, "glitch")]


def bench(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tandril", "bench", *args], capture_output=True, text=True,
                          timeout=300)


def test_the_json_record_names_every_scene_and_the_device() -> None:
    r = bench("--frames", "2", "--json", "-q")
    assert r.returncode == 0, r.stderr
    record = json.loads(r.stdout)
    assert set(record) == {"tandril", "frames", "machine", "results"}
    assert record["frames"] == 2
    assert set(record["machine"]) == {"system", "machine", "cpus", "python", "device"}
    assert record["machine"]["device"] == _tandril._graphics_device()
    got = [(x["scene"], x["width"], x["height"], x["icons"], x["effect"]) for x in record["results"]]
    assert got == SCENES
    for x in record["results"]:
        assert math.isfinite(x["fps"]) and x["fps"] > 0, x
        assert math.isfinite(x["cpu_ms"]) and x["cpu_ms"] >= 0, x


def test_the_table_and_bad_frame_counts() -> None:
    r = bench("--frames", "1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("device: ")
    assert [line.split()[0] for line in lines[2:]] == [s[0] for s in SCENES]
    for bad in ("0", "x", "10001"):
        r = bench("--frames", bad)
        assert r.returncode == 2 and "--frames" in r.stderr, (bad, r.stderr)


def test_a_scene_that_cannot_run_is_named_with_its_reason() -> None:
    from tandril import _bench_cli

    # No vertex shader can be made: every scene with an effect fails, the
    # Direct2D path still runs.
    desk = _bench_cli.bench_desktop()
    desk.fail("ID3D11Device::CreateVertexShader", 0x887A0004)
    results = _bench_cli.run_scenes(1, desk)
    assert [r.scene for r in results] == [s[0] for s in SCENES]
    assert results[0].error is None and results[0].fps > 0
    for r in results[1:]:
        assert r.fps is None and r.cpu_ms is None and r.error, r
    text = _bench_cli.table(results, _bench_cli.machine())
    assert text.count("failed: ") == len(SCENES) - 1


def test_the_native_scenes_use_the_desktops_own_icons_and_leave_them_where_they_were() -> None:
    from tandril import _bench_cli

    # The native lines run through the controller alone: here a virtual
    # desktop's (the sample, 12 icons) stands in for the real one.
    desk = VirtualDesktop()
    before = [i["position"] for i in desk.icons()]
    results = _bench_cli.native_scenes(desk.controller(), 1)
    assert [(r.scene, r.width, r.height, r.effect) for r in results] == [s[:3] + s[4:] for s in SCENES]
    assert [r.icons for r in results] == [12, 12, 10, 10, 10, 10, 10, _bench_cli.NATIVE_LIVE_ICONS]
    for r in results:
        assert r.error is None and r.fps is not None and r.fps > 0, r
    assert [i["position"] for i in desk.icons()] == before
    # A desktop that cannot be listed fails every line with its reason.
    broken = VirtualDesktop()
    broken.fail("IFolderView2::Items", 0x80004005)
    failed = _bench_cli.native_scenes(broken.controller(), 1)
    assert [r.scene for r in failed] == [s[0] for s in SCENES]
    assert all(r.fps is None and r.error for r in failed)


@pytest.mark.parametrize("fails", ["the run back", "the put-back too"])
def test_a_native_live_run_that_fails_on_the_way_back_leaves_the_icons_where_they_were(
        fails: str, monkeypatch: pytest.MonkeyPatch) -> None:
    from tandril import _bench_cli

    desk = VirtualDesktop()
    before = [i["position"] for i in desk.icons()]
    runs: list[int] = []
    ticked = _bench_cli.ticked_fps

    def out_then_fail(ctl: Any, specs: list[Any]) -> Any:
        runs.append(len(specs))
        if len(runs) == 2:
            if fails == "the put-back too":
                desk.fail("IFolderView2::SelectAndPositionItems", 0x80004005)
            raise _bench_cli.RunFailed("the run ended: interrupted")
        return ticked(ctl, specs)

    monkeypatch.setattr(_bench_cli, "ticked_fps", out_then_fail)
    live = _bench_cli.native_scenes(desk.controller(), 1)[-1]
    assert runs == [_bench_cli.NATIVE_LIVE_ICONS] * 2
    assert live.fps is None
    names = "Recycle Bin, This PC, Network"
    now = [i["position"] for i in desk.icons()]
    if fails == "the run back":
        assert now == before
        assert live.error == f"the run ended: interrupted; {names} did not end where they began; put back"
    else:
        assert now != before
        assert live.error == (f"the run ended: interrupted; {names} did not end where they began, and could not "
                              "be put back: desktop backend is unavailable: IFolderView2::SelectAndPositionItems "
                              "failed: Unspecified error (0x80004005)")


def test_frames_counted_by_the_tick_callback_are_the_frames_committed() -> None:
    from tandril import _bench_cli

    desk = VirtualDesktop()
    ctl = desk.controller()
    fx = Effect(Shader.compile(ShaderSource.builtin("glitch")))
    icons = ctl.list_icons()[:3]
    specs = [IconAnimationSpec(i.id, (i.position[0] + 40, i.position[1]), Duration.fixed(0.5), Curve.linear(),
                               effect=fx) for i in icons]
    commits = desk.calls("IDCompositionDevice::Commit")
    fps, cpu_ms, frames = _bench_cli.ticked_fps(ctl, specs)
    committed = desk.calls("IDCompositionDevice::Commit") - commits
    # The session's first commit comes before any tick, and the callback
    # is attached once the run has begun.
    assert committed - 6 <= frames <= committed, (frames, committed)
    assert 0 < fps and cpu_ms >= 0


def test_a_build_without_the_virtual_desktop_says_so_for_each_scene() -> None:
    program = (
        "import json, tandril._tandril as core\n"
        "del core.VirtualDesktop\n"
        "from tandril.__main__ import main\n"
        "raise SystemExit(main(['bench', '--frames', '1', '--json', '-q']))\n")
    r = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert r.returncode == 1, r.stderr
    record = json.loads(r.stdout)
    assert [x["scene"] for x in record["results"]] == [s[0] for s in SCENES]
    assert all(x["fps"] is None and "no virtual desktop" in x["error"] for x in record["results"])


def floats(data: bytes, at: int, n: int = 4) -> tuple[float, ...]:
    return struct.unpack_from(f"<{n}f", data, at)


def test_a_recorded_frame_carries_what_its_draws_read() -> None:
    desk = VirtualDesktop(icons=[{"name": f"n{i}.txt", "path": f"C:\\d\\n{i}.txt"} for i in range(3)])
    ctl = desk.controller()
    icons = ctl.list_icons()
    effect = Effect(Shader.compile(ShaderSource.builtin("identity")))
    starts = [(40 + 150 * i, 60 + 10 * i) for i in range(3)]
    specs = [IconAnimationSpec(icon.id, (x + 100, y + 50), Duration.fixed(1.0), Curve.linear(), effect=effect)
             for icon, (x, y) in zip(icons, starts)]
    with ctl.prepare_scene(Canvas(640, 360), specs, list(zip([i.id for i in icons], starts))) as session:
        session.render_at(0.5)
        assert all(d["inputs"] is None for d in desk.draw_calls())  # not kept unless asked
        desk.keep_draw_inputs(True)
        session.render_at(0.5)
        desk.keep_draw_inputs(False)
        draw = desk.draw_calls()[-1]
        session.render_at(0.5)
        assert desk.draw_calls()[-1]["inputs"] is None

    inputs = draw["inputs"]
    assert (draw["vertices"], draw["instances"]) == (6, 3)  # one instanced draw for the run of three
    assert inputs["target"] == (640, 360)
    stride = inputs["stride"]
    assert stride == 128 and len(inputs["instance_data"]) == 3 * stride
    # The sprite layout: four float4s per instance (R32G32B32A32_SFLOAT is 109).
    assert sorted((a[1], a[2]) for a in inputs["attributes"]) == [(0, 109), (16, 109), (32, 109), (48, 109)]
    # The canvas buffer: the target's size, then the atlas's, which is the texture kept.
    assert floats(inputs["canvas"], 0) == (640.0, 360.0, *map(float, inputs["texture_size"]))
    tw, th = inputs["texture_size"]
    assert len(inputs["texture"]) == tw * th * 4
    rects = [floats(inputs["instance_data"], k * stride) for k in range(3)]
    regions = [floats(inputs["instance_data"], k * stride + 16) for k in range(3)]
    # Mid-run each icon is halfway; every cell has the same inset, so cells
    # lie apart as the icons do.
    mid = [(x + 50, y + 25) for x, y in starts]
    for k in range(1, 3):
        assert (rects[k][0] - rects[0][0], rects[k][1] - rects[0][1]) == (mid[k][0] - mid[0][0], mid[k][1] - mid[0][1])
    for rect, (rx, ry, rw, rh) in zip(rects, regions):
        assert rect[2:] == (rw, rh)
        assert 0 <= rx and rx + rw <= tw and 0 <= ry and ry + rh <= th
        # The icon's artwork is in its cell of the kept texture.
        alpha = [inputs["texture"][((int(ry) + y) * tw + int(rx) + x) * 4 + 3]
                 for y in range(int(rh)) for x in range(int(rw))]
        assert max(alpha) > 0
    assert len(inputs["vertex_code"]) % 4 == 0 and inputs["vertex_code"][:4] == struct.pack("<I", 0x07230203)
    assert inputs["pixel_code"][:4] == struct.pack("<I", 0x07230203)
    assert inputs["vertex_entry"] and inputs["pixel_entry"]


STOPPED_BENCHES = [("bench", ["bench", "--json"]), ("doctor json", ["doctor", "--virtual", "--bench", "--json"]),
                   ("doctor table", ["doctor", "--virtual", "--bench"])]


@pytest.mark.parametrize("command", [c for _, c in STOPPED_BENCHES], ids=[n for n, _ in STOPPED_BENCHES])
def test_ctrl_c_stops_a_bench_at_once_and_prints_no_record(command: list[str]) -> None:
    # 10000 frames a scene run for many minutes: only a bench that notices
    # the signal ends within the bound.
    proc = subprocess.Popen([sys.executable, "-m", "tandril", *command, "--frames", "10000"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if command[0] == "doctor" and "--json" not in command:
            # The bench begins once the last check is printed.
            for line in proc.stdout:  # type: ignore[union-attr]
                if line.split()[1:3] == ["overlay", "run"]:
                    break
        else:
            # Under way once the bench's controller has its worker thread.
            tasks = f"/proc/{proc.pid}/task"
            deadline = time.monotonic() + 60
            while os.path.isdir(tasks) and len(os.listdir(tasks)) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            if not os.path.isdir(tasks):
                time.sleep(3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert "Traceback" not in err and err.splitlines()[-1] == "tandril: interrupted", err
    # No record, nor any table line of one.
    assert out == "" or ("--json" not in command and "device: " not in out), out
