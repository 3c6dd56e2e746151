import pytest

from tandril import AnimationPreset, Curve, Duration, DurationKind, UnsupportedPlatform


@pytest.mark.parametrize("make,text", [
    (lambda: Duration.fixed(1.0), "Duration.fixed(seconds=1.000)"),
    (lambda: Duration.fixed(1.23456), "Duration.fixed(seconds=1.235)"),
    (lambda: Duration.fixed(2), "Duration.fixed(seconds=2.000)"),
    (lambda: Duration.distance(250.0), "Duration.distance(speed_px_per_sec=250)"),
    (lambda: Duration.distance(12.5), "Duration.distance(speed_px_per_sec=12.5)"),
    (lambda: Duration.distance(0.1), "Duration.distance(speed_px_per_sec=0.1)"),
    (lambda: Duration.distance_clamped(250, 0.15, 1.5),
     "Duration.distance_clamped(speed_px_per_sec=250, min_seconds=0.150, max_seconds=1.500)"),
    (lambda: Duration.distance_clamped(250, 0, 0), 
     "Duration.distance_clamped(speed_px_per_sec=250, min_seconds=0.000, max_seconds=0.000)"),
])
def test_repr(make, text):
    assert repr(make()) == text


def test_kind():
    assert Duration.fixed(1).kind is DurationKind.Fixed
    assert Duration.distance(1).kind == "distance"
    assert Duration.distance_clamped(1, 1, 2).kind is DurationKind.Distance


@pytest.mark.parametrize("call,message", [
    (lambda: Duration.fixed(0.0), "Duration.fixed(seconds=...) must be strictly greater than zero"),
    (lambda: Duration.fixed(-0.0), "Duration.fixed(seconds=...) must be strictly greater than zero"),
    (lambda: Duration.fixed(1e-12), "Duration.fixed(seconds=...) must be strictly greater than zero"),
    (lambda: Duration.fixed(-1), "seconds must be a non-negative finite number, got -1"),
    (lambda: Duration.fixed(float("nan")), "seconds must be a non-negative finite number, got NaN"),
    (lambda: Duration.fixed(float("inf")), "seconds must be a non-negative finite number, got inf"),
    (lambda: Duration.fixed(2.0**64), "seconds could not be represented as a TimeSpan: "
                                      "cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda: Duration.distance(0), "Duration.distance requires a positive finite speed, got 0"),
    (lambda: Duration.distance(-5), "Duration.distance requires a positive finite speed, got -5"),
    (lambda: Duration.distance(1e-50), "Duration.distance requires a positive finite speed, got 0"),
    (lambda: Duration.distance(1e50), "Duration.distance requires a positive finite speed, got inf"),
    (lambda: Duration.distance(float("nan")), "Duration.distance requires a positive finite speed, got NaN"),
    (lambda: Duration.distance_clamped(0, 2.0, 1.0),
     "Duration.distance_clamped requires a positive finite speed, got 0"),
    (lambda: Duration.distance_clamped(250, -1, 1.0), "min_seconds must be a non-negative finite number, got -1"),
    (lambda: Duration.distance_clamped(250, 1.0, float("inf")),
     "max_seconds must be a non-negative finite number, got inf"),
    (lambda: Duration.distance_clamped(250, 2.0, 1.0),
     "Duration.distance_clamped: min_seconds (2) must be <= max_seconds (1)"),
    (lambda: Duration.distance_clamped(250, 0.3000001, 0.3),
     "Duration.distance_clamped: min_seconds (0.3000001) must be <= max_seconds (0.3)"),
])
def test_refusals(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert type(e.value) is ValueError
    assert str(e.value) == message


def test_bounds_may_be_equal_or_zero():
    Duration.distance_clamped(250, 1.0, 1.0)
    Duration.distance_clamped(250, 0.0, 1.0)
    # Both round to the same nanosecond, so the minimum does not exceed the maximum.
    Duration.distance_clamped(250, 1.0000000001, 1.0)


def test_argument_errors():
    with pytest.raises(TypeError) as e:
        Duration.fixed("1")
    assert e.value.__notes__ == ["while processing 'seconds'"]
    with pytest.raises(TypeError) as e:
        Duration.distance_clamped(250, 1.0, None)
    assert e.value.__notes__ == ["while processing 'max_seconds'"]
    with pytest.raises(TypeError):
        Duration.fixed()
    assert repr(Duration.fixed(seconds=3)) == "Duration.fixed(seconds=3.000)"


def test_preset_defaults():
    p = AnimationPreset()
    assert repr(p.movement) == "Curve(EaseInOut)"
    assert repr(p.duration) == "Duration.fixed(seconds=2.000)"
    env = p.envelope
    assert repr(env) == "Curve(keyframe, keys=4, interp=SmoothStep)"
    assert [env.eval(t) for t in (0.0, 0.15, 0.5, 0.85, 1.0)] == [0.0, 1.0, 1.0, 1.0, 0.0]
    assert p.movement is not p.movement  # a new object on every read


def test_preset_fields():
    movement, envelope = Curve.bounce(), Curve.linear()
    p = AnimationPreset(movement=movement, envelope=envelope, duration=Duration.distance(100))
    assert repr(p.movement) == repr(movement)
    assert repr(p.envelope) == "Curve(Linear)"
    assert repr(p.duration) == "Duration.distance(speed_px_per_sec=100)"
    p = AnimationPreset(movement=None, duration=None)
    assert repr(p.movement) == "Curve(EaseInOut)"


@pytest.mark.parametrize("kwargs,message,note", [
    ({"movement": Duration.fixed(1)}, "'Duration' object is not an instance of 'Curve'", "movement"),
    ({"envelope": "linear"}, "'str' object is not an instance of 'Curve'", "envelope"),
    ({"duration": Curve.linear()}, "'Curve' object is not an instance of 'Duration'", "duration"),
])
def test_preset_type_errors(kwargs, message, note):
    with pytest.raises(TypeError) as e:
        AnimationPreset(**kwargs)
    assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_preset_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        AnimationPreset(Curve.linear())
    with pytest.raises(TypeError):
        AnimationPreset(speed=1)


@pytest.mark.parametrize("name", ["silk-flow", "glitch", "Glitch", "unknown"])
def test_builtin_presets_need_the_windows_shader_library(name):
    with pytest.raises(UnsupportedPlatform) as e:
        AnimationPreset.builtin(name)
    assert str(e.value) == "this platform is not supported by any compiled backend"


def test_builtin_preset_name_must_be_a_string():
    with pytest.raises(TypeError) as e:
        AnimationPreset.builtin(1)
    assert e.value.__notes__ == ["while processing 'name'"]


def test_builtin_preset_values_for_the_command_line():
    from tandril import InvalidEffect
    from tandril._tandril import _builtin_preset

    glitch = _builtin_preset("glitch")
    assert repr(glitch.duration) == "Duration.fixed(seconds=2.000)"
    assert glitch.movement.eval(0.1) == 0.0 and glitch.movement.eval(0.9) == 1.0
    assert repr(_builtin_preset("silk-flow").duration) == "Duration.fixed(seconds=5.000)"
    with pytest.raises(InvalidEffect, match="unknown built-in shader: Glitch"):
        _builtin_preset("Glitch")
