import math

import pytest

from conftest import f32
from tandril import Curve, CurveKind, InvalidCurve, KeyframeInterp


def ref_easing(name, t):
    """The easing formulas evaluated step by step in single precision."""
    x = f32(min(max(f32(t), 0.0), 1.0))
    a = f32(2 - f32(x + x))
    table = {
        "linear": lambda: x,
        "ease_in": lambda: f32(x * x),
        "ease_out": lambda: f32(f32(2 - x) * x),
        "ease_in_out": lambda: f32(x * f32(x + x)) if x < 0.5 else f32(1 - f32(f32(0.5 * a) * a)),
        "cubic_in": lambda: f32(f32(x * x) * x),
        "cubic_out": lambda: f32(1 - f32(f32(f32(1 - x) * f32(1 - x)) * f32(1 - x))),
        "cubic_in_out": lambda: f32(f32(f32(4 * x) * x) * x)
        if x < 0.5
        else f32(1 - f32(f32(f32(0.5 * a) * a) * a)),
    }
    table["quad_in"], table["quad_out"], table["quad_in_out"] = (
        table["ease_in"], table["ease_out"], table["ease_in_out"])
    return table[name]()


POLY = ["linear", "ease_in", "ease_out", "ease_in_out", "quad_in", "quad_out", "quad_in_out",
        "cubic_in", "cubic_out", "cubic_in_out"]
SINE = {
    "sine_in": lambda x: 1 - math.cos(x * math.pi / 2),
    "sine_out": lambda x: math.sin(x * math.pi / 2),
    "sine_in_out": lambda x: (math.cos(x * math.pi) - 1) * -0.5,
}
TS = [0.0, 0.01, 0.1, 0.25, 0.3, 0.49, 0.5, 0.51, 0.7, 0.75, 0.9, 0.999, 1.0]


@pytest.mark.parametrize("name", POLY)
def test_polynomial_easings_match_single_precision_formula(name):
    curve = getattr(Curve, name)()
    for t in TS:
        assert curve.eval(t) == ref_easing(name, t), t


@pytest.mark.parametrize("name", sorted(SINE))
def test_sine_easings(name):
    curve = getattr(Curve, name)()
    for t in TS:
        assert curve.eval(t) == pytest.approx(SINE[name](t), abs=2e-7), t


@pytest.mark.parametrize("name", POLY + sorted(SINE))
def test_easings_saturate_and_hit_both_ends(name):
    curve = getattr(Curve, name)()
    assert curve.eval(0.0) == 0.0
    assert curve.eval(1.0) == 1.0
    assert curve.eval(-3.0) == curve.eval(0.0)
    assert curve.eval(7.0) == 1.0
    assert math.isnan(curve.eval(float("nan")))
    assert curve.kind is CurveKind.Builtin
    assert curve.kind == "builtin"


def test_easing_details():
    assert math.copysign(1.0, Curve.sine_in_out().eval(0.0)) == -1.0  # negative zero
    assert Curve.ease_in_out().eval(0.5) == 0.5
    assert Curve.linear().eval(1 / 3) == f32(1 / 3)  # single precision out
    assert Curve.linear().eval(True) == 1.0  # anything float() accepts


@pytest.mark.parametrize("name,text", [
    ("linear", "Curve(Linear)"), ("ease_in_out", "Curve(EaseInOut)"), ("sine_out", "Curve(SineOut)"),
    ("quad_in", "Curve(QuadIn)"), ("cubic_in_out", "Curve(CubicInOut)"),
])
def test_easing_repr(name, text):
    assert repr(getattr(Curve, name)()) == text


def bezier_ref(c1x, c1y, c2x, c2y, x):
    """Solves the Bézier in double precision by bisection on the parameter."""
    def bez(p1, p2, u):
        return 3 * (1 - u) ** 2 * u * p1 + 3 * (1 - u) * u * u * p2 + u ** 3
    lo, hi = 0.0, 1.0
    for _ in range(100):
        mid = (lo + hi) / 2
        if bez(c1x, c2x, mid) < x:
            lo = mid
        else:
            hi = mid
    return bez(c1y, c2y, (lo + hi) / 2)


@pytest.mark.parametrize("pts", [
    (0.25, 0.1, 0.25, 1.0), (0.42, 0.0, 0.58, 1.0), (0.0, 0.0, 1.0, 1.0),
    (0.5, 7.0, 0.5, -3.0), (1.0, 0.0, 0.0, 1.0), (0.0, 1.0, 0.0, 1.0),
])
def test_cubic_bezier_solves_the_curve(pts):
    curve = Curve.cubic_bezier(*pts)
    assert curve.eval(0.0) == 0.0 and curve.eval(1.0) == 1.0
    assert curve.eval(-1.0) == 0.0 and curve.eval(2.0) == 1.0
    scale = max(1.0, abs(pts[1]), abs(pts[3]))
    for x in [0.01, 0.1, 0.3, 0.5, 0.77, 0.99]:
        assert curve.eval(x) == pytest.approx(bezier_ref(*pts, x), abs=2e-4 * scale), x


def test_cubic_bezier_repr_and_identity():
    assert repr(Curve.cubic_bezier(0.25, 0.1, 0.25, 1)) == \
        "Curve(CubicBezier { c1x: 0.25, c1y: 0.1, c2x: 0.25, c2y: 1.0 })"
    assert Curve.cubic_bezier(0.0, 0.0, 1.0, 1.0).eval(0.3) == pytest.approx(0.3, abs=1e-6)


@pytest.mark.parametrize("args,message", [
    ((1.2, 0, 0.5, 1), "invalid cubic-Bézier control points: c1x = 1.2, c2x = 0.5 (both must lie in [0, 1])"),
    ((0.5, 0, -0.1, 1), "invalid cubic-Bézier control points: c1x = 0.5, c2x = -0.1 (both must lie in [0, 1])"),
    ((float("nan"), 0, 0.5, 1), "invalid cubic-Bézier control points: c1x = NaN, c2x = 0.5 (both must lie in [0, 1])"),
    ((0, 0, float("inf"), 1), "invalid cubic-Bézier control points: c1x = 0, c2x = inf (both must lie in [0, 1])"),
])
def test_cubic_bezier_refuses_x_outside_unit_interval(args, message):
    with pytest.raises(InvalidCurve) as e:
        Curve.cubic_bezier(*args)
    assert str(e.value) == message


def test_argument_conversion_errors_name_the_argument():
    with pytest.raises(TypeError) as e:
        Curve.cubic_bezier(0.1, "a", 0.5, 1)
    assert e.value.__notes__ == ["while processing 'c1y'"]
    with pytest.raises(OverflowError) as e:
        Curve.bounce(bounces=-1)
    assert e.value.__notes__ == ["while processing 'bounces'"]
    with pytest.raises(OverflowError):
        Curve.bounce(2**32)
    with pytest.raises(TypeError):
        Curve.bounce(1.5)
    with pytest.raises(TypeError):
        Curve.linear().eval("0.5")
    with pytest.raises(TypeError):
        Curve.cubic_bezier(0.1, 0.2, 0.3)
    with pytest.raises(TypeError):
        Curve.spring(dampnig=0.3)
    with pytest.raises(TypeError):
        Curve.elastic(0.3, period=0.3)


def test_sampled_shapes_are_keyframe_curves():
    for curve in [Curve.bounce(), Curve.spring(), Curve.elastic(), Curve.overshoot()]:
        assert curve.kind is CurveKind.Keyframe
        assert repr(curve).startswith("Curve(keyframe, keys=")
        assert repr(curve).endswith(", interp=Linear)")
        assert curve.eval(0.0) == 0.0


def test_bounce_shape():
    default = Curve.bounce()
    ts = [j / 127 for j in range(128)]
    assert [Curve.bounce(bounces=0).eval(t) for t in ts] == [Curve.bounce(bounces=1).eval(t) for t in ts]
    assert default.eval(1.0) == 1.0
    # The rebounds touch 1 at the zeros of cos(3πt): t = 1/6, 1/2, 5/6.
    for t in (1 / 6, 0.5, 5 / 6):
        assert default.eval(t) == pytest.approx(1.0, abs=0.02)
    assert all(0.0 <= default.eval(t) <= 1.0 for t in ts)


def test_spring_shape():
    assert Curve.spring(damping=1.0).eval(1.0) == 1.0
    undamped = Curve.spring(damping=0.0, stiffness=4.0)
    assert undamped.eval(1.0) == pytest.approx(0.0, abs=1e-6)  # 1 - cos(6π)
    assert max(undamped.eval(j / 127) for j in range(128)) == pytest.approx(2.0, abs=1e-3)


def test_elastic_and_overshoot_shapes():
    e = Curve.elastic()
    assert e.eval(0.0) == 0.0 and e.eval(1.0) == 1.0
    assert max(e.eval(j / 127) for j in range(128)) > 1.0
    o = Curve.overshoot()
    assert o.eval(1.0) == 1.0
    assert max(o.eval(j / 95) for j in range(96)) > 1.0
    assert max(Curve.overshoot(3.0).eval(j / 95) for j in range(96)) > max(o.eval(j / 95) for j in range(96))
    assert max(Curve.overshoot(-5).eval(j / 95) for j in range(96)) == 1.0  # strength 0: no overshoot


def test_elastic_amplitude_limit():
    Curve.elastic(amplitude=150.0)
    with pytest.raises(InvalidCurve) as e:
        Curve.elastic(amplitude=200.0)
    assert str(e.value).startswith("sampled function returned an out-of-range or non-finite value at t = ")


# ---- keyframes ---------------------------------------------------------------

def test_keyframes_accepts_mixed_pair_forms():
    c = Curve.keyframes([(0, 0), [0.5, 2], {"t": 1, "v": 1, "extra": "ignored"}])
    assert repr(c) == "Curve(keyframe, keys=3, interp=Linear)"
    assert c.eval(0.25) == 1.0 and c.eval(0.75) == 1.5


@pytest.mark.parametrize("interp,name", [
    ("linear", "Linear"), ("STEP", "Step"), ("SmoothStep", "SmoothStep"),
    ("SMOOTH_STEP", "SmoothStep"), (KeyframeInterp.Step, "Step"),
])
def test_interpolation_names(interp, name):
    c = Curve.keyframes([(0, 0), (1, 1)], interp=interp)
    assert repr(c) == f"Curve(keyframe, keys=2, interp={name})"


def test_interpolation_modes():
    step = Curve.keyframes([(0, 0), (0.5, 10), (1, 0)], "step")
    assert [step.eval(t) for t in (0, 0.25, 0.4999, 0.5, 0.75, 0.9999, 1)] == [0, 0, 0, 10, 10, 10, 0]
    smooth = Curve.keyframes([(0, 0), (1, 1)], "smoothstep")
    assert smooth.eval(0.5) == 0.5 and smooth.eval(0.25) == 0.15625
    linear = Curve.keyframes([(0, 2), (1, 4)])
    assert linear.eval(-1) == 2 and linear.eval(2) == 4 and linear.eval(0.5) == 3


@pytest.mark.parametrize("keys,interp,exc,message", [
    ([(0, 0), (1, 1)], "Ease", ValueError,
     "unknown interpolation mode: \"ease\" (expected 'linear', 'step', or 'smoothstep')"),
    ([(0, 0), (1, 1)], "Smooth\"Step", ValueError,
     "unknown interpolation mode: \"smooth\\\"step\" (expected 'linear', 'step', or 'smoothstep')"),
    # the interpolation name is checked before the keys
    (((0, 0), (1, 1)), "bogus", ValueError,
     "unknown interpolation mode: \"bogus\" (expected 'linear', 'step', or 'smoothstep')"),
    (((0, 0), (1, 1)), "linear", ValueError, "keys must be a list of (t, v) pairs or {'t':..,'v':..} dicts"),
    ([], "linear", ValueError, "keys must contain at least 2 entries"),
    ([(0, 0)], "linear", InvalidCurve, "keyframe curve must contain at least 2 keys, got 1"),
    ([(0, 0), "1,1"], "linear", ValueError,
     "invalid keyframe at index 1: ValueError: keyframe cannot be a string; expected a 2-element (t, v) tuple"),
    ([(0, 0, 0), (1, 1)], "linear", ValueError,
     "invalid keyframe at index 0: ValueError: expected a 2-element (t, v) tuple/list or a {'t':..,'v':..} dict"),
    ([(0, 0), {"v": 1}], "linear", ValueError, "invalid keyframe at index 1: RuntimeError: missing 't' key"),
    ([(0, 0), {"t": 1}], "linear", ValueError, "invalid keyframe at index 1: RuntimeError: missing 'v' key"),
    ([(0, 0), (1, "x")], "linear", ValueError,
     "invalid keyframe at index 1: TypeError: must be real number, not str"),
    ([(0, 0), (0.5, 1), (0.5, 2), (1, 1)], "linear", InvalidCurve,
     "keyframe times must be strictly ascending in [0, 1] (bad key at index 2: t = 0.5)"),
    ([(0.1, 0), (1, 1)], "linear", InvalidCurve, "first keyframe must have t = 0.0, got t = 0.1"),
    ([(float("nan"), 0), (1, 1)], "linear", InvalidCurve, "first keyframe must have t = 0.0, got t = NaN"),
    ([(0, 0), (0.9, 1)], "linear", InvalidCurve, "last keyframe must have t = 1.0, got t = 0.9"),
    ([(0, 0), (0.5, float("inf")), (1, 1)], "linear", InvalidCurve,
     "keyframe value is not finite (index 1, t = 0.5, v = inf)"),
    # checks run key by key: the bad value at index 1 comes before the bad order at index 2
    ([(0, 0), (0.6, float("nan")), (0.5, 0), (1, 1)], "linear", InvalidCurve,
     "keyframe value is not finite (index 1, t = 0.6, v = NaN)"),
    ([(0, 0), (1.5, 0), (1, 1)], "linear", InvalidCurve,
     "keyframe times must be strictly ascending in [0, 1] (bad key at index 1: t = 1.5)"),
    # the first key must be exactly 0 after single-precision conversion
    ([(1e-50, 0), (1, 1)], "linear", None, None),
])
def test_keyframes_refusals(keys, interp, exc, message):
    if exc is None:
        Curve.keyframes(keys, interp)
        return
    with pytest.raises(exc) as e:
        Curve.keyframes(keys, interp)
    assert type(e.value) is exc
    assert str(e.value) == message


def test_keyframes_accepts_list_and_tuple_subclasses():
    class L(list):
        pass

    class T(tuple):
        pass

    assert repr(Curve.keyframes(L([T((0, 0)), (1, 1)]))) == "Curve(keyframe, keys=2, interp=Linear)"


def test_keyframes_interp_must_be_a_string():
    with pytest.raises(TypeError) as e:
        Curve.keyframes([(0, 0), (1, 1)], interp=1)
    assert e.value.__notes__ == ["while processing 'interp'"]


# ---- from_function -------------------------------------------------------------

def test_from_function_samples_and_simplifies():
    seen = []

    def f(t):
        seen.append(t)
        return 0.0 if t < 0.5 else 1.0

    c = Curve.from_function(f, samples=5)
    assert seen == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert repr(c) == "Curve(keyframe, keys=4, interp=Linear)"
    assert repr(Curve.from_function(lambda t: 0.25)) == "Curve(keyframe, keys=2, interp=Linear)"


def test_from_function_passes_single_precision_times():
    seen = []
    Curve.from_function(lambda t: seen.append(t) or t, samples=64)
    assert len(seen) == 64
    assert seen[1] == 0.01587301678955555 == f32(1 / 63)
    assert seen[0] == 0.0 and seen[-1] == 1.0


def test_from_function_exceptions_pass_through_unchanged():
    calls = []

    def boom(t):
        calls.append(t)
        raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        Curve.from_function(boom)
    assert calls == [0.0]

    class Bad:
        def __float__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        Curve.from_function(lambda t: Bad())
    with pytest.raises(TypeError):
        Curve.from_function(lambda t: "1.0")
    # the first exception wins even over a later sampling failure
    with pytest.raises(LookupError):
        Curve.from_function(lambda t: (_ for _ in ()).throw(LookupError()) if t > 0.5 else 500.0 * (t > 0.9))


def test_from_function_out_of_range_values_stop_sampling():
    calls = []

    def big(t):
        calls.append(t)
        return 500.0

    with pytest.raises(InvalidCurve) as e:
        Curve.from_function(big)
    assert str(e.value) == "sampled function returned an out-of-range or non-finite value at t = 0: v = 500"
    assert calls == [0.0]
    with pytest.raises(InvalidCurve, match=r"at t = 0.5: v = NaN"):
        Curve.from_function(lambda t: float("nan") if t == 0.5 else t, samples=3)
    assert Curve.from_function(lambda t: 100.0 * t).eval(1.0) == 100.0  # 100 itself is allowed


@pytest.mark.parametrize("samples", [0, 1, 4097])
def test_from_function_sample_count_bounds(samples):
    called = []
    with pytest.raises(InvalidCurve) as e:
        Curve.from_function(lambda t: called.append(t) or t, samples=samples)
    assert str(e.value) == f"sample count out of bounds: got {samples}, expected 2..=4096"
    assert called == []


def test_from_function_accepts_index_and_float_protocols():
    class Half:
        def __float__(self):
            return 0.5

    assert Curve.from_function(lambda t: Half()).eval(0.3) == 0.5
    assert Curve.from_function(lambda t: True, samples=2).eval(0.3) == 1.0
    assert repr(Curve.from_function(lambda t: t, samples=4096)).startswith("Curve(keyframe, keys=")


# ---- from_motion_function ---------------------------------------------------------

def test_motion_context():
    seen = []

    def f(ctx, t):
        seen.append(ctx)
        return t

    Curve.from_motion_function(f, (0, 0), (300, 400), 1.5, {"a": 2.0, "k": 3}, samples=8)
    ctx = seen[0]
    assert all(c is ctx for c in seen) and len(seen) == 8
    assert ctx.origin == (0, 0) and ctx.target == (300, 400)
    assert ctx.distance_px == 500.0 and ctx.duration_seconds == 1.5
    assert ctx.params == {"a": 2.0, "k": 3.0} and ctx.params is not ctx.params
    assert ctx.param("a") == 2.0 and ctx.param("b") is None and ctx.param("b", 7.0) == 7.0
    assert repr(ctx) == ("MotionContext(origin=(0, 0), target=(300, 400), distance_px=500.00, "
                         "duration_seconds=1.500, params=2)")
    ctx.params["a"] = 9.0
    assert ctx.param("a") == 2.0


def test_motion_context_geometry_and_duration_rounding():
    seen = []
    Curve.from_motion_function(lambda c, t: seen.append(c) or t, [10, -5], range(3, 5), 1e-10, samples=2)
    ctx = seen[0]
    assert ctx.origin == (10, -5) and ctx.target == (3, 4)
    assert ctx.distance_px == f32(math.sqrt(49 + 81))
    assert ctx.duration_seconds == 0.0  # rounded to whole nanoseconds
    assert ctx.params == {}


@pytest.mark.parametrize("duration,text", [(0, "0"), (-1.5, "-1.5"), (float("inf"), "inf"), (float("nan"), "NaN")])
def test_motion_function_duration_must_be_positive(duration, text):
    with pytest.raises(ValueError) as e:
        Curve.from_motion_function(lambda c, t: t, (0, 0), (1, 1), duration)
    assert str(e.value) == f"duration_seconds must be a positive finite number, got {text}"


def test_motion_function_check_order_and_errors():
    f = lambda c, t: t  # noqa: E731
    # duration before interpolation before points
    with pytest.raises(ValueError, match="duration_seconds"):
        Curve.from_motion_function(f, "ab", (1, 1), 0, interp="bogus")
    with pytest.raises(ValueError, match="unknown interpolation mode"):
        Curve.from_motion_function(f, "ab", (1, 1), 1.0, interp="bogus")
    with pytest.raises(TypeError, match=r"expected a 2-element \(x, y\) tuple of integers for a Point"):
        Curve.from_motion_function(f, "ab", (1, 1), 1.0)
    with pytest.raises(TypeError, match="got 3 elements"):
        Curve.from_motion_function(f, (0, 0), (1, 2, 3), 1.0)
    with pytest.raises(OverflowError):
        Curve.from_motion_function(f, (2**31, 0), (1, 1), 1.0)
    with pytest.raises(ValueError) as e:
        Curve.from_motion_function(f, (0, 0), (1, 1), 2.0**64)
    assert str(e.value) == ("duration_seconds could not be represented as a TimeSpan: "
                            "cannot convert float seconds to Duration: value is either too big or NaN")
    with pytest.raises(TypeError) as e:
        Curve.from_motion_function(f, (0, 0), (1, 1), 1.0, params={"a": "x"})
    assert e.value.__notes__ == ["while processing 'params'"]
    with pytest.raises(ZeroDivisionError):
        Curve.from_motion_function(lambda c, t: 1 / 0, (0, 0), (1, 1), 1.0)


def test_callables_are_released():
    import gc
    import weakref

    class F:
        def __call__(self, *args):
            return args[-1]

    fn = F()
    ref = weakref.ref(fn)
    Curve.from_function(fn)
    Curve.from_motion_function(fn, (0, 0), (1, 1), 1.0)
    del fn
    gc.collect()
    assert ref() is None
