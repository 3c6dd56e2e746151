"""`tandril doctor`: each check says what it found and what to do, and the
exit status says whether something the library needs is missing."""

from __future__ import annotations

import json
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

import tandril as t
from tandril import _doctor

from test_cli import cli, sample_state

FWF_AUTOARRANGE, FWF_NOICONS = 0x1, 0x1000
CHECKS = ["platform", "process DPI", "worker DPI", "monitors", "desktop", "folder flags", "Direct3D", "composition",
          "shader compiler", "overlay run"]
E_NOTIMPL = 0x80004001
ERROR_INVALID_PARAMETER_HR = 0x80070057


def verdicts(checks: list[Any]) -> dict[str, str]:
    return {c["check"]: c["verdict"] for c in checks}


@pytest.mark.parametrize(
    "flags, notes",
    [
        (0, []),
        (FWF_AUTOARRANGE, ["FWF_AUTOARRANGE"]),
        (FWF_NOICONS | FWF_AUTOARRANGE, ["FWF_AUTOARRANGE", "FWF_NOICONS"]),
    ],
)
def test_doctor_on_a_working_desktop(tmp_path: Path, flags: int, notes: list[str]) -> None:
    state = sample_state(tmp_path / "desktop.json", flags=0x720 | flags)
    before = state.read_text()
    r = cli("doctor", "--state", state, "--json")
    assert r.returncode == 0, r.stderr
    checks = json.loads(r.stdout)
    assert [c["check"] for c in checks] == CHECKS
    assert verdicts(checks) == {**{n: "ok" for n in CHECKS}, **({"folder flags": "note"} if notes else {})}
    flag_check = checks[CHECKS.index("folder flags")]
    for name in notes:
        assert name in flag_check["found"]
    assert bool(flag_check["todo"]) == bool(notes)
    # The run on one icon ended where it began: the desktop is as it was.
    assert state.read_text() == before
    text = cli("doctor", "--state", state)
    assert text.returncode == 0
    assert [line.split()[0] for line in text.stdout.splitlines() if not line.startswith(" ")] == [
        verdicts(checks)[n] for n in CHECKS]


def doctor_in_process(desk: t.VirtualDesktop, **args: Any) -> tuple[int, Any]:
    printed: list[Any] = []
    out = SimpleNamespace(json=printed.append, result=printed.append, progress=lambda _: None)
    session = SimpleNamespace(ctl=desk.controller(), desk=desk, args=SimpleNamespace(json=True, **args), out=out,
                              signals=SimpleNamespace(check=lambda: None))
    status = _doctor.cmd_doctor(session)
    [record] = printed
    return status, record


# What the worker finds of the machine: each fact is named, and only what
# the library cannot do without is "missing".
@pytest.mark.parametrize(
    "machine, arrange, expect, words, status",
    [
        ("an ordinary desktop", lambda d: None, {},
         {"Direct3D": f"feature level 11_1 on {t._tandril._graphics_device()}", "worker DPI": "(V2)",
          "process DPI": "DPI unaware"}, 0),
        ("no composition", lambda d: d.fail("DCompositionCreateDevice", E_NOTIMPL),
         {"composition": "missing", "overlay run": "missing"}, {"composition": "DCompositionCreateDevice"}, 1),
        ("a Windows without per-monitor V2", lambda d: d.fail("SetThreadDpiAwarenessContext",
                                                               ERROR_INVALID_PARAMETER_HR, times=1),
         {"worker DPI": "note"}, {"worker DPI": "(V1)"}, 0),
        ("no thread DPI awareness", lambda d: d.fail("SetThreadDpiAwarenessContext", ERROR_INVALID_PARAMETER_HR),
         {"worker DPI": "note"}, {"worker DPI": "keeps the process's, DPI unaware"}, 0),
    ],
)
def test_doctor_reports_the_workers_facts(machine: str, arrange: Any, expect: dict[str, str],
                                          words: dict[str, str], status: int) -> None:
    desk = t.VirtualDesktop()
    arrange(desk)
    got, checks = doctor_in_process(desk)
    assert got == status, machine
    assert [c["check"] for c in checks] == CHECKS
    assert verdicts(checks) == {**{n: "ok" for n in CHECKS}, **expect}, machine
    by_name = {c["check"]: c for c in checks}
    for name, word in words.items():
        assert word in by_name[name]["found"], (machine, by_name[name])
    for c in checks:
        assert bool(c["todo"]) == (c["verdict"] != "ok"), c


@pytest.mark.parametrize(
    "call, missing",
    [
        ("CoCreateInstance", "desktop"),
        ("D3D11CreateDevice", "Direct3D"),
        ("EnumDisplayMonitors", "monitors"),
    ],
)
def test_doctor_names_what_is_missing(call: str, missing: str) -> None:
    desk = t.VirtualDesktop()
    desk.fail(call, 0x80004005)
    status, checks = doctor_in_process(desk)
    assert status == 1
    bad = {c["check"]: c for c in checks if c["verdict"] == "missing"}
    # The first missing piece is the one broken, in the platform's words,
    # with something to do.
    assert next(iter(bad)) == missing
    assert call in bad[missing]["found"] or "Unspecified error" in bad[missing]["found"]
    assert all(c["todo"] for c in bad.values())


def test_doctor_bench_prints_one_record_of_both() -> None:
    from test_bench_cli import SCENES

    r = cli("doctor", "--virtual", "--bench", "--frames", "2", "--json", "-q")
    assert r.returncode == 0, r.stderr
    record = json.loads(r.stdout)
    assert set(record) == {"checks", "bench", "native"}
    assert record["native"] is None  # a virtual desktop has no real device nor overlay
    assert [c["check"] for c in record["checks"]] == CHECKS
    bench = record["bench"]
    assert set(bench) == {"tandril", "frames", "machine", "results"} and bench["frames"] == 2
    assert bench["machine"]["device"] == t._tandril._graphics_device()
    assert [(x["scene"], x["width"], x["height"], x["icons"], x["effect"]) for x in bench["results"]] == SCENES
    assert all(x["fps"] > 0 and x["error"] is None for x in bench["results"])
    text = cli("doctor", "--virtual", "--bench", "--frames", "1", "-q")
    assert text.returncode == 0, text.stderr
    lines = text.stdout.splitlines()
    assert [line.split()[0] for line in lines[:len(CHECKS)] if not line.startswith(" ")] == ["ok"] * len(CHECKS)
    assert any(line.startswith("device: ") for line in lines)
    assert [line.split()[0] for line in lines[-len(SCENES):]] == [s[0] for s in SCENES]


def test_doctor_bench_fails_when_a_scene_cannot_run(monkeypatch: pytest.MonkeyPatch) -> None:
    from tandril import _bench_cli

    def broken() -> t.VirtualDesktop:
        desk = t.VirtualDesktop(icons=[{"name": f"d{i}.txt", "path": f"C:\\d\\d{i}.txt"} for i in range(50)])
        desk.fail("ID3D11Device::CreateVertexShader", 0x887A0004)
        return desk

    monkeypatch.setattr(_bench_cli, "bench_desktop", broken)
    status, record = doctor_in_process(t.VirtualDesktop(), bench=True, frames=1)
    assert status == 1
    # The machine's checks passed: the failing scene is what the status says.
    assert verdicts(record["checks"]) == {n: "ok" for n in CHECKS}
    errors = [x["error"] for x in record["bench"]["results"]]
    assert errors[0] is None and all(errors[1:])


def test_doctor_bench_on_the_native_desktop_adds_its_own_lines() -> None:
    from test_bench_cli import SCENES

    # A desktop the doctor did not make itself is the native one; a virtual
    # desktop's controller stands in for it here.
    desk = t.VirtualDesktop()
    printed: list[Any] = []
    out = SimpleNamespace(json=printed.append, result=printed.append, progress=lambda _: None)
    session = SimpleNamespace(ctl=desk.controller(), desk=None, args=SimpleNamespace(json=True, bench=True, frames=1),
                              out=out, signals=SimpleNamespace(check=lambda: None))
    assert _doctor.cmd_doctor(session) == 0
    [record] = printed
    assert record["checks"][0]["found"] == "native Windows desktop"
    native = record["native"]
    assert native["device"] == t._tandril._graphics_device()
    assert [x["scene"] for x in native["results"]] == [s[0] for s in SCENES]
    assert all(x["fps"] > 0 and x["error"] is None for x in native["results"])


E_NOTIMPL = 0x80004001


def run_doctor(desk: t.VirtualDesktop) -> tuple[int, list[dict[str, str]]]:
    printed: list[Any] = []
    out = SimpleNamespace(json=printed.append, result=printed.append)
    session = SimpleNamespace(ctl=desk.controller(), desk=desk, args=SimpleNamespace(json=True), out=out)
    status = _doctor.cmd_doctor(session)
    [checks] = printed
    return status, checks


def test_doctor_on_a_shell_whose_view_lacks_the_calls() -> None:
    # Wine's Shell: the desktop's browser and view answer, but its
    # IFolderView2 does not implement listing items nor the folder flags.
    desk = t.VirtualDesktop()
    desk.fail("IFolderView2::Items", E_NOTIMPL)
    desk.fail("IFolderView2::GetCurrentFolderFlags", E_NOTIMPL)
    status, checks = run_doctor(desk)
    assert status == 1
    by_name = {c["check"]: c for c in checks}
    assert [c["check"] for c in checks] == ["platform", "process DPI", "worker DPI", "monitors", "desktop",
                                            "Direct3D", "composition", "shader compiler"]
    desktop = by_name["desktop"]
    assert desktop["verdict"] == "missing"
    assert "desktop view was reached but does not implement IFolderView2::Items (E_NOTIMPL)" in desktop["found"]
    assert "(0x80004001)" in desktop["found"]
    assert "Start Explorer" not in desktop["todo"] and "Windows' own Explorer" in desktop["todo"]
    # What needs no icon is still checked: the device as the worker made it,
    # without a frame, composition, and the shader compiler.
    assert by_name["Direct3D"]["verdict"] == "ok"
    assert "at feature level 11_1" in by_name["Direct3D"]["found"]
    assert "no frame drawn" in by_name["Direct3D"]["found"]
    assert by_name["composition"]["verdict"] == "ok"
    assert by_name["shader compiler"]["verdict"] == "ok"


def test_doctor_when_explorer_is_not_there() -> None:
    # Another failure of the chain keeps its advice, and still checks the
    # shader compiler.
    desk = t.VirtualDesktop()
    desk.fail("IShellWindows::FindWindowSW", 0x80004005)
    status, checks = run_doctor(desk)
    assert status == 1
    desktop = next(c for c in checks if c["check"] == "desktop")
    assert desktop["verdict"] == "missing" and desktop["todo"].startswith("start Explorer")
    assert "was reached" not in desktop["found"]
    assert [c["check"] for c in checks][-1] == "shader compiler"


def test_a_native_desktop_that_fails_the_probe_is_still_the_one_used(monkeypatch: pytest.MonkeyPatch) -> None:
    # Under Wine the first call the command line makes (the folder flags)
    # fails: the native desktop is there all the same, and the command
    # (the doctor above all) reports what failed instead of stopping on it.
    from tandril import _desktop_cli

    assert _desktop_cli.native_desktop_available() is False  # no native platform in this build
    desk = t.VirtualDesktop()
    desk.fail("IFolderView2::GetCurrentFolderFlags", E_NOTIMPL)
    monkeypatch.setattr(_desktop_cli, "DesktopController", desk.controller)
    assert _desktop_cli.native_desktop_available() is True


class RefusingShader:
    """Stands for a system HLSL compiler that lacks part of HLSL, as Wine's
    does (it has no `any`), or for one that is not there at all."""

    error: Exception = t.InvalidEffect('invalid effect: tdr.hlsl:57:6: E5005: Function "any" is not defined.\n')

    @classmethod
    def compile(cls, source: Any) -> Any:
        raise cls.error


@pytest.mark.parametrize(
    "error, todo",
    [
        # It ran and refused a built-in effect: the advice is not to install it.
        (t.InvalidEffect('invalid effect: tdr.hlsl:57:6: E5005: Function "any" is not defined.\n'),
         "refused a built-in effect"),
        (t.BackendUnavailable("desktop backend is unavailable: d3dcompiler_47.dll could not be loaded"),
         "d3dcompiler_47.dll must be present"),
    ],
)
def test_doctor_tells_a_compiler_that_refuses_from_one_that_is_missing(
        monkeypatch: pytest.MonkeyPatch, error: Exception, todo: str) -> None:
    monkeypatch.setattr(RefusingShader, "error", error)
    monkeypatch.setattr(t, "Shader", RefusingShader)
    status, checks = run_doctor(t.VirtualDesktop())
    assert status == 1
    compiler = next(c for c in checks if c["check"] == "shader compiler")
    assert compiler["verdict"] == "missing"
    assert compiler["found"] == str(error).strip()  # the compiler's words, without the trailing newline
    assert todo in compiler["todo"]
