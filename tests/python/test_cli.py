"""The `tandril` command line, run as a person or a script runs it: as a
separate process on a virtual desktop kept in a state file."""

from __future__ import annotations

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path
from typing import Any

import pytest

from tandril import VirtualDesktop

TIMEOUT = 120


def cli(*args: str | Path, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tandril", *map(str, args)], capture_output=True, text=True,
                          timeout=TIMEOUT, cwd=cwd)


def ok(*args: str | Path) -> subprocess.CompletedProcess[str]:
    r = cli(*args)
    assert r.returncode == 0, r.stderr
    assert "Traceback" not in r.stderr
    return r


def positions(state: Path) -> dict[str, tuple[int, int]]:
    return {i["path"] or i["name"]: tuple(i["position"]) for i in json.loads(state.read_text())["icons"]}


def desktop_of(state: Path) -> VirtualDesktop:
    s = json.loads(state.read_text())
    return VirtualDesktop(monitors=s["monitors"], flags=s["flags"], icon_size=s["icon_size"],
                          spacing=tuple(s["spacing"]),
                          icons=[{**i, "position": tuple(i["position"])} for i in s["icons"]])


def sample_state(path: Path, **changes: Any) -> Path:
    """The sample desktop's state file, with some fields replaced."""
    d = VirtualDesktop()
    state = {"version": 1, "monitors": d.monitors(), "flags": d.flags, "icon_size": d.icon_size,
             "spacing": list(d.spacing),
             "icons": [{"name": i["name"], "path": i["path"], "position": list(i["position"])} for i in d.icons()]}
    state.update(changes)
    path.write_text(json.dumps(state))
    return path


@pytest.fixture
def state(tmp_path: Path) -> Path:
    return sample_state(tmp_path / "desktop.json")


def test_the_basic_loop_and_snapping(state: Path, tmp_path: Path) -> None:
    before = positions(state)
    notes = r"C:\Users\someone\Desktop\notes.txt"
    # A plain and an animated move report alike.
    plain = ok("move", "notes.txt", 700, 650, "--state", state, "--json")
    animated = ok("move", "Editor", 300, 300, "--duration", "0.05", "--curve", "bounce", "--state", state, "--json")
    assert json.loads(plain.stdout)["result"] == json.loads(animated.stdout)["result"] == "completed"
    assert plain.stderr == "moved notes.txt to 700,650\n" and animated.stderr == "moved Editor to 300,300\n"
    # A curve alone animates too, over the default 0.6 s.
    seconds = [json.loads(ok("move", "Editor", 300, 300, *how, "--state", state, "--json").stdout)["seconds"]
               for how in ([], ["--curve", "bounce"], ["--duration", "0.05"])]
    assert seconds == [None, 0.6, 0.05]
    assert positions(state)[notes] == (700, 650)

    layout = tmp_path / "layout.json"
    ok("save", layout, "--state", state, "-q")
    saved = json.loads(layout.read_text())
    (body,) = saved["layouts"].values()
    assert saved["version"] == 3 and {e["path"] or e["name"] for e in body["icons"]} == set(before)

    ok("play", "--preset", "glitch", "--duration", "0.05", "--state", state, "-q")
    assert positions(state)[notes] != (700, 650)
    ok("restore", layout, "--duration", "0.05", "--state", state)
    moved = {**before, notes: (700, 650), r"C:\Users\Public\Desktop\Editor.lnk": (300, 300)}
    assert positions(state) == moved

    # Layouts of the first version still load.
    v1 = tmp_path / "v1.json"
    v1.write_text(json.dumps({"version": 1, "icons": [{"id": e["id"], "name": e["name"], "position": [40, 40]}
                                                      for e in body["icons"] if e["name"] == "Browser"]}))
    ok("restore", v1, "--duration", "0.05", "--state", state, "-q")
    assert positions(state)[r"C:\Users\someone\Desktop\Browser.lnk"] == (40, 40)
    moved[r"C:\Users\someone\Desktop\Browser.lnk"] = (40, 40)
    assert positions(state) == moved

    # After the ring scatters the icons the desktop has no grid of its own;
    # the layout's grid snaps them back onto their saved cells.
    sample = tmp_path / "sample.json"
    ok("save", sample, "--virtual")
    ok("play", "--duration", "0.05", "--state", state, "-q")
    ok("restore", sample, "--snap", "--duration", "0.05", "--state", state, "-q")
    assert positions(state) == before
    # --snap without --duration snaps too: the cell nearest to (510, 480)
    # on the grid from (12, 4) with 75x100 cells.
    r = ok("move", "Editor", 510, 480, "--snap", "--state", state)
    assert r.stderr == "moved Editor to 537,504\n"


# (command, its arguments for a long run, and for the same run finished at
# once). `restore` runs after `play` has moved the icons away.
LONG_RUNS = [
    ("play", ["play", "--duration", "30"], ["play", "--duration", "0.05"]),
    ("move", ["move", "notes.txt", "700", "650", "--duration", "30"],
     ["move", "notes.txt", "700", "650", "--duration", "0.05"]),
    ("restore", ["restore", "LAYOUT", "--duration", "30"], ["restore", "LAYOUT", "--duration", "0.05"]),
    ("preview", ["preview", "--duration", "600", "--fps", "1", "--scale", "0.3", "--out", "OUT"], None),
]
STOPS = [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated"), (signal.SIGHUP, 129, "hung up"),
         (signal.SIGQUIT, 131, "quit")]


@pytest.mark.parametrize("sig,status,word", STOPS, ids=[s[0].name for s in STOPS])
@pytest.mark.parametrize("name,long,short", LONG_RUNS, ids=[r[0] for r in LONG_RUNS])
def test_a_signal_stops_a_run_with_a_clean_desktop(state: Path, tmp_path: Path, name: str, long: list[str],
                                                   short: list[str] | None, sig: signal.Signals, status: int,
                                                   word: str) -> None:
    layout, out = tmp_path / "layout.json", tmp_path / "out"
    if name == "restore":
        ok("save", layout, "--state", state, "-q")
        ok("play", "--duration", "0.05", "--state", state, "-q")

    def fill(args: list[str]) -> list[str]:
        return [str(layout) if a == "LAYOUT" else str(out) if a == "OUT" else a for a in args]

    # What the stopped run must leave: the same run, finished.
    finished = tmp_path / "finished.json"
    shutil.copy(state, finished)
    if short is not None:
        ok(*fill(short), "--state", finished, "-q")

    proc = subprocess.Popen([sys.executable, "-m", "tandril", *fill(long), "--state", str(state)],
                            stderr=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if name == "preview":
            # It has begun once its first picture is being written.
            deadline = time.monotonic() + TIMEOUT
            while not (out.is_dir() and any(out.iterdir())) and time.monotonic() < deadline:
                time.sleep(0.02)
        else:
            started = proc.stderr.readline()  # type: ignore[union-attr]
            assert "Ctrl-C stops" in started
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
    assert proc.returncode == status, err
    assert "Traceback" not in err and err.splitlines()[-1].startswith(f"tandril: {word}"), err
    data = json.loads(state.read_text())
    assert data["flags"] & 0x1000 == 0
    assert positions(state) == positions(finished)
    assert desktop_of(state).icons_visible
    if name == "preview":
        assert list(out.iterdir()) == []  # no picture, no temporary file


WORKER = """
import sys
from tandril.__main__ import main
state, group, icons = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
codes = [main(["move", name, str(100 * round + 10 * n), str(100 + 100 * group), "--state", state, "-q"])
         for round in (1, 2) for n, name in enumerate(icons)]
sys.exit(max(codes))
"""


def test_parallel_writers_neither_corrupt_nor_lose_moves(tmp_path: Path) -> None:
    state = tmp_path / "shared.json"  # created by whichever writer comes first
    names = [i["name"] for i in VirtualDesktop().icons()]
    groups = [names[k::4] for k in range(4)]
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, str(state), str(k), *g], stderr=subprocess.PIPE,
                                text=True) for k, g in enumerate(groups)]
    for w in workers:
        _, err = w.communicate(timeout=TIMEOUT * 2)
        assert w.returncode == 0, err
    final = {i["name"]: tuple(i["position"]) for i in json.loads(state.read_text())["icons"]}
    # Every icon's last move is there.
    assert final == {name: (200 + 10 * n, 100 + 100 * k) for k, g in enumerate(groups) for n, name in enumerate(g)}
    assert [p.name for p in tmp_path.iterdir()] == ["shared.json"]


def test_state_files_are_read_only_unless_changed(state: Path, tmp_path: Path) -> None:
    text = state.read_bytes()
    link = tmp_path / "link.json"
    link.symlink_to(state.name)
    state.chmod(0o444)
    for args in (["icons"], ["monitors"], ["flags"], ["save", tmp_path / "l.json"],
                 ["preview", "--out", tmp_path, "--scale", "0.05", "--duration", "0.1"]):
        ok(*args, "--state", link)
    assert state.read_bytes() == text
    r = cli("move", "notes.txt", 500, 500, "--state", link)
    assert (r.returncode, r.stderr) == (1, f"tandril: state file {link} is read-only; nothing was changed\n")
    # A change through a link replaces the file it names, keeping the mode.
    state.chmod(0o640)
    ok("move", "notes.txt", 500, 500, "--state", link)
    assert link.is_symlink() and state.stat().st_mode & 0o777 == 0o640
    assert positions(state)[r"C:\Users\someone\Desktop\notes.txt"] == (500, 500)


@pytest.fixture(scope="module")
def bad_inputs(tmp_path_factory: pytest.TempPathFactory) -> Path:
    d = tmp_path_factory.mktemp("bad")
    sample_state(d / "state.json")
    files = {
        "empty.json": "", "truncated.json": '{"version": 2, "icons": [{"id": "00', "text.json": "hello",
        "list.json": "[1, 2]", "newer.json": '{"version": 9, "icons": []}',
        "no-layouts.json": '{"format": "tandril layout", "version": 3, "layouts": {}}',
        "point.json": '{"version": 1, "icons": [{"id": "0041", "name": "A", "position": [1]}]}',
        "missing.json": json.dumps({"version": 2, "icons": [
            {"id": "0041", "name": "Gone.txt", "path": "C:\\Users\\someone\\Desktop\\Gone.txt", "position": [1, 1]},
            {"id": "006e006f007400650073002e007400780074", "name": "notes.txt", "position": [12, 404]}]}),
    }
    for name, text in files.items():
        (d / name).write_text(text)
    (d / "a-file").write_text("")
    (d / "state-empty.json").write_text("")
    (d / "state-partial.json").write_text((d / "state.json").read_text()[:200])
    (d / "state-shape.json").write_text('{"monitors": 3}')
    return d


BAD = [
    # (arguments; exit status; text in the error line)
    (["restore", "nothing.json"], 1, "no such file"),
    (["restore", "empty.json"], 1, "is empty"),
    (["restore", "truncated.json"], 1, "is not valid JSON"),
    (["restore", "text.json"], 1, "is not valid JSON"),
    (["restore", "list.json"], 1, "not a JSON object"),
    (["restore", "newer.json"], 1, "newer tandril"),
    (["restore", "no-layouts.json"], 1, "no-layouts.json is not a tandril layout: its 'layouts' are empty"),
    (["restore", "point.json"], 1, "icons[0].position"),
    (["restore", "missing.json", "--duration", "0.05", "-q"], 3, "not on the desktop: Gone.txt"),
    (["icons", "--state", "state-empty.json"], 1, "is empty"),
    (["move", "Editor", "1", "1", "--state", "state-partial.json"], 1, "is not valid JSON"),
    (["move", "Editor", "1", "1", "--state", "state-shape.json"], 1, "not a valid desktop state"),
    (["play", "--duration", "0"], 2, "positive number of seconds"),
    (["play", "--duration", "-1"], 2, "positive number of seconds"),
    (["restore", "missing.json", "--duration", "nan"], 2, "positive number of seconds"),
    (["move", "Editor", "1", "1", "--duration", "inf"], 2, "positive number of seconds"),
    (["move", "Editor", "x", "1"], 2, "not a whole number"),
    (["move", "Editor", "1", str(2**31)], 2, "out of range"),
    (["move", "nothing", "1", "1"], 1, "no icon is named 'nothing'"),
    (["play", "--curve", "wobbly"], 2, "invalid choice"),
    (["play", "--preset", "Glitch"], 2, "invalid choice"),
    (["preview", "--fps", "nan"], 2, "positive number"),
    (["preview", "--fps", "0"], 2, "positive number"),
    (["preview", "--fps", "-5"], 2, "positive number"),
    (["preview", "--scale", "nan"], 2, "positive number"),
    (["preview", "--scale", "0"], 2, "positive number"),
    (["preview", "--scale", "-1"], 2, "positive number"),
    (["preview", "--scale", "20"], 2, "38400x21600"),
    (["preview", "--format", "gif", "--fps", "60"], 2, "--fps 50 or less"),
    (["preview", "--still-at", "5"], 2, "--still-at"),
    (["preview", "--out", "a-file"], 1, "is a file"),
    (["preview", "--out", "a-file/sub"], 1, "not a folder"),
    (["preview", "--name", "../escape"], 2, "plain file name"),
    (["flags", "--set", "0x1ffffffff"], 2, "outside the 32-bit flag word"),
    (["flags", "--set", "-1"], 2, "outside the 32-bit flag word"),
    (["flags", "--unset", "NOT_A_FLAG"], 2, "unknown folder flag"),
    (["flags", "--set", "nosuch"], 2, "unknown folder flag 'nosuch' (see `python -m tandril flags --help`)"),
    (["move", "Editor", "1", "1", "--duration", "1e6"], 2, "at most 600 seconds"),
    (["restore", "missing.json", "--duration", "601"], 2, "at most 600 seconds"),
    (["flags", "--exactly", "0", "--set", "1"], 2, "cannot be combined"),
    (["save", "no-such-folder/layout.json"], 1, "no-such-folder does not exist"),
    (["save", "state.json"], 2, "is the state file"),
    (["teleport"], 2, "invalid choice"),
    ([], 2, "required"),
]


@pytest.mark.parametrize("args,status,text", BAD, ids=[" ".join(b[0]) or "(none)" for b in BAD])
def test_bad_input_is_one_line_and_a_status(bad_inputs: Path, args: list[str], status: int, text: str) -> None:
    files = sorted(p.name for p in bad_inputs.iterdir())
    contents = {name: (bad_inputs / name).read_bytes() for name in files if (bad_inputs / name).is_file()}
    if "--state" not in args and args and args[0] != "teleport":
        args = [*args, "--state", "state.json"]
    r = cli(*args, cwd=bad_inputs)
    assert r.returncode == status, r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tandril: ") and text in lines[0], r.stderr
    assert ".tmp" not in r.stderr and r.stdout == ""
    # Nothing written, nothing left behind, no corrupt file overwritten.
    assert sorted(p.name for p in bad_inputs.iterdir()) == files
    assert {name: (bad_inputs / name).read_bytes() for name in contents} == contents


@pytest.mark.parametrize("steps", [10, 100, 101, 1000])
def test_the_curves_table_heads_each_column_once_and_shows_no_negative_zero(steps: int) -> None:
    header, *rows = ok("curves", "--steps", str(steps)).stdout.splitlines()
    heads = header.split()
    assert len(heads) == steps + 1 == len(set(heads))
    assert [float(h) for h in heads] == pytest.approx([i / steps for i in range(steps + 1)], abs=0.0051)
    assert rows and not any("-0.000" in row for row in rows)


def test_a_closed_pipe_ends_the_output_quietly() -> None:
    proc = subprocess.Popen([sys.executable, "-m", "tandril", "curves", "--json", "--steps", "1000"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout is not None and proc.stderr is not None
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait(timeout=TIMEOUT) == 0 and err == ""


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
@pytest.mark.parametrize("args", [["curves", "--json"], ["icons"], ["doctor", "--virtual", "--json"]],
                         ids=["curves", "icons", "doctor"])
@pytest.mark.parametrize("stdout, why", [("full", "No space left on device"), ("closed", "standard output is closed")])
def test_output_that_cannot_be_written_is_a_failure(args: list[str], stdout: str, why: str) -> None:
    # A full disk, or no standard output at all, is not a reader gone: the
    # result is lost, and the status says so.
    with open("/dev/full", "w") as full:
        r = subprocess.run([sys.executable, "-m", "tandril", *args], stdout=full, stderr=subprocess.PIPE, text=True,
                           timeout=TIMEOUT, preexec_fn=(lambda: os.close(1)) if stdout == "closed" else None)
    assert r.returncode == 1, r.stderr
    assert r.stderr.splitlines() == [f"tandril: cannot write the output: {why}"], r.stderr


def test_icons_sharing_an_id(tmp_path: Path) -> None:
    user, public = r"C:\Users\someone\Desktop\notes.txt", r"C:\Users\Public\Desktop\notes.txt"
    state = sample_state(tmp_path / "dup.json")
    data = json.loads(state.read_text())
    data["icons"].append({"name": "notes.txt", "path": public, "position": [162, 4]})
    state.write_text(json.dumps(data))
    listed = json.loads(ok("icons", "--json", "--state", state).stdout)
    assert [i["shares_id"] for i in listed if i["name"] == "notes.txt"] == [True, True]

    r = cli("move", "notes.txt", 500, 500, "--state", state)
    assert r.returncode == 1 and f"2 icons match 'notes.txt': {user}; {public}; name one by its path" in r.stderr
    r = cli("move", user, 500, 500, "--state", state)
    assert r.returncode == 1 and "cannot be moved on its own" in r.stderr
    ok("move", public, 500, 500, "--state", state)
    assert positions(state)[public] == (500, 500) and positions(state)[user] == (12, 404)

    layout = tmp_path / "layout.json"
    ok("save", layout, "--state", state)
    played = ok("play", "--duration", "0.05", "--state", state)
    restored = ok("restore", layout, "--duration", "0.05", "--state", state)
    previewed = ok("preview", "--out", tmp_path, "--scale", "0.05", "--duration", "0.1", "--state", state)
    for r in (played, restored, previewed):
        assert "left where they are" in r.stderr and user in r.stderr, r.stderr
    assert positions(state)[public] == (500, 500)  # its own place, not stacked on the other


def test_the_ring_is_on_the_primary_monitor_wherever_it_is_listed(tmp_path: Path) -> None:
    left = {"name": r"\\.\DISPLAY2", "bounds": [-1280, 0, 0, 1024], "work_area": [-1280, 0, 0, 1024], "dpi": 96,
            "primary": False}
    main = {"name": r"\\.\DISPLAY1", "bounds": [0, 0, 1920, 1080], "work_area": [0, 0, 1920, 1040], "dpi": 96,
            "primary": True}
    state = sample_state(tmp_path / "two.json", monitors=[left, main])
    played = json.loads(ok("play", "--duration", "0.05", "--json", "--state", state).stdout)
    targets = [i["target"] for i in played["icons"]]
    cx = sum(t[0] for t in targets) / len(targets)
    cy = sum(t[1] for t in targets) / len(targets)
    assert abs(cx - 960) < 100 and abs(cy - 520) < 100, (cx, cy)


AWKWARD_NAMES = ["line\nbreak.txt", "tab\there.txt", "\u202etxt.exe", "bell\x07\x1b[31mred", "\u00e9t\u00e9 \u2603.txt",
                 "long " + "n" * 300 + ".txt"]


@pytest.mark.parametrize("encoding", ["utf-8", "ascii"])
def test_awkward_names_keep_the_table_one_row_each_and_safe(tmp_path: Path, encoding: str) -> None:
    icons = [{"name": n, "path": None, "position": [10 + 80 * k, 10]} for k, n in enumerate(AWKWARD_NAMES)]
    state = sample_state(tmp_path / "desk.json", icons=icons)
    env = {**os.environ, "PYTHONIOENCODING": encoding}

    def run(*args: str | Path) -> subprocess.CompletedProcess[str]:
        r = subprocess.run([sys.executable, "-m", "tandril", *map(str, args), "--state", str(state)],
                           capture_output=True, text=True, timeout=TIMEOUT, env=env, encoding=encoding,
                           errors="strict")
        assert r.returncode == 0 and "Traceback" not in r.stderr, r.stderr
        return r

    out = run("icons").stdout
    lines = out.splitlines()
    assert len(lines) == 1 + len(AWKWARD_NAMES)
    assert not any(ch in out for ch in "\t\x07\x1b\u202e")
    assert max(map(len, lines)) < 200  # the long name is cut short
    assert "line\\nbreak.txt" in out and "\\u202etxt.exe" in out
    assert ("\u00e9t\u00e9 \u2603.txt" if encoding == "utf-8" else "\\xe9t\\xe9 \\u2603.txt") in out
    # JSON gives the names as they are, escaped by JSON where need be.
    assert [i["name"] for i in json.loads(run("icons", "--json").stdout)] == AWKWARD_NAMES
    # A status line naming an icon stays one line.
    ident = json.loads(run("icons", "--json").stdout)[0]["id"]
    assert run("move", ident, "400", "400").stderr == "moved line\\nbreak.txt to 400,400\n"
    run("monitors")
    run("flags")


def test_off_screen_targets_move_into_the_work_area(tmp_path: Path) -> None:
    big = tmp_path / "big.json"
    ok("save", big, "--virtual")  # the 1920x1080 sample
    # A layout that does not say which screens it was saved on keeps its
    # positions, moved into the work area where they would leave it.
    (body,) = json.loads(big.read_text())["layouts"].values()
    layout = tmp_path / "v1.json"
    layout.write_text(json.dumps({"version": 1, "icons": [{k: e[k] for k in ("id", "name", "position")}
                                                          for e in body["icons"]]}))
    small = sample_state(tmp_path / "small.json", monitors=[
        {"name": "\\\\.\\DISPLAY1", "bounds": [0, 0, 1280, 720], "work_area": [0, 0, 1280, 680], "dpi": 96,
         "primary": True}])
    r = ok("restore", layout, "--duration", "0.05", "--state", small)
    assert "off-screen targets moved into the work area" in r.stderr and "Terminal 12,904 -> 12,580" in r.stderr
    assert all(0 <= x <= 1280 - 75 and 0 <= y <= 680 - 100 for x, y in positions(small).values())
    r = ok("move", "Editor", 99999, 99999, "--state", small, "--json")
    assert json.loads(r.stdout)["icons"][0]["target"] == [1205, 580]


def test_state_files_keep_screen_pixels_with_a_monitor_on_the_left(tmp_path: Path) -> None:
    # The list view starts at the left monitor's edge; the state file and
    # every command speak virtual-screen pixels all the same.
    monitors = VirtualDesktop().monitors() + [
        {"name": "\\\\.\\DISPLAY2", "bounds": [-1280, 0, 0, 1024], "work_area": [-1280, 0, 0, 1024], "dpi": 96,
         "primary": False}]
    state = sample_state(tmp_path / "left.json", monitors=monitors)
    before = positions(state)
    notes = r"C:\Users\someone\Desktop\notes.txt"
    listed = json.loads(ok("icons", "--state", state, "--json").stdout)
    assert {i["path"] or i["name"]: tuple(i["position"]) for i in listed} == before
    ok("move", "notes.txt", -1000, 300, "--state", state)
    assert positions(state) == {**before, notes: (-1000, 300)}
    listed = json.loads(ok("icons", "--state", state, "--json").stdout)
    assert [tuple(i["position"]) for i in listed if i["path"] == notes] == [(-1000, 300)]


def test_flags_in_order_and_exactly(state: Path) -> None:
    def word(*args: str) -> int:
        return json.loads(ok("flags", *args, "--json", "--state", state).stdout)["flags"]

    start = word()
    assert word("--set", "Hide Icons", "--unset", "NOICONS") == start
    assert word("--unset", "noicons", "--set", "FWF_NOICONS") == start | 0x1000
    assert word("--exactly", "0") == 0
    assert word("--exactly", "0x720") == 0x720
    assert word("--toggle", "1", "--toggle", "0x4") == 0x725


def test_quiet_json_version_and_the_unkept_desktop(state: Path) -> None:
    r = ok("move", "Editor", 400, 400, "--duration", "0.05", "--state", state, "--quiet")
    assert r.stdout == r.stderr == ""
    r = ok("move", "Editor", 400, 400, "--virtual")
    assert r.stderr.splitlines()[-1] == "virtual desktop not kept; use --state FILE"
    for args in (["icons"], ["monitors"], ["flags"], ["play", "--duration", "0.05"]):
        json.loads(ok(*args, "--json", "--state", state).stdout)
    assert [c["name"] for c in json.loads(ok("curves", "--json").stdout)][:2] == ["linear", "ease_in"]
    assert ok("--version").stdout.strip().startswith("tandril ")
    script = Path(sys.executable).parent / "tandril"
    if not script.exists():
        pytest.skip("the package is not installed with its console command")
    r = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0 and r.stdout.startswith("tandril ")


# ---- previews --------------------------------------------------------------------------


def png_chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF
        chunks.append((kind, body))
        at += 12 + length
    return chunks


def apng_delays_ms(data: bytes) -> list[float]:
    delays = []
    for kind, body in png_chunks(data):
        if kind == b"fcTL":
            num, den = struct.unpack(">HH", body[20:24])
            delays.append(1000 * num / (den or 100))
    return delays


def gif_delays_ms(path: Path) -> list[int]:
    from PIL import Image

    with Image.open(path) as gif:
        out = []
        for n in range(gif.n_frames):
            gif.seek(n)
            out.append(gif.info["duration"])
        return out


PREVIEWS = [
    # (format, duration, fps, hold or None for the default)
    ("apng", 1.2, 60, None),
    ("apng", 0.5, 7, 0.0),
    ("gif", 1.2, 30, 0.5),
    ("gif", 0.5, 50, None),
]


@pytest.mark.parametrize("fmt,duration,fps,hold", PREVIEWS)
def test_preview_plays_for_its_duration_plus_the_hold(tmp_path: Path, fmt: str, duration: float, fps: int,
                                                       hold: float | None) -> None:
    if fmt == "gif":
        pytest.importorskip("PIL.Image")
    args = ["preview", "--virtual", "--out", tmp_path, "--format", fmt, "--duration", duration, "--fps", fps,
            "--scale", "0.1", "--json"]
    if hold is not None:
        args += ["--hold", hold]
    report = json.loads(ok(*args).stdout)
    path = tmp_path / f"preview.{fmt}"
    delays = apng_delays_ms(path.read_bytes()) if fmt == "apng" else gif_delays_ms(path)
    held = 1.0 if hold is None else hold
    assert sum(delays) == pytest.approx(1000 * (duration + held), abs=0.5)
    assert report["frames"] == len(delays) == round(duration * fps) + (1 if held else 0)
    if fmt == "gif":
        assert min(delays) >= 20  # browsers slow shorter frames down
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([f"preview.{fmt}", "preview.png"])


def test_preview_still_is_the_final_frame_unless_asked(tmp_path: Path) -> None:
    image = pytest.importorskip("PIL.Image")

    def frames(path: Path) -> list[bytes]:
        with image.open(path) as im:
            out = []
            for n in range(getattr(im, "n_frames", 1)):
                im.seek(n)
                out.append(im.convert("RGB").tobytes())
            return out

    ok("preview", "--virtual", "--out", tmp_path, "--duration", "0.3", "--fps", "10", "--scale", "0.1")
    animation = frames(tmp_path / "preview.apng")
    assert frames(tmp_path / "preview.png") == [animation[-1]] and animation[0] != animation[-1]
    ok("preview", "--virtual", "--out", tmp_path, "--name", "first", "--duration", "0.3", "--fps", "10",
       "--scale", "0.1", "--still-at", "0")
    assert frames(tmp_path / "first.png") == [animation[0]]


def still_rgb_rows(path: Path) -> tuple[int, int, list[bytes]]:
    """The rows of a still written by `preview` (RGB, filter byte first)."""
    chunks = png_chunks(path.read_bytes())
    w, h = struct.unpack(">II", chunks[0][1][:8])
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    return w, h, [raw[y * (1 + 3 * w) + 1:(y + 1) * (1 + 3 * w)] for y in range(h)]


def test_effects_in_previews_and_on_the_desktop(state: Path, tmp_path: Path) -> None:
    common = ("--duration", "0.2", "--fps", "10", "--scale", "0.25", "--hold", "0", "--out", tmp_path, "-q")
    ok("preview", *common, "--name", "plain", "--still-at", "0.1")
    ok("preview", *common, "--name", "dust", "--still-at", "0.1", "--effect", "dust-transfer")
    # Mid-run, where the effect shows.
    assert still_rgb_rows(tmp_path / "dust.png") != still_rgb_rows(tmp_path / "plain.png")

    # A user's pixel shader painting pure red over the icons' cells.
    shader = tmp_path / "red.hlsl"
    shader.write_text("float4 pixel(VertexOutput input) : SV_Target { return float4(1, 0, 0, 1); }\n")
    ok("preview", *common, "--name", "red", "--still-at", "0.1", "--shader", shader)
    w, h, rows = still_rgb_rows(tmp_path / "red.png")
    assert any(rows[y][3 * x:3 * x + 3] == b"\xff\x00\x00" for y in range(h) for x in range(w))

    # On the desktop: the run ends as one without an effect does.
    ok("move", "Editor", 400, 420, "--duration", "0.1", "--effect", "glitch", "--state", state, "-q")
    ok("play", "--duration", "0.1", "--shader", shader, "--state", state, "-q")
    s = json.loads(state.read_text())
    assert s["flags"] & 0x1000 == 0

    # Mistakes: one line, nothing written; a shader that does not compile is
    # a failure naming the file and its line, the others usage errors.
    shader.write_text("float4 pixel(VertexOutput input) : SV_Target {\n  float a = 1;\n  return oops;\n}\n")
    before = state.read_bytes()
    for args, status in ((("preview", *common, "--shader", shader), 1),
                         (("move", "Editor", 10, 10, "--duration", "0.1", "--shader", shader, "--state", state), 1),
                         (("move", "Editor", 10, 10, "--effect", "glitch", "--state", state), 2),
                         (("play", "--shader", tmp_path / "missing.hlsl", "--state", state), 2)):
        r = cli(*args)
        assert r.returncode == status and r.stderr.count("\n") == 1 and "Traceback" not in r.stderr, r.stderr
    assert f"invalid effect: {shader}:3: error: 'oops'" in cli("preview", *common, "--shader", shader).stderr
    assert state.read_bytes() == before
