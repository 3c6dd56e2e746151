"""Paths that are not plain files, given to every command line option that
reads or writes one: each is refused with one line, at once, and left as it
was. Run as the user the tests run as and, where that is root, also as an
ordinary user."""

from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

from tandril import VirtualDesktop

ROOT = os.geteuid() == 0
NOBODY = 65534

# How each kind of path is made at `path`.
KINDS: dict[str, Callable[[Path], None]] = {
    "character device": lambda p: os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 7)),  # like /dev/full
    "fifo": lambda p: os.mkfifo(p, 0o666),
    "folder": lambda p: p.mkdir(mode=0o777),
    "dangling symlink": lambda p: p.symlink_to(p.with_name("nowhere")),
    # A device of the workspace's own as root, so that a fault harms no
    # device of the machine; an ordinary user cannot replace /dev/null.
    "symlink to a device": lambda p: p.symlink_to(p.with_name("device") if ROOT else "/dev/null"),
    "read-only file": lambda p: (p.write_text("{}\n"), p.chmod(0o444)),
}

# (command, whether it writes the path, its arguments given the path, the
# state file and the workspace). `preview` writes `pv.apng` into the folder.
COMMANDS: list[tuple[str, bool, Callable[[Path, Path, Path], list[Any]]]] = [
    ("curves --svg", True, lambda p, st, ws: ["curves", "--svg", p]),
    ("save", True, lambda p, st, ws: ["save", p, "--state", st]),
    ("restore", False, lambda p, st, ws: ["restore", p, "--state", st]),
    ("icons --state", False, lambda p, st, ws: ["icons", "--state", p]),
    ("move --state", True, lambda p, st, ws: ["move", "notes.txt", 300, 300, "--state", p]),
    ("preview", True, lambda p, st, ws: ["preview", "--out", ws, "--name", "pv", "--scale", "0.05",
                                         "--duration", "0.1", "--state", st]),
    ("preview --shader", False, lambda p, st, ws: ["preview", "--out", ws, "--name", "pv", "--scale", "0.05",
                                                   "--duration", "0.1", "--state", st, "--shader", p]),
]
# A shader file that cannot be read is a usage error; every other file's
# refusal is a failure.
STATUS = {"preview --shader": 2}

# Root runs the table again as an ordinary user, through util-linux's setpriv.
USERS = ["root", "user"] if ROOT and shutil.which("setpriv") else ["root"] if ROOT else ["user"]


def _an_ordinary_user_runs_tandril() -> bool:
    """Whether an ordinary user can start this interpreter and import the
    installed package: not where both live in root's own home."""
    probe = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", sys.executable,
                            "-c", "import tandril"], capture_output=True, timeout=60, cwd="/",
                           stdin=subprocess.DEVNULL)
    return probe.returncode == 0


USER_SKIP = None
if "user" in USERS and ROOT and not _an_ordinary_user_runs_tandril():
    USER_SKIP = "an ordinary user cannot start this interpreter or import the installed package (root's home)"


def snapshot(path: Path) -> tuple[Any, ...]:
    st = os.lstat(path)
    link = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
    content = path.read_bytes() if stat.S_ISREG(st.st_mode) else None
    return st.st_mode, st.st_ino, st.st_size, st.st_rdev, link, content


@pytest.fixture
def workspace() -> Iterator[Path]:
    # Under /tmp rather than pytest's folder, which another user cannot enter.
    ws = Path(tempfile.mkdtemp(prefix="tandril-paths-"))
    ws.chmod(0o777)
    d = VirtualDesktop()
    state = {"version": 1, "monitors": d.monitors(), "flags": d.flags, "icon_size": d.icon_size,
             "spacing": list(d.spacing),
             "icons": [{"name": i["name"], "path": i["path"], "position": list(i["position"])} for i in d.icons()]}
    (ws / "state.json").write_text(json.dumps(state))
    (ws / "state.json").chmod(0o666)
    yield ws
    shutil.rmtree(ws)


def cases() -> Iterator[Any]:
    for user in USERS:
        for kind in KINDS:
            for command, writes, _ in COMMANDS:
                if kind == "read-only file" and not writes:
                    continue  # reading one is what it is for
                marks = []
                if kind == "character device" and not ROOT:
                    marks.append(pytest.mark.skip(reason="making a device needs root"))
                if user == "user" and USER_SKIP:
                    marks.append(pytest.mark.skip(reason=USER_SKIP))
                yield pytest.param(user, kind, command, id=f"{user}-{kind}-{command}", marks=marks)


@pytest.mark.parametrize("user,kind,command", list(cases()))
def test_a_path_that_is_not_a_plain_file_is_refused_and_kept(workspace: Path, user: str, kind: str,
                                                             command: str) -> None:
    path = workspace / ("pv.apng" if command == "preview" else "target")
    if kind == "symlink to a device" and ROOT:
        KINDS["character device"](workspace / "device")
    KINDS[kind](path)
    _, _, make_args = next(c for c in COMMANDS if c[0] == command)
    args = make_args(path, workspace / "state.json", workspace)
    before = snapshot(path)
    state_before = (workspace / "state.json").read_bytes()
    names_before = sorted(os.listdir(workspace))
    as_user = [] if user == "root" or not ROOT else [
        "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]

    start = time.monotonic()
    r = subprocess.run([*as_user, sys.executable, "-m", "tandril", *map(str, args)], capture_output=True, text=True,
                       timeout=60, cwd=workspace, stdin=subprocess.DEVNULL)
    took = time.monotonic() - start

    lines = r.stderr.splitlines()
    assert r.returncode == STATUS.get(command, 1), r.stderr
    assert len(lines) == 1 and lines[0].startswith("tandril: ") and "Traceback" not in r.stderr, r.stderr
    assert str(path) in lines[0] and ".tmp" not in lines[0], r.stderr
    assert r.stdout == "" or command == "curves --svg"  # the table comes first
    # A generous bound: the point is that nothing waits on the path.
    assert took < 20, f"took {took:.1f} s"
    assert snapshot(path) == before
    assert (workspace / "state.json").read_bytes() == state_before
    assert sorted(os.listdir(workspace)) == names_before


def test_a_fifo_is_refused_without_waiting_for_a_writer(workspace: Path) -> None:
    # The open itself must not wait: a reader of a fifo without a writer
    # blocks until one comes, deaf to every signal that only sets a flag.
    fifo = workspace / "layout.json"
    os.mkfifo(fifo)
    proc = subprocess.Popen([sys.executable, "-m", "tandril", "restore", str(fifo), "--state",
                             str(workspace / "state.json")], stderr=subprocess.PIPE, text=True)
    try:
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 1 and "is a pipe, not a regular file" in err, err


def test_a_symlink_to_a_writable_layout_takes_the_layout_and_stays_a_link(workspace: Path) -> None:
    # The refusals above leave a link to an ordinary file alone.
    real, link = workspace / "real.json", workspace / "link.json"
    link.symlink_to(real.name)
    for path in (real, link):
        r = subprocess.run([sys.executable, "-m", "tandril", "save", str(path), "--state",
                            str(workspace / "state.json"), "-q"], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
    assert link.is_symlink() and len(json.loads(real.read_text())["layouts"]) == 1


def run_with_file_limit(args: list[Any], limit: int) -> subprocess.CompletedProcess[str]:
    """The command with files limited to `limit` bytes: a write past it
    fails (EFBIG) as on a full disk, the signal that would end the process
    ignored."""
    import resource
    import signal

    def limited() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run([sys.executable, "-m", "tandril", *map(str, args)], capture_output=True, text=True,
                          timeout=60, preexec_fn=limited)


@pytest.mark.parametrize("args,file", [
    (["move", "notes.txt", 300, 300], "state.json"),
    (["move", "notes.txt", 300, 300, "--duration", "0.05", "--json"], "state.json"),
    (["flags", "--set", "AUTOARRANGE"], "state.json"),
    (["save", "layout.json"], "layout.json"),
    (["preview", "--name", "pv", "--scale", "0.05", "--duration", "0.1"], "pv.apng"),
    (["curves", "--svg", "curves.svg", "-q"], "curves.svg"),
])
def test_a_write_that_fails_names_the_file_and_reports_no_change(workspace: Path, args: list[Any],
                                                                file: str) -> None:
    state = workspace / "state.json"
    before = state.read_bytes()
    extra = [] if args[0] == "curves" else ["--state", state]
    if args[0] == "preview":
        extra += ["--out", workspace]
    r = run_with_file_limit([*[workspace / a if a == "layout.json" or a == "curves.svg" else a for a in args],
                             *extra], 64)
    assert r.returncode == 1, r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tandril: cannot write") and str(workspace / file) in lines[0], \
        r.stderr
    # Nothing said it was done, on either stream.
    assert "moved" not in r.stderr and (r.stdout == "" or args[0] == "curves"), r.stdout
    assert state.read_bytes() == before
    assert sorted(os.listdir(workspace)) == ["state.json"]
