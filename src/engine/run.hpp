#pragma once
// One animation run on the worker thread: planning, the choice of renderer,
// the first frame, the tick loop and the final commit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "common/timespan.hpp"
#include "engine/clock.hpp"
#include "engine/handle.hpp"
#include "engine/types.hpp"
#include "engine/worker.hpp"

namespace tdr::engine {

struct AnimationPlan {
  // What a tick reads for every icon comes first and together, and the
  // record is kept small (the effect, immutable, is held by reference), so
  // that a tick over many icons touches as few cache lines as it can; the id
  // and the effect are only read when an icon arrives.
  motion::Curve curve_x;
  motion::Curve curve_y;
  TimeSpan duration;  // set with set_duration, which keeps duration_secs with it
  Instant start{0};
  Point origin;
  Point current;
  Point target;
  bool is_final = false;
  float duration_secs = 0;  // the duration in seconds, in the single precision a tick divides in
  std::string id;
  std::shared_ptr<const effects::Effect> effect;  // none without an effect

  void set_duration(TimeSpan d) {
    duration = d;
    duration_secs = static_cast<float>(d.secs) + static_cast<float>(d.nanos) / 1e9f;
  }
};

// A plan's effect from a spec's, and back as a value.
std::shared_ptr<const effects::Effect> share_effect(std::optional<effects::Effect> effect);
std::optional<effects::Effect> effect_of(const AnimationPlan& plan);

struct StationaryIcon {
  std::string id;
  Point position;
};

struct PlanOutput {
  std::vector<AnimationPlan> plans;       // spec order
  std::vector<std::string> missing;       // spec order
  std::vector<StationaryIcon> stationary;  // ascending byte order of id
};

// Planning steps up to the plans: icons, optional snapping, effect checks,
// missing ids and durations. `now` is every plan's provisional start.
CoreResult<PlanOutput> plan(backend::DesktopBackend& backend, std::vector<IconAnimationSpec> specs,
                            const AnimationOptions& options, Instant now);

// Position of a plan at normalized time t, in single precision, rounded half
// away from zero and saturated to i32.
Point evaluate(const AnimationPlan& plan, float t);

// std::round followed by the saturating conversion: halves away from zero,
// NaN to 0, out-of-range values to the nearest i32 bound.
std::int32_t round_to_i32(float v);

// 1 once arrived or for a zero duration, else elapsed / duration capped at 1.
float normalized_time(const AnimationPlan& plan, Instant now);

struct TickTotals {
  float progress_sum = 0;   // of every plan's normalized time, in plan order
  std::uint64_t active = 0;  // plans not yet arrived
};

// One tick's step of every plan: each icon that arrives (t reaches 1, or,
// without an effect, within the tolerance on both axes) lands exactly on its
// target and its id is listed in `newly_final`. In the same pass entry i of
// `frame` and of `snapshot` gets plan i's position, normalized time (1 once
// final) and, for the frame, `elapsed`; both must already hold one entry per
// plan with its id, in plan order, and only their numbers are written.
TickTotals advance_plans(std::vector<AnimationPlan>& plans, Instant now, std::int64_t tolerance, float elapsed,
                         std::vector<backend::FrameEntry>& frame, std::vector<IconAnimationState>& snapshot,
                         std::vector<std::string>& newly_final);

// Gives `snapshot` one entry per plan with the plan's id, in plan order,
// keeping the strings that already match.
void align_ids(std::vector<IconAnimationState>& snapshot, const std::vector<AnimationPlan>& plans);

// Seconds of a clock difference as f32 (whole seconds plus the fraction).
float secs_f32(Instant span);

// Tick period for an optional tick rate: 10 ms by default, 0 Hz as 1 Hz,
// periods below 2^-31 s as 0.
Instant tick_period(std::optional<std::uint32_t> tick_hz);

// Early-arrival distance: 10 by default, else the absolute value.
std::int64_t position_tolerance(std::optional<std::int32_t> tolerance_px);

std::vector<IconAnimationState> snapshot_of(const std::vector<AnimationPlan>& plans, Instant now);

// A request the worker accepted: the specs and options of Animate and the
// state already handed to the caller.
struct RunRequest {
  std::vector<IconAnimationSpec> specs;
  AnimationOptions options;
  std::shared_ptr<HandleState> state;
  std::optional<PreparedPair> prepared;  // prepare() only
};

// Runs the whole animation on the worker thread. True when the worker must
// end afterwards (a Shutdown arrived during the run).
bool run_animation(WorkerContext& ctx, RunRequest request);

}  // namespace tdr::engine
