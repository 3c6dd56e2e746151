// Compiler messages told in the author's terms, from the messages glslang
// gives for mistakes whose cause is in the user's text but whose error it
// places in our wrapper: the scan of the user's text finds the open #if or
// '{', the clashing macro or the missing function, past comments, strings
// and continued directive lines, and counts lines as the compiler does.

#include <gtest/gtest.h>

#include <string>

#include "effects/diagnostics.hpp"

namespace tdr::effects {
namespace {

// glslang's own words for an #if left open in the user's text, for a parse
// that ran into our wrapper, and for a pixel function that is not defined.
constexpr const char* kMissingEndif = "tdr_wrapper.hlsl:10: error: '' : missing #endif\n";
constexpr const char* kWrapperParse =
    "tdr_wrapper.hlsl:3: error: ';' : Expected\n"
    "tdr.hlsl: tdr_wrapper.hlsl(3): error at column 40, HLSL parsing failed.\n";
constexpr const char* kNoPixel =
    "tdr.hlsl: error: Linking fragment stage: No function definition (body) found:\n"
    "tdr.hlsl:     pixel(struct-VertexOutput-vf4-vf2-vf4-vf4-vf41;\n";
constexpr const char* kWrapper = "float4 tdr_pixel(VertexOutput tdr_input) : SV_Target\n{\n"
                                 "    float4 tdr_changed = saturate(pixel(tdr_input));\n"
                                 "    tdr_changed.rgb = min(tdr_changed.rgb, tdr_changed.a);\n}\n";
constexpr const char* kPixel = "float4 pixel(VertexOutput input) : SV_Target { return 1; }\n";

std::string pixel_at(int line, const std::string& text) {
  return "pixel.hlsl:" + std::to_string(line) + ": error: " + text;
}

TEST(AuthorMessages, TheScanFindsTheCauseInTheUsersText) {
  const std::string open_if = "unterminated #if: the block opened on line ";
  struct Case {
    const char* name;
    const char* raw;
    std::string user;
    std::string expected;
  };
  const Case cases[] = {
      {"#if, last line without a line break", kMissingEndif, std::string("#if A\n") + kPixel + "// end",
       pixel_at(3, open_if + "1 has no #endif")},
      {"#if closed, an inner one open", kMissingEndif,
       std::string("#ifdef A\n#endif\n#if B\n  #  ifndef C\n#endif\n") + kPixel,
       pixel_at(6, open_if + "3 has no #endif")},
      {"#if in comments and behind a continued #define", kMissingEndif,
       std::string("// #endif\n/* #endif\n*/\n#ifdef A\n#define B 1 \\\n#endif\n") + kPixel,
       pixel_at(7, open_if + "4 has no #endif")},
      {"lone CR and CR LF line ends", kMissingEndif, std::string("#if A\r\r\n") + kPixel,
       pixel_at(3, open_if + "1 has no #endif")},
      {"a brace left open, braces in comments and strings ignored", kWrapperParse,
       "// }\nfloat4 pixel(VertexOutput input) : SV_Target\n{\n  /* } */ return 1; // }\n  \"}\";\n\n",
       pixel_at(6, "unterminated block: the '{' on line 3 is never closed")},
      {"a brace inside a #define is the macro's", kWrapperParse,
       std::string("#define OPEN {\n") + kPixel + "float4 other() { return 0;\n",
       pixel_at(3, "unterminated block: the '{' on line 3 is never closed")},
      {"a macro named like a wrapper name", kWrapperParse, std::string("#define rgb xyz\n#define a 1\n") + kPixel,
       pixel_at(1, "the macro 'rgb' redefines a name the shader's entry wrapper uses; give the macro another name")},
      {"no pixel: a call inside a function is not a definition", kNoPixel,
       "float4 main(VertexOutput input) : SV_Target { return pixel(input); }\n",
       "pixel.hlsl: error: the shader defines no `pixel` function; write `float4 pixel(VertexOutput input) : "
       "SV_Target` (rename `main` to `pixel`)"},
      {"a pixel of another signature", kNoPixel, "float4 pixel(float2 uv) : SV_Target { return 1; }\n",
       "pixel.hlsl: error: the shader defines no `pixel` function; write `float4 pixel(VertexOutput input) : "
       "SV_Target`"},
      {"nothing found in the text: the compiler's message as it is", kWrapperParse, kPixel, kWrapperParse},
      {"a message naming none of our files is left alone", "shader compilation exceeded the memory limit of 1 GiB",
       "#if 1\n", "shader compilation exceeded the memory limit of 1 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(author_message(c.raw, Stage::Pixel, c.user, kWrapper), c.expected);
  }
}

TEST(AuthorMessages, LinesNamingTheUsersFileAreKeptOnce) {
  // The byte-order mark case: glslang repeats itself.
  const std::string bad = "pixel.hlsl:1: error: '<bad token>' : unexpected token\n";
  EXPECT_EQ(author_message(bad + bad + bad, Stage::Pixel, kPixel, kWrapper), bad);
  // Our files' lines go when the user's own are there; the vertex text is
  // vertex.hlsl, and pixel.hlsl lines are not its.
  const std::string vertex = "vertex.hlsl:2: error: 'nope' : unknown variable\n";
  EXPECT_EQ(author_message(vertex + "tdr.hlsl: tdr_wrapper.hlsl(4): error at column 1, HLSL parsing failed.\n",
                           Stage::Vertex, "", kWrapper),
            vertex);
  EXPECT_EQ(author_message("pixel.hlsl:2: error: x", Stage::Vertex, "", kWrapper), "pixel.hlsl:2: error: x");
}

TEST(AuthorMessages, AByteOrderMarkIsDroppedOnlyAtTheStart) {
  EXPECT_EQ(without_bom("\xEF\xBB\xBF" "float4"), "float4");
  EXPECT_EQ(without_bom("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(without_bom("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
}  // namespace tdr::effects
