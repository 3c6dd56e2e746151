import sys

import pytest

import tandril
from tandril import _tandril

EXCEPTIONS = {
    "TandrilError": "Base class for all errors raised by tandril.",
    "IconNotFound": "Raised when a requested icon id is not present on the desktop.",
    "InvalidCurve": "Raised when a curve fails validation or a sampled Python callable returned an unusable value.",
    "InvalidDuration": "Raised when a Duration policy cannot be resolved.",
    "UnsupportedPlatform": "Raised when no compiled backend supports the current OS.",
    "BackendUnavailable": "Raised when the desktop backend could not be initialised or acquired.",
    "AnimationBusy": "Raised when a caller asks for exclusive animation access but another animation is already running.",
    "WorkerCrashed": "Raised when the animation worker thread has stopped unexpectedly.",
    "ComError": "Raised when a COM / Win32 call returned a failure HRESULT.",
    "InvalidEffect": "Invalid shader source or effect configuration.",
    "InvalidGrid": "Unavailable grid geometry or no collision-free destination.",
}

CLASSES = [
    "Curve", "MotionContext", "Duration", "AnimationPreset", "FolderFlagOp",
    "StopMode", "TimelineState", "PlaybackOutcome", "TimelineCloseMode",
    "PreparedAnimation", "TimelineSession", "PlaybackHandle",
]


def test_module_identity():
    assert _tandril.__name__ == "tandril._tandril"
    assert _tandril.__version__ == "0.2.30" == tandril.__version__
    assert isinstance(_tandril.__author__, str) and _tandril.__author__
    assert "desktop icon" in _tandril.__doc__


@pytest.mark.parametrize("name,doc", sorted(EXCEPTIONS.items()))
def test_exception_classes(name, doc):
    cls = getattr(_tandril, name)
    assert cls is getattr(tandril, name)
    assert cls.__module__ == "tandril"
    assert cls.__qualname__ == name
    assert cls.__doc__ == doc
    base = Exception if name == "TandrilError" else tandril.TandrilError
    assert cls.__bases__ == (base,)
    err = cls("x")
    assert err.args == ("x",) and str(err) == "x"


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_and_slotless(name):
    cls = getattr(tandril, name)
    assert cls.__module__ == "tandril" and cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__weakref__" not in dir(cls)
    assert not hasattr(cls, "__dictoffset__") or cls.__dictoffset__ == 0


SAMPLES = {
    "Curve": lambda: tandril.Curve.linear(),
    "Duration": lambda: tandril.Duration.fixed(1.0),
    "AnimationPreset": lambda: tandril.AnimationPreset(),
    "FolderFlagOp": lambda: tandril.FolderFlagOp.set(1),
    "StopMode": lambda: tandril.StopMode.LeaveInPlace,
}


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_instances_take_no_new_attributes(name):
    obj = SAMPLES[name]()
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "__dict__")
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("name", [c for c in CLASSES if c != "AnimationPreset"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(tandril, name)()


ENUMS = {
    "StopMode": ["LeaveInPlace", "TeleportToTarget"],
    "TimelineState": ["Paused", "Playing", "Closed"],
    "PlaybackOutcome": ["Reached", "Interrupted", "Closed"],
    "TimelineCloseMode": ["RestoreOrigins", "LeaveInPlace", "TeleportToTarget"],
}


@pytest.mark.parametrize("cls_name,members", sorted(ENUMS.items()))
def test_enumeration_members(cls_name, members):
    cls = getattr(tandril, cls_name)
    for value, member in enumerate(members):
        m = getattr(cls, member)
        assert m is getattr(cls, member)
        assert repr(m) == f"{cls_name}.{member}"
        assert int(m) == value
        assert m == value and value == m and not (m != value)
        for other_value, other in enumerate(members):
            assert (m == getattr(cls, other)) is (value == other_value)
            assert (m != getattr(cls, other)) is (value != other_value)
    with pytest.raises(TypeError):  # the classes are immutable
        cls.Extra = getattr(cls, members[0])


def test_enumeration_equality_rules():
    S = tandril.StopMode
    assert S.LeaveInPlace == False  # noqa: E712  (bools read as integers)
    assert S.TeleportToTarget == True  # noqa: E712
    assert S.LeaveInPlace != "LeaveInPlace"
    assert not (S.LeaveInPlace == "LeaveInPlace")
    assert S.TeleportToTarget != 1.0  # floats are not integers
    assert S.TeleportToTarget != 2**80  # unreadable as 64-bit: identity fallback
    # Members of different classes with the same value are still different classes.
    assert (tandril.TimelineCloseMode.LeaveInPlace == tandril.StopMode.TeleportToTarget) is False
    with pytest.raises(TypeError):
        S.LeaveInPlace < S.TeleportToTarget
    with pytest.raises(TypeError):
        {S.LeaveInPlace}
    with pytest.raises(TypeError):
        hash(S.LeaveInPlace)


def test_values_in_docs_and_signatures():
    import inspect

    assert str(inspect.signature(tandril.AnimationPreset)) == "(*, movement=None, envelope=None, duration=None)"
    assert str(inspect.signature(tandril.init_logging)) == "(level=None, target='loguru')"
    assert str(inspect.signature(tandril.Curve.cubic_bezier)) == "(c1x, c1y, c2x, c2y)"
    assert str(inspect.signature(tandril.Curve.eval)) == "(self, /, t)"
    assert tandril._folder_flag_catalog.__doc__ is None
    assert tandril.init_logging.__doc__.startswith("Route this library's diagnostics somewhere useful.\n\n")
    # Constructors carry their own docstrings, and the class keeps its signature.
    assert tandril.DesktopController.__init__.__doc__ == "Spawn the worker thread and connect to the desktop backend."
    assert tandril.IconAnimationSpec.__init__.__doc__ == "Build a spec with a single curve applied to both axes."
    assert str(inspect.signature(tandril.IconAnimationSpec)) == (
        "(id, target, duration, curve, curve_y=None, *, effect=None)")
    assert str(inspect.signature(tandril.DesktopController)) == "()"


def test_string_enumeration_lookup_fails_where_used(monkeypatch):
    curve = tandril.Curve.linear()
    monkeypatch.setitem(sys.modules, "tandril._enums", None)
    with pytest.raises(ModuleNotFoundError):
        curve.kind
    assert curve.eval(0.25) == 0.25  # the object itself is unaffected


def test_string_enumeration_lookup_errors_propagate(monkeypatch):
    import tandril._enums as enums

    monkeypatch.delattr(enums, "DurationKind")
    with pytest.raises(AttributeError):
        tandril.Duration.fixed(1).kind
    monkeypatch.setattr(enums, "FolderFlagOpKind", enums.CurveKind)
    with pytest.raises(ValueError):
        tandril.FolderFlagOp.set(1).kind



@pytest.mark.parametrize("kind,detail,hresult,cls,message", [
    ("BackendUnavailable", "no desktop", 0, "BackendUnavailable", "desktop backend is unavailable: no desktop"),
    ("ComError", "IFolderView2::GetItemPosition failed", 0x80004005, "ComError",
     "COM error (0x80004005): IFolderView2::GetItemPosition failed"),
    ("ComError", "ctx", 5, "ComError", "COM error (0x00000005): ctx"),
    ("IconNotFound", "abc", 0, "IconNotFound", "icon not found: abc"),
    ("InvalidCurve", "bad", 0, "InvalidCurve", "invalid curve: bad"),
    ("InvalidDuration", "bad", 0, "InvalidDuration", "invalid duration: bad"),
    ("InvalidGrid", "bad", 0, "InvalidGrid", "cannot resolve desktop grid: bad"),
    ("InvalidEffect", "unknown built-in shader: Glitch", 0, "InvalidEffect",
     "invalid effect: unknown built-in shader: Glitch"),
    ("UnsupportedPlatform", "", 0, "UnsupportedPlatform", "this platform is not supported by any compiled backend"),
    ("WorkerCrashed", "channel closed", 0, "WorkerCrashed", "animation worker crashed: channel closed"),
    ("AnimationBusy", "", 0, "AnimationBusy", "another animation is already running"),
    ("OverlayUnavailable", "no device", 0, "TandrilError", "overlay renderer unavailable: no device"),
    ("OverlayCancelled", "explorer restarted", 0, "TandrilError",
     "overlay animation cancelled: explorer restarted"),
])
def test_engine_errors_become_exceptions(kind, detail, hresult, cls, message):
    with pytest.raises(tandril.TandrilError) as e:
        _tandril._raise_core_error(kind, detail, hresult)
    assert type(e.value) is getattr(tandril, cls)
    assert e.value.args == (message,)


def test_the_package_exports_every_public_name_of_its_modules_by_a_written_list():
    from tandril import _enums

    public = {n for n in dir(_tandril) if not n.startswith("_")} | set(_enums.__all__)
    public |= {"SnapshotFrame", "to_image", "LayoutError", "RestorePlan", "restore_layout", "save_layout"}
    assert sorted(tandril.__all__) == sorted(public)
    assert all(getattr(tandril, n) is not None for n in tandril.__all__)


def test_the_program_using_every_public_name_runs():
    # tests/typing/api_usage.py is what the type checkers read; it must
    # also do what it says.
    import runpy
    from pathlib import Path

    runpy.run_path(str(Path(__file__).parents[1] / "typing" / "api_usage.py"), run_name="__main__")
