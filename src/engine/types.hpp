/*
 * Plain value types that carry an animation request in and its progress and ending out.
 * IconAnimationSpec and AnimationOptions describe what to run, the context and state structs
 * report on it, and FinishReason tells how it ended. They hold their data by value and need no
 * particular order of calls.
 */
#pragma once
// Values the engine publishes about a run: per-icon state, how a run ended,
// and the arguments of the Python callbacks.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "backend/folder_flags.hpp"
#include "effects/effect.hpp"
#include "motion/curve.hpp"
#include "motion/duration.hpp"

namespace tdr::engine {

using backend::FinalCommitOutcome;
using motion::Point;

enum class StopMode : std::uint8_t { LeaveInPlace = 0, TeleportToTarget = 1 };
const char* stop_mode_name(StopMode m);  // "LeaveInPlace", "TeleportToTarget"

// Default-constructed it means Completed. Build it through the factories, which leave the fields
// that don't apply to the kind at their defaults.
struct FinishReason {
  enum class Kind : std::uint8_t { Completed, Stopped, Error };
  Kind kind = Kind::Completed;
  StopMode stop_mode = StopMode::LeaveInPlace;  // Stopped only
  std::string message;                          // Error only

  static FinishReason completed() { return {}; }
  static FinishReason stopped(StopMode m) { return {Kind::Stopped, m, {}}; }
  static FinishReason error(std::string msg) { return {Kind::Error, StopMode::LeaveInPlace, std::move(msg)}; }

  // "Completed", "Stopped(LeaveInPlace)", "Error(\"message with \\\"escapes\\\"\")"
  std::string debug() const;
  // Compares every field, also those the kind doesn't use. It works because the factories fill
  // unused fields alike: two errors with the same message are equal, since both carry
  // LeaveInPlace.
  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};

struct IconAnimationState {
  std::string id;
  Point origin;
  Point current;
  Point target;
  float t = 0;
  bool is_final = false;
};

struct StartContext {
  std::uint64_t total_icons = 0;
  std::uint64_t missing_icons = 0;
};

struct TickContext {
  double elapsed_seconds = 0;
  float progress = 0;
  std::uint64_t active_icons = 0;
  std::uint64_t finalized_icons = 0;
};

// One icon's animation request, as converted by the binding.
struct IconAnimationSpec {
  std::string id;
  Point target;
  motion::Duration duration;
  motion::Curve curve_x;
  motion::Curve curve_y;
  std::optional<effects::Effect> effect;
};

// An empty optional means that no value was given, which is distinct from an explicit 0.
struct AnimationOptions {
  std::optional<std::uint32_t> tick_hz;
  std::optional<std::int32_t> position_tolerance_px;
  std::optional<backend::FolderFlagOp> before_flags;
  std::optional<backend::FolderFlagOp> after_flags;
  bool force_fallback = false;
  bool draw_labels = true;
  bool draw_shortcut_overlay = true;
  bool draw_shield_overlay = true;
  bool snap_to_grid = false;

  // Positional initialisation: the order must follow the fields of OverlayFeatures, since three
  // bools swapped by mistake would still compile.
  backend::OverlayFeatures features() const { return {draw_labels, draw_shortcut_overlay, draw_shield_overlay}; }
};

}  // namespace tdr::engine
