/*
 * Turns stop modes and finish reasons into text; debug() builds on stop_mode_name and quotes error
 * messages.
 */
#include "engine/types.hpp"

#include "common/format.hpp"

namespace tdr::engine {

// Any value other than TeleportToTarget reads as LeaveInPlace.
const char* stop_mode_name(StopMode m) {
  return m == StopMode::TeleportToTarget ? "TeleportToTarget" : "LeaveInPlace";
}

std::string FinishReason::debug() const {
  switch (kind) {
    case Kind::Completed:
      return "Completed";
    case Kind::Stopped:
      return std::string("Stopped(") + stop_mode_name(stop_mode) + ")";
    case Kind::Error:
      return "Error(" + fmt_quoted(message) + ")";
  }
  // Reached only if kind holds no named enumerator.
  return "Completed";
}

}  // namespace tdr::engine
