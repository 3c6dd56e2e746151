"""DesktopController on a build without a native desktop: every argument is
converted first, so a bad one raises its own error, and a good call then
raises UnsupportedPlatform."""

import pytest

from tandril import (
    AnimationOptions,
    Canvas,
    Curve,
    DesktopController,
    Duration,
    FolderFlagOp,
    FolderFlagOpKind,
    IconAnimationSpec,
    UnsupportedPlatform,
)

UNSUPPORTED = "this platform is not supported by any compiled backend"
POINT_GENERIC = "expected a 2-element (x, y) tuple of integers for a Point"
MOVE_SHAPE = "expected (icon_id, (x, y)) tuple or {'id': ..., 'position': ...} dict"
SPEC_SHAPE = "expected IconAnimationSpec or a dict with keys id/target/duration/curve[/curve_y]"
ICON_ID = "expected an icon id string (as returned by list_icons)"
OP_SHAPE = "expected FolderFlagOp, (kind, flags) tuple, or {'kind':..,'flags':..} dict"
OK = None  # the conversion passes; the call then reports the missing backend


@pytest.fixture(scope="module")
def ctl():
    return DesktopController()


DROP = object()  # leaves the key out


def spec(**override):
    d = {"id": "a", "target": (1, 2), "duration": Duration.fixed(1.0), "curve": Curve.linear()}
    d.update(override)
    return {k: v for k, v in d.items() if v is not DROP}


SPECS = [spec()]


def expect(call, exc, message=None, notes=None):
    """Runs `call`; `exc` None means it converted its arguments and then
    reported the missing backend."""
    with pytest.raises(exc or UnsupportedPlatform) as e:
        call()
    if exc is None:
        assert str(e.value) == UNSUPPORTED
    elif message is not None:
        assert str(e.value) == message
    assert getattr(e.value, "__notes__", None) == notes


def test_repr():
    assert repr(DesktopController()) == "DesktopController()"


@pytest.mark.parametrize("point,exc,message", [
    ((10, 20), OK, None),
    ([10, 20], OK, None),
    (range(10, 21, 10), OK, None),
    ((True, 0), OK, None),
    ((2**31 - 1, -2**31), OK, None),
    ("ab", TypeError, POINT_GENERIC),
    ((1, 2, 3), TypeError, "expected a 2-element (x, y) tuple for a Point, got 3 elements"),
    ([1], TypeError, "expected a 2-element (x, y) tuple for a Point, got 1 elements"),
    ((1, "2"), TypeError, None),
    ([1, "2", 3], TypeError, POINT_GENERIC),
    ((2**31, 0), OverflowError, None),
    ((1.0, 2), TypeError, None),
    (5, TypeError, POINT_GENERIC),
    ({1, 2}, TypeError, POINT_GENERIC),
    (None, TypeError, POINT_GENERIC),
])
def test_point_rule(ctl, point, exc, message):
    expect(lambda: ctl.monitor_for_point(point), exc, message)


@pytest.mark.parametrize("move,exc,message", [
    (("id", (1, 2)), OK, None),
    ({"id": "x", "position": [1, 2], "extra": object()}, OK, None),
    (["id", (1, 2)], TypeError, MOVE_SHAPE),
    (("id", (1, 2), 3), TypeError, MOVE_SHAPE),
    ("id", TypeError, MOVE_SHAPE),
    ({"id": "x"}, ValueError, "move dict missing 'position'"),
    ({"position": (1, 2)}, ValueError, "move dict missing 'id'"),
    ({}, ValueError, "move dict missing 'id'"),
    ({"id": 5, "position": (1, 2)}, TypeError, ICON_ID),
    ((5, (1, 2)), TypeError, ICON_ID),
    ({"id": "x", "position": "ab"}, TypeError, POINT_GENERIC),
    (("x", (1, 2**31)), OverflowError, None),
])
def test_move_rule(ctl, move, exc, message):
    expect(lambda: ctl.set_positions([move]), exc, message)


@pytest.mark.parametrize("moves,exc,message", [
    ([], OK, None),
    (iter([("a", (1, 2)), ("a", (1, 2))]), OK, None),  # duplicates are kept
    ((m for m in [("a", (0, 0))]), OK, None),
    ([("a", (0, 0)), ["b", (0, 0)]], TypeError, MOVE_SHAPE),
    (5, TypeError, "'int' object is not iterable"),
])
def test_move_sequences(ctl, moves, exc, message):
    expect(lambda: ctl.set_positions(moves), exc, message)


@pytest.mark.parametrize("specs,exc,message", [
    (SPECS, OK, None),
    ((spec(),), OK, None),
    ((s for s in SPECS), OK, None),
    ([IconAnimationSpec("a", (1, 2), Duration.fixed(1.0), Curve.linear())], OK, None),
    ([spec(effect=None, unknown=1)], OK, None),
    # curve table: "curve" is ignored whenever an axis is named
    ([spec(curve=DROP, curve_y=Curve.linear())], OK, None),
    ([spec(curve=DROP, curve_x=Curve.linear())], OK, None),
    ([spec(curve=5, curve_y=Curve.linear())], OK, None),
    ([spec(curve=5, curve_x=Curve.linear())], OK, None),
    ([spec(curve=5)], TypeError, "'int' object is not an instance of 'Curve'"),
    ([spec(curve_x=5, curve_y=Curve.linear())], TypeError, "'int' object is not an instance of 'Curve'"),
    ([spec(curve_x=Curve.linear(), curve_y=None)], TypeError, "'None' is not an instance of 'Curve'"),
    ([spec(curve=DROP)], ValueError, "spec dict must contain 'curve' or 'curve_x'/'curve_y'"),
    # required keys, read in order before anything is converted
    ([spec(id=DROP)], ValueError, "spec dict missing 'id'"),
    ([spec(target=DROP, duration=DROP)], ValueError, "spec dict missing 'target'"),
    ([spec(duration=DROP, id=5)], ValueError, "spec dict missing 'duration'"),
    # conversion order: id, target, duration, curves, effect
    ([spec(id=5, target="ab")], TypeError, ICON_ID),
    ([spec(target="ab", duration=1)], TypeError, POINT_GENERIC),
    ([spec(duration=1.0, curve=DROP)], TypeError, "spec 'duration' must be a Duration instance"),
    ([spec(curve=5, effect=5)], TypeError, "'int' object is not an instance of 'Curve'"),
    ([spec(effect=5)], TypeError, "'int' object is not an instance of 'Effect'"),
    # items and the iterable itself
    ([("a", (1, 2))], TypeError, SPEC_SHAPE),
    ([spec(), AnimationOptions()], TypeError, SPEC_SHAPE),
    ([], ValueError, "animate(): specs iterable must not be empty"),
    (iter(()), ValueError, "animate(): specs iterable must not be empty"),
    (5, TypeError, "'int' object is not iterable"),
])
def test_spec_list_rule(ctl, specs, exc, message):
    expect(lambda: ctl.animate(specs), exc, message)


def test_spec_list_stops_at_the_first_bad_item(ctl):
    seen = []

    def items():
        seen.append(1)
        yield "bad"
        seen.append(2)
        yield spec()

    expect(lambda: ctl.animate(items()), TypeError, SPEC_SHAPE)
    assert seen == [1]


@pytest.mark.parametrize("options,exc,message", [
    (None, OK, None),
    (AnimationOptions(tick_hz=30), OK, None),
    ({}, OK, None),
    ({"tick_hz": 60, "bogus": 1}, OK, None),
    ({"tick_hz": 0xFFFFFFFF, "position_tolerance_px": -2**31, "before_flags": ("set", 1),
      "after_flags": FolderFlagOp.exactly(2), "force_fallback": True, "draw_labels": False,
      "draw_shortcut_overlay": False, "draw_shield_overlay": False, "snap_to_grid": True}, OK, None),
    ({"tick_hz": None}, TypeError, None),
    ({"tick_hz": -1}, OverflowError, None),
    ({"position_tolerance_px": 2**31}, OverflowError, None),
    ({"before_flags": None}, TypeError, OP_SHAPE),
    ({"after_flags": ("SET", 1)}, ValueError, "unknown folder flag op kind: \"SET\" (expected 'set' or 'exactly')"),
    ({"draw_labels": 1}, TypeError, None),
    ({"snap_to_grid": None}, TypeError, None),
    # keys are read in a fixed order, whatever the dict's order
    ({"snap_to_grid": 1, "tick_hz": -1}, OverflowError, None),
    ({"draw_labels": 1, "before_flags": ("x", 1)}, ValueError, None),
    ([], TypeError, "expected AnimationOptions, None, or a dict"),
    (FolderFlagOp.set(1), TypeError, "expected AnimationOptions, None, or a dict"),
])
def test_options_rule(ctl, options, exc, message):
    expect(lambda: ctl.animate(SPECS, options), exc, message)
    expect(lambda: ctl.prepare(SPECS, options=options), exc, message)


@pytest.mark.parametrize("options,exc,message", [
    (None, OK, None),
    ({}, OK, None),
    ({"draw_labels": False, "draw_shortcut_overlay": True, "draw_shield_overlay": False}, OK, None),
    ({"tick_hz": None, "snap_to_grid": 1}, OK, None),  # not drawing toggles: ignored
    (AnimationOptions(tick_hz=5, draw_labels=False), OK, None),
    ({"draw_labels": 1}, TypeError, None),
    ({"draw_shield_overlay": None}, TypeError, None),
    (5, TypeError, "expected AnimationOptions, None, or a dict with draw_labels / draw_shortcut_overlay / "
                   "draw_shield_overlay"),
])
def test_drawing_toggles_rule(ctl, options, exc, message):
    expect(lambda: ctl.render_overlay_snapshot(64, 64, 1.0, [], options), exc, message)


@pytest.mark.parametrize("op,exc,message", [
    (FolderFlagOp.set(1), OK, None),
    (("exactly", 0x41), OK, None),
    ({"kind": "set", "flags": 1}, OK, None),
    ((FolderFlagOpKind.Exactly, True), OK, None),
    ({"kind": "set", "flags": 0xFFFFFFFF, "other": 1}, OK, None),
    (("SET", 1), ValueError, "unknown folder flag op kind: \"SET\" (expected 'set' or 'exactly')"),
    (("se\"t", 1), ValueError, "unknown folder flag op kind: \"se\\\"t\" (expected 'set' or 'exactly')"),
    ({"kind": "set"}, ValueError, "folder flag op dict missing 'flags'"),
    ({"flags": 1}, ValueError, "folder flag op dict missing 'kind'"),
    ({"kind": 5}, TypeError, None),  # the kind is converted before "flags" is looked up
    (["set", 1], TypeError, OP_SHAPE),
    (("set", 1, 2), TypeError, OP_SHAPE),
    ("set", TypeError, OP_SHAPE),
    ({"kind": "other", "flags": -1}, OverflowError, None),
    (("other", 1 << 32), OverflowError, "out of range integral type conversion attempted"),
    (("set", "1"), TypeError, None),
])
def test_folder_flag_op_rule(ctl, op, exc, message):
    # Inside an options dict: no note. As a constructor argument: the note.
    expect(lambda: ctl.animate(SPECS, {"before_flags": op}), exc, message)
    if exc is OK:
        AnimationOptions(after_flags=op)
    else:
        expect(lambda: AnimationOptions(after_flags=op), exc, message, ["while processing 'after_flags'"])


# Every place that takes an unsigned 32-bit integer, fed values just past the
# range, past 64 bits and far beyond, on both sides.
U32_PARAMETERS = {
    "set_flags": lambda c, v: c.set_flags(v),
    "apply_flags": lambda c, v: c.apply_flags(0, v),
    "flag op": lambda c, v: FolderFlagOp.set(v),
    "flag op tuple": lambda c, v: AnimationOptions(before_flags=("set", v)),
    "tick_hz": lambda c, v: AnimationOptions(tick_hz=v),
    "Canvas": lambda c, v: Canvas(64, v),
    "snapshot width": lambda c, v: c.render_overlay_snapshot(v, 1, 1.0, []),
}
OUT_OF_RANGE = "out of range integral type conversion attempted"
NEGATIVE = "can't convert negative int to unsigned"


@pytest.mark.parametrize("value,message", [
    (1 << 32, OUT_OF_RANGE), (1 << 63, OUT_OF_RANGE), (1 << 64, OUT_OF_RANGE), (1 << 200, OUT_OF_RANGE),
    (-1, NEGATIVE), (-(1 << 63) - 1, NEGATIVE), (-(1 << 200), NEGATIVE),
])
@pytest.mark.parametrize("parameter", sorted(U32_PARAMETERS))
def test_unsigned_32_bit_range(ctl, parameter, value, message):
    with pytest.raises(OverflowError) as e:
        U32_PARAMETERS[parameter](ctl, value)
    assert str(e.value) == message


CANVAS = Canvas(64, 64)

# (call, exception or OK, message, notes)
METHODS = [
    (lambda c: c.list_icons(), OK, None, None),
    (lambda c: c.list_monitors(), OK, None, None),
    (lambda c: c.desktop_info(), OK, None, None),
    (lambda c: c.get_flags(), OK, None, None),
    (lambda c: c.monitor_for_point(point=(0, 0)), OK, None, None),
    (lambda c: c.apply_flags(0xFFFFFFFF, 0), OK, None, None),
    (lambda c: c.set_flags(1), OK, None, None),
    (lambda c: c.unset_flags(1), OK, None, None),
    (lambda c: c.toggle_flags(0), OK, None, None),
    (lambda c: c.set_flags_exactly(0x80000000), OK, None, None),
    (lambda c: c.set_positions(moves=[]), OK, None, None),
    (lambda c: c.animate(specs=SPECS, options=None), OK, None, None),
    (lambda c: c.prepare(SPECS), OK, None, None),
    (lambda c: c.prepare_scene(CANVAS, SPECS, [("a", (0, 0))]), OK, None, None),
    (lambda c: c.render_overlay_snapshot(64, 32, 1.5, [{"id": "a", "position": (1, 1)}]), OK, None, None),
    # typed parameters carry the note
    (lambda c: c.set_flags("1"), TypeError, None, ["while processing 'flags'"]),
    (lambda c: c.set_flags(-1), OverflowError, None, ["while processing 'flags'"]),
    (lambda c: c.set_flags(1 << 32), OverflowError, "out of range integral type conversion attempted",
     ["while processing 'flags'"]),
    (lambda c: c.unset_flags(None), TypeError, None, ["while processing 'flags'"]),
    (lambda c: c.toggle_flags(1.5), TypeError, None, ["while processing 'flags'"]),
    (lambda c: c.set_flags_exactly(-1), OverflowError, None, ["while processing 'flags'"]),
    (lambda c: c.apply_flags("1", -1), TypeError, None, ["while processing 'mask'"]),
    (lambda c: c.apply_flags(1, -1), OverflowError, None, ["while processing 'values'"]),
    (lambda c: c.render_overlay_snapshot(-1, 1, 1.0, []), OverflowError, None, ["while processing 'width'"]),
    (lambda c: c.render_overlay_snapshot(1, "1", 1.0, []), TypeError, None, ["while processing 'height'"]),
    (lambda c: c.render_overlay_snapshot(1, 1, "1", []), TypeError, None, ["while processing 'dpi_scale'"]),
    (lambda c: c.prepare_scene((64, 64), SPECS, []), TypeError, "'tuple' object is not an instance of 'Canvas'",
     ["while processing 'canvas'"]),
    # multi-shape parameters do not
    (lambda c: c.monitor_for_point("ab"), TypeError, POINT_GENERIC, None),
    (lambda c: c.render_overlay_snapshot(1, 1, 1.0, [["a", (0, 0)]]), TypeError, MOVE_SHAPE, None),
    (lambda c: c.render_overlay_snapshot(1, 1, 1.0, 5, {"draw_labels": 1}), TypeError,
     "'int' object is not iterable", None),
    (lambda c: c.render_overlay_snapshot(1, 1, 1.0, [], []), TypeError, None, None),
    (lambda c: c.prepare([]), ValueError, "animate(): specs iterable must not be empty", None),
    # binding
    (lambda c: c.list_icons(1), TypeError, None, None),
    (lambda c: c.set_flags(), TypeError, "set_flags() missing 1 required positional argument: 'flags'", None),
    (lambda c: c.set_flags(1, flags=1), TypeError, "set_flags() got multiple values for argument 'flags'", None),
    (lambda c: c.animate(SPECS, None, 1), TypeError, "animate() takes 2 positional arguments but 3 were given",
     None),
    (lambda c: c.set_positions(move=[]), TypeError, "set_positions() got an unexpected keyword argument 'move'",
     None),
]


@pytest.mark.parametrize("call,exc,message,notes", METHODS)
def test_methods_convert_then_report_the_missing_backend(ctl, call, exc, message, notes):
    expect(lambda: call(ctl), exc, message, notes)


@pytest.mark.parametrize("specs,positions,options,exc,message", [
    ([spec(id="a"), spec(id="b")], [("b", (0, 0)), {"id": "a", "position": (5, 5)}], None, OK, None),
    ([spec(id="a")], [("a", (0, 0)), ("a", (1, 1))], None, ValueError, "duplicate origin id"),
    ([spec(id="a"), spec(id="b")], [("a", (0, 0))], None, ValueError,
     "each animation requires exactly one scene origin"),
    ([spec(id="a"), spec(id="a")], [("a", (0, 0))], None, ValueError,
     "each animation requires exactly one scene origin"),
    ([spec(id="a")], [("a", (0, 0)), ("b", (0, 0))], None, ValueError, "origin without an animation spec"),
    # specs, then positions, then toggles
    ([spec(id=5)], [("a", (0, 0)), ("a", (0, 0))], None, TypeError, ICON_ID),
    ([spec(id="a")], [("a", (0, 0)), ("a", (0, 0))], 5, ValueError, "duplicate origin id"),
    ([spec(id="a")], [("a", (0, 0))], {"draw_labels": 1}, TypeError, None),
])
def test_prepare_scene_origins(ctl, specs, positions, options, exc, message):
    expect(lambda: ctl.prepare_scene(CANVAS, specs, positions, options), exc, message)


def test_failed_calls_leave_the_controller_usable(ctl):
    with pytest.raises(TypeError):
        ctl.set_flags("1")
    expect(lambda: ctl.get_flags(), OK)
    assert repr(ctl) == "DesktopController()"
