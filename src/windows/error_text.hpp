#pragma once
// The text of a failed COM or Win32 call, as every "... failed: " message of
// the backend ends.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace tdr::windows {

// "0x80004005": eight upper-case hex digits.
std::string hresult_hex(platform::HRESULT hr);
// The system's message for the HRESULT (codes of facility NT from ntdll's
// table), else, for a code of the graphics stack (DXGI, Direct3D 11,
// Direct2D, DirectComposition), our text of it; trailing white space
// removed. When `described` (the failing object says its failures leave a
// description), the description in the thread's error information comes
// first. Anything else there may be another call's, and is not read. May be
// empty.
std::string system_text(platform::Platform& p, platform::HRESULT hr, bool described = false);
// Our text of a graphics-stack HRESULT; empty for any other code.
std::string graphics_text(platform::HRESULT hr);
// system_text followed by " (0x........)", or the code alone when there is
// no text.
std::string error_text(platform::Platform& p, platform::HRESULT hr, bool described = false);

// Whether a failure of `object` left its description in the thread's error
// information (ISupportErrorInfo for the interface called).
template <class Object>
bool describes_failures(Object& object) {
  return object.InterfaceSupportsErrorInfo() == platform::kS_OK;
}

// DXGI_ERROR_DEVICE_REMOVED, _HUNG or _RESET: the device is gone and every
// later call on it fails; a new device is needed.
bool is_device_loss(platform::HRESULT hr);

// "D3D11: <system text> (0x........)", the form every failure of the
// renderers' devices takes; marked as a device loss when it is one.
CoreError d3d_error(platform::Platform& p, platform::HRESULT hr);

// Runs `call`; one that succeeded without handing `out` back failed all the
// same. (`out` is read only after the call.)
template <class Call, class Out>
platform::HRESULT produced(Call&& call, const Out& out) {
  const platform::HRESULT hr = call();
  return platform::failed(hr) || out ? hr : platform::kE_POINTER;
}

}  // namespace tdr::windows
