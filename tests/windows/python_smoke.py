"""The binding's values, printed as JSON: run by the Windows CPython under
Wine with the cross-built module, and by the build machine's Python with its
own build, and the two printouts compared (scripts/check-wine-python.py).
Values that cross the C API in every width: floats, 32-bit flag words with
the top bit set (a C `long` is 32 bits on Windows), Python callbacks, and
the errors the binding raises. `--native` adds what the native desktop
reports (Wine's: one monitor)."""

from __future__ import annotations

import json
import sys

import tandril as t

CURVES = {
    "linear": t.Curve.linear(),
    "ease_in_out": t.Curve.ease_in_out(),
    "cubic_bezier": t.Curve.cubic_bezier(0.25, 0.1, 0.25, 1.0),
    "bounce": t.Curve.bounce(),
    "spring": t.Curve.spring(),
    "keyframes": t.Curve.keyframes([(0.0, 0.0), (0.5, 0.8), (1.0, 1.0)]),
    "from_function": t.Curve.from_function(lambda x: x * x),
}
TIMES = [0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0]


def refused(make: object) -> str:
    try:
        make()  # type: ignore[operator]
    except (t.TandrilError, ValueError, TypeError, OverflowError) as e:
        return f"{type(e).__name__}: {e}"
    return "accepted"


values = {
    "version": t.__version__,
    "curves": {name: [c.eval(x) for x in TIMES] for name, c in CURVES.items()},
    "durations": [repr(t.Duration.fixed(2.5)), repr(t.Duration.distance(1200)),
                  repr(t.Duration.distance_clamped(800, 0.2, 1.5))],
    "flags": [repr(t.FolderFlagOp.set(0xFFFFFFFF)), t.FolderFlagOp.set(0x80000000).flags,
              t.FolderFlagOp.exactly(0x40001225).flags],
    "refused": [refused(lambda: t.Duration.fixed(-1.0)), refused(lambda: t.Curve.cubic_bezier(2.0, 0.0, 0.5, 1.0)),
                refused(lambda: t.FolderFlagOp.set(1 << 32)), refused(lambda: t.FolderFlagOp.set(-1))],
}
if "--native" in sys.argv:
    values["monitors"] = [(m.id, m.bounds.as_tuple(), m.scale_factor, m.is_primary)
                          for m in t.DesktopController().list_monitors()]
print(json.dumps(values))
