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
CHECKS = ["platform", "monitors", "desktop", "folder flags", "Direct3D", "shader compiler", "overlay run"]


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
    printed: list[Any] = []
    out = SimpleNamespace(json=printed.append, result=printed.append)
    session = SimpleNamespace(ctl=desk.controller(), desk=desk, args=SimpleNamespace(json=True), out=out)
    assert _doctor.cmd_doctor(session) == 1
    [checks] = printed
    bad = {c["check"]: c for c in checks if c["verdict"] == "missing"}
    # The first missing piece is the one broken, in the platform's words,
    # with something to do.
    assert next(iter(bad)) == missing
    assert call in bad[missing]["found"] or "Unspecified error" in bad[missing]["found"]
    assert all(c["todo"] for c in bad.values())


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
    assert [c["check"] for c in checks] == ["platform", "monitors", "desktop", "shader compiler"]
    desktop = by_name["desktop"]
    assert desktop["verdict"] == "missing"
    assert "desktop view was reached but does not implement IFolderView2::Items (E_NOTIMPL)" in desktop["found"]
    assert "(0x80004001)" in desktop["found"]
    assert "Start Explorer" not in desktop["todo"] and "Windows' own Explorer" in desktop["todo"]
    # What needs no icon is still checked.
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
