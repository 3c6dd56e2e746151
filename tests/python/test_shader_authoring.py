"""Writing an effect of one's own: the mistakes an author makes first, each
with the exact message the author sees (glslang's own wording where the
cause is on a line it names, ours where the compiler could only blame our
wrapper), the one-call spelling of the built-ins, and the command line's
--shader, --shader-help and --watch."""

from __future__ import annotations

import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tandril as t

BODY = "float4 pixel(VertexOutput input) : SV_Target\n{\n    return oops;\n}\n"
OOPS = ("pixel.hlsl:3: error: 'oops' : unknown variable\n"
        "pixel.hlsl:3: error: 'return' : type does not match, or is not convertible to, the function's return type\n")
GOOD = "float4 pixel(VertexOutput input) : SV_Target { return default_pixel(input).bgra; }\n"
NO_PIXEL = ("pixel.hlsl: error: the shader defines no `pixel` function; "
            "write `float4 pixel(VertexOutput input) : SV_Target`")


def two_passes(first: str | None, second: str | None) -> t.ShaderSource:
    """Pass 0 draws the icon into a target, pass 1 puts the target on the scene."""
    graph = t.ProceduralSource(
        passes=[t.RenderPass(pixel=first, output=0), t.RenderPass(pixel=second, inputs=[0])],
        targets=[t.RenderTarget(64, 64)])
    return t.ShaderSource(pipeline="procedural", execution=graph)


COPY_INPUT = ("float4 pixel(VertexOutput input) : SV_Target\n"
              "{ return pass_inputs[0].SampleLevel(artwork_sampler, input.uv, 0); }\n")
PROCEDURAL_DEFAULT = "float4 pixel(VertexOutput input) : SV_Target { return default_pixel(input); }\n"

MISTAKES = [
    ("byte-order mark", lambda: "\ufeff" + GOOD, None),
    ("CR LF with byte-order mark, error on line 3", lambda: "\ufeff" + BODY.replace("\n", "\r\n"), OOPS),
    ("pass 0 of a graph", lambda: two_passes(BODY, COPY_INPUT), "".join(
        "pass 0, " + line + "\n" for line in OOPS.splitlines())),
    ("pass 1 of a graph", lambda: two_passes(PROCEDURAL_DEFAULT, BODY), "".join(
        "pass 1, " + line + "\n" for line in OOPS.splitlines())),
    ("unterminated #if", lambda: "#if 1\n" + GOOD + "// the end\n",
     "pixel.hlsl:3: error: unterminated #if: the block opened on line 1 has no #endif"),
    ("unterminated #ifdef behind an #else", lambda: "#ifdef FANCY\n#else\n" + GOOD,
     "pixel.hlsl:3: error: unterminated #if: the block opened on line 1 has no #endif"),
    ("unterminated block", lambda: "float4 pixel(VertexOutput input) : SV_Target\n{\n    return 1;\n",
     "pixel.hlsl:3: error: unterminated block: the '{' on line 2 is never closed"),
    ("a macro clashing with the wrapper", lambda: "// alpha\n#define a 0.5\n" + GOOD,
     "pixel.hlsl:2: error: the macro 'a' redefines a name the shader's entry wrapper uses; "
     "give the macro another name"),
    ("no pixel function", lambda: "float4 colour(VertexOutput input) { return 1; }\n", NO_PIXEL),
    ("no pixel, with a brace and an #if in comments",
     lambda: "// {\n/* #if 1 {\n*/\nfloat4 colour(VertexOutput input) { return 1; }\n", NO_PIXEL),
    ("main instead of pixel", lambda: "float4 main(VertexOutput input) : SV_Target { return 1; }\n",
     NO_PIXEL + " (rename `main` to `pixel`)"),
    ("vertex text error on line 2",
     lambda: t.ShaderSource(vertex="VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)\n"
                                   "{ return nope; }\n"),
     "vertex.hlsl:2: error: 'nope' : unknown variable\n"
     "vertex.hlsl:2: error: 'return' : type does not match, or is not convertible to, the function's return type\n"),
    ("vertex text without vertex",
     lambda: t.ShaderSource(vertex="VertexOutput shift(Instance instance, uint vertex_id : SV_VertexID)\n"
                                   "{ return default_vertex(instance, vertex_id); }\n"),
     "vertex.hlsl: error: the shader defines no `vertex` function; "
     "write `VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)`"),
]


@pytest.mark.parametrize("make, expected", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_author_mistakes_are_told_in_the_authors_terms(make, expected) -> None:
    if expected is None:
        assert t.Shader.compile(make()).bytecode_size > 0
        return
    with pytest.raises(t.InvalidEffect) as e:
        t.Shader.compile(make())
    assert str(e.value) == "invalid effect: " + expected


def test_macros_named_like_the_wrappers_locals_compile() -> None:
    # The wrapper's own names start with tdr_: an author's `plain`, `changed`
    # or `input` macro leaves it alone.
    text = "#define plain 3\n#define changed 4\n#define input icon\n" + GOOD
    assert t.Shader.compile(text).bytecode_size > 0


@pytest.mark.parametrize("make, argument", [
    (lambda s: t.Shader.compile(s), "source"),
    (lambda s: t.ShaderSource(s), "pixel"),
    (lambda s: t.ShaderSource(vertex=s), "vertex"),
    (lambda s: t.RenderPass(pixel=s), "pixel"),
    (lambda s: t.RenderPass(vertex=s), "vertex"),
])
def test_a_lone_surrogate_is_an_invalid_effect_naming_the_argument(make, argument) -> None:
    text = "float4 pixel(VertexOutput input) : SV_Target { return 1; } // \udc80 here"
    with pytest.raises(t.InvalidEffect) as e:
        make(text)
    assert str(e.value) == (f"invalid effect: {argument} text is not valid Unicode "
                            f"(lone surrogate U+DC80 at index {text.index(chr(0xDC80))})")
    assert e.value.__notes__ == [f"while processing '{argument}'"]


def test_a_byte_order_mark_draws_as_the_text_without_it(ctl: t.DesktopController) -> None:
    projects = next(i for i in ctl.list_icons() if i.display_name == "Projects")
    frames = []
    for text in (GOOD, "\ufeff" + GOOD):
        spec = t.IconAnimationSpec(projects.id, (120, 40), t.Duration.fixed(1.0), t.Curve.linear(),
                                   effect=t.Effect(t.Shader.compile(text)))
        with ctl.prepare_scene(t.Canvas(200, 120), [spec], [(projects.id, (20, 40))]) as s:
            frames.append(s.render_at(0.5).pixels)
    assert frames[0] == frames[1] and any(frames[0][3::4])


# ---- Effect.builtin ----------------------------------------------------------


def test_builtin_effects_in_one_call() -> None:
    for member in t.BuiltinShader:
        by_name, by_member = t.Effect.builtin(member.value), t.Effect.builtin(member)
        longhand = t.Effect(t.Shader.compile(t.ShaderSource.builtin(member.value)))
        assert by_name.params == by_member.params == longhand.params
        assert by_name.parameters == longhand.parameters and by_name.padding_px == longhand.padding_px
    glitch = t.Effect.builtin("glitch", params=(1, 2, 3, 4), seed=2.0, padding_px=4)
    assert glitch.params == (1, 2, 3, 4) and glitch.padding_px == 4
    assert t.Effect.builtin("silk-flow", parameters={"strands": 4}).parameters["strands"] == 4


@pytest.mark.parametrize("call, error, message", [
    (lambda: t.Effect.builtin("Glitch"), t.InvalidEffect, "invalid effect: unknown built-in shader: Glitch"),
    (lambda: t.Effect.builtin("glitch", colour=1), TypeError, None),
    (lambda: t.Effect.builtin("glitch", parameters={"a": 1.0}), t.InvalidEffect,
     "invalid effect: named parameters require a procedural definition"),
    (lambda: t.Effect.builtin(), TypeError, None),
    (lambda: t.Effect.builtin(7), TypeError, None),
])
def test_builtin_effect_errors(call, error, message) -> None:
    with pytest.raises(error) as e:
        call()
    if message is not None:
        assert str(e.value) == message
