"""Writing an effect of one's own: the mistakes an author makes first, each
with the exact message the author sees (glslang's own wording where the
cause is on a line it names, ours where the compiler could only blame our
wrapper), the one-call spelling of the built-ins, and the command line's
--shader, --shader-help and --watch."""

from __future__ import annotations

import json
import queue
import re
import signal
import subprocess
import sys
import threading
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
VERTEX_ERROR = "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)\n{ return nope; }\n"
VERTEX_NOPE = ("vertex.hlsl:2: error: 'nope' : unknown variable\n"
               "vertex.hlsl:2: error: 'return' : type does not match, or is not convertible to, the function's "
               "return type\n")
PROCEDURAL_DEFAULT = "float4 pixel(VertexOutput input) : SV_Target { return default_pixel(input); }\n"

MISTAKES = [
    ("byte-order mark", lambda: "\ufeff" + GOOD, None),
    ("CR LF with byte-order mark, error on line 3", lambda: "\ufeff" + BODY.replace("\n", "\r\n"), OOPS),
    ("pass 0 of a graph", lambda: two_passes(BODY, COPY_INPUT), "".join(
        "pass 0, " + line + "\n" for line in OOPS.splitlines())),
    ("pass 1 of a graph", lambda: two_passes(PROCEDURAL_DEFAULT, BODY), "".join(
        "pass 1, " + line + "\n" for line in OOPS.splitlines())),
    ("a vertex text of pass 1", lambda: t.ShaderSource(pipeline="procedural", execution=t.ProceduralSource(
        passes=[t.RenderPass(output=0), t.RenderPass(vertex=VERTEX_ERROR, inputs=[0])],
        targets=[t.RenderTarget(64, 64)])), "".join("pass 1, " + line + "\n" for line in VERTEX_NOPE.splitlines())),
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
    ("vertex text error on line 2", lambda: t.ShaderSource(vertex=VERTEX_ERROR), VERTEX_NOPE),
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


# ---- the command line ----------------------------------------------------------


def cli(*args: str | Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tandril", *map(str, args)], capture_output=True, text=True,
                          timeout=120)


PREVIEW = ("preview", "--virtual", "--duration", "0.3", "--fps", "10", "--scale", "0.2", "--hold", "0")


def test_a_shader_file_that_does_not_compile_is_named_as_given(tmp_path: Path) -> None:
    path = tmp_path / "bad.hlsl"
    # As a Windows editor saves it: UTF-8 with a byte-order mark, CR LF.
    path.write_bytes(b"\xef\xbb\xbf" + BODY.replace("\n", "\r\n").encode())
    r = cli(*PREVIEW, "--out", tmp_path, "--shader", path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"tandril: invalid effect: {path}:3: error: 'oops' : unknown variable; "
                        f"{path}:3: error: 'return' : type does not match, or is not convertible to, "
                        "the function's return type\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.hlsl"]


def test_play_a_shader_on_one_icon(tmp_path: Path) -> None:
    state, shader = tmp_path / "desk.json", tmp_path / "red.hlsl"
    shader.write_text("float4 pixel(VertexOutput input) : SV_Target { return float4(1, 0, 0, 1); }\n")
    before = {i["name"]: i["position"] for i in json.loads(cli("icons", "--state", state, "--json").stdout)}
    r = cli("play", "--shader", shader, "--icon", "Projects", "--duration", "0.1", "--state", state, "--json")
    assert r.returncode == 0, r.stderr
    assert [i["name"] for i in json.loads(r.stdout)["icons"]] == ["Projects"]
    after = {i["name"]: i["position"] for i in json.loads(cli("icons", "--state", state, "--json").stdout)}
    assert {n for n in before if before[n] != after[n]} == {"Projects"}
    r = cli("play", "--icon", "No such icon", "--state", state)
    assert r.returncode == 1 and "no icon is named 'No such icon'" in r.stderr


class Lines:
    """A child's standard error, line by line, waited for with a deadline."""

    def __init__(self, stream) -> None:
        self.queue: queue.Queue[str] = queue.Queue()
        threading.Thread(target=lambda: [self.queue.put(line) for line in stream], daemon=True).start()

    def until(self, pattern: str, seconds: float) -> str:
        deadline = time.monotonic() + seconds
        while True:
            line = self.queue.get(timeout=max(0.01, deadline - time.monotonic()))
            if re.search(pattern, line):
                return line


def test_watch_renders_again_at_each_save_and_stops_on_ctrl_c(tmp_path: Path) -> None:
    shader, out = tmp_path / "mine.hlsl", tmp_path / "out"
    shader.write_text(GOOD)
    proc = subprocess.Popen([sys.executable, "-m", "tandril", *PREVIEW, "--out", str(out), "--shader", str(shader),
                             "--watch", "--still-at", "0.15"],
                            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    try:
        lines = Lines(proc.stderr)
        lines.until(r"^wrote ", 60)
        lines.until(r"^watching ", 10)
        first = (out / "preview.png").read_bytes()

        # A save with a mistake: its first error, in the file's terms; the
        # pictures stay. The one-second bound has a generous margin here:
        # the file is looked at ten times a second.
        shader.write_text(BODY)
        line = lines.until(r"^tandril: ", 5)
        assert line == f"tandril: invalid effect: {shader}:3: error: 'oops' : unknown variable\n"
        assert (out / "preview.png").read_bytes() == first

        # The next save draws again, differently (the still is mid-run,
        # where the effect shows).
        shader.write_text("float4 pixel(VertexOutput input) : SV_Target { return float4(0, 0, 1, 1); }\n")
        lines.until(r"^wrote ", 5)
        lines.until(r"^watching ", 5)
        assert (out / "preview.png").read_bytes() != first

        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 130
        assert lines.until(r"^tandril: ", 5) == "tandril: interrupted\n"
        assert sorted(p.name for p in out.iterdir()) == ["preview.apng", "preview.png"]
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("args, message", [
    (("--watch",), "--watch needs --shader FILE.hlsl"),
    (("--watch", "--effect", "glitch"), "--watch needs --shader FILE.hlsl"),
])
def test_watch_needs_a_shader_file(tmp_path: Path, args, message) -> None:
    r = cli(*PREVIEW, "--out", tmp_path, *args)
    assert r.returncode == 2 and message in r.stderr
