import inspect

import pytest

import tandril
from tandril import (
    AnimationOptions,
    Canvas,
    Curve,
    Duration,
    FolderFlagOp,
    FolderFlagOpKind,
    IconAnimationSpec,
    InvalidEffect,
)

from conftest import f32

OUTPUT_RECORDS = [
    "IconSnapshot", "MonitorInfo", "IconGrid", "DesktopInfo", "Rect", "FinishReason",
    "FinalCommitOutcome", "IconAnimationState", "TickContext", "StartContext", "AnimationHandle",
    "RenderSession", "CapturedFrame",
]
INPUT_RECORDS = ["AnimationOptions", "IconAnimationSpec", "Canvas"]


@pytest.mark.parametrize("name", OUTPUT_RECORDS + INPUT_RECORDS + ["DesktopController"])
def test_classes_are_final_and_named_in_the_package(name):
    cls = getattr(tandril, name)
    assert cls.__module__ == "tandril" and cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__weakref__" not in dir(cls)


@pytest.mark.parametrize("name", OUTPUT_RECORDS)
def test_output_records_cannot_be_created_from_python(name):
    with pytest.raises(TypeError):
        getattr(tandril, name)()


@pytest.mark.parametrize("make", [
    lambda: AnimationOptions(),
    lambda: IconAnimationSpec("a", (1, 2), Duration.fixed(1.0), Curve.linear()),
    lambda: Canvas(10, 10),
    lambda: tandril.DesktopController(),
])
def test_instances_take_no_new_attributes(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize("cls,params", [
    (AnimationOptions, "(tick_hz=None, position_tolerance_px=None, before_flags=None, after_flags=None, "
                       "force_fallback=False, draw_labels=True, draw_shortcut_overlay=True, "
                       "draw_shield_overlay=True, *, snap_to_grid=False)"),
    (IconAnimationSpec, "(id, target, duration, curve, curve_y=None, *, effect=None)"),
    (Canvas, "(width, height, *, dpi_scale=1.0, icon_size=48)"),
    (tandril.DesktopController, "()"),
])
def test_constructor_signatures(cls, params):
    assert str(inspect.signature(cls)) == params


# ---- AnimationOptions ---------------------------------------------------------

def test_options_defaults():
    o = AnimationOptions()
    assert (o.tick_hz, o.position_tolerance_px) == (None, None)
    assert (o.force_fallback, o.draw_labels, o.draw_shortcut_overlay, o.draw_shield_overlay, o.snap_to_grid) == (
        False, True, True, True, False)
    assert repr(o) == ("AnimationOptions(tick_hz=None, position_tolerance_px=None, force_fallback=false, "
                       "draw_labels=true, draw_shortcut_overlay=true, draw_shield_overlay=true, snap_to_grid=false)")


def test_options_fields_round_trip():
    o = AnimationOptions(60, -5, FolderFlagOp.set(1), ("exactly", 0x41), True, False, False, False,
                         snap_to_grid=True)
    assert (o.tick_hz, o.position_tolerance_px) == (60, -5)
    assert (o.force_fallback, o.draw_labels, o.draw_shortcut_overlay, o.draw_shield_overlay, o.snap_to_grid) == (
        True, False, False, False, True)
    assert repr(o) == ("AnimationOptions(tick_hz=Some(60), position_tolerance_px=Some(-5), force_fallback=true, "
                       "draw_labels=false, draw_shortcut_overlay=false, draw_shield_overlay=false, "
                       "snap_to_grid=true)")
    assert AnimationOptions(tick_hz=0xFFFFFFFF, position_tolerance_px=-2**31).tick_hz == 0xFFFFFFFF


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"tick_hz": -1}, OverflowError, None),
    ({"tick_hz": 1 << 32}, OverflowError, "out of range integral type conversion attempted"),
    ({"tick_hz": 60.0}, TypeError, None),
    ({"position_tolerance_px": 2**31}, OverflowError, None),
    ({"position_tolerance_px": "1"}, TypeError, None),
    ({"draw_labels": 1}, TypeError, None),
    ({"force_fallback": None}, TypeError, None),
    ({"snap_to_grid": 0}, TypeError, None),
    ({"before_flags": ("SET", 1)}, ValueError,
     "unknown folder flag op kind: \"SET\" (expected 'set' or 'exactly')"),
    ({"after_flags": ["set", 1]}, TypeError,
     "expected FolderFlagOp, (kind, flags) tuple, or {'kind':..,'flags':..} dict"),
])
def test_options_argument_errors_name_the_parameter(kwargs, exc, message):
    with pytest.raises(exc) as e:
        AnimationOptions(**kwargs)
    if message is not None:
        assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_options_binding_errors():
    with pytest.raises(TypeError):
        AnimationOptions(None, None, None, None, False, True, True, True, False)  # snap_to_grid is keyword-only
    with pytest.raises(TypeError):
        AnimationOptions(bogus=1)


# ---- IconAnimationSpec ----------------------------------------------------------

def test_spec_fields_and_repr():
    s = IconAnimationSpec('say "hi"\n', [3, -4], Duration.fixed(0.5), Curve.linear(), Curve.ease_in(), effect=None)
    assert s.id == 'say "hi"\n'
    assert s.target == (3, -4)
    assert repr(s) == 'IconAnimationSpec(id="say \\"hi\\"\\n", target=(3, -4))'
    # C1 controls (U+0080..U+009F) are escaped like C0 ones; their neighbours are not.
    c1 = IconAnimationSpec("\x1f~\x7f\x80\x85\x9f\xa0\u00e9", (0, 0), Duration.fixed(0.5), Curve.linear())
    assert repr(c1) == 'IconAnimationSpec(id="\\u{1f}~\\u{7f}\\u{80}\\u{85}\\u{9f}\xa0\u00e9", target=(0, 0))'


def test_spec_accepts_string_subclasses_as_ids():
    assert IconAnimationSpec(FolderFlagOpKind.Set, (0, 0), Duration.fixed(1.0), Curve.linear()).id == "set"


@pytest.mark.parametrize("override,exc,message,param", [
    ({"id": 5}, TypeError, "expected an icon id string (as returned by list_icons)", "id"),
    ({"target": "ab"}, TypeError, "expected a 2-element (x, y) tuple of integers for a Point", "target"),
    ({"target": (1, 2, 3)}, TypeError, "expected a 2-element (x, y) tuple for a Point, got 3 elements", "target"),
    ({"target": (2**31, 0)}, OverflowError, None, "target"),
    ({"duration": 1.0}, TypeError, "'float' object is not an instance of 'Duration'", "duration"),
    ({"curve": None}, TypeError, "'None' is not an instance of 'Curve'", "curve"),
    ({"curve_y": "linear"}, TypeError, "'str' object is not an instance of 'Curve'", "curve_y"),
    ({"effect": Curve.linear()}, TypeError, "'Curve' object is not an instance of 'Effect'", "effect"),
])
def test_spec_argument_errors(override, exc, message, param):
    kwargs = {"id": "a", "target": (1, 2), "duration": Duration.fixed(1.0), "curve": Curve.linear()} | override
    with pytest.raises(exc) as e:
        IconAnimationSpec(**kwargs)
    if message is not None:
        assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{param}'"]


# ---- Canvas -----------------------------------------------------------------------

def test_canvas_fields():
    c = Canvas(8192, 4096, dpi_scale=1.1, icon_size=256)
    assert (c.width, c.height, c.icon_size) == (8192, 4096, 256)
    assert c.dpi_scale == f32(1.1)
    d = Canvas(1, 1)
    assert (d.dpi_scale, d.icon_size) == (1.0, 48)
    assert repr(d).startswith("<tandril.Canvas object at ")


@pytest.mark.parametrize("args,kwargs", [
    ((8192, 4097), {}),
    ((4097, 8192), {}),
    ((0, 10), {}),
    ((10, 0), {}),
    ((8193, 1), {}),
    ((10, 10), {"dpi_scale": 4.01}),
    ((10, 10), {"dpi_scale": 0.49}),
    ((10, 10), {"dpi_scale": float("nan")}),
    ((10, 10), {"dpi_scale": float("inf")}),
    ((10, 10), {"icon_size": 257}),
    ((10, 10), {"icon_size": 15}),
])
def test_canvas_limits(args, kwargs):
    with pytest.raises(InvalidEffect) as e:
        Canvas(*args, **kwargs)
    assert str(e.value) == ("invalid effect: canvas requires dimensions 1..8192, at most 33554432 pixels, "
                            "DPI scale 0.5..4 and icon size 16..256 DIP")


@pytest.mark.parametrize("args,kwargs", [
    ((1, 8192), {"dpi_scale": 0.5, "icon_size": 16}),
    ((4096, 8192), {"dpi_scale": 4, "icon_size": 256}),
])
def test_canvas_limits_are_inclusive(args, kwargs):
    c = Canvas(*args, **kwargs)
    assert (c.width, c.height, c.dpi_scale, c.icon_size) == (*args, kwargs["dpi_scale"], kwargs["icon_size"])


@pytest.mark.parametrize("args,kwargs,exc,param", [
    ((-1, 10), {}, OverflowError, "width"),
    ((10, 1 << 32), {}, OverflowError, "height"),
    ((10.0, 10), {}, TypeError, "width"),
    ((10, 10), {"dpi_scale": "1"}, TypeError, "dpi_scale"),
    ((10, 10), {"icon_size": None}, TypeError, "icon_size"),
])
def test_canvas_argument_errors(args, kwargs, exc, param):
    with pytest.raises(exc) as e:
        Canvas(*args, **kwargs)
    assert e.value.__notes__ == [f"while processing '{param}'"]
