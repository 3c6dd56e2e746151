// The floor of Shader.compile off Windows: glslang's HLSL front end alone on
// the very texts Shader.compile hands the compiler for each built-in effect,
// in this process, writing SPIR-V with no legalisation, no optimisation and
// no validation. No compile of those texts with this compiler can cost less;
// bench_compile.py prints its figures next to ours.
//
//     bench_compile_floor [repeat]      prints "<effect> <median ms>" lines

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "effects/catalog.hpp"
#include "effects/effect.hpp"

namespace {

using namespace tdr;

struct Program {
  std::string text, entry;
  bool vertex = false;
};

// Collects the programs Shader.compile would compile; each "compiles" to a
// placeholder so that the whole descriptor is walked.
class Recorder final : public platform::HlslCompiler {
 public:
  std::vector<Program> programs;

  platform::CompileBlobs D3DCompile(std::string_view source, const char*, const char* entry, const char* target,
                                    std::uint32_t, std::uint32_t) override {
    programs.push_back({std::string(source), entry, target[0] == 'v'});
    platform::CompileBlobs blobs;
    blobs.hr = platform::kS_OK;
    blobs.has_code = true;
    blobs.code.assign(4, '\0');
    return blobs;
  }
  std::string describe(platform::HRESULT) override { return {}; }
};

// The front end with the settings the helper gives shaderc.
bool front_end(const Program& p, std::vector<unsigned>& spirv) {
  const EShLanguage stage = p.vertex ? EShLangVertex : EShLangFragment;
  glslang::TShader shader(stage);
  const char* text = p.text.c_str();
  const int length = static_cast<int>(p.text.size());
  const char* name = "tdr.hlsl";
  shader.setStringsWithLengthsAndNames(&text, &length, &name, 1);
  shader.setEntryPoint(p.entry.c_str());
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  shader.setHlslIoMapping(true);
  shader.setInvertY(true);
  shader.setEnvTargetHlslFunctionality1();
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl);
  if (!shader.parse(GetDefaultResources(), 100, false, messages)) return false;
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) return false;
  glslang::SpvOptions options;
  options.disableOptimizer = true;
  options.validate = false;
  spirv.clear();
  glslang::GlslangToSpv(*program.getIntermediate(stage), spirv, &options);
  return !spirv.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  glslang::InitializeProcess();
  int status = 0;
  for (const effects::BuiltinShaderInfo& info : effects::builtin_catalog()) {
    Recorder recorder;
    auto source = effects::builtin_source(info.name);
    if (!source || !effects::compile_shader(*source, recorder)) {
      std::fprintf(stderr, "%s: the descriptor does not compile\n", info.name);
      return 1;
    }
    std::vector<double> times;
    std::vector<unsigned> spirv;
    for (int r = 0; r < repeat; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (const Program& p : recorder.programs) {
        if (!front_end(p, spirv)) status = 1;
      }
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%s %.3f\n", info.name, times[times.size() / 2]);
  }
  glslang::FinalizeProcess();
  if (status != 0) std::fprintf(stderr, "the front end rejected a built-in\n");
  return status;
}
