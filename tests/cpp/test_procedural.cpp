/*
 * Checks the rules that a procedural effect must meet before it can be drawn: names, parameters,
 * render targets, vertex counts and the wiring of its passes. The descriptor constructors and
 * draw_count() are tested alone first, then validate_graph(), which applies the rules to a whole
 * program. Small builders make programs without checking them, so that a test can break a chosen
 * rule. Errors are compared by their exact text, which also shows which check fired; as the checks
 * run in a fixed order, a case meant for a late rule has to satisfy the earlier ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "effects/procedural.hpp"

using namespace tdr;
using namespace tdr::effects;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares the kind and then the whole detail text, and reports the first difference. As an
// AssertionResult it lets EXPECT_TRUE print what was received next to what was expected.
template <class T>
testing::AssertionResult fails_with(const CoreResult<T>& r, std::string_view detail) {
  if (r.ok()) return testing::AssertionFailure() << "succeeded; expected \"" << detail << '"';
  if (r.error().kind != ErrorKind::InvalidEffect) return testing::AssertionFailure() << "not InvalidEffect";
  if (r.error().detail != detail) {
    return testing::AssertionFailure() << "got \"" << r.error().detail << "\"; expected \"" << detail << '"';
  }
  return testing::AssertionSuccess();
}

// Puts the error detail into the failure message, which a bare ok() check would not show.
template <class T>
testing::AssertionResult succeeds(const CoreResult<T>& r) {
  if (r.ok()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "failed: \"" << r.error().detail << '"';
}

// The three bytes are not a real program. Validation only asks that a program is present and not
// empty, so all passes can share one static vector.
Bytecode code() {
  static const Bytecode b = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  return b;
}

// The output stays unset, which makes this a pass that draws to the scene. The vertex count and
// topology keep their defaults, and these satisfy the draw check.
CompiledPass scene_pass() {
  CompiledPass p;
  p.vertex = code();
  p.pixel = code();
  return p;
}

// The indices are not checked against any target list, so the wiring tests can name targets that
// do not exist.
CompiledPass pass_to(std::uint32_t output, std::vector<std::uint32_t> inputs = {}) {
  CompiledPass p = scene_pass();
  p.inputs = std::move(inputs);
  p.output = output;
  return p;
}

// A pass for draw_count alone, which never looks at the programs.
CompiledPass drawn(std::uint32_t vertices, Topology topology, std::optional<std::uint32_t> count_parameter = {},
                   std::uint32_t multiplier = 0) {
  CompiledPass p;
  p.vertices = vertices;
  p.topology = topology;
  p.count_parameter = count_parameter;
  p.multiplier = multiplier;
  return p;
}

// Unlike make_parameter() this checks nothing, so bad bounds and defaults can reach
// validate_graph(). The current value starts out equal to the default.
ProgramParameter integer_param(std::string name, float def, float min, float max) {
  return {.name = std::move(name), .kind = ParamKind::Integer, .default_value = def, .min = min, .max = max,
          .value = def};
}

// The pass list is shared and const once it is stored, so a test changes its passes before it
// calls this. A default-constructed program has no list at all, which the limits test uses as a
// case of its own.
ProceduralProgram program_of(std::vector<CompiledPass> passes, std::vector<ProgramParameter> params = {},
                             std::vector<RenderTargetDesc> targets = {}) {
  ProceduralProgram p;
  p.parameters = std::move(params);
  p.targets = std::move(targets);
  p.passes = std::make_shared<const std::vector<CompiledPass>>(std::move(passes));
  return p;
}

// Validates a program with the values it stores itself. Tests that need other values call
// validate_graph() directly.
CoreResult<Unit> check(const ProceduralProgram& p) { return validate_graph(p, p.values()); }

}  // namespace

// ---- descriptor constructors ------------------------------------------------

TEST(ProceduralNames, ParseAndNameRoundTrip) {
  for (ParamKind k : {ParamKind::Float, ParamKind::Integer, ParamKind::Boolean}) {
    auto r = parse_param_kind(param_kind_name(k));
    ASSERT_TRUE(succeeds(r));
    EXPECT_EQ(*r, k);
  }
  for (Topology t : {Topology::Triangles, Topology::TriangleStrip, Topology::Lines}) {
    auto r = parse_topology(topology_name(t));
    ASSERT_TRUE(succeeds(r));
    EXPECT_EQ(*r, t);
  }
  for (Blend b : {Blend::Over, Blend::Add, Blend::Replace}) {
    auto r = parse_blend(blend_name(b));
    ASSERT_TRUE(succeeds(r));
    EXPECT_EQ(*r, b);
  }
  // One literal spelling is pinned as well, because a round trip would also hold if both
  // directions agreed on a wrong name.
  EXPECT_STREQ(topology_name(Topology::TriangleStrip), "triangle-strip");
}

TEST(ProceduralNames, UnknownTextsAreRejectedExactly) {
  for (const char* text : {"int", "Float", "", "float "}) {
    EXPECT_TRUE(fails_with(parse_param_kind(text), "parameter kind must be float, integer or boolean")) << text;
  }
  // "over" is a valid blend name and no topology, and "lines" in the blend list is the reverse.
  // The two parsers share a message but not their words.
  for (const char* text : {"Triangles", "strip", "triangle_strip", "", "over"}) {
    EXPECT_TRUE(fails_with(parse_topology(text), "unknown topology or blend mode")) << text;
  }
  for (const char* text : {"Over", "alpha", "", "lines"}) {
    EXPECT_TRUE(fails_with(parse_blend(text), "unknown topology or blend mode")) << text;
  }
}

TEST(ProceduralParameter, ConstructorBoundsAndDefault) {
  struct Case {
    float def, min, max;
    ParamKind kind;
    bool ok;
  };
  // The bounds must be finite and in order, though they may be equal, and the default must lie
  // between them. An integer default must be whole, which -0 is, and a boolean default must be 0
  // or 1 even where the bounds would allow 2.
  const Case cases[] = {
      {0.5f, 0, 1, ParamKind::Float, true},
      {0, 0, 0, ParamKind::Float, true},
      {-2, -4, -1, ParamKind::Float, true},
      {2.5f, 0, 4, ParamKind::Integer, false},
      {3, 0, 4, ParamKind::Integer, true},
      {-0.0f, 0, 4, ParamKind::Integer, true},
      // Bounds of an integer parameter are judged by the graph check, not here.
      {1, 0.5f, 4, ParamKind::Integer, true},
      {1, 0, 1, ParamKind::Boolean, true},
      {0.5f, 0, 1, ParamKind::Boolean, false},
      {2, 0, 4, ParamKind::Boolean, false},
      {kNaN, 0, 1, ParamKind::Float, false},
      {0, -kInf, 1, ParamKind::Float, false},
      {0, 0, kInf, ParamKind::Float, false},
      {0, 0, kNaN, ParamKind::Float, false},
      {5, 0, 4, ParamKind::Float, false},
      {-1, 0, 4, ParamKind::Float, false},
      {1, 2, 0, ParamKind::Float, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.def << " in [" << c.min << ", " << c.max << "] kind "
                                    << param_kind_name(c.kind));
    auto r = make_parameter("n", c.def, c.min, c.max, c.kind);
    if (c.ok) {
      ASSERT_TRUE(succeeds(r));
      EXPECT_EQ(r->name, "n");
      // Compared exactly: the constructor stores the numbers as given, without rounding or
      // clamping.
      EXPECT_EQ(r->default_value, c.def);
      EXPECT_EQ(r->min, c.min);
      EXPECT_EQ(r->max, c.max);
      EXPECT_EQ(r->kind, c.kind);
    } else {
      EXPECT_TRUE(fails_with(r, "invalid parameter bounds or default"));
    }
  }
  // Names are only judged when a program is compiled.
  EXPECT_TRUE(succeeds(make_parameter("my-param", 0, 0, 1, ParamKind::Float)));
}

TEST(ProceduralTarget, AxesMustBeWithinRange) {
  struct Case {
    std::uint32_t w, h;
    bool ok;
  };
  // Both ends of the range are allowed. The last row is the largest 32-bit value, which would pass
  // an upper limit check if it were read as -1.
  const Case cases[] = {{1, 1, true},     {8192, 8192, true},  {0, 10, false},
                        {10, 0, false},   {8193, 1, false},    {1, 8193, false},
                        {0xFFFFFFFFu, 1, false}};
  for (const Case& c : cases) {
    auto r = make_target(c.w, c.h);
    if (c.ok) {
      ASSERT_TRUE(succeeds(r)) << c.w << "x" << c.h;
      EXPECT_EQ(r->width, c.w);
      EXPECT_EQ(r->height, c.h);
    } else {
      EXPECT_TRUE(fails_with(r, "target axes must be in 1..8192")) << c.w << "x" << c.h;
    }
  }
}

// ---- draw count -------------------------------------------------------------

TEST(DrawCount, FixedCountMustSuitTopology) {
  struct Case {
    std::uint32_t vertices;
    Topology topology;
    bool ok;
  };
  // Triangles need a multiple of 3, lines an even count and a strip at least 3, all above zero and
  // up to 65536. The rows sit at the edges: 65535 = 3 * 21845 is the largest count for triangles,
  // and the next multiple, 65538, is over the limit although its shape is right.
  const Case cases[] = {
      {6, Topology::Triangles, true},       {7, Topology::Triangles, false},
      {3, Topology::Triangles, true},       {0, Topology::Triangles, false},
      {65535, Topology::Triangles, true},   {65538, Topology::Triangles, false},
      {8, Topology::Lines, true},           {7, Topology::Lines, false},
      {65536, Topology::Lines, true},       {65538, Topology::Lines, false},
      {0, Topology::Lines, false},          {2, Topology::TriangleStrip, false},
      {3, Topology::TriangleStrip, true},   {4, Topology::TriangleStrip, true},
      {65537, Topology::TriangleStrip, false},
  };
  // Left at zero, as a pass without a count parameter does not depend on any value.
  const std::array<float, 16> values{};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vertices << " " << topology_name(c.topology));
    const CompiledPass pass = drawn(c.vertices, c.topology);
    auto r = draw_count(pass, values);
    if (c.ok) {
      ASSERT_TRUE(succeeds(r));
      EXPECT_EQ(*r, c.vertices);
    } else {
      EXPECT_TRUE(fails_with(r, "invalid topology or vertex count (limit 65536)"));
    }
  }
}

TEST(DrawCount, ScaledByCountParameter) {
  struct Case {
    float x;
    std::uint32_t vertices, multiplier;
    Topology topology;
    std::uint32_t want;  // 0: expect `error`
    const char* error;
  };
  const char* kBounded = "draw parameter must be a bounded nonnegative integer";
  const char* kOverflow = "draw overflow";
  const char* kTopology = "invalid topology or vertex count (limit 65536)";
  // The count is vertices + multiplier * x, so x = 2 gives 24 + 2 * 1536 = 3096. x must be a whole
  // number in 0..65536, and this holds even with a multiplier of 0, where x could not change the
  // result. Then the sum must fit in 32 bits, and only after that are the topology and the limit
  // judged, so the last row gets the topology error and not the overflow.
  const Case cases[] = {
      // The strands pass: 24 base vertices and 1536 per strand.
      {2, 24, 1536, Topology::Triangles, 3096, nullptr},
      {3, 24, 1536, Topology::Triangles, 4632, nullptr},
      {16, 24, 1536, Topology::Triangles, 24600, nullptr},
      {43, 24, 1536, Topology::Triangles, 0, kTopology},  // 66072
      {0, 6, 1000, Topology::Triangles, 6, nullptr},
      {-0.0f, 6, 1000, Topology::Triangles, 6, nullptr},
      {65536, 0, 1, Topology::Lines, 65536, nullptr},
      {-1, 6, 1, Topology::Triangles, 0, kBounded},
      {2.5f, 6, 1, Topology::Triangles, 0, kBounded},
      {65537, 6, 0, Topology::Triangles, 0, kBounded},
      {kNaN, 6, 0, Topology::Triangles, 0, kBounded},
      {kInf, 6, 0, Topology::Triangles, 0, kBounded},
      {-kInf, 6, 0, Topology::Triangles, 0, kBounded},
      // 65536 * 65536 = 2^32 does not fit.
      {65536, 0, 65536, Topology::Triangles, 0, kOverflow},
      // 65535 * 65537 = 2^32 - 1 fits; adding one vertex does not.
      {65535, 1, 65537, Topology::Triangles, 0, kOverflow},
      {65535, 0, 65537, Topology::Triangles, 0, kTopology},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x=" << c.x << " vertices=" << c.vertices << " multiplier=" << c.multiplier);
    // The other slots stay at zero, so reading the wrong one would show: the first row would give
    // 24 and not 3096.
    std::array<float, 16> values{};
    values[15] = c.x;  // the last slot is addressable
    const CompiledPass pass = drawn(c.vertices, c.topology, 15u, c.multiplier);
    auto r = draw_count(pass, values);
    if (c.error) {
      EXPECT_TRUE(fails_with(r, c.error));
    } else {
      ASSERT_TRUE(succeeds(r));
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(DrawCount, ParameterIndexBeyondValueList) {
  // Sixteen slots end at index 15, so 16 is the first index outside. draw_count() refuses it by
  // itself; validate_graph() has a different message for an index past the declared parameters.
  const CompiledPass pass = drawn(6, Topology::Triangles, 16u);
  EXPECT_TRUE(fails_with(draw_count(pass, {}), "draw parameter is missing"));
}

// ---- graph validation -------------------------------------------------------

TEST(GraphValidation, ValueListFollowsParameterOrder) {
  std::vector<ProgramParameter> params;
  for (int i = 0; i < 16; ++i) params.push_back(integer_param("p" + std::to_string(i), 0, 0, 100));
  // Every value differs from the default of 0, so the list below can only have come from the
  // current values.
  for (int i = 0; i < 16; ++i) params[i].value = static_cast<float>(i + 1);
  const auto values = program_of({scene_pass()}, params).values();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(values[i], i + 1);

  const auto few = program_of({scene_pass()}, {integer_param("a", 7, 0, 9)}).values();
  EXPECT_EQ(few[0], 7);
  // Slots without a parameter are zero, not left over from anything.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(few[i], 0);
}

TEST(GraphValidation, Limits) {
  const char* kLimits = "procedural limits: 16 parameters, 4 targets, 1..8 passes";
  EXPECT_TRUE(fails_with(check(program_of({})), kLimits));
  EXPECT_TRUE(fails_with(check(ProceduralProgram{}), kLimits));  // no pass list at all
  // Nine passes also break the wiring rules, so this message shows that the count is checked
  // first.
  EXPECT_TRUE(fails_with(check(program_of(std::vector<CompiledPass>(9, scene_pass()))), kLimits));
  // Eight passes are within the limits; the graph then fails on its own terms.
  EXPECT_TRUE(fails_with(check(program_of(std::vector<CompiledPass>(8, scene_pass()))),
                         "only the last pass may composite to the scene"));

  std::vector<ProgramParameter> params;
  for (int i = 0; i < 17; ++i) params.push_back(integer_param("p" + std::to_string(i), 0, 0, 1));
  // An empty list is given because values() has room for sixteen and this program has seventeen
  // parameters. The count is refused before any value matters.
  EXPECT_TRUE(fails_with(validate_graph(program_of({scene_pass()}, params), {}), kLimits));
  params.pop_back();
  EXPECT_TRUE(succeeds(check(program_of({scene_pass()}, params))));

  // Each of the five targets has its own producer, the six passes are within their limit and the
  // targets are tiny, so the number of targets is the only thing wrong.
  const std::vector<RenderTargetDesc> five(5, RenderTargetDesc{1, 1});
  EXPECT_TRUE(fails_with(check(program_of({pass_to(0), pass_to(1), pass_to(2), pass_to(3), pass_to(4),
                                           scene_pass()},
                                          {}, five)),
                         kLimits));
  const std::vector<RenderTargetDesc> four(4, RenderTargetDesc{1, 1});
  EXPECT_TRUE(
      succeeds(check(program_of({pass_to(0), pass_to(1), pass_to(2), pass_to(3), scene_pass()}, {}, four))));
}

TEST(GraphValidation, ParameterSchemaAndValues) {
  // The parameter under test comes second, after a valid one called "first". This gives the
  // repeated-name row something to clash with and shows that the check goes on past the first
  // entry.
  const auto with = [](ProgramParameter p) { return program_of({scene_pass()}, {integer_param("first", 0, 0, 1), p}); };
  const auto flt = [](std::string name, float def, float min, float max) {
    return ProgramParameter{.name = std::move(name), .kind = ParamKind::Float, .default_value = def, .min = min,
                            .max = max, .value = def};
  };
  const auto boolean = [](float def, float min, float max) {
    return ProgramParameter{.name = "b", .kind = ParamKind::Boolean, .default_value = def, .min = min, .max = max,
                            .value = def};
  };
  struct Case {
    const char* what;
    ProgramParameter p;
    bool ok;
  };
  // Changes the current value only, so these rows fail or pass on the value while the default
  // stays valid.
  auto value_is = [](ProgramParameter p, float v) {
    p.value = v;
    return p;
  };
  // A name is made of ASCII letters, digits and underscores, is not empty and is unique, with case
  // making a difference. Bounds must be finite, in order and fit the kind: whole for integers,
  // within 0..1 for booleans. The default and the current value are then each held to the range
  // and the kind. All these faults share one message, so every row should break just the rule it
  // is named after.
  const Case cases[] = {
      {"plain float", flt("speed", 0.5f, 0, 1), true},
      {"underscore and digits", flt("_a1_B2", 0, 0, 0), true},
      {"hyphen", flt("my-param", 0, 0, 1), false},
      {"empty name", flt("", 0, 0, 1), false},
      {"space", flt("a b", 0, 0, 1), false},
      {"non-ASCII letter", flt("\xC3\xA9t\xC3\xA9", 0, 0, 1), false},
      {"repeated name", flt("first", 0, 0, 1), false},
      {"name differing only in case", flt("First", 0, 0, 1), true},
      {"NaN min", flt("x", 0, kNaN, 1), false},
      {"infinite max", flt("x", 0, 0, kInf), false},
      {"min above max", flt("x", 0, 1, 0), false},
      {"fractional integer min", integer_param("x", 1, 0.5f, 4), false},
      {"fractional integer max", integer_param("x", 1, 0, 4.5f), false},
      {"negative integer range", integer_param("x", -2, -3, -1), true},
      {"boolean 0..1", boolean(1, 0, 1), true},
      {"boolean fixed at 1", boolean(1, 1, 1), true},
      {"boolean max 2", boolean(1, 0, 2), false},
      {"boolean min -1", boolean(0, -1, 1), false},
      {"default above max", flt("x", 2, 0, 1), false},
      {"NaN default", flt("x", kNaN, 0, 1), false},
      {"fractional integer default", integer_param("x", 1.5f, 0, 4), false},
      {"value above max", value_is(flt("x", 0, 0, 1), 1.5f), false},
      {"NaN value", value_is(flt("x", 0, 0, 1), kNaN), false},
      {"fractional integer value", value_is(integer_param("x", 1, 0, 4), 2.5f), false},
      {"boolean value one half", value_is(boolean(0, 0, 1), 0.5f), false},
      {"value at max", value_is(integer_param("x", 1, 0, 4), 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check(with(c.p));
    if (c.ok) {
      EXPECT_TRUE(succeeds(r));
    } else {
      EXPECT_TRUE(fails_with(r, "invalid parameter schema or value"));
    }
  }
}

TEST(GraphValidation, TargetBudget) {
  const char* kBudget = "intermediate targets exceed dimensions or 64 MiB budget";
  struct Case {
    std::vector<RenderTargetDesc> targets;
    bool ok;
  };
  // A pixel counts as 4 bytes and the targets are added up: 2048 * 2048 * 4 is 16 MiB, so four of
  // them fill the budget exactly, as does a single 4096 by 4096. The last two rows are far below
  // 64 MiB and fail on an axis outside 1..8192.
  const Case cases[] = {
      {{{8192, 8192}}, false},                      // 256 MiB
      {{{2048, 2048}, {2048, 2048}}, true},         // 32 MiB
      {{{4096, 4096}}, true},                       // exactly 64 MiB
      {{{2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}}, true},
      {{{4096, 4096}, {1, 1}}, false},              // 64 MiB + 4 bytes
      {{{4097, 4096}}, false},
      {{{0, 16}}, false},
      {{{16, 8193}}, false},
  };
  for (const Case& c : cases) {
    std::vector<CompiledPass> passes;
    // Gives every target a producer, followed by a pass to the scene, so the wiring is right and
    // only the budget can decide the result.
    for (std::uint32_t i = 0; i < c.targets.size(); ++i) passes.push_back(pass_to(i));
    passes.push_back(scene_pass());
    auto r = check(program_of(passes, {}, c.targets));
    SCOPED_TRACE(testing::Message() << c.targets.size() << " targets, first " << c.targets[0].width << "x"
                                    << c.targets[0].height);
    if (c.ok) {
      EXPECT_TRUE(succeeds(r));
    } else {
      EXPECT_TRUE(fails_with(r, kBudget));
    }
  }
}

TEST(GraphValidation, PassWiring) {
  const char* kProducer = "empty stages or input target has no preceding producer";
  const char* kOneProducer = "target must have one producer and cannot be read while written";
  const char* kLast = "only the last pass may composite to the scene";
  const char* kEnd = "graph must end at the scene and produce every declared target";
  const std::vector<RenderTargetDesc> one{{64, 64}};
  const std::vector<RenderTargetDesc> two{{64, 64}, {32, 32}};
  // A pass to the scene that reads the given targets, for use at the end of a graph.
  const auto reads = [](std::vector<std::uint32_t> inputs) {
    CompiledPass p = scene_pass();
    p.inputs = std::move(inputs);
    return p;
  };
  // A stage can be absent in two ways, a null pointer or an empty byte vector, and both count as
  // missing.
  CompiledPass no_vertex = scene_pass();
  no_vertex.vertex = nullptr;
  CompiledPass empty_pixel = scene_pass();
  empty_pixel.pixel = std::make_shared<const std::vector<std::uint8_t>>();

  struct Case {
    const char* what;
    std::vector<CompiledPass> passes;
    std::vector<RenderTargetDesc> targets;
    const char* error;  // nullptr: valid
  };
  // Passes are judged one by one in list order, so an input counts only if an earlier pass has
  // written it; the same two passes are valid one way round and not the other. A pass may read up
  // to four inputs, repeats included. Whether the last pass reaches the scene and every declared
  // target was written is asked at the end, so those rows need passes that are each valid alone.
  const Case cases[] = {
      {"producer then consumer", {pass_to(0), reads({0})}, one, nullptr},
      {"consumer before producer", {reads({0}), pass_to(0)}, one, kProducer},
      {"chain through two targets", {pass_to(0), pass_to(1, {0}), reads({0, 1})}, two, nullptr},
      {"same input twice", {pass_to(0), reads({0, 0, 0, 0})}, one, nullptr},
      {"five inputs", {pass_to(0), reads({0, 0, 0, 0, 0})}, one, kProducer},
      {"input beyond declared targets", {pass_to(0), reads({1})}, one, kProducer},
      {"missing vertex program", {no_vertex}, {}, kProducer},
      {"empty pixel program", {empty_pixel}, {}, kProducer},
      // An input must already be produced, so a pass reading its own output
      // always meets a second producer as well.
      {"output also read", {pass_to(0), pass_to(0, {0}), scene_pass()}, one, kOneProducer},
      {"output read before anyone wrote it", {pass_to(1, {1}), pass_to(0), scene_pass()}, two, kProducer},
      {"two producers", {pass_to(0), pass_to(0), scene_pass()}, one, kOneProducer},
      {"undeclared output", {pass_to(1), scene_pass()}, one, kOneProducer},
      {"first pass to the scene", {scene_pass(), pass_to(0)}, one, kLast},
      {"two scene passes", {scene_pass(), scene_pass()}, {}, kLast},
      {"declared target never written", {pass_to(0), reads({0})}, two, kEnd},
      {"declared target, single scene pass", {scene_pass()}, one, kEnd},
      {"last pass writes a target", {pass_to(0)}, one, kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check(program_of(c.passes, {}, c.targets));
    if (c.error) {
      EXPECT_TRUE(fails_with(r, c.error));
    } else {
      EXPECT_TRUE(succeeds(r));
    }
  }
}

TEST(GraphValidation, CountParameter) {
  const char* kTopology = "invalid topology or vertex count (limit 65536)";
  // A pass to the scene whose vertex count depends on the parameter at the given index.
  const auto counted = [](std::uint32_t index, std::uint32_t vertices, std::uint32_t multiplier,
                          Topology t = Topology::Triangles) {
    CompiledPass p = scene_pass();
    p.count_parameter = index;
    p.vertices = vertices;
    p.multiplier = multiplier;
    p.topology = t;
    return p;
  };
  // Takes slot 0, so the count parameter is at index 1 and 2 is the first unknown index. A check
  // that looked at slot 0 by mistake would judge the wrong range.
  const ProgramParameter lead = integer_param("lead", 0, 0, 1);
  struct Case {
    const char* what;
    CompiledPass pass;
    ProgramParameter count;  // parameter 1; parameter 0 is `lead`
    const char* error;
  };
  // Built as an integer and then given another kind. Its numbers are whole and not negative, so
  // the kind alone is the reason for the refusal.
  ProgramParameter float_count = integer_param("n", 2, 0, 4);
  float_count.kind = ParamKind::Float;
  ProgramParameter bool_count = integer_param("n", 1, 0, 1);
  bool_count.kind = ParamKind::Boolean;
  // A count must draw properly across the range and not just at the current value, so the value,
  // the minimum, the maximum and the minimum plus one are tried. In the probe row x = 1 gives 3
  // vertices and x = 4 gives 9, both whole triangles, and only x = 2 with its 5 exposes the fault.
  // With the range fixed at 1, x = 2 cannot occur and the same pass is valid.
  const Case cases[] = {
      {"strands 2..16", counted(1, 24, 1536), integer_param("strands", 3, 2, 16), nullptr},
      // The value and the default are fine; the maximum is not (66072).
      {"strands up to 43", counted(1, 24, 1536), integer_param("strands", 3, 2, 43), kTopology},
      {"index past the parameters", counted(2, 6, 3), integer_param("n", 0, 0, 4),
       "unknown draw parameter"},
      {"float count", counted(1, 6, 3), float_count, "draw counts require a nonnegative integer parameter"},
      {"boolean count", counted(1, 6, 3), bool_count, "draw counts require a nonnegative integer parameter"},
      {"negative minimum", counted(1, 6, 3), integer_param("n", 0, -1, 4),
       "draw counts require a nonnegative integer parameter"},
      // 2x lines: value 1 and max 4 draw, min 0 gives no vertices.
      {"minimum draws nothing", counted(1, 0, 2, Topology::Lines), integer_param("n", 1, 0, 4), kTopology},
      // 1 + 2x triangles: x = 1 draws 3, x = 2 draws 5. The min + 1 probe only
      // runs when the range has room for it.
      {"min + 1 probe", counted(1, 1, 2), integer_param("n", 1, 1, 4), kTopology},
      {"fixed at one", counted(1, 1, 2), integer_param("n", 1, 1, 1), nullptr},
      {"zero multiplier", counted(1, 6, 0), integer_param("n", 0, 0, 65536), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check(program_of({c.pass}, {lead, c.count}));
    if (c.error) {
      EXPECT_TRUE(fails_with(r, c.error));
    } else {
      EXPECT_TRUE(succeeds(r));
    }
  }
}

TEST(GraphValidation, FirstFailureWins) {
  // Each program breaks two rules; the earlier check decides the message.
  ProceduralProgram schema_and_budget =
      program_of({pass_to(0), scene_pass()}, {integer_param("bad-name", 0, 0, 1)}, {{8192, 8192}});
  // The hyphen in the name is reported, although the target of 256 MiB is over the budget too.
  EXPECT_TRUE(fails_with(check(schema_and_budget), "invalid parameter schema or value"));

  // The two scene passes would give the wiring error if the target size were not checked before
  // any pass is looked at.
  ProceduralProgram budget_and_wiring = program_of({scene_pass(), scene_pass()}, {}, {{8192, 8192}});
  EXPECT_TRUE(fails_with(check(budget_and_wiring), "intermediate targets exceed dimensions or 64 MiB budget"));

  // The draw count of a pass is checked before its output.
  CompiledPass seven = pass_to(3);
  // Output 3 is not declared either, but 7 vertices make no whole number of triangles and that is
  // reported first.
  seven.vertices = 7;
  EXPECT_TRUE(fails_with(check(program_of({seven, scene_pass()}, {}, {{1, 1}})),
                         "invalid topology or vertex count (limit 65536)"));

  // Passes are checked in order: the first pass's bad wiring is found before
  // the second pass's draw count.
  CompiledPass lines7 = scene_pass();
  // An odd count cannot form lines, so the second pass is invalid by itself, yet the error of the
  // first pass is the one returned.
  lines7.vertices = 7;
  lines7.topology = Topology::Lines;
  EXPECT_TRUE(fails_with(check(program_of({scene_pass(), lines7})), "only the last pass may composite to the scene"));
}

TEST(GraphValidation, ValidatesTheGivenValuesNotTheStoredOnes) {
  ProceduralProgram p = program_of({scene_pass()}, {integer_param("n", 1, 0, 4)});
  std::array<float, 16> values = p.values();
  EXPECT_TRUE(succeeds(validate_graph(p, values)));
  // Only the copy changes: 5 is above the maximum of 4, while the program still stores a valid 1.
  // New values can therefore be tried against a program without writing them into it.
  values[0] = 5;
  EXPECT_TRUE(fails_with(validate_graph(p, values), "invalid parameter schema or value"));
}
