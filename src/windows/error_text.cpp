#include "windows/error_text.hpp"

#include <cstdio>

#include "common/utf16.hpp"

namespace tdr::windows {

using namespace platform;

std::string hresult_hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
  return buf;
}

std::string system_text(Platform& p, HRESULT hr, bool described) {
  std::u16string text;
  if (!described || p.GetErrorInfo(&text) != kS_OK || text.empty()) {
    text.clear();
    const auto bits = static_cast<std::uint32_t>(hr);
    constexpr std::uint32_t kNtBit = 0x10000000u;  // FACILITY_NT_BIT: an NTSTATUS wrapped as an HRESULT
    if (bits & kNtBit) {
      p.FormatMessageW(MessageTable::Ntdll, bits & ~kNtBit, &text);
    } else {
      p.FormatMessageW(MessageTable::System, bits, &text);
    }
  }
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t' || text.back() == u'\r' ||
                           text.back() == u'\n')) {
    text.pop_back();
  }
  return utf8_from_utf16(text);
}

std::string error_text(Platform& p, HRESULT hr, bool described) {
  std::string text = system_text(p, hr, described);
  if (text.empty()) return hresult_hex(hr);
  return text + " (" + hresult_hex(hr) + ")";
}

CoreError d3d_error(Platform& p, HRESULT hr) {
  return CoreError::make(ErrorKind::InvalidEffect, "D3D11: " + error_text(p, hr));
}

}  // namespace tdr::windows
