#!/usr/bin/env python3
"""Checks what the Windows CPython printed under Wine (scripts/test-windows.sh).

    check-wine-python.py smoke HOST.json WINE.json WIDTHxHEIGHT
        The binding's values (tests/windows/python_smoke.py) from the build
        machine's own build and from the Windows build under Wine are the
        same (floats to 1e-6: the two C libraries' sin and pow may differ in
        the last bit), and the native desktop under Wine reports its one
        monitor, the display's size at 96 dpi.

    check-wine-python.py run OUT ERR SECONDS COMMAND...
        Runs COMMAND with its output and errors to the files OUT and ERR
        through pipes (Wine 8 gives a Windows CPython whose standard handle is
        a file of the build machine an invalid handle, and it stops before
        running anything), for at most SECONDS, and exits with its status
        (124 when it ran out of time).

    check-wine-python.py doctor JSON JSON_STATUS TEXT TEXT_STATUS
        `tandril doctor --json` and `tandril doctor` ran to the end: the same
        checks in both forms, the native platform, the display's monitor,
        Wine's desktop chain reached but its view lacking the calls that list
        icons (E_NOTIMPL, in the doctor's own words and the Shell's), the
        worker's DPI awareness, the Direct3D device made, DirectComposition
        missing (Wine has none), every missing piece with something to do,
        and an exit status of 1 exactly when something is missing. Checks
        this script does not know are held to the same form, whatever their
        verdict.

    check-wine-python.py bench JSON STATUS
        `tandril doctor --bench --json` ran to the end under Wine and printed
        one record of its checks, the bench (every scene of which names why
        it cannot run: the Windows build has no virtual desktop) and the
        lines of the native desktop, with the device's adapter and each
        scene's reason (Wine's view lists no icons), exiting 1.

Exits 1 with each fault found."""

from __future__ import annotations

import json
import math
import subprocess
import sys
from pathlib import Path
from typing import Any

VERDICTS = ("ok", "note", "missing")
faults: list[str] = []


def fault(message: str) -> None:
    faults.append(message)


def load(path: str, what: str) -> Any:
    text = Path(path).read_text(encoding="utf-8", errors="replace")
    if "Traceback (most recent call last)" in text:
        fault(f"{what} printed a Python traceback:\n{text}")
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        fault(f"{what} did not print JSON ({e}):\n{text}")
        return None


def same(a: Any, b: Any, where: str) -> None:
    if isinstance(a, float) or isinstance(b, float):
        if not (isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(a, b, abs_tol=1e-6)):
            fault(f"{where}: {b!r} under Wine, {a!r} here")
    elif isinstance(a, dict) and isinstance(b, dict):
        if a.keys() != b.keys():
            fault(f"{where}: keys {sorted(b)} under Wine, {sorted(a)} here")
        for k in a.keys() & b.keys():
            same(a[k], b[k], f"{where}.{k}")
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            fault(f"{where}: {len(b)} values under Wine, {len(a)} here")
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{where}[{i}]")
    elif a != b:
        fault(f"{where}: {b!r} under Wine, {a!r} here")


def smoke(host_path: str, wine_path: str, display: str) -> None:
    host, wine = load(host_path, "the smoke here"), load(wine_path, "the smoke under Wine")
    if host is None or wine is None:
        return
    width, height = (int(n) for n in display.split("x"))
    monitors = wine.pop("monitors", None)
    same(host, wine, "smoke")
    if monitors != [["\\\\.\\DISPLAY1", [0, 0, width, height], 1.0, True]]:
        fault(f"the native desktop under Wine reported the monitors {monitors!r}, not one primary "
              f"{width}x{height} display at scale 1")


def doctor(json_path: str, json_status: str, text_path: str, text_status: str) -> None:
    checks = load(json_path, "`tandril doctor --json`")
    text = Path(text_path).read_text(encoding="utf-8", errors="replace")
    if "Traceback (most recent call last)" in text:
        fault(f"`tandril doctor` printed a Python traceback:\n{text}")
    if not isinstance(checks, list) or not checks:
        fault(f"`tandril doctor --json` printed no list of checks: {checks!r}")
        return
    for c in checks:
        if not (isinstance(c, dict) and set(c) == {"check", "verdict", "found", "todo"}
                and all(isinstance(c[k], str) for k in c)):
            fault(f"a check is not of the form {{check, verdict, found, todo}}: {c!r}")
            return
        if c["verdict"] not in VERDICTS:
            fault(f"check {c['check']!r} has the verdict {c['verdict']!r}")
        if not c["found"].strip():
            fault(f"check {c['check']!r} says nothing of what it found")
        if c["verdict"] == "missing" and not c["todo"].strip():
            fault(f"check {c['check']!r} is missing but says nothing to do")
    by_name = {c["check"]: c for c in checks}

    def expect(name: str, verdict: str, *words: str) -> None:
        c = by_name.get(name)
        if c is None:
            fault(f"the doctor has no {name!r} check")
            return
        if c["verdict"] != verdict:
            fault(f"check {name!r} is {c['verdict']!r}, not {verdict!r}, under Wine: {c['found']}")
        for w in words:
            if w not in c["found"]:
                fault(f"check {name!r} does not say {w!r}: {c['found']}")

    expect("platform", "ok", "native Windows desktop")
    expect("monitors", "ok", "\\\\.\\DISPLAY1", "96 dpi", "primary")
    # Wine's desktop: ShellWindows, the browser and its view are there; the
    # view's IFolderView2 does not implement listing the items.
    expect("desktop", "missing", "was reached", "IFolderView2::Items", "E_NOTIMPL", "(0x80004001)")
    # What needs no icon is still told: the worker's DPI awareness (Wine 8
    # refuses per-monitor V2), the device the worker made, and composition,
    # which Wine lacks.
    for name in ("process DPI", "worker DPI"):
        if name not in by_name:
            fault(f"the doctor has no {name!r} check")
    expect("Direct3D", "ok", "a Direct3D 11 device at feature level 11_")
    expect("composition", "missing", "DCompositionCreateDevice", "0x80004001")
    compiler = by_name.get("shader compiler")
    if compiler is None:
        fault("the doctor has no 'shader compiler' check")
    elif compiler["verdict"] == "missing" and ("tdr.hlsl:" not in compiler["found"]
                                               or "refused a built-in effect" not in compiler["todo"]):
        # Wine's D3DCompile refuses some HLSL our effects use: the failure
        # must be the compiler's own message, with its place in the source,
        # and the advice that of a compiler that ran.
        fault(f"the shader compiler failed without the compiler's message or the advice for it: {compiler}")
    elif compiler["verdict"] not in ("ok", "missing"):
        fault(f"the shader compiler check is {compiler['verdict']!r}")

    missing = any(c["verdict"] == "missing" for c in checks)
    for form, status in (("--json", json_status), ("text", text_status)):
        if int(status) != (1 if missing else 0):
            fault(f"`tandril doctor` ({form}) exited {status} with {'a' if missing else 'no'} missing check")

    # The text form: one line per check, verdict and name first, in the same
    # order, and a "to do:" line under each check that has something to do.
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    heads = [line for line in lines if not line.startswith("to do:")]
    expected = [(c["verdict"], c["check"]) for c in checks]
    got = [(line.split()[0], line.split(None, 1)[1][:len(c["check"])]) if len(line.split()) > 1 else (line, "")
           for line, c in zip(heads, checks)]
    if len(heads) != len(checks) or got != expected:
        fault(f"`tandril doctor` printed {heads!r}, not the checks {expected!r}")
    todos = sum(1 for line in lines if line.startswith("to do:"))
    if todos != sum(1 for c in checks if c["todo"]):
        fault(f"`tandril doctor` printed {todos} 'to do' lines for {sum(1 for c in checks if c['todo'])} checks")


def bench(json_path: str, status: str) -> None:
    record = load(json_path, "`tandril doctor --bench --json`")
    if record is None:
        return
    if not isinstance(record, dict) or set(record) != {"checks", "bench", "native"}:
        fault(f"`tandril doctor --bench --json` printed no record of checks, bench and native: {record!r}")
        return
    if int(status) != 1:
        fault(f"`tandril doctor --bench` exited {status} under Wine, where its scenes cannot run")
    native = record["native"]
    if not isinstance(native, dict) or not native.get("device"):
        fault(f"the native lines name no device: {native!r}")
        return
    for part, results, reason in (("bench", record["bench"].get("results"), "no virtual desktop"),
                                  ("native", native.get("results"), "IFolderView2::Items")):
        if not isinstance(results, list) or not results:
            fault(f"the {part} lines are empty: {results!r}")
            continue
        for r in results:
            if r.get("fps") is not None or not isinstance(r.get("error"), str) or reason not in r["error"]:
                fault(f"a {part} scene under Wine does not say it cannot run ({reason}): {r!r}")


def run_command(out: str, err: str, seconds: str, *command: str) -> int:
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=float(seconds))
        status, stdout, stderr = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as e:
        status, stdout, stderr = 124, e.stdout or b"", (e.stderr or b"") + f"\n(ran out of {seconds} s)\n".encode()
    Path(out).write_bytes(stdout)
    Path(err).write_bytes(stderr)
    return status


def main() -> int:
    if len(sys.argv) >= 6 and sys.argv[1] == "run":
        return run_command(*sys.argv[2:])
    commands = {"smoke": (smoke, 3), "doctor": (doctor, 4), "bench": (bench, 2)}
    if len(sys.argv) < 2 or sys.argv[1] not in commands or len(sys.argv) != 2 + commands[sys.argv[1]][1]:
        print(__doc__, file=sys.stderr)
        return 2
    run, _ = commands[sys.argv[1]]
    run(*sys.argv[2:])
    for f in faults:
        print(f"check-wine-python: {f}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
