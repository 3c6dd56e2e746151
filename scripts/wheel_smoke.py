"""A built wheel's first check, on the machine it was built for: the module
imports, and on Windows the native controller answers (a hosted runner may
have no interactive desktop; then its error must still be the library's own).
"""

from __future__ import annotations

import sys

import tandril

print("tandril", tandril.__version__, "on", sys.platform)
if sys.platform == "win32":
    try:
        info = tandril.DesktopController().desktop_info()
    except tandril.TandrilError as e:  # no desktop in this session: a clean error is the check
        print("no desktop here:", e)
    else:
        print("desktop:", info)
