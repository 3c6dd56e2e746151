#pragma once
// The HLSL compiler as the platform offers it: one call shaped like
// D3DCompile. On Windows it is d3dcompiler_47; elsewhere the same HLSL text
// goes through glslang (shaderc) to SPIR-V. Either way the caller gets a
// bytecode blob and/or a message blob and an HRESULT.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.hpp"

namespace tdr::platform {

// D3DCOMPILE_ENABLE_STRICTNESS | D3DCOMPILE_OPTIMIZATION_LEVEL3
constexpr std::uint32_t kCompileStrictOptimized = 0x8800;

struct CompileBlobs {
  HRESULT hr = kE_FAIL;
  bool has_code = false;
  std::vector<std::uint8_t> code;  // the compiled program
  bool has_errors = false;
  std::string errors;              // raw message bytes, as the compiler gave them
};

class HlslCompiler {
 public:
  virtual ~HlslCompiler() = default;

  // source: program text; source_name: e.g. "tdr.hlsl"; entry: entry point;
  // target: "vs_5_0" or "ps_5_0"; flags1/flags2 as D3DCompile takes them.
  // No macros, no include handler.
  virtual CompileBlobs D3DCompile(std::string_view source, const char* source_name, const char* entry,
                                  const char* target, std::uint32_t flags1, std::uint32_t flags2) = 0;

  // The system's description of an HRESULT, for failures without a message.
  virtual std::string describe(HRESULT hr) = 0;
};

// Bounds on one compile. glslang (every platform but Windows) runs in a
// helper process that keeps to them, so that no text can crash the caller or
// exhaust the machine; meeting one fails the compile with a message that
// names the limit. D3DCompile runs in the caller and has its own.
struct CompileLimits {
  std::uint32_t cpu_seconds = 10;          // processor time
  std::uint64_t memory_bytes = 1ull << 30;  // address space of the compiler
  std::uint64_t stack_bytes = 4ull << 20;   // a few thousand levels of nesting
};

// The compiler of this build: d3dcompiler_47 on Windows, glslang elsewhere.
// Stateless and safe to call from several threads at once.
std::shared_ptr<HlslCompiler> default_hlsl_compiler(const CompileLimits& limits = {});

}  // namespace tdr::platform
