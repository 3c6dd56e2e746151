#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "effects/effect.hpp"
#include "engine/run.hpp"
#include "motion/duration.hpp"
#include "motion/geometry.hpp"

namespace tdr::engine {

namespace {

CoreError grid_error(std::string detail) { return CoreError::make(ErrorKind::InvalidGrid, std::move(detail)); }

// Replaces the targets of the specs whose icon is on the desktop with free
// grid cells; icons that do not move keep their cells.
CoreResult<Unit> snap_to_grid(backend::DesktopBackend& backend, std::vector<IconAnimationSpec>& specs,
                              const std::vector<backend::IconSnapshot>& icons) {
  std::set<std::string> spec_ids;
  for (const IconAnimationSpec& s : specs) {
    if (!spec_ids.insert(s.id).second) return fail(grid_error("duplicate animation icon " + s.id));
  }
  auto info = backend.desktop_info(icons);
  if (!info) return fail(std::move(info).error());
  auto grids = motion::validate_grids_for_placement(std::move(info->grids));
  if (!grids) return fail(std::move(grids).error());

  std::set<std::string> on_desktop;
  std::vector<Point> stationary;
  for (const backend::IconSnapshot& icon : icons) {
    on_desktop.insert(icon.id);
    if (!spec_ids.count(icon.id)) stationary.push_back(icon.position);
  }
  std::vector<motion::SnapRequest> requests;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!on_desktop.count(specs[i].id)) continue;
    requests.push_back({specs[i].id, specs[i].target});
    which.push_back(i);
  }
  auto cells = motion::snap_targets(*grids, stationary, requests);
  if (!cells) return fail(std::move(cells).error());
  for (std::size_t k = 0; k < which.size(); ++k) specs[which[k]].target = (*cells)[k];
  return Unit{};
}

}  // namespace

CoreResult<PlanOutput> plan(backend::DesktopBackend& backend, std::vector<IconAnimationSpec> specs,
                            const AnimationOptions& options, Instant now) {
  auto icons = backend.list_icons();
  if (!icons) return fail(std::move(icons).error());

  if (options.snap_to_grid && !specs.empty() && !icons->empty()) {
    const bool any_on_desktop = std::any_of(specs.begin(), specs.end(), [&](const IconAnimationSpec& s) {
      return std::any_of(icons->begin(), icons->end(), [&](const backend::IconSnapshot& i) { return i.id == s.id; });
    });
    if (any_on_desktop) {
      auto snapped = snap_to_grid(backend, specs, *icons);
      if (!snapped) return fail(std::move(snapped).error());
    }
  }

  // std::map keeps the ids in ascending byte order, the order the stationary
  // icons are drawn in.
  std::map<std::string, Point> positions;
  for (const backend::IconSnapshot& icon : *icons) positions.insert_or_assign(icon.id, icon.position);

  PlanOutput out;
  for (IconAnimationSpec& spec : specs) {
    if (spec.effect) {
      auto valid = effects::validate(*spec.effect);
      if (!valid) return fail(std::move(valid).error());
    }
    // An id already claimed by an earlier spec is missing the second time.
    auto it = positions.find(spec.id);
    if (it == positions.end()) {
      out.missing.push_back(std::move(spec.id));
      continue;
    }
    const Point origin = it->second;
    positions.erase(it);
    auto duration = motion::resolve(spec.duration, origin, spec.target);
    if (!duration) return fail(std::move(duration).error());
    AnimationPlan p;
    p.id = std::move(spec.id);
    p.curve_x = std::move(spec.curve_x);
    p.curve_y = std::move(spec.curve_y);
    p.effect = share_effect(std::move(spec.effect));
    p.set_duration(*duration);
    p.start = now;
    p.origin = origin;
    p.current = origin;
    p.target = spec.target;
    out.plans.push_back(std::move(p));
  }
  out.stationary.reserve(positions.size());
  for (auto& [id, pos] : positions) out.stationary.push_back({id, pos});
  return out;
}

std::shared_ptr<const effects::Effect> share_effect(std::optional<effects::Effect> effect) {
  if (!effect) return nullptr;
  return std::make_shared<const effects::Effect>(std::move(*effect));
}

std::optional<effects::Effect> effect_of(const AnimationPlan& plan) {
  if (!plan.effect) return std::nullopt;
  return *plan.effect;
}

float secs_f32(Instant span) {
  const std::int64_t ns = span.count();
  const std::int64_t secs = ns / 1'000'000'000;
  const std::int64_t frac = ns % 1'000'000'000;
  return static_cast<float>(secs) + static_cast<float>(frac) / 1e9f;
}

namespace {

// Normalized time of a plan not yet arrived, `elapsed` seconds after its
// start.
inline float time_after(const AnimationPlan& plan, float elapsed) {
  const float d = plan.duration_secs;
  if (d <= 0.0f) return 1.0f;
  return std::min(1.0f, elapsed / d);
}

std::int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  // 2^31 is exact in f32; everything at or above it is out of range.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Below 2^23 in magnitude a float may have a fraction: the conversion
// truncates exactly and the fraction left over is exact too (both have the
// same sign and the integer part is at least half the value). At or above
// 2^23 every float is whole already.
inline std::int32_t round_half_away(float v) {
  if (std::fabs(v) < 8388608.0f) {  // NaN fails this
    const std::int32_t whole = static_cast<std::int32_t>(v);
    const float frac = v - static_cast<float>(whole);
    return whole + (frac >= 0.5f ? 1 : 0) - (frac <= -0.5f ? 1 : 0);
  }
  return saturate_i32(v);
}

constexpr std::size_t kPrefetchAhead = 6;

inline Point position_at(const AnimationPlan& plan, float t) {
  const float ex = plan.curve_x.eval(t);
  const float ey = plan.curve_y.eval(t);
  const float ox = static_cast<float>(plan.origin.x), oy = static_cast<float>(plan.origin.y);
  const float tx = static_cast<float>(plan.target.x), ty = static_cast<float>(plan.target.y);
  const float x = (tx - ox) * ex + ox;
  const float y = (ty - oy) * ey + oy;
  return {round_half_away(x), round_half_away(y)};
}

}  // namespace

float normalized_time(const AnimationPlan& plan, Instant now) {
  if (plan.is_final) return 1.0f;
  return time_after(plan, secs_f32(now - plan.start));
}

std::int32_t round_to_i32(float v) { return round_half_away(v); }

Point evaluate(const AnimationPlan& plan, float t) { return position_at(plan, t); }

TickTotals advance_plans(std::vector<AnimationPlan>& plans, Instant now, std::int64_t tolerance, float elapsed,
                         std::vector<backend::FrameEntry>& frame, std::vector<IconAnimationState>& snapshot,
                         std::vector<std::string>& newly_final) {
  newly_final.clear();
  const auto near = [&](std::int32_t a, std::int32_t b) {
    const std::int64_t d = std::int64_t{a} - b;
    return (d < 0 ? -d : d) < tolerance;
  };
  // The plans of a run share one start: its seconds are worked out once.
  Instant since_start = plans.empty() ? Instant{0} : plans.front().start;
  float since_secs = secs_f32(now - since_start);
  TickTotals totals;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    AnimationPlan& p = plans[i];
#if defined(__GNUC__)
    // The plans are read in order; asking for one a few ahead hides most of
    // the wait for memory that the hardware's own prefetching leaves.
    if (i + kPrefetchAhead < plans.size()) {
      const char* ahead = reinterpret_cast<const char*>(&plans[i + kPrefetchAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
    }
#endif
    float t = 1.0f;
    if (!p.is_final) {
      if (p.start != since_start) {
        since_start = p.start;
        since_secs = secs_f32(now - since_start);
      }
      t = time_after(p, since_secs);
      const Point at = position_at(p, t);
      // Early arrival within the tolerance only for icons without an effect:
      // an effect runs its whole course.
      if (t >= 1.0f || (near(p.target.x, at.x) && near(p.target.y, at.y) && !p.effect)) {
        p.current = p.target;
        p.is_final = true;
        t = 1.0f;
        newly_final.push_back(p.id);
      } else {
        p.current = at;
        ++totals.active;
      }
    }
    totals.progress_sum += t;
    backend::FrameEntry& f = frame[i];
    f.position = p.current;
    f.t = t;
    f.elapsed_seconds = elapsed;
    IconAnimationState& s = snapshot[i];
    s.origin = p.origin;
    s.current = p.current;
    s.target = p.target;
    s.t = t;
    s.is_final = p.is_final;
  }
  return totals;
}

void align_ids(std::vector<IconAnimationState>& snapshot, const std::vector<AnimationPlan>& plans) {
  if (snapshot.size() != plans.size()) snapshot.resize(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (snapshot[i].id != plans[i].id) snapshot[i].id = plans[i].id;
  }
}

Instant tick_period(std::optional<std::uint32_t> tick_hz) {
  if (!tick_hz) return std::chrono::milliseconds(10);
  const std::uint32_t hz = *tick_hz == 0 ? 1 : *tick_hz;
  const double secs = 1.0 / static_cast<double>(hz);
  if (secs < std::ldexp(1.0, -31)) return Instant{0};
  const auto span = TimeSpan::from_secs(secs);  // at most 1 s: always representable
  return Instant{static_cast<std::int64_t>(span->as_nanos_saturating())};
}

std::int64_t position_tolerance(std::optional<std::int32_t> tolerance_px) {
  if (!tolerance_px) return 10;
  const std::int64_t v = *tolerance_px;
  return v < 0 ? -v : v;
}

std::vector<IconAnimationState> snapshot_of(const std::vector<AnimationPlan>& plans, Instant now) {
  std::vector<IconAnimationState> out;
  out.reserve(plans.size());
  for (const AnimationPlan& p : plans) {
    out.push_back({p.id, p.origin, p.current, p.target, normalized_time(p, now), p.is_final});
  }
  return out;
}

}  // namespace tdr::engine
