#include "common/error.hpp"

#include <cstdio>

namespace tdr {

std::string CoreError::message() const {
  switch (kind) {
    case ErrorKind::BackendUnavailable:
      return "desktop backend is unavailable: " + detail;
    case ErrorKind::ComError: {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(hresult));
      return std::string("COM error (0x") + hex + "): " + detail;
    }
    case ErrorKind::IconNotFound:
      return "icon not found: " + detail;
    case ErrorKind::InvalidCurve:
      return "invalid curve: " + detail;
    case ErrorKind::InvalidDuration:
      return "invalid duration: " + detail;
    case ErrorKind::InvalidGrid:
      return "cannot resolve desktop grid: " + detail;
    case ErrorKind::InvalidEffect:
      return "invalid effect: " + detail;
    case ErrorKind::UnsupportedPlatform:
      return "this platform is not supported by any compiled backend";
    case ErrorKind::WorkerCrashed:
      return "animation worker crashed: " + detail;
    case ErrorKind::AnimationBusy:
      return "another animation is already running";
    case ErrorKind::OverlayUnavailable:
      return "overlay renderer unavailable: " + detail;
    case ErrorKind::OverlayCancelled:
      return "overlay animation cancelled: " + detail;
  }
  return detail;
}

}  // namespace tdr
