// HLSL on Windows: D3DCompile of d3dcompiler_47, loaded on first use so that
// the module loads on systems without it and the failure is the compiler's.

#include "platform/hlsl_compiler.hpp"
#include "platform/native/com.hpp"

#include <d3dcompiler.h>

#include <cstdio>
#include <mutex>

namespace tdr::platform {

namespace native {

namespace {

// The library stays loaded for the life of the process once found.
pD3DCompile load_d3dcompile() {
  static pD3DCompile entry = [] {
    ::HMODULE module = ::LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) module = ::LoadLibraryW(L"d3dcompiler_47.dll");
    return module ? reinterpret_cast<pD3DCompile>(reinterpret_cast<void*>(::GetProcAddress(module, "D3DCompile")))
                  : nullptr;
  }();
  return entry;
}

std::string system_message(::HRESULT hr) {
  wchar_t* buffer = nullptr;
  const ::DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<::DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), bytes, nullptr, nullptr);
  }
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

class D3DCompiler final : public HlslCompiler {
 public:
  CompileBlobs D3DCompile(std::string_view source, const char* source_name, const char* entry, const char* target,
                          std::uint32_t flags1, std::uint32_t flags2) override {
    CompileBlobs blobs;
    const pD3DCompile compile = load_d3dcompile();
    if (!compile) {
      blobs.hr = hr_of(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
      blobs.has_errors = true;
      blobs.errors = "d3dcompiler_47.dll could not be loaded";
      return blobs;
    }
    Ref<::ID3DBlob> code, errors;
    const ::HRESULT hr = compile(source.data(), source.size(), source_name, nullptr, nullptr, entry, target, flags1,
                                 flags2, code.put(), errors.put());
    blobs.hr = hr_of(hr);
    if (code) {
      const auto* bytes = static_cast<const std::uint8_t*>(code->GetBufferPointer());
      blobs.has_code = true;
      blobs.code.assign(bytes, bytes + code->GetBufferSize());
    }
    if (errors) {
      blobs.has_errors = true;
      blobs.errors.assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
    }
    return blobs;
  }

  std::string describe(platform::HRESULT hr) override {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    const std::string text = system_message(static_cast<::HRESULT>(hr));
    return text.empty() ? std::string(code) : text + " (" + code + ")";
  }
};

}  // namespace

}  // namespace native

// D3DCompile runs in this process: the limits bound our own compiler only.
std::shared_ptr<HlslCompiler> default_hlsl_compiler(const CompileLimits&) {
  return std::make_shared<native::D3DCompiler>();
}

}  // namespace tdr::platform
