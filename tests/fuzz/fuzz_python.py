"""Atheris over the Python surface's argument conversion: every public
constructor and method called with random Python values (numbers at and
past every integer width, NaN and infinities, strings with surrogates and
control characters, nested sequences and mappings, None, objects whose
conversion raises). The call may raise TypeError, ValueError,
OverflowError or the package's own errors; anything else, or the process
dying, is a finding.

    python tests/fuzz/fuzz_python.py [libFuzzer flags] [corpus dir]
"""

import math
import sys

import atheris

with atheris.instrument_imports():
    import tandril as t

EXPECTED = (TypeError, ValueError, OverflowError, t.TandrilError)


class Hostile:
    """Raises from every conversion the binding might try."""

    def __index__(self):
        raise RuntimeError("__index__")

    def __float__(self):
        raise RuntimeError("__float__")

    def __iter__(self):
        raise RuntimeError("__iter__")

    def __len__(self):
        raise RuntimeError("__len__")


class Boom(Exception):
    pass


INTS = [0, 1, -1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64, -(2**63) - 1, 10**100]
FLOATS = [0.0, -0.0, 1.0, 0.5, 1e-45, 1e38, 3.5e38, 1e308, math.inf, -math.inf, math.nan]
STRINGS = ["", "a", "linear", "sprite", "procedural", "set", "exactly", "float", "over", "\x00", "\x85", "\ud800",
           "é" * 300]


@atheris.instrument_func
def value(fdp: atheris.FuzzedDataProvider, depth: int = 0):
    kind = fdp.ConsumeIntInRange(0, 13 if depth < 2 else 8)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeBool()
    if kind == 2:
        return INTS[fdp.ConsumeIntInRange(0, len(INTS) - 1)]
    if kind == 3:
        return fdp.ConsumeIntInRange(-(2**40), 2**40)
    if kind == 4:
        return FLOATS[fdp.ConsumeIntInRange(0, len(FLOATS) - 1)]
    if kind == 5:
        return fdp.ConsumeFloat()
    if kind == 6:
        return STRINGS[fdp.ConsumeIntInRange(0, len(STRINGS) - 1)]
    if kind == 7:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 40))
    if kind == 8:
        return Hostile()
    if kind == 9:
        return tuple(value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4)))
    if kind == 10:
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    if kind == 11:
        keys = ["id", "target", "duration", "curve", "bounds", "name", "kind", "flags", "position", "tick_hz",
                "force_fallback", "effect", "width", "height"]
        return {keys[fdp.ConsumeIntInRange(0, len(keys) - 1)]: value(fdp, depth + 1)
                for _ in range(fdp.ConsumeIntInRange(0, 4))}
    if kind == 12:
        return t.Curve.linear()
    return t.Duration.fixed(0.01)


_desk = t.VirtualDesktop()
_ctl = _desk.controller()

# Callables whose arguments are converted before anything runs for long:
# no animations (their runs would dominate), everything else.
TARGETS = [
    t.Curve.linear, t.Curve.cubic_bezier, t.Curve.keyframes, t.Curve.from_function, t.Curve.from_motion_function,
    t.Curve.bounce, t.Curve.spring, t.Curve.elastic, t.Curve.overshoot, t.Curve.linear().eval,
    t.Duration.fixed, t.Duration.distance, t.Duration.distance_clamped,
    t.IconAnimationSpec, t.AnimationOptions, t.Canvas, t.FolderFlagOp.set, t.FolderFlagOp.exactly,
    t.AnimationPreset.builtin, t.EffectParameter, t.RenderTarget, t.RenderPass, t.ProceduralSource,
    t.ShaderSource, t.ShaderSource.builtin, t.Effect,
    t.VirtualDesktop,
    _desk.add_icon, _desk.fail, _desk.change_dpi, _desk.calls,
    _ctl.apply_flags, _ctl.set_flags, _ctl.unset_flags, _ctl.toggle_flags, _ctl.set_flags_exactly,
    _ctl.set_positions, _ctl.monitor_for_point,
]


@atheris.instrument_func
def one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    fn = TARGETS[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]
    args = [value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 5))]
    kwargs = {}
    if fdp.ConsumeBool():
        name = STRINGS[fdp.ConsumeIntInRange(0, len(STRINGS) - 1)] or "effect"
        kwargs[name] = value(fdp)
    try:
        fn(*args, **kwargs)
    except EXPECTED:
        pass
    except RuntimeError as e:
        # Only the hostile object's own error may come through.
        if str(e) not in ("__index__", "__float__", "__iter__", "__len__"):
            raise
    # Whatever was added or changed, the desktop stays small.
    if len(_desk.icons()) > 200:
        _desk.remove_icons("a")


if __name__ == "__main__":
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
