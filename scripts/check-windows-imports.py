#!/usr/bin/env python3
"""Checks that a Windows binary imports from the system only what Windows 10
1507 exports (scripts/windows-10-1507-imports.txt), so that it loads on every
Windows 10: anything newer must be looked up at run time. Reads the import
table with the cross toolchain's objdump. Exits 1, naming each import that is
not on the list."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

LIST = Path(__file__).with_name("windows-10-1507-imports.txt")
# The C runtime is in every Windows.
EXEMPT = {"msvcrt.dll"}
# The extension module imports from the DLL of the interpreter that loads it.
INTERPRETER = re.compile(r"python3[0-9]*\.dll")


def imports(binary: str, objdump: str) -> set[tuple[str, str]]:
    text = subprocess.run([objdump, "-p", binary], check=True, capture_output=True, text=True).stdout
    found: set[tuple[str, str]] = set()
    dll = None
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if m:
            dll = m.group(1).lower()
            continue
        # "	2601ac	    7  D3D11CreateDevice": address, hint, name.
        m = re.match(r"\s*[0-9a-f]+\s+[0-9]+\s+([A-Za-z_][A-Za-z0-9_@]*)\s*$", line)
        if m and dll:
            found.add((dll, m.group(1)))
    return found


def allowed() -> set[tuple[str, str]]:
    out: set[tuple[str, str]] = set()
    for line in LIST.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        dll, fn = line.split()
        out.add((dll.lower(), fn))
    return out


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: check-windows-imports.py OBJDUMP BINARY", file=sys.stderr)
        return 2
    objdump, binary = sys.argv[1], sys.argv[2]
    found = imports(binary, objdump)
    if not found:
        print(f"check-windows-imports: no import table read from {binary}", file=sys.stderr)
        return 1
    ok = allowed()
    missing = sorted(i for i in found if i[0] not in EXEMPT and not INTERPRETER.fullmatch(i[0]) and i not in ok)
    for dll, fn in missing:
        print(f"check-windows-imports: {binary} imports {fn} from {dll}, which is not on the list of what "
              f"Windows 10 1507 exports: look it up at run time, or add it to {LIST.name} if its "
              f"documentation says 1507 or older has it", file=sys.stderr)
    if missing:
        return 1
    print(f"== Import table: {len(found)} imports, all exported by Windows 10 1507")
    return 0


if __name__ == "__main__":
    sys.exit(main())
