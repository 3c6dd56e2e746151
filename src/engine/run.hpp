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
  std::string id;
  motion::Curve curve_x;
  motion::Curve curve_y;
  std::optional<effects::Effect> effect;
  TimeSpan duration;
  Instant start{0};
  Point origin;
  Point current;
  Point target;
  bool is_final = false;
};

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

// 1 once arrived or for a zero duration, else elapsed / duration capped at 1.
float normalized_time(const AnimationPlan& plan, Instant now);

// One tick's step of every plan: each icon that arrives (t reaches 1, or,
// without an effect, within the tolerance on both axes) lands exactly on its
// target and its id is listed in `newly_final`; `ts[i]` gets plan i's
// normalized time (1 once final).
void advance_plans(std::vector<AnimationPlan>& plans, Instant now, std::int64_t tolerance, std::vector<float>& ts,
                   std::vector<std::string>& newly_final);

// Seconds of a clock difference as f32 (whole seconds plus the fraction).
float secs_f32(Instant span);

// Tick period for an optional tick rate: 10 ms by default, 0 Hz as 1 Hz,
// periods below 2^-31 s as 0.
Instant tick_period(std::optional<std::uint32_t> tick_hz);

// Early-arrival distance: 10 by default, else the absolute value.
std::int64_t position_tolerance(std::optional<std::int32_t> tolerance_px);

std::vector<IconAnimationState> snapshot_of(const std::vector<AnimationPlan>& plans, Instant now);
// Rewrites `snapshot` to the plans' state, t from `ts` (1 for arrived plans),
// reusing its strings where the ids already match.
void refresh_snapshot(std::vector<IconAnimationState>& snapshot, const std::vector<AnimationPlan>& plans,
                      const std::vector<float>& ts);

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
