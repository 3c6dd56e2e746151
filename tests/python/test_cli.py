"""The desktop commands of ``python -m tandril`` on a virtual desktop kept in
a state file between commands."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from tandril.__main__ import main


@pytest.fixture
def state(tmp_path: Path) -> Path:
    return tmp_path / "desktop.json"


def run(capsys: pytest.CaptureFixture[str], state: Path, *args: str) -> tuple[int, str]:
    code = main([*args, "--state", str(state)])
    return code, capsys.readouterr().out


def icons(capsys: pytest.CaptureFixture[str], state: Path) -> dict[str, tuple[int, int]]:
    code, out = run(capsys, state, "icons", "--json")
    assert code == 0
    return {i["name"]: tuple(i["position"]) for i in json.loads(out)}


def test_state_carries_changes_between_commands(capsys: pytest.CaptureFixture[str], state: Path,
                                                tmp_path: Path) -> None:
    before = icons(capsys, state)
    assert before["notes.txt"] == (12, 404)
    assert run(capsys, state, "move", "notes.txt", "700", "650")[0] == 0
    assert icons(capsys, state)["notes.txt"] == (700, 650)

    layout = tmp_path / "layout.json"
    assert run(capsys, state, "save", str(layout))[0] == 0
    saved = json.loads(layout.read_text(encoding="utf-8"))
    assert saved["version"] == 1 and len(saved["icons"]) == len(before)

    code, out = run(capsys, state, "play", "--duration", "0.05", "--quiet")
    assert (code, out.strip()) == (0, "finished: completed")
    assert icons(capsys, state)["notes.txt"] != (700, 650)

    code, out = run(capsys, state, "restore", str(layout), "--duration", "0.05", "--quiet")
    assert code == 0
    after = icons(capsys, state)
    assert after == {**before, "notes.txt": (700, 650)}


def test_flags_by_name_and_number(capsys: pytest.CaptureFixture[str], state: Path) -> None:
    code, out = run(capsys, state, "flags")
    start = int(out.split()[0], 16)
    code, out = run(capsys, state, "flags", "--set", "AUTOARRANGE", "--set", "0x4", "--unset", "FWF_DESKTOP")
    word = int(out.split()[0], 16)
    assert word == (start | 0x5) & ~0x20
    assert "FWF_AUTOARRANGE" in out.split() and "FWF_DESKTOP" not in out.split()
    with pytest.raises(SystemExit):
        main(["flags", "--set", "NOT_A_FLAG", "--state", str(state)])


def test_monitors(capsys: pytest.CaptureFixture[str], state: Path) -> None:
    code, out = run(capsys, state, "monitors")
    assert code == 0
    assert "\\\\.\\DISPLAY1" in out and "12,4" in out and "75x100" in out


def test_refusals(capsys: pytest.CaptureFixture[str], state: Path, tmp_path: Path) -> None:
    with pytest.raises(SystemExit, match="no icon named or with the id 'nothing'"):
        main(["move", "nothing", "1", "1", "--state", str(state)])
    bogus = tmp_path / "bogus.json"
    bogus.write_text('{"icons": []}', encoding="utf-8")
    with pytest.raises(SystemExit, match="is not a tandril layout"):
        main(["restore", str(bogus), "--state", str(state)])
    # Snapping needs a grid origin, which icons scattered off the grid do not
    # give: the run ends with the reason shown.
    run(capsys, state, "play", "--duration", "0.05", "--quiet")
    layout = tmp_path / "layout.json"
    run(capsys, state, "save", str(layout))
    code, out = run(capsys, state, "restore", str(layout), "--snap", "--quiet")
    assert code == 1
    assert "grid origin unavailable" in out
