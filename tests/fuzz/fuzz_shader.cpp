// User shader text as a program hands it in: the pipeline by name, the
// assembled stage text, then compilation through the platform's compiler
// (glslang in its helper process, inside the 1 MiB limit). Every text ends
// in bytecode or an error with a message; the process and the compiler's helper survive.

#include <string>

#include "effects/assembly.hpp"
#include "effects/diagnostics.hpp"
#include "fuzz_input.hpp"
#include "platform/hlsl_compiler.hpp"

using namespace tdr;
using namespace tdr::effects;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static const char* const kPipelines[] = {"sprite", "particles", "procedural", "Sprite", ""};
  auto pipeline = parse_pipeline(in.flag() ? std::string(kPipelines[in.below(5)]) : in.text(12));
  if (!pipeline) return 0;
  const bool vertex = in.flag();
  const bool pixel = in.flag();
  std::string text = in.rest();
  std::optional<std::string> v, p;
  if (vertex) v = text;
  if (pixel || !vertex) p = std::move(text);
  // The assembled text holds the user's text as given, but for a leading
  // byte-order mark.
  const std::string assembled = assemble(*pipeline, Stage::Pixel, p);
  if (p && assembled.find(without_bom(*p)) == std::string::npos) fuzz::broken("assembly lost the user's text");
  static const std::shared_ptr<platform::HlslCompiler> compiler = platform::default_hlsl_compiler();
  auto compiled = compile_program(*pipeline, v, p, *compiler);
  if (compiled && (!compiled->vertex || !compiled->pixel)) fuzz::broken("compiled without bytecode");
  if (!compiled && compiled.error().kind != ErrorKind::InvalidEffect) fuzz::broken("compile failed with another kind");
  if (!compiled && compiled.error().detail.empty()) fuzz::broken("a failure without a message");
  return 0;
}
