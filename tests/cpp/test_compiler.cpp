// The platform's HLSL compiler (glslang through shaderc on this build): the
// preludes compile, diagnostics point into the user's text, and the SPIR-V
// carries the resource bindings, stage interface and clip-space convention
// the Vulkan renderer relies on.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "effects/assembly.hpp"
#include "platform/hlsl_compiler.hpp"

namespace tdr::effects {
namespace {

// The default-program test walks this list; a pipeline left out would not be compiled there.
constexpr ShaderPipeline kPipelines[] = {ShaderPipeline::Sprite, ShaderPipeline::Particles,
                                         ShaderPipeline::Procedural};

// ---- a reader for the parts of a SPIR-V module the tests look at -----------

namespace spv {
// The first word of a SPIR-V module. Finding it after a plain copy also shows that the words are
// in this machine's byte order.
constexpr std::uint32_t kMagic = 0x07230203;
// Opcode numbers from the SPIR-V standard. parse treats OpTypeInt to OpTypePointer as one range,
// which works because the type instructions between 21 and 32 all have their result id as first
// operand.
enum Op : std::uint32_t {
  OpEntryPoint = 15,
  OpTypeInt = 21,
  OpTypeFloat = 22,
  OpTypeVector = 23,
  OpTypeImage = 25,
  OpTypeSampler = 26,
  OpTypeArray = 28,
  OpTypeStruct = 30,
  OpTypePointer = 32,
  OpConstant = 43,
  OpVariable = 59,
  OpStore = 62,
  OpDecorate = 71,
  OpCompositeInsert = 82,
  OpFNegate = 127,
  OpFAdd = 129,
  OpFMul = 133,
};
enum Decoration : std::uint32_t {
  Block = 2,
  BuiltIn = 11,
  Flat = 14,
  Location = 30,
  Binding = 33,
  DescriptorSet = 34,
  NoContraction = 42,
};
// These enums are unscoped, so their values convert to the plain 32-bit operands they are compared
// with.
enum StorageClass : std::uint32_t { UniformConstant = 0, Input = 1, Uniform = 2, Output = 3 };
enum BuiltInKind : std::uint32_t { Position = 0, VertexIndex = 42 };
enum Model : std::uint32_t { Vertex = 0, Fragment = 4 };
}  // namespace spv

// operands leaves out the leading word with length and opcode, so indexes are one lower than the
// word numbers of the standard. For OpVariable they are 0 pointer type, 1 result id and 2 storage
// class.
struct Instruction {
  std::uint32_t op = 0;
  std::vector<std::uint32_t> operands;
};

// by_result points into the elements of instructions. The pointers survive a move of the Module,
// which keeps the vector's buffer, but a copy would still point into the source, and adding an
// instruction later could leave them dangling.
struct Module {
  std::vector<Instruction> instructions;
  std::map<std::uint32_t, const Instruction*> by_result;  // result id -> defining instruction
  // Target id, then decoration, then its extra operands. Decorations such as Flat have none, so
  // there the presence of the key is the information.
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::uint32_t>>> decorations;

  bool decorated(std::uint32_t id, std::uint32_t decoration) const {
    auto it = decorations.find(id);
    return it != decorations.end() && it->second.count(decoration) != 0;
  }
  // Returns the first extra operand. at() throws if the id, the decoration or the operand is
  // missing, so a test that expects one fails instead of reading a made-up value.
  std::uint32_t decoration(std::uint32_t id, std::uint32_t decoration) const {
    return decorations.at(id).at(decoration).at(0);
  }
  // Finds only the kinds of instruction that parse indexes; for another id at() throws.
  const Instruction& def(std::uint32_t id) const { return *by_result.at(id); }

  // OpVariable ids of one storage class.
  std::vector<std::uint32_t> variables(std::uint32_t storage) const {
    std::vector<std::uint32_t> out;
    for (const Instruction& i : instructions) {
      if (i.op == spv::OpVariable && i.operands[2] == storage) out.push_back(i.operands[1]);
    }
    return out;
  }
  // The type a variable points to.
  const Instruction& pointee(std::uint32_t variable) const {
    // A variable's type is a pointer type, whose operands are its own id, the storage class and
    // the type pointed to. Two lookups are therefore needed to reach the real type.
    const Instruction& pointer = def(def(variable).operands[0]);
    return def(pointer.operands[2]);
  }
};

// Splits the binary into instructions in a first pass and builds the lookups in a second. Damaged
// input is reported as a test failure and yields the part read so far.
Module parse(const Bytecode& code) {
  Module m;
  EXPECT_TRUE(code && code->size() % 4 == 0 && code->size() >= 20);
  // The expectation above records a failure but does not stop, and GoogleTest's ASSERT macros need
  // a void function. The return keeps the header read below within bounds.
  if (!code || code->size() < 20) return m;
  std::vector<std::uint32_t> words(code->size() / 4);
  // Copying the bytes into words avoids reading a byte buffer through a pointer it may not be
  // aligned for.
  std::memcpy(words.data(), code->data(), words.size() * 4);
  EXPECT_EQ(words[0], spv::kMagic);
  // Five header words come first: magic, version, generator, id bound and schema. They are the 20
  // bytes demanded above.
  for (std::size_t at = 5; at < words.size();) {
    // The high half of the first word is the length in words, itself included, and the low half is
    // the opcode. 0x0004003B is an instruction of 4 words with opcode 59, an OpVariable with three
    // operands.
    const std::uint32_t count = words[at] >> 16;
    // A length of zero would repeat the loop forever, and one past the end would read beyond the
    // words.
    if (count == 0 || at + count > words.size()) {
      ADD_FAILURE() << "malformed instruction at word " << at;
      break;
    }
    Instruction i{words[at] & 0xFFFFu, std::vector<std::uint32_t>(words.begin() + at + 1, words.begin() + at + count)};
    m.instructions.push_back(std::move(i));
    at += count;
  }
  // Must wait until all instructions are stored, since a growing vector moves its elements and
  // would break the pointers taken here.
  for (const Instruction& i : m.instructions) {
    if (i.op == spv::OpDecorate) {
      // The operands are target, decoration and the rest. Decorations on struct members use
      // another opcode and are not collected.
      m.decorations[i.operands[0]][i.operands[1]] =
          std::vector<std::uint32_t>(i.operands.begin() + 2, i.operands.end());
    } else if (i.op >= spv::OpTypeInt && i.op <= spv::OpTypePointer && !i.operands.empty()) {
      m.by_result[i.operands[0]] = &i;
    } else if (i.op == spv::OpConstant || i.op == spv::OpVariable || i.op == spv::OpCompositeInsert ||
               i.op == spv::OpFNegate || i.op == spv::OpFAdd || i.op == spv::OpFMul) {
      // For these instructions the result type comes first and the result id second, unlike the
      // type declarations above.
      m.by_result[i.operands[1]] = &i;
    }
  }
  return m;
}

// What a descriptor resource is, read from its type.
std::string resource_kind(const Module& m, std::uint32_t variable) {
  const Instruction& type = m.pointee(variable);
  switch (type.op) {
    case spv::OpTypeImage:
      return "texture";
    case spv::OpTypeSampler:
      return "sampler";
    case spv::OpTypeArray: {
      const Instruction& element = m.def(type.operands[1]);
      // The array type names its length by the id of a constant. The constant's operands are type,
      // own id and value, so the number is at index 2.
      const std::uint32_t length = m.def(type.operands[2]).operands[2];
      return (element.op == spv::OpTypeImage ? "texture[" : "?[") + std::to_string(length) + "]";
    }
    case spv::OpTypeStruct:
      // Canvas holds two float4 values, EffectValues one array of four.
      if (type.operands.size() == 3) return "Canvas";
      // The first operand is the struct's own id, so the count is one more than the number of
      // members: 3 above means two members, 2 here means one.
      if (type.operands.size() == 2 && m.def(type.operands[1]).op == spv::OpTypeArray) return "EffectValues";
      return "struct";
    default:
      return "other";
  }
}

// (kind -> (set, binding)) for every descriptor the program uses.
std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> bindings(const Module& m) {
  // Two resources of the same kind would share a key and the later one would win, so this suits
  // programs whose resources all differ in kind.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> out;
  // In SPIR-V textures and samplers are in UniformConstant, constant buffers in Uniform.
  for (std::uint32_t storage : {spv::UniformConstant, spv::Uniform}) {
    for (std::uint32_t v : m.variables(storage)) {
      out[resource_kind(m, v)] = {m.decoration(v, spv::DescriptorSet), m.decoration(v, spv::Binding)};
    }
  }
  return out;
}

// (location -> flat) for the stage inputs or outputs that are not built-ins.
std::map<std::uint32_t, bool> locations(const Module& m, std::uint32_t storage) {
  std::map<std::uint32_t, bool> out;
  for (std::uint32_t v : m.variables(storage)) {
    // Built-ins such as the position have no location, so asking for one below would throw.
    if (m.decorated(v, spv::BuiltIn)) continue;
    out[m.decoration(v, spv::Location)] = m.decorated(v, spv::Flat);
  }
  return out;
}

std::uint32_t execution_model(const Module& m, const std::string& entry) {
  for (const Instruction& i : m.instructions) {
    if (i.op != spv::OpEntryPoint) continue;
    // The name begins after the execution model and the function id. It is stored as
    // NUL-terminated bytes packed into the words, low byte first, so on a little-endian machine it
    // can be read in place as a C string.
    const char* name = reinterpret_cast<const char*>(&i.operands[2]);
    if (entry == name) return i.operands[0];
  }
  ADD_FAILURE() << "no entry point " << entry;
  // Matches neither Vertex nor Fragment, so the caller's comparison fails as well.
  return ~0u;
}

// Counts the calls that reach the real compiler.
class CountingCompiler final : public platform::HlslCompiler {
 public:
  std::shared_ptr<platform::HlslCompiler> inner = platform::default_hlsl_compiler();
  std::vector<std::string> targets;
  platform::CompileBlobs D3DCompile(std::string_view source, const char* name, const char* entry, const char* target,
                                    std::uint32_t f1, std::uint32_t f2) override {
    // Recorded before the real call, so a compile that fails is counted too.
    targets.emplace_back(target);
    return inner->D3DCompile(source, name, entry, target, f1, f2);
  }
  std::string describe(platform::HRESULT hr) override { return inner->describe(hr); }
};

// Compiles with the platform's default limits; an absent text selects the default function of that
// stage.
CoreResult<ProgramBytecode> compile(ShaderPipeline p, std::optional<std::string> vertex,
                                    std::optional<std::string> pixel) {
  auto compiler = platform::default_hlsl_compiler();
  return compile_program(p, vertex, pixel, *compiler);
}

// ---- tests ------------------------------------------------------------------

TEST(CompilerPrograms, EveryPipelinesDefaultsCompileToVulkanEntryPoints) {
  for (ShaderPipeline p : kPipelines) {
    SCOPED_TRACE(pipeline_name(p));
    auto program = compile(p, std::nullopt, std::nullopt);
    ASSERT_TRUE(program.ok()) << program.error().detail;
    EXPECT_EQ(execution_model(parse(program->vertex), "tdr_vertex"), spv::Vertex);
    EXPECT_EQ(execution_model(parse(program->pixel), "tdr_pixel"), spv::Fragment);
  }
}

TEST(CompilerPrograms, PreludeHelpersAreCallableFromUserText) {
  struct Case {
    ShaderPipeline pipeline;
    const char* vertex;
    const char* pixel;
  };
  // Each text uses helpers, resources and fields that its prelude has to supply, so renaming or
  // dropping one of them breaks a case here. A null text leaves the stage at its default.
  const Case cases[] = {
      {ShaderPipeline::Sprite, nullptr,
       "float4 pixel(VertexOutput input) : SV_Target\n"
       "{\n"
       "    return sample_icon(input.uv + input.params.xy, input) * input.timing.y;\n"
       "}\n"},
      {ShaderPipeline::Particles,
       "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)\n"
       "{\n"
       "    VertexOutput output = default_vertex(instance, vertex_id);\n"
       "    output.dust = float2(particle_hash(vertex_id / 6 + instance.timing.w), 0.0);\n"
       "    output.position.xy += instance.travel.xy / dimensions.xy + instance.geometry.zw;\n"
       "    return output;\n"
       "}\n",
       "float4 pixel(VertexOutput input) : SV_Target\n"
       "{\n"
       "    return default_pixel(input) * (1.0 - input.dust.x);\n"
       "}\n"},
      {ShaderPipeline::Procedural, nullptr,
       "float4 pixel(VertexOutput input) : SV_Target\n"
       "{\n"
       "    float4 c = pass_inputs[2].Sample(artwork_sampler, input.uv) * parameter(7);\n"
       "    return c + sample_artwork(input.uv * 4.0, input.region) * fwidth(input.uv.x) * input.color;\n"
       "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pipeline_name(c.pipeline));
    std::optional<std::string> vertex, pixel;
    // Assigned only when present, because building a string from a null pointer is undefined.
    if (c.vertex) vertex = c.vertex;
    if (c.pixel) pixel = c.pixel;
    auto program = compile(c.pipeline, vertex, pixel);
    // An expectation, not an assertion, so the remaining pipelines are still tried after a
    // failure.
    EXPECT_TRUE(program.ok()) << program.error().detail;
  }
}

TEST(CompilerDiagnostics, ErrorsNameTheUserFileAndItsOwnLineNumbers) {
  struct Case {
    const char* name;
    std::optional<std::string> vertex;
    std::optional<std::string> pixel;
    const char* cites;
  };
  const Case cases[] = {
      {"pixel syntax error on line 3", std::nullopt,
       "float4 pixel(VertexOutput input) : SV_Target\n{\n    return default_pixel(input) +;\n}\n", "pixel.hlsl:3:"},
      {"pixel unknown name on line 4", std::nullopt,
       "float4 pixel(VertexOutput input) : SV_Target\n{\n    float4 c = 0;\n    return c * missing;\n}\n",
       "pixel.hlsl:4:"},
      {"vertex error on line 2",
       "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)\n{ return nonsense(instance); }\n",
       std::nullopt, "vertex.hlsl:2:"},
      // A lone CR ends a line as LF and CR LF do.
      {"pixel error on line 3 of CR-only text", std::nullopt,
       "float4 pixel(VertexOutput input) : SV_Target\r{\r    return default_pixel(input) +;\r}\r", "pixel.hlsl:3:"},
      {"pixel error on line 5 of mixed line breaks", std::nullopt,
       "float4 pixel(VertexOutput input) : SV_Target\r\n{\r\n    float4 c = 0;\r    c += 1;\n    return c +;\r}",
       "pixel.hlsl:5:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = compile(ShaderPipeline::Sprite, c.vertex, c.pixel);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error().kind, ErrorKind::InvalidEffect);
    EXPECT_NE(program.error().detail.find(c.cites), std::string::npos) << program.error().detail;
    // A mistake in the user's text must not draw further messages about the wrapper, which the
    // user has not written.
    EXPECT_EQ(program.error().detail.find("tdr_wrapper.hlsl"), std::string::npos) << program.error().detail;
  }
}

TEST(CompilerDiagnostics, AVertexTextWithoutVertexFailsBeforeThePixelProgram) {
  // The text is valid by itself but lacks the function that the wrapper calls, so the error arises
  // in the vertex compile. The recorded targets show that no pixel compile followed.
  CountingCompiler compiler;
  auto program = compile_program(ShaderPipeline::Sprite, std::string("float4 helper() { return 1; }\n"),
                                 std::nullopt, compiler);
  ASSERT_FALSE(program.ok());
  EXPECT_NE(program.error().detail.find("vertex"), std::string::npos) << program.error().detail;
  EXPECT_EQ(compiler.targets, std::vector<std::string>{"vs_5_0"});
}

TEST(CompilerSeam, UnsupportedProfilesFailAndDescribeUsesThePlatformForm) {
  auto compiler = platform::default_hlsl_compiler();
  // The text has nothing wrong with it; the compute profile alone must cause the refusal. All
  // three signs are checked: a failing status, no code and a message.
  auto blobs = compiler->D3DCompile("float4 main() : SV_Target { return 0; }", "x.hlsl", "main", "cs_5_0", 0, 0);
  EXPECT_TRUE(platform::failed(blobs.hr));
  EXPECT_FALSE(blobs.has_code);
  EXPECT_TRUE(blobs.has_errors);

  EXPECT_EQ(compiler->describe(platform::kE_FAIL), "Unspecified error (0x80004005)");
  // A code without a known text is given as its eight hex digits alone, with no words around it.
  EXPECT_EQ(compiler->describe(static_cast<platform::HRESULT>(0x80001234u)), "0x80001234");
}

TEST(CompilerSpirv, ResourcesSitAtTheFixedBindings) {
  using Bindings = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>;
  // Uses each Procedural resource at least once, because an unused one may be dropped from the
  // binary and would be missing from the result. The loop touches all four pass inputs and the
  // parameters 0, 3, 6 and 9.
  const std::string procedural_pixel =
      "float4 pixel(VertexOutput input) : SV_Target\n"
      "{\n"
      "    float4 c = artwork.SampleLevel(artwork_sampler, input.uv, 0) * dimensions.x;\n"
      "    [unroll] for (uint i = 0; i < 4; ++i)\n"
      "        c += pass_inputs[i].SampleLevel(artwork_sampler, input.uv, 0) * parameter(i * 3);\n"
      "    return c;\n"
      "}\n";
  auto procedural = compile(ShaderPipeline::Procedural, std::nullopt, procedural_pixel);
  ASSERT_TRUE(procedural.ok()) << procedural.error().detail;
  // Whole maps are compared, so a resource too many fails as surely as a missing or misplaced one.
  // The pass inputs are expected as one array at a single binding.
  EXPECT_EQ(bindings(parse(procedural->pixel)), (Bindings{{"texture", {0, 0}},
                                                          {"sampler", {0, 1}},
                                                          {"Canvas", {0, 2}},
                                                          {"EffectValues", {0, 3}},
                                                          {"texture[4]", {0, 4}}}));
  // The default vertex function uses the canvas and nothing else, and the canvas keeps binding 2
  // although 0 and 1 are absent. Bindings are fixed, not packed per program.
  EXPECT_EQ(bindings(parse(procedural->vertex)), (Bindings{{"Canvas", {0, 2}}}));

  auto sprite = compile(ShaderPipeline::Sprite, std::nullopt, std::nullopt);
  ASSERT_TRUE(sprite.ok()) << sprite.error().detail;
  EXPECT_EQ(bindings(parse(sprite->pixel)),
            (Bindings{{"texture", {0, 0}}, {"sampler", {0, 1}}, {"Canvas", {0, 2}}}));
}

TEST(CompilerSpirv, StageInterfaceFollowsDeclarationOrder) {
  // Reads every instance field and writes / reads every output field, so
  // none is optimised away.
  const std::string vertex =
      "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)\n"
      "{\n"
      "    VertexOutput output = default_vertex(instance, vertex_id);\n"
      "    output.material = instance.travel + instance.body + instance.label;\n"
      "    return output;\n"
      "}\n";
  const std::string pixel =
      "float4 pixel(VertexOutput input) : SV_Target\n"
      "{\n"
      "    return input.position + input.uv.xyxy + input.region + input.timing + input.params\n"
      "           + input.material + input.color + input.geometry;\n"
      "}\n";
  auto program = compile(ShaderPipeline::Procedural, vertex, pixel);
  ASSERT_TRUE(program.ok()) << program.error().detail;
  const Module vs = parse(program->vertex);
  const Module ps = parse(program->pixel);

  // Instance fields 0..7 at locations 0..7.
  std::map<std::uint32_t, bool> instance;
  // None of the vertex inputs is expected to be flat; that marking belongs to the values passed
  // between the stages.
  for (std::uint32_t k = 0; k < 8; ++k) instance[k] = false;
  // vertex_id does not appear here, because it arrives as a built-in and locations() leaves those
  // out.
  EXPECT_EQ(locations(vs, spv::Input), instance);

  // VertexOutput after position: uv, region, timing, params, material, color,
  // geometry; only uv and color are interpolated.
  const std::map<std::uint32_t, bool> output{{0, false}, {1, true}, {2, true}, {3, true},
                                             {4, true},  {5, false}, {6, true}};
  EXPECT_EQ(locations(vs, spv::Output), output);
  // The same map serves both sides, since a vertex output reaches the pixel input with the same
  // location. A field inserted in the middle of the struct would shift all later ones and fail
  // here.
  EXPECT_EQ(locations(ps, spv::Input), output);
}

TEST(CompilerSpirv, VertexProgramsNegatePositionYForVulkanClipSpace) {
  // The user's position passes straight through; any negation is the
  // compiler's y inversion.
  const std::string vertex =
      "VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)\n"
      "{\n"
      "    VertexOutput output = default_vertex(instance, vertex_id);\n"
      "    output.position = instance.rect;\n"
      "    return output;\n"
      "}\n";
  auto program = compile(ShaderPipeline::Sprite, vertex, std::nullopt);
  ASSERT_TRUE(program.ok()) << program.error().detail;
  const Module m = parse(program->vertex);

  // SPIR-V ids start at 1, so 0 can stand for "not found".
  std::uint32_t position = 0;
  for (std::uint32_t v : m.variables(spv::Output)) {
    if (m.decorated(v, spv::BuiltIn) && m.decoration(v, spv::BuiltIn) == spv::Position) position = v;
  }
  ASSERT_NE(position, 0u);
  int stores = 0;
  for (const Instruction& i : m.instructions) {
    // The operands of OpStore are the target pointer and the stored value; stores to other
    // variables are passed over.
    if (i.op != spv::OpStore || i.operands[0] != position) continue;
    ++stores;
    const Instruction& value = m.def(i.operands[1]);
    ASSERT_EQ(value.op, spv::OpCompositeInsert);   // position with one component replaced
    // Result type, result id, inserted value, original vector and one index make five operands.
    // More would mean an insertion into a nested value, and index 4 below would then not be the
    // component.
    ASSERT_EQ(value.operands.size(), 5u);
    EXPECT_EQ(value.operands[4], 1u);               // ... the y component
    EXPECT_EQ(m.def(value.operands[2]).op, spv::OpFNegate);  // ... by its negation
  }
  // Without this count the test would pass if the loop met no store to the position at all.
  EXPECT_EQ(stores, 1);
}

TEST(CompilerSpirv, PreciseArithmeticIsNeverContracted) {
  // A multiply and add the driver could fuse; `precise` forbids it, which
  // only the NoContraction decorations on both operations tell the driver.
  struct Case {
    const char* name;
    const char* qualifier;
    bool no_contraction;
  };
  // The plain case is the control: it shows that the decoration comes from the qualifier and is
  // not put on everything.
  for (const Case& c : {Case{"precise", "precise ", true}, Case{"plain", "", false}}) {
    SCOPED_TRACE(c.name);
    const std::string pixel = std::string("float4 pixel(VertexOutput input) : SV_Target\n{\n    ") + c.qualifier +
                              "float v = input.uv.x * input.timing.y + input.params.z;\n"
                              "    return float4(v, v, v, 1);\n}\n";
    auto program = compile(ShaderPipeline::Sprite, std::nullopt, pixel);
    ASSERT_TRUE(program.ok()) << program.error().detail;
    const Module m = parse(program->pixel);
    std::set<std::uint32_t> kept;  // opcodes of the decorated operations
    for (const auto& [id, decorations] : m.decorations) {
      // The lookup works because parse indexes additions and multiplications by result id; a
      // decorated operation of an unindexed kind would make def throw.
      if (decorations.count(spv::NoContraction) != 0) kept.insert(m.def(id).op);
    }
    if (c.no_contraction) {
      // Equality requires the mark on both operations and on no other kind. Were only one of them
      // marked, the set would lack an opcode.
      EXPECT_EQ(kept, (std::set<std::uint32_t>{spv::OpFMul, spv::OpFAdd}));
    } else {
      EXPECT_TRUE(kept.empty());
    }
  }
}

// ---- the helper process and its limits --------------------------------------

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Leaves the function body open, so each text built on it has to add its own closing brace.
const std::string kPixelHead = "float4 pixel(VertexOutput input) : SV_Target { ";

// A depth of 2 gives a body of "return ((1)); }". Depth changes only the nesting and not the
// value, so the accepted and the refused text differ in nothing else.
std::string deep_parentheses(int depth) { return kPixelHead + "return " + repeat("(", depth) + "1" + repeat(")", depth) + "; }"; }

// The helper of a compiler made with these limits: small, so that every case
// ends quickly and the machine never feels it.
constexpr platform::CompileLimits kTightLimits{2, 256ull << 20, 1ull << 20};

// With kTightLimits that means 2 seconds, 256 << 20 = 268435456 bytes of memory and 1 << 20 =
// 1048576 bytes of stack, the figures that the expected messages name as 2 s, 256 MiB and 1 MiB.
CoreResult<ProgramBytecode> compile_within(const platform::CompileLimits& limits, const std::string& pixel) {
  auto compiler = platform::default_hlsl_compiler(limits);
  return compile_program(ShaderPipeline::Sprite, std::nullopt, pixel, *compiler);
}

TEST(CompilerLimits, HostileTextsFailWithTheLimitTheyMet) {
  // Each macro holds the one before it twice: X1 is (1+1), X2 has four ones and X26 has 2^26 =
  // 67108864. A text of under thirty lines so expands to far more tokens than the memory limit can
  // hold.
  std::string doubling = "#define X0 1\n";
  for (int i = 1; i <= 26; ++i) {
    doubling += "#define X" + std::to_string(i) + " (X" + std::to_string(i - 1) + "+X" + std::to_string(i - 1) + ")\n";
  }
  struct Case {
    const char* name;
    std::string pixel;
    const char* message;
    // Where two limits race (the unrolled loop grows in time and memory at
    // once), which one is met first depends on the machine's speed.
    const char* or_message = nullptr;
  };
  // The unary chain reaches the stack limit without any brackets: 20000 copies of "-+" are 40000
  // operators, each applied to the rest of the chain.
  const Case cases[] = {
      {"deep parentheses", deep_parentheses(10000),
       "shader compilation exceeded the stack limit of 1 MiB (nesting too deep)"},
      {"long unary chain", kPixelHead + "return " + repeat("-+", 20000) + "1; }",
       "shader compilation exceeded the stack limit of 1 MiB (nesting too deep)"},
      {"doubling macros", doubling + kPixelHead + "return X26; }",
       "shader compilation exceeded the memory limit of 256 MiB"},
      {"large unrolled loop",
       kPixelHead + "float x = 0; [unroll] for (int i = 0; i < 20000; i++) x += sin(x + i); return x; }",
       "shader compilation exceeded the time limit of 2 s", "shader compilation exceeded the memory limit of 256 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = compile_within(kTightLimits, c.pixel);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error().kind, ErrorKind::InvalidEffect);
    // Accepts the second message where a case has one. A null or_message falls through to the
    // exact comparison below.
    if (c.or_message != nullptr && program.error().detail == c.or_message) continue;
    EXPECT_EQ(program.error().detail, c.message);
  }
}

TEST(CompilerLimits, ALimitIsOnlyMetByTheTextThatGoesPastIt) {
  // Nesting well inside the stack compiles, and the compile after a helper
  // met its limit gets a working one.
  EXPECT_TRUE(compile_within(kTightLimits, deep_parentheses(100)).ok());
  // Has to sit between the two good compiles: the next one repeats the first text exactly, so if
  // it fails, the cause is what this compile left behind and not the text.
  EXPECT_FALSE(compile_within(kTightLimits, deep_parentheses(10000)).ok());
  auto after = compile_within(kTightLimits, deep_parentheses(100));
  EXPECT_TRUE(after.ok()) << after.error().detail;
}

// The helper processes this process has started and not yet reaped.
std::vector<pid_t> helper_children() {
  // Linux lists children per thread, under the thread that owns them, so each task of the process
  // has to be read. A thread that ends meanwhile only gives a stream that yields nothing.
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid;
    while (children >> pid) pids.push_back(pid);
  }
  return pids;
}

TEST(CompilerLimits, HelpersKilledWhileIdleAreReplacedUnnoticed) {
  // Compiles at the same time leave several helpers waiting.
  std::vector<std::thread> threads;
  std::atomic<int> compiled{0};
  // Releases the three threads together. Started one after another, a single helper might serve
  // all of them and leave too few to kill.
  std::latch start(3);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Adds 1 or 0 to the atomic counter, so the threads need no lock.
      compiled += compile(ShaderPipeline::Procedural, std::nullopt, std::nullopt).ok();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(compiled.load(), 3);
  // Read after the joins, when no compile of this test is running. Linux hands the children of a
  // finished thread to another thread of the process, so helpers started there still appear.
  const std::vector<pid_t> idle = helper_children();
  // Two are enough: how far the three compiles overlap depends on scheduling, so a third helper is
  // not guaranteed.
  ASSERT_GE(idle.size(), 2u);
  // SIGKILL can't be caught, so the helpers end without any chance to announce it. The compile
  // below must cope with finding one dead.
  for (pid_t pid : idle) kill(pid, SIGKILL);
  auto program = compile(ShaderPipeline::Sprite, std::nullopt, std::nullopt);
  EXPECT_TRUE(program.ok()) << program.error().detail;
}

TEST(CompilerLimits, AMissingHelperIsAnErrorNotACrash) {
  // A copy of this test program in a folder without the helper: the compile
  // it runs fails with a message naming the program it looked for.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // The process id in the name keeps runs of this test at the same time out of each other's
  // folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tdr_no_helper_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(self, dir / "test", std::filesystem::copy_options::overwrite_existing);
  // The filter limits the copy to one test that compiles. Without it the copy would run this test
  // again and start further copies.
  const std::string command = (dir / "test").string() +
                              " --gtest_filter=CompilerPrograms.EveryPipelinesDefaultsCompileToVulkanEntryPoints"
                              " > " + (dir / "out.txt").string() + " 2>&1";
  // Returns a wait status, not the exit code itself, which is why it is taken apart with WIFEXITED
  // and WEXITSTATUS below.
  const int status = std::system(command.c_str());
  std::ifstream out(dir / "out.txt");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // Removed before the checks, so the folder goes even when they fail; the output is already in
  // text. The path built below is only compared as a string.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;  // a test failure, not a crash
  EXPECT_NE(text.find("the shader compiler could not be started: " + (dir / "tdr_shaderc").string()),
            std::string::npos)
      << text;
}

TEST(CompilerThreads, ConcurrentCompilesGiveTheSameResultsAsSerialOnes) {
  const std::optional<std::string> broken =
      std::string("float4 pixel(VertexOutput input) : SV_Target\n{\n    return oops;\n}\n");
  struct Job {
    ShaderPipeline pipeline;
    std::optional<std::string> pixel;
  };
  // Mixes good programs with a compile error and a text that ends its helper, so that failures run
  // beside successes and would show if one disturbed another. The checks below refer to the last
  // two by index.
  const std::vector<Job> jobs = {{ShaderPipeline::Sprite, std::nullopt},
                                 {ShaderPipeline::Particles, std::nullopt},
                                 {ShaderPipeline::Procedural, std::nullopt},
                                 {ShaderPipeline::Sprite, broken},
                                 {ShaderPipeline::Sprite, deep_parentheses(10000)}};

  // Serial reference results: bytecode, or the error text.
  std::vector<std::string> expected;
  for (const Job& j : jobs) {
    auto r = compile(j.pipeline, std::nullopt, j.pixel);
    // Brings both outcomes into one comparable string: the bytes of the two stages, or the error
    // text with a prefix that marks it as a failure.
    expected.push_back(r ? std::string(r->vertex->begin(), r->vertex->end()) +
                               std::string(r->pixel->begin(), r->pixel->end())
                         : "error: " + r.error().detail);
  }
  // Confirms that the reference results are the intended failures. Otherwise the threads could
  // agree with a wrong reference.
  ASSERT_EQ(expected[3].rfind("error: ", 0), 0u);
  ASSERT_NE(expected[4].find("stack limit"), std::string::npos) << expected[4];

  // One compiler object shared by all threads, as the engine shares it.
  auto shared = platform::default_hlsl_compiler();
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The other captures are
    // references to locals that outlive the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The offset by t puts the threads on different jobs in the same round: thread 0 takes 0,
        // 1, 2 and thread 3 takes 3, 4, 0. Together the 12 runs cover all five jobs.
        const std::size_t k = static_cast<std::size_t>(t + round) % jobs.size();
        auto r = compile_program(jobs[k].pipeline, std::nullopt, jobs[k].pixel, *shared);
        const std::string got = r ? std::string(r->vertex->begin(), r->vertex->end()) +
                                        std::string(r->pixel->begin(), r->pixel->end())
                                  : "error: " + r.error().detail;
        // Only counted here and judged once after the joins, so a failure shows how many of the 12
        // runs differed.
        if (got != expected[k]) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tdr::effects
