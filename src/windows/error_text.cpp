#include "windows/error_text.hpp"

#include <cstdio>

#include "common/utf16.hpp"

namespace tdr::windows {

using namespace platform;

namespace {

// Texts for what the graphics stack returns, for where the system's message
// table has none (older systems, Wine, the virtual desktop): the
// wording of the platform's documentation where it has one.
struct GraphicsText {
  std::uint32_t code;
  const char* text;
};
constexpr GraphicsText kGraphicsTexts[] = {
    // DXGI
    {0x887A0001u, "The application made a call that is invalid. Either the parameters of the call or the state of "
                  "some object was incorrect."},
    {0x887A0002u, "The object was not found."},
    {0x887A0003u, "The caller did not supply a sufficiently large buffer."},
    {0x887A0004u, "The specified device interface or feature level is not supported on this system."},
    {0x887A0005u, "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the "
                  "appropriate action."},
    {0x887A0006u, "The GPU will not respond to more commands, most likely because of an invalid command passed by "
                  "the calling application."},
    {0x887A0007u, "The GPU will not respond to more commands, most likely because some other application submitted "
                  "invalid commands. The calling application should re-create the device and continue."},
    {0x887A000Au, "The GPU was busy at the moment when a call was made to perform an operation, and did not execute "
                  "or schedule the operation."},
    {0x887A0020u, "An internal issue prevented the driver from carrying out the specified operation. The driver's "
                  "state is probably corrupt and the application should be destroyed and recreated."},
    {0x887A0022u, "The requested functionality is not supported by the device or the driver."},
    // Direct3D 11
    {0x887C0001u, "There are too many unique instances of a particular type of state object."},
    {0x887C0002u, "The file was not found."},
    {0x887C0003u, "There are too many unique instances of a particular type of view object."},
    {0x887C0004u, "The first call to Map after either a device was created or after a device context was flushed "
                  "was not a call with D3D11_MAP_WRITE_DISCARD."},
    // Direct2D
    {0x88990001u, "The object was not in the correct state to process the method."},
    {0x88990002u, "The object has not yet been initialized."},
    {0x88990003u, "The requested operation is not supported."},
    {0x8899000Cu, "There has been a presentation error that may be recoverable. The caller needs to recreate, "
                  "rerender the entire frame, and reattempt present."},
    {0x88990015u, "The resource was realized on the wrong render target."},
    {0x88990016u, "Push and pop calls were unbalanced."},
    {0x88990025u, "Cannot draw with a bitmap that is currently bound as the target bitmap."},
    // DirectComposition
    {0x88980800u, "The window is already composed by another composition target."},
    {0x88980801u, "The surface is being updated: it is between BeginDraw and EndDraw."},
    {0x88980802u, "The surface is not being updated: EndDraw or SuspendDraw was called without BeginDraw."},
};

}  // namespace

std::string graphics_text(HRESULT hr) {
  const auto bits = static_cast<std::uint32_t>(hr);
  for (const GraphicsText& t : kGraphicsTexts) {
    if (t.code == bits) return t.text;
  }
  return {};
}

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
  if (text.empty()) return graphics_text(hr);
  return utf8_from_utf16(text);
}

std::string error_text(Platform& p, HRESULT hr, bool described) {
  std::string text = system_text(p, hr, described);
  if (text.empty()) return hresult_hex(hr);
  return text + " (" + hresult_hex(hr) + ")";
}

bool is_device_loss(HRESULT hr) {
  const auto bits = static_cast<std::uint32_t>(hr);
  return bits == 0x887A0005u || bits == 0x887A0006u || bits == 0x887A0007u;
}

CoreError d3d_error(Platform& p, HRESULT hr) {
  CoreError e = CoreError::make(ErrorKind::InvalidEffect, "D3D11: " + error_text(p, hr));
  e.device_lost = is_device_loss(hr);
  return e;
}

}  // namespace tdr::windows
