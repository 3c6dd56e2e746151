import threading
import time

import pytest

from conftest import f32
from tandril import (
    BuiltinShader,
    Curve,
    Effect,
    EffectParameter,
    InvalidEffect,
    ProceduralSource,
    RenderPass,
    RenderTarget,
    Shader,
    ShaderPipeline,
    ShaderSource,
    _builtin_shader_catalog,
)

PLAIN_PIXEL = "float4 pixel(VertexOutput input) : SV_Target { return default_pixel(input); }"

CATALOG = [
    ("Identity", "identity"),
    ("Glitch", "glitch"),
    ("ParticleVortex", "particle-vortex"),
    ("DustTransfer", "dust-transfer"),
    ("SilkFlow", "silk-flow"),
]


@pytest.fixture(scope="module")
def shaders():
    """Every built-in compiled once for the module."""
    return {name: Shader.compile(ShaderSource.builtin(name)) for _, name in CATALOG}


def invalid(message):
    return pytest.raises(InvalidEffect, match="^" + __import__("re").escape("invalid effect: " + message) + "$")


# ---- catalog and sources -------------------------------------------------------

def test_catalog():
    assert _builtin_shader_catalog() == CATALOG
    assert _builtin_shader_catalog() is not _builtin_shader_catalog()
    assert [m.value for m in BuiltinShader] == [name for _, name in CATALOG]


def test_builtin_sources():
    identity = ShaderSource.builtin("identity")
    assert identity.pixel is None and identity.vertex is None and identity.execution is None
    assert identity.pipeline is ShaderPipeline.Sprite
    glitch = ShaderSource.builtin(BuiltinShader.Glitch)
    assert glitch.pixel and glitch.vertex is None and glitch.pipeline == "sprite"
    vortex, dust = ShaderSource.builtin("particle-vortex"), ShaderSource.builtin("dust-transfer")
    assert vortex.pipeline is ShaderPipeline.Particles and dust.pipeline is ShaderPipeline.Particles
    assert vortex.pixel == dust.pixel and vortex.vertex != dust.vertex
    silk = ShaderSource.builtin("silk-flow")
    assert silk.pipeline is ShaderPipeline.Procedural
    assert silk.vertex == silk.pixel
    graph = silk.execution
    assert [(p.name, p.kind, p.default, p.min, p.max) for p in graph.parameters] == [
        ("strands", "integer", 8.0, 2.0, 16.0),
        ("spread", "float", 1.0, 0.0, 3.0),
        ("folds", "float", 2.0, 0.25, 6.0),
        ("density", "float", f32(0.8), f32(0.1), 1.0),
    ]
    assert graph.targets == [] and graph.body_artwork and graph.label_artwork
    (p,) = graph.passes
    assert (p.vertex, p.pixel, p.vertices, p.count_parameter, p.multiplier, p.topology, p.inputs, p.output,
            p.blend) == (None, None, 24, "strands", 1536, "triangles", [], None, "over")


@pytest.mark.parametrize("name", ["Glitch", "silk_flow", "", "identity "])
def test_unknown_builtin(name):
    with invalid("unknown built-in shader: " + name):
        ShaderSource.builtin(name)


def test_shader_source_fields():
    src = ShaderSource(PLAIN_PIXEL, vertex="v", pipeline=ShaderPipeline.Particles)
    assert (src.pixel, src.vertex, src.pipeline) == (PLAIN_PIXEL, "v", ShaderPipeline.Particles)
    graph = ProceduralSource([RenderPass()])
    src = ShaderSource(pipeline="procedural", execution=graph)
    assert src.execution is not src.execution and len(src.execution.passes) == 1
    with invalid("unknown shader pipeline: Sprite; expected sprite, particles or procedural"):
        ShaderSource(pipeline="Sprite")
    with pytest.raises(TypeError) as e:
        ShaderSource(pixel=1)
    assert e.value.__notes__ == ["while processing 'pixel'"]
    with pytest.raises(TypeError) as e:
        ShaderSource(execution=RenderPass())
    assert e.value.__notes__ == ["while processing 'execution'"]
    with pytest.raises(TypeError):
        ShaderSource(PLAIN_PIXEL, "vertex given positionally")


# ---- compilation -----------------------------------------------------------------

@pytest.mark.parametrize("source", [
    PLAIN_PIXEL, ShaderSource(), ShaderSource(pipeline="particles"), ShaderSource(pipeline="procedural"),
])
def test_compile_defaults(source):
    assert Shader.compile(source).bytecode_size > 0


def test_every_builtin_compiles(shaders):
    assert all(s.bytecode_size > 0 for s in shaders.values())


def test_compile_errors_point_at_the_users_text():
    pixel = "float4 pixel(VertexOutput input) : SV_Target {\n  float4 c = default_pixel(input);\n  return c +;\n}"
    with pytest.raises(InvalidEffect) as e:
        Shader.compile(pixel)
    message = str(e.value)
    assert message.startswith("invalid effect: ")
    assert "pixel.hlsl" in message and ":3" in message


def test_broken_vertex_fails_before_the_pixel_program():
    source = ShaderSource("this pixel text would fail too", vertex="float4 not_vertex() { return 0; }")
    with pytest.raises(InvalidEffect) as e:
        Shader.compile(source)
    assert "vertex" in str(e.value)
    assert "pixel.hlsl" not in str(e.value)


def test_source_size_limit():
    head = PLAIN_PIXEL + "\n//"
    exact = head + "x" * (1048576 - len(head))
    assert Shader.compile(exact).bytecode_size > 0
    with invalid("shader source exceeds 1 MiB"):
        Shader.compile(exact + "x")
    with invalid("shader source exceeds 1 MiB"):
        Shader.compile(ShaderSource(exact[:-10], vertex="x" * 11))


# Texts far below the size limit that once took the process down (deep
# nesting overflowed the compiler's stack, macros that double ate memory, a
# large [unroll] kept the optimiser busy): each now ends in an error that
# says which limit it met.
HOSTILE_HEAD = "float4 pixel(VertexOutput input) : SV_Target { "
STACK = "shader compilation exceeded the stack limit of 4 MiB (nesting too deep)"
MEMORY = "shader compilation exceeded the memory limit of 1 GiB"
TIME = "shader compilation exceeded the time limit of 10 s"
DOUBLING = "#define X0 1\n" + "".join(f"#define X{i} (X{i - 1}+X{i - 1})\n" for i in range(1, 27))
HOSTILE = {
    "parentheses": (HOSTILE_HEAD + "return " + "(" * 10000 + "1" + ")" * 10000 + "; }", STACK),
    "nested calls": ("float f(float x) { return x; }\n" + HOSTILE_HEAD + "return " + "f(" * 5000 + "1"
                     + ")" * 5000 + "; }", STACK),
    "?: chain": (HOSTILE_HEAD + "float x = input.uv.x; return " + "(x ? " * 10000 + "x" + " : x)" * 10000 + "; }",
                 STACK),
    "-+ chain": (HOSTILE_HEAD + "return " + "-+" * 20000 + "1; }", STACK),
    "! chain": (HOSTILE_HEAD + "return " + "!" * 50000 + "1; }", STACK),
    "unrolled loop": (HOSTILE_HEAD + "float x = 0; [unroll] for (int i = 0; i < 20000; i++) x += sin(x + i); "
                      "return x; }", (TIME, MEMORY)),  # which comes first depends on the machine's speed
    "doubling macros": (DOUBLING + HOSTILE_HEAD + "return X26; }", MEMORY),
    "nested macro calls": ("#define F(x) (x+x)\n" + HOSTILE_HEAD + "return " + "F(" * 2000 + "1" + ")" * 2000
                           + "; }", MEMORY),
    "deeper macro calls": ("#define F(x) (x+x)\n" + HOSTILE_HEAD + "return " + "F(" * 20000 + "1"
                           + ")" * 20000 + "; }", MEMORY),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_text_ends_in_an_error_naming_the_limit(case):
    text, message = HOSTILE[case]
    allowed = message if isinstance(message, tuple) else (message,)
    with pytest.raises(InvalidEffect) as raised:
        Shader.compile(text)
    assert str(raised.value) in ["invalid effect: " + m for m in allowed]
    # The process lives on and the next compile gets a working compiler.
    assert Shader.compile(PLAIN_PIXEL).bytecode_size > 0


def test_hostile_text_on_a_background_thread():
    text, message = HOSTILE["parentheses"]
    outcome = []

    def compile_it():
        try:
            Shader.compile(text)
            outcome.append("compiled")
        except InvalidEffect as e:
            outcome.append(str(e))

    thread = threading.Thread(target=compile_it)
    thread.start()
    thread.join(120)
    assert outcome == ["invalid effect: " + message]


def test_lone_cr_ends_a_line():
    with pytest.raises(InvalidEffect, match=r"pixel\.hlsl:3:"):
        Shader.compile("float4 pixel(VertexOutput input) : SV_Target\r{\r    return oops;\r}\r")


def test_compile_argument_types():
    with pytest.raises(TypeError) as e:
        Shader.compile(5)
    assert e.value.__notes__ == ["while processing 'source'"]
    with pytest.raises(TypeError):
        Shader()


def test_other_threads_run_while_compiling():
    stamps = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.01)
    start = time.perf_counter()
    for _ in range(3):
        Shader.compile(ShaderSource.builtin("silk-flow"))
    end = time.perf_counter()
    stop.set()
    t.join()
    margin = (end - start) * 0.2
    inside = [s for s in stamps if start + margin < s < end - margin]
    assert inside, f"no other thread ran during {end - start:.3f}s of compiling"


# ---- effects ---------------------------------------------------------------------

def test_effect_defaults(shaders):
    glitch = Effect(shaders["glitch"])
    assert glitch.params == (8.0, 3.0, 6.0, 30.0) and glitch.padding_px == 16 and glitch.parameters == {}
    vortex = Effect(shaders["particle-vortex"])
    assert vortex.params == (3.0, 1.5, 2.0, f32(0.65))
    silk = Effect(shaders["silk-flow"])
    assert silk.params == (8.0, 1.0, 2.0, 0.800000011920929)
    assert list(silk.parameters.items()) == [
        ("density", 0.800000011920929), ("folds", 2.0), ("spread", 1.0), ("strands", 8.0)]


def test_effect_named_parameters(shaders):
    silk = Effect(shaders["silk-flow"], parameters={"strands": 3, "spread": 2.5})
    assert silk.parameters["strands"] == 3.0 and silk.parameters["spread"] == 2.5
    assert silk.params == (3.0, 2.5, 2.0, f32(0.8))
    # The shader's own defaults are untouched by an effect's values.
    assert Effect(shaders["silk-flow"]).parameters["strands"] == 8.0
    explicit = Effect(shaders["silk-flow"], params=(1, 2, 3, 4))
    assert explicit.params == (1.0, 2.0, 3.0, 4.0)


@pytest.mark.parametrize("shader,kwargs,message", [
    ("glitch", {"params": (1, 2, 3, 4), "parameters": {}}, "use params or parameters, not both"),
    ("glitch", {"parameters": {"a": 1.0}}, "named parameters require a procedural definition"),
    ("silk-flow", {"parameters": {"strands": 17}}, "invalid parameter: strands"),
    ("silk-flow", {"parameters": {"strands": 2.5}}, "invalid parameter: strands"),
    ("silk-flow", {"parameters": {"density": float("nan")}}, "invalid parameter: density"),
    ("silk-flow", {"parameters": {"zeta": 1.0, "bogus": 1.0}}, "unknown parameter: bogus"),
    ("glitch", {"padding_px": 257}, "empty shader, non-finite constants or padding > 256"),
    ("glitch", {"seed": float("nan")}, "empty shader, non-finite constants or padding > 256"),
    ("glitch", {"params": (0, float("inf"), 0, 0)}, "empty shader, non-finite constants or padding > 256"),
    ("particle-vortex", {"params": (0.5, 1, 1, 1)},
     "particle pipeline requires cell_px in [1,32], radius in [0,3], turns in [-8,8], dust_size in [0.1,2], "
     "and abs(seed) <= 65535"),
    ("particle-vortex", {"params": (32, 3, -8, 2), "seed": 65536.0},
     "particle pipeline requires cell_px in [1,32], radius in [0,3], turns in [-8,8], dust_size in [0.1,2], "
     "and abs(seed) <= 65535"),
    ("silk-flow", {"seed": -70000.0}, "abs(seed) exceeds 65535"),
])
def test_effect_refusals(shaders, shader, kwargs, message):
    with invalid(message):
        Effect(shaders[shader], **kwargs)


def test_effect_bounds_that_pass(shaders):
    Effect(shaders["glitch"], padding_px=256)
    Effect(shaders["glitch"], seed=1e9)
    Effect(shaders["particle-vortex"], params=(32, 3, -8, 2), seed=65535.0)
    Effect(shaders["dust-transfer"], params=(1, 0, 8, 0.1))
    Effect(shaders["silk-flow"], seed=65535.0, envelope=Curve.linear())


def test_effect_argument_types(shaders):
    s = shaders["glitch"]
    for kwargs, note in [({"params": [1, 2, 3, 4]}, "params"), ({"params": (1, 2, 3)}, "params"),
                         ({"envelope": "linear"}, "envelope"), ({"padding_px": -1}, "padding_px"),
                         ({"parameters": {"a": "b"}}, "parameters"), ({"seed": "0"}, "seed")]:
        with pytest.raises((TypeError, ValueError, OverflowError)) as e:
            Effect(s, **kwargs)
        assert e.value.__notes__ == [f"while processing '{note}'"], kwargs
    with pytest.raises(TypeError) as e:
        Effect(ShaderSource())
    assert str(e.value) == "'ShaderSource' object is not an instance of 'Shader'"
    with pytest.raises(TypeError):
        Effect(s, (1, 2, 3, 4))


# ---- procedural descriptors and graphs ---------------------------------------------

def test_descriptor_fields():
    p = EffectParameter("n", 2, min=0, max=4, kind="integer")
    assert (p.name, p.default, p.min, p.max, p.kind) == ("n", 2.0, 0.0, 4.0, "integer")
    assert EffectParameter("f", 0.5, min=0, max=1).kind == "float"
    t = RenderTarget(8192, 8192)
    assert (t.width, t.height) == (8192, 8192)
    rp = RenderPass(vertices=8, topology="lines", inputs=(0, 1), output=2, blend="add", count_parameter="n",
                    multiplier=3, pixel="p")
    assert (rp.vertices, rp.topology, rp.inputs, rp.output, rp.blend, rp.count_parameter, rp.multiplier,
            rp.pixel, rp.vertex) == (8, "lines", [0, 1], 2, "add", "n", 3, "p", None)
    src = ProceduralSource([rp], parameters=[p], targets=[t], label_artwork=True)
    assert len(src.passes) == 1 and src.parameters[0].name == "n" and src.targets[0].width == 8192
    assert (src.body_artwork, src.label_artwork) == (False, True)


@pytest.mark.parametrize("make,message", [
    (lambda: RenderTarget(0, 10), "target axes must be in 1..8192"),
    (lambda: RenderTarget(10, 8193), "target axes must be in 1..8192"),
    (lambda: EffectParameter("n", 2.5, min=0, max=4, kind="integer"), "invalid parameter bounds or default"),
    (lambda: EffectParameter("b", 0.5, min=0, max=1, kind="boolean"), "invalid parameter bounds or default"),
    (lambda: EffectParameter("f", 5, min=0, max=4), "invalid parameter bounds or default"),
    (lambda: EffectParameter("f", 0, min=float("-inf"), max=4), "invalid parameter bounds or default"),
    (lambda: EffectParameter("n", 2, min=0, max=4, kind="int"), "parameter kind must be float, integer or boolean"),
    (lambda: RenderPass(topology="points"), "unknown topology or blend mode"),
    (lambda: RenderPass(blend="Over"), "unknown topology or blend mode"),
])
def test_descriptor_refusals(make, message):
    with invalid(message):
        make()


def test_descriptor_argument_types():
    with pytest.raises(TypeError):
        EffectParameter("n", 1, min=0)
    with pytest.raises(TypeError) as e:
        RenderPass(inputs="01")
    assert e.value.__notes__ == ["while processing 'inputs'"]
    with pytest.raises(OverflowError):
        RenderPass(output=-1)
    with pytest.raises(TypeError) as e:
        ProceduralSource([RenderTarget(1, 1)])
    assert e.value.__notes__ == ["while processing 'passes'"]
    with pytest.raises(TypeError):
        ProceduralSource("passes")


def compile_graph(passes, parameters=(), targets=()):
    return Shader.compile(ShaderSource(pipeline="procedural", execution=ProceduralSource(
        list(passes), parameters=list(parameters), targets=list(targets))))


def strands(max_value):
    return EffectParameter("strands", 8, min=2, max=max_value, kind="integer")


@pytest.mark.parametrize("graph,message", [
    (dict(passes=[RenderPass()], targets=[RenderTarget(8192, 8192)]),
     "intermediate targets exceed dimensions or 64 MiB budget"),
    (dict(passes=[RenderPass()], targets=[RenderTarget(1, 1)] * 5), "procedural descriptor exceeds limits"),
    (dict(passes=[RenderPass()], parameters=[EffectParameter("my-param", 0, min=0, max=1)]),
     "invalid parameter schema or value"),
    (dict(passes=[RenderPass()], parameters=[EffectParameter("a", 0, min=0, max=1)] * 2),
     "invalid parameter schema or value"),
    (dict(passes=[RenderPass(vertices=7)]), "invalid topology or vertex count (limit 65536)"),
    (dict(passes=[RenderPass(vertices=2, topology="triangle-strip")]),
     "invalid topology or vertex count (limit 65536)"),
    (dict(passes=[RenderPass(vertices=24, count_parameter="strands", multiplier=1536)], parameters=[strands(43)]),
     "invalid topology or vertex count (limit 65536)"),
    (dict(passes=[RenderPass(count_parameter="nope")]), "unknown count parameter"),
    (dict(passes=[RenderPass(count_parameter="f")], parameters=[EffectParameter("f", 1, min=0, max=2)]),
     "draw counts require a nonnegative integer parameter"),
    (dict(passes=[RenderPass(inputs=[0]), RenderPass(output=0)], targets=[RenderTarget(4, 4)]),
     "empty stages or input target has no preceding producer"),
    (dict(passes=[RenderPass(), RenderPass()]), "only the last pass may composite to the scene"),
    (dict(passes=[RenderPass()], targets=[RenderTarget(4, 4)]),
     "graph must end at the scene and produce every declared target"),
    (dict(passes=[RenderPass(output=0)], targets=[RenderTarget(4, 4)]),
     "graph must end at the scene and produce every declared target"),
    (dict(passes=[RenderPass(output=0), RenderPass(inputs=[0], output=0), RenderPass()], targets=[RenderTarget(4, 4)]),
     "target must have one producer and cannot be read while written"),
    (dict(passes=[RenderPass(inputs=[0], output=0), RenderPass()], targets=[RenderTarget(4, 4)]),
     "empty stages or input target has no preceding producer"),
    (dict(passes=[]), "procedural limits: 16 parameters, 4 targets, 1..8 passes"),
    (dict(passes=[RenderPass()] * 9), "procedural limits: 16 parameters, 4 targets, 1..8 passes"),
])
def test_graph_refusals(graph, message):
    with invalid(message):
        compile_graph(**graph)


def test_graphs_that_pass():
    compile_graph([RenderPass(vertices=8, topology="lines")])
    compile_graph([RenderPass(vertices=24, count_parameter="strands", multiplier=1536)], [strands(16)])
    compile_graph([RenderPass(output=0), RenderPass(inputs=[0])], targets=[RenderTarget(16, 16)])
    compile_graph([RenderPass(output=0), RenderPass(output=1), RenderPass(inputs=[0, 1])],
                  targets=[RenderTarget(2048, 2048), RenderTarget(2048, 2048)])


def test_pass_sources_limit():
    big = "//" + "x" * (1 << 19)
    with invalid("pass sources exceed 1 MiB"):
        compile_graph([RenderPass(pixel=big, vertex=big)])
