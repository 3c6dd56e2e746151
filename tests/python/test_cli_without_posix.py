"""The command line on a Python without the POSIX-only parts of the
standard library, as on Windows: no fcntl, no os.fchmod and os.fchown (before
3.13), none of O_NONBLOCK, O_NOCTTY and O_CLOEXEC, no SIGHUP and SIGQUIT.
The commands run in a separate process whose modules are stripped so before
the package is imported."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

from test_cli import sample_state

STRIP = """
import os, signal, sys
sys.modules["fcntl"] = None
for name in ("fchmod", "fchown", "O_NONBLOCK", "O_NOCTTY", "O_CLOEXEC"):
    delattr(os, name)
for name in ("SIGHUP", "SIGQUIT"):
    delattr(signal, name)
signal.SIGBREAK = 21  # Windows' Ctrl-Break; this one is never sent here
from tandril.__main__ import main
sys.exit(main(sys.argv[1:]))
"""


def windows_like(*args: str | Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", STRIP, *map(str, args)], capture_output=True, text=True,
                          timeout=120)


def test_commands_without_posix_calls(tmp_path: Path) -> None:
    layout = tmp_path / "layout.json"
    saved = windows_like("save", layout, "--virtual")
    assert saved.returncode == 0, saved.stderr
    assert json.loads(layout.read_text())["format"] == "tandril layout"
    # Read back through the same open, and replaced in place.
    for command in (("restore", layout, "--virtual", "--json"), ("save", layout, "--virtual")):
        r = windows_like(*command)
        assert r.returncode == 0, r.stderr
    doctor = windows_like("doctor", "--virtual", "--json")
    assert doctor.returncode == 0, doctor.stderr
    assert {c["verdict"] for c in json.loads(doctor.stdout)} <= {"ok", "note"}


def test_a_state_file_needs_file_locks(tmp_path: Path) -> None:
    state = sample_state(tmp_path / "desktop.json")
    r = windows_like("icons", "--state", state)
    assert r.returncode == 1
    assert "Traceback" not in r.stderr
    assert "state files need POSIX file locks, which this system lacks; run the command without --state" in r.stderr
