"""The shader author's guide (tandril/shader_format.md): the text the README
carries and `tandril preview --shader-help` prints, every snippet of it
compiles and draws, and every prelude name its tables give is one the
compiler accepts."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

import tandril as t
from tandril import _shader_file

GUIDE = _shader_file.guide()
ROOT = Path(__file__).resolve().parents[2]


def fenced(language: str) -> list[str]:
    return re.findall(rf"^```{language}\n(.*?)^```$", GUIDE, flags=re.S | re.M)


def draws(ctl: t.DesktopController, effect: t.Effect | None) -> bytes:
    """The middle of a one-second trip of Projects, where an effect shows."""
    projects = next(i for i in ctl.list_icons() if i.display_name == "Projects")
    spec = t.IconAnimationSpec(projects.id, (160, 60), t.Duration.fixed(1.0), t.Curve.linear(), effect=effect)
    with ctl.prepare_scene(t.Canvas(256, 160), [spec], [(projects.id, (20, 60))]) as s:
        return bytes(s.render_at(0.5).pixels)


def test_the_guide_is_in_the_readme_and_the_help() -> None:
    assert GUIDE in (ROOT / "README.md").read_text(encoding="utf-8")
    r = subprocess.run([sys.executable, "-m", "tandril", "preview", "--shader-help"], capture_output=True,
                       text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, GUIDE, "")


def test_every_snippet_compiles_and_draws(ctl: t.DesktopController) -> None:
    hlsl, python = fenced("hlsl"), fenced("python")
    assert hlsl and python
    plain = draws(ctl, None)
    for text in hlsl:
        kind = text.split(":", 1)[0]
        source = {"// pixel.hlsl": lambda: t.ShaderSource(text),
                  "// vertex.hlsl": lambda: t.ShaderSource(vertex=text)}[kind]()
        frame = draws(ctl, t.Effect(t.Shader.compile(source)))
        assert any(frame[3::4]) and frame != plain, text
    for code in python:
        scope: dict = {}
        exec(compile(code, "shader_format.md", "exec"), scope)
        frame = draws(ctl, scope["effect"])
        assert any(frame[3::4]) and frame != plain, code


def table_names() -> list[str]:
    """The names in the first column of the guide's tables."""
    names = []
    for row in re.findall(r"^\| (`.*?) \|", GUIDE, flags=re.M):
        names += re.findall(r"`([^`]+)`", row)
    return names


def as_expression(name: str) -> str:
    if name.startswith("input."):
        return name + ".x"
    if name.endswith(")"):
        return re.sub(r"\buv\b", "input.uv", name) + ".x"
    if name in ("artwork", "artwork_sampler"):
        return "artwork.SampleLevel(artwork_sampler, input.uv, 0).x"
    return name + ".x"


def test_the_names_the_tables_give_are_the_preludes() -> None:
    names = table_names()
    assert {"input.uv", "input.timing", "default_pixel(input)", "sample_icon(uv, input)", "dimensions"} <= set(names)
    for name in names:
        text = f"float4 pixel(VertexOutput input) : SV_Target {{ return float4({as_expression(name)}, 0, 0, 1); }}"
        t.Shader.compile(text)  # raises InvalidEffect naming what it does not know


@pytest.mark.parametrize("name", ["input.colour", "sample_pixel(uv, input)", "canvas"])
def test_a_name_the_prelude_lacks_would_be_caught(name: str) -> None:
    text = f"float4 pixel(VertexOutput input) : SV_Target {{ return float4({as_expression(name)}, 0, 0, 1); }}"
    with pytest.raises(t.InvalidEffect):
        t.Shader.compile(text)
