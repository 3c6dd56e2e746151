"""Every file the command line reads, mutated at random, is either read
(and then works) or refused with one line naming the file: never a crash,
never Python's own words."""

from __future__ import annotations

import copy
import json
from typing import Any

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import example, given, seed  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from tandril import LayoutError, VirtualDesktop  # noqa: E402
from tandril import _desktop_cli, _layout  # noqa: E402
from tandril._cli_files import CliError, parse_json  # noqa: E402

PATH = "mutated.json"

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**40), 2**40) | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=6)


def sample_state() -> dict[str, Any]:
    return json.loads(_desktop_cli.state_text(VirtualDesktop()))


def sample_layout() -> dict[str, Any]:
    desk = VirtualDesktop(monitors=[
        {"name": r"\\.\DISPLAY1", "bounds": [0, 0, 1920, 1080], "work_area": [0, 0, 1920, 1040], "dpi": 96,
         "primary": True},
        {"name": r"\\.\DISPLAY2", "bounds": [1920, 0, 3200, 1024], "work_area": [1920, 0, 3200, 1024],
         "dpi": 120}])
    return _layout.document([_layout.capture(desk.controller())])


def places(doc: Any, at: tuple[Any, ...] = ()) -> list[tuple[Any, ...]]:
    """The path of every value inside `doc`, the document itself first."""
    out = [at]
    if isinstance(doc, dict):
        for k, v in doc.items():
            out += places(v, at + (k,))
    elif isinstance(doc, list):
        for i, v in enumerate(doc):
            out += places(v, at + (i,))
    return out


@st.composite
def mutated(draw: Any, original: dict[str, Any]) -> str:
    doc: Any = copy.deepcopy(original)
    for _ in range(draw(st.integers(1, 3))):
        where = draw(st.sampled_from(places(doc)))
        old = doc
        for step in where:
            old = old[step]
        choices = ["replace"]
        if where:
            choices.append("remove")
        if isinstance(old, int) and not isinstance(old, bool):
            choices.append("nudge")
        if isinstance(old, (list, dict)):
            choices.append("empty")
        how = draw(st.sampled_from(choices))
        if how == "replace":
            new = draw(json_values)
        elif how == "nudge":
            new = old + draw(st.sampled_from([-(old or 1) * 2, -1, 1, 2**31, -(2**31)]))
        elif how == "empty":
            new = type(old)()
        if not where:
            doc = new
            continue
        parent = doc
        for step in where[:-1]:
            parent = parent[step]
        if how == "remove":
            del parent[where[-1]]
        else:
            parent[where[-1]] = new
    return json.dumps(doc)


def assert_refused_well(message: str) -> None:
    assert "\n" not in message and PATH in message, message


STATE = sample_state()
LAYOUT = sample_layout()
FIRST_MONITOR = STATE["monitors"][0]


@seed(27)
@given(mutated(STATE))
# What this test found, kept as examples.
@example(json.dumps({**STATE, "monitors": [{**FIRST_MONITOR, "bounds": [0, 0, -100, 10]}]}))
@example(json.dumps({**STATE, "monitors": [{**FIRST_MONITOR, "work_area": [2000, 0, 2100, 100]}]}))
@example(json.dumps({**STATE, "monitors": [{**FIRST_MONITOR, "dpi": 0}]}))
@example(json.dumps({**STATE, "monitors": []}))
@example(json.dumps({**STATE, "monitors": [{**FIRST_MONITOR, "bounds": [0, "0", 1920, 1080]}]}))
@example(json.dumps({**STATE, "icon_size": -5}))
@example(json.dumps({**STATE, "flags": -1}))
@example(json.dumps({**STATE, "monitors": [FIRST_MONITOR, FIRST_MONITOR]}))
@example("[" * 100_000)
@example('{"version": ' + "9" * 5000 + "}")
def test_a_mutated_state_file_is_read_or_refused_in_one_line(text: str) -> None:
    try:
        desk = _desktop_cli.desktop_from_state(text, PATH)
    except CliError as e:
        assert_refused_well(e.message)
        return
    ctl = desk.controller()
    info = ctl.desktop_info()
    assert info.monitors and len(ctl.list_icons()) == len(json.loads(text)["icons"])


@seed(27)
@given(mutated(LAYOUT))
@example(json.dumps({**LAYOUT, "layouts": {}}))
@example(json.dumps({"version": 2, "icons": [], "monitors": [{"id": "A", "bounds": [0, 0, 10, 10],
                                                              "work_area": [0, 0, 10, 10], "dpi": 0}]}))
@example(json.dumps({"version": 2, "icons": [], "monitors": {"id": "A"}}))
def test_a_mutated_layout_is_read_or_refused_in_one_line(text: str) -> None:
    desk = VirtualDesktop()
    ctl = desk.controller()
    try:
        layouts = _layout.parse(parse_json(text, PATH, "layout", LayoutError), PATH)
        plan = _layout.plan_restore(ctl.list_icons(), ctl.desktop_info(), layouts)
    except LayoutError as e:
        if "no free grid cell" in str(e):
            return  # a layout may ask for more cells than the desktop has
        assert_refused_well(str(e))
        return
    assert all(isinstance(t, tuple) and len(t) == 2 for _, t in plan.moves)
    ctl.set_positions([(icon.id, target) for icon, target in plan.moves])
