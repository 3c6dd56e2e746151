// Engine timing: what one tick costs with a large desktop, and how long a
// read-only request waits while an animation runs.
//
// 1. Tick cost. A real run through engine::Controller over a backend that
//    draws nothing: it lists 10,000 icons, accepts the overlay session and
//    answers every commit_overlay_frame at once. The run uses the system
//    clock with a zero tick period (tick_hz = u32 max), so ticks run
//    back-to-back; the backend stamps every commit with steady_clock, and the
//    time between two consecutive commits is one full tick: publishing the
//    previous tick's progress and snapshot, its callbacks, waiting on an
//    empty command channel, curve evaluation of both axes for every plan,
//    building the 10,000-entry frame and the commit call itself. The first
//    frame and the first few ticks are left out. Durations are 5-10 s and the
//    tolerance 0, so no icon arrives while ticks are collected; the run is
//    then stopped in place.
//
//    A second table splits one tick into its pieces by running the same
//    steps through run.hpp's public functions in a loop (plan, advance_plans,
//    HandleState::exchange_tick / emit_tick).
//    It mirrors the tick loop rather than being it; the first table is the
//    one that counts.
//
// 2. Read-only latency. A 100 Hz run over a few icons; another thread calls
//    Controller::get_flags at random moments (uniform 0-20 ms apart) and
//    times each call. The worker only looks at commands between frames, so a
//    request waits for at most the rest of the current frame's work plus its
//    own. The same requests against an idle worker are shown for reference.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "engine/clock.hpp"
#include "engine/controller.hpp"
#include "engine/handle.hpp"
#include "engine/run.hpp"
#include "engine/types.hpp"
#include "engine/worker.hpp"
#include "motion/curve.hpp"
#include "motion/duration.hpp"

using namespace tdr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kManyIcons = 10'000;
constexpr std::size_t kTickRounds = 3;
constexpr std::size_t kTicksPerRound = 600;
constexpr std::size_t kWarmupTicks = 5;  // intervals left out after the first frame

constexpr std::size_t kLatencyRounds = 3;

volatile float g_floor_sink;
constexpr std::size_t kRequestsPerRound = 300;
constexpr std::size_t kLatencyIcons = 50;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Nearest-rank percentile of an already sorted sample.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const double rank = p / 100.0 * static_cast<double>(sorted.size());
  std::size_t i = rank <= 1.0 ? 0 : static_cast<std::size_t>(std::ceil(rank)) - 1;
  if (i >= sorted.size()) i = sorted.size() - 1;
  return sorted[i];
}

// Ids as the desktop backend makes them: four lower-case hex digits per
// UTF-16 code unit of the file name, so "document 00042.txt" becomes a
// 72-character id and every copy of one allocates.
std::string icon_id(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "document %05zu.txt", i);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const char* c = name; *c; ++c) {
    const auto unit = static_cast<unsigned char>(*c);  // ASCII: one code unit each
    id += "00";
    id += kHex[unit >> 4];
    id += kHex[unit & 15];
  }
  return id;
}

motion::Point grid_cell(std::size_t i, std::int32_t origin_x) {
  return {origin_x + static_cast<std::int32_t>(i % 100) * 75, 10 + static_cast<std::int32_t>(i / 100) * 90};
}

// What the backend shares with the bench thread. Written by the worker only
// inside commit_overlay_frame; the bench thread reads the stamps after the
// run has finished.
struct Probe {
  std::size_t icons = 0;
  std::vector<Clock::time_point> stamps;  // capacity fixed up front, never grows
  std::atomic<std::size_t> commits{0};
  std::atomic<std::size_t> frame_size{0};
  std::atomic<std::size_t> flag_reads{0};
};

// A backend that draws nothing: it lists `icons` icons, accepts every
// overlay call and does no work in commit_overlay_frame beyond a timestamp.
class NullBackend final : public backend::DesktopBackend {
 public:
  explicit NullBackend(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  CoreResult<std::vector<backend::IconSnapshot>> list_icons() override {
    std::vector<backend::IconSnapshot> out;
    out.reserve(probe_->icons);
    for (std::size_t i = 0; i < probe_->icons; ++i) {
      backend::IconSnapshot s;
      s.id = icon_id(i);
      s.display_name = "document " + std::to_string(i) + ".txt";
      s.path = "C:\\Users\\bench\\Desktop\\" + s.display_name;
      s.position = grid_cell(i, 10);
      out.push_back(std::move(s));
    }
    return out;
  }
  CoreResult<std::uint32_t> get_flags() override {
    probe_->flag_reads.fetch_add(1, std::memory_order_relaxed);
    return std::uint32_t{0x40200225};
  }
  CoreResult<Unit> apply_flags(std::uint32_t, std::uint32_t) override { return Unit{}; }
  CoreResult<std::vector<std::string>> set_positions(const std::vector<backend::Move>&) override {
    return std::vector<std::string>{};
  }
  CoreResult<std::vector<motion::MonitorInfo>> list_monitors() override {
    return std::vector<motion::MonitorInfo>{};
  }
  CoreResult<motion::DesktopInfo> desktop_info(const std::vector<backend::IconSnapshot>&) override {
    return fail(CoreError::make(ErrorKind::UnsupportedPlatform));
  }
  CoreResult<Unit> begin_overlay_session(std::vector<backend::OverlayInstance>,
                                         const backend::OverlayFeatures&) override {
    return Unit{};
  }
  CoreResult<Unit> commit_overlay_positions(const std::vector<backend::Move>&) override { return Unit{}; }
  CoreResult<Unit> commit_overlay_frame(const std::vector<backend::FrameEntry>& frame) override {
    const auto now = Clock::now();
    const std::size_t n = probe_->commits.load(std::memory_order_relaxed);
    if (n < probe_->stamps.size()) probe_->stamps[n] = now;
    probe_->frame_size.store(frame.size(), std::memory_order_relaxed);
    probe_->commits.store(n + 1, std::memory_order_release);
    return Unit{};
  }
  void discard_prepared_session() override {}
  CoreResult<Unit> poll_prepared_session() override { return Unit{}; }
  CoreResult<std::unique_ptr<backend::SceneRenderer>> prepare_scene(const backend::Canvas&,
                                                                    std::vector<backend::OverlayInstance>,
                                                                    const backend::OverlayFeatures&) override {
    return fail(CoreError::make(ErrorKind::UnsupportedPlatform));
  }
  CoreResult<backend::CapturedFrame> capture_overlay_frame(double) override {
    return fail(CoreError::make(ErrorKind::UnsupportedPlatform));
  }
  CoreResult<Unit> set_real_icons_visible(bool) override { return Unit{}; }
  CoreResult<Unit> poll_overlay() override { return Unit{}; }
  CoreResult<backend::FinalCommitOutcome> finalize_overlay_session(const std::vector<backend::Move>&) override {
    return backend::FinalCommitOutcome{};
  }
  CoreResult<backend::SnapshotResult> render_overlay_snapshot(std::uint32_t, std::uint32_t, float,
                                                              const std::vector<backend::Move>&,
                                                              const backend::OverlayFeatures&) override {
    return fail(CoreError::make(ErrorKind::UnsupportedPlatform));
  }

 private:
  std::shared_ptr<Probe> probe_;
};

// The curve mix: closed-form easings, a cubic Bezier and sampled keyframe
// tables (bounce, overshoot).
std::vector<motion::Curve> curve_mix() {
  std::vector<motion::Curve> curves;
  curves.push_back(motion::Curve::easing(motion::Easing::EaseInOut));
  auto bounce = motion::bounce(3, 0.5f);
  if (bounce) curves.emplace_back(*bounce);
  else std::fprintf(stderr, "bounce() failed: %s\n", bounce.error().message().c_str());
  curves.push_back(motion::Curve::easing(motion::Easing::Linear));
  auto bez = motion::cubic_bezier(0.25f, 0.1f, 0.25f, 1.0f);
  if (bez) curves.push_back(*bez);
  auto over = motion::overshoot(1.7f);
  if (over) curves.emplace_back(*over);
  curves.push_back(motion::Curve::easing(motion::Easing::CubicInOut));
  return curves;
}

std::vector<engine::IconAnimationSpec> make_specs(std::size_t n, std::uint64_t min_ms, std::uint64_t max_ms,
                                                  std::mt19937& rng) {
  const std::vector<motion::Curve> curves = curve_mix();
  std::uniform_int_distribution<std::uint64_t> dur(min_ms, max_ms);
  std::vector<engine::IconAnimationSpec> specs;
  specs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    engine::IconAnimationSpec s;
    s.id = icon_id(i);
    s.target = grid_cell(n - 1 - i, 40);
    s.duration = motion::Duration::fixed(TimeSpan::from_millis(dur(rng)));
    s.curve_x = curves[i % curves.size()];
    s.curve_y = curves[(i + 2) % curves.size()];
    specs.push_back(std::move(s));
  }
  return specs;
}

struct Stats {
  double p50 = 0, p99 = 0, max = 0, mean = 0;
  std::size_t n = 0;
};

Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.p50 = percentile(v, 50);
  s.p99 = percentile(v, 99);
  s.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

// ---------------------------------------------------------------------------
// 1. One tick of 10,000 icons through the real engine.

struct TickRound {
  Stats tick;  // ms
  std::size_t frame_size = 0;
  std::size_t arrived = 0;
  std::size_t tick_callbacks = 0;
  bool ok = false;
};

TickRound tick_round(std::uint32_t seed) {
  TickRound out;
  auto probe = std::make_shared<Probe>();
  probe->icons = kManyIcons;
  probe->stamps.resize(kTicksPerRound + 1);  // the first frame, then the ticks

  auto spawned = engine::Controller::spawn(std::make_unique<NullBackend>(probe), engine::system_clock());
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().message().c_str());
    return out;
  }
  std::unique_ptr<engine::Controller> controller = std::move(spawned).value();

  std::mt19937 rng(seed);
  engine::AnimationOptions options;
  options.tick_hz = std::numeric_limits<std::uint32_t>::max();  // zero period: ticks back-to-back
  options.position_tolerance_px = 0;                            // only t >= 1 ends an icon
  auto handle = controller->animate(make_specs(kManyIcons, 5'000, 10'000, rng), options);
  if (!handle) {
    std::fprintf(stderr, "animate failed: %s\n", handle.error().message().c_str());
    return out;
  }
  std::shared_ptr<engine::HandleState> state = std::move(handle).value();
  // A trivial callback of each kind, so that the dispatch is part of the tick.
  std::atomic<std::size_t> arrived{0}, ticks{0};
  state->on_icon_complete([&](const std::string&) { arrived.fetch_add(1, std::memory_order_relaxed); });
  state->on_tick([&](const engine::TickContext&) { ticks.fetch_add(1, std::memory_order_relaxed); });

  while (probe->commits.load(std::memory_order_acquire) < probe->stamps.size() && state->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  state->stop(engine::StopMode::LeaveInPlace);
  const engine::FinishReason reason = state->wait();
  controller.reset();

  const std::size_t recorded = std::min(probe->commits.load(), probe->stamps.size());
  std::vector<double> per_tick;
  for (std::size_t k = 1 + kWarmupTicks; k < recorded; ++k)
    per_tick.push_back(ms_between(probe->stamps[k - 1], probe->stamps[k]));
  out.tick = stats_of(std::move(per_tick));
  out.frame_size = probe->frame_size.load();
  out.arrived = arrived.load();
  out.tick_callbacks = ticks.load();
  out.ok = reason.kind == engine::FinishReason::Kind::Stopped && recorded == probe->stamps.size();
  if (!out.ok) std::fprintf(stderr, "tick round ended early: %s\n", reason.debug().c_str());
  return out;
}

// ---------------------------------------------------------------------------
// 1, floor. The least a tick can cost: the same 10,000 icons' curves, both
// axes, evaluated at their normalized times in a plain loop over two arrays
// of curves. No plans, no rounding, no frame, no publishing. The times are
// those of a run's first few hundred milliseconds, like the engine run's, and
// are written outside the timed loop.

Stats floor_round(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<engine::IconAnimationSpec> specs = make_specs(kManyIcons, 5'000, 10'000, rng);
  std::vector<motion::Curve> xs, ys;
  std::vector<float> secs;
  for (const engine::IconAnimationSpec& s : specs) {
    xs.push_back(s.curve_x);
    ys.push_back(s.curve_y);
    secs.push_back(static_cast<float>(std::get<motion::FixedDuration>(s.duration.form).length.as_secs_f64()));
  }
  std::vector<float> ts(kManyIcons);
  std::vector<double> per_tick;
  float sink = 0.0f;
  for (std::size_t tick = 0; tick < kTicksPerRound; ++tick) {
    const float elapsed = static_cast<float>(tick) * 0.0006f;  // 0.6 ms a tick
    for (std::size_t i = 0; i < kManyIcons; ++i) ts[i] = std::min(1.0f, elapsed / secs[i]);
    const auto a = Clock::now();
    float sx = 0.0f, sy = 0.0f;
    for (std::size_t i = 0; i < kManyIcons; ++i) {
      sx += xs[i].eval(ts[i]);
      sy += ys[i].eval(ts[i]);
    }
    const auto b = Clock::now();
    sink += sx + sy;
    if (tick >= kWarmupTicks) per_tick.push_back(ms_between(a, b));
  }
  g_floor_sink = sink;
  return stats_of(std::move(per_tick));
}

// ---------------------------------------------------------------------------
// 1b. The same tick, piece by piece, through run.hpp's public functions.

struct Pieces {
  std::vector<double> advance, commit, publish, total;  // ms per tick
};

void tick_pieces(std::uint32_t seed, std::size_t ticks, Pieces& out) {
  auto probe = std::make_shared<Probe>();
  probe->icons = kManyIcons;
  NullBackend backend(probe);
  std::shared_ptr<engine::Clock> clock = engine::system_clock();
  std::mt19937 rng(seed);
  engine::AnimationOptions options;
  options.position_tolerance_px = 0;
  auto planned = engine::plan(backend, make_specs(kManyIcons, 5'000, 10'000, rng), options, clock->now());
  if (!planned) {
    std::fprintf(stderr, "plan failed: %s\n", planned.error().message().c_str());
    return;
  }
  std::vector<engine::AnimationPlan> plans = std::move(planned->plans);
  const engine::Instant start = clock->now();
  for (auto& p : plans) p.start = start;
  const std::int64_t tolerance = engine::position_tolerance(options.position_tolerance_px);
  auto state = std::make_shared<engine::HandleState>(nullptr);
  state->on_tick([](const engine::TickContext&) {});

  std::vector<std::string> newly_final;
  std::vector<backend::FrameEntry> frame;
  for (const engine::AnimationPlan& p : plans) frame.push_back({p.id, p.current, 0.0f, 0.0f});
  std::vector<engine::IconAnimationState> snapshot, other;
  engine::align_ids(snapshot, plans);
  engine::align_ids(other, plans);
  state->reset_for_run({}, std::move(other));
  std::uint64_t finalized = 0;

  for (std::size_t tick = 0; tick < ticks + kWarmupTicks; ++tick) {
    const auto c0 = Clock::now();
    const engine::Instant now = clock->now();
    const engine::TickTotals totals =
        engine::advance_plans(plans, now, tolerance, engine::secs_f32(now - start), frame, snapshot, newly_final);
    const auto c1 = Clock::now();
    (void)static_cast<backend::DesktopBackend&>(backend).commit_overlay_frame(frame);
    const auto c2 = Clock::now();
    finalized += newly_final.size();
    const float progress = totals.progress_sum / static_cast<float>(plans.size());
    state->exchange_tick(progress, snapshot);
    state->emit_tick(newly_final, engine::TickContext{std::chrono::duration<double>(now - start).count(), progress,
                                                      totals.active, finalized});
    const auto c3 = Clock::now();
    if (tick < kWarmupTicks) continue;
    out.advance.push_back(ms_between(c0, c1));
    out.commit.push_back(ms_between(c1, c2));
    out.publish.push_back(ms_between(c2, c3));
    out.total.push_back(ms_between(c0, c3));
  }
}

// ---------------------------------------------------------------------------
// 2. get_flags latency between the frames of a 100 Hz run.

struct LatencyRound {
  Stats latency;     // ms
  double ticks_per_s = 0;
  std::size_t over_frame = 0;  // requests that took longer than 10 ms
  bool ok = false;
};

std::vector<double> issue_requests(engine::Controller& controller, std::mt19937& rng, std::uint32_t max_gap_us,
                                   std::size_t count) {
  std::uniform_int_distribution<std::uint32_t> gap(0, max_gap_us);
  std::vector<double> times;
  times.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
    const auto a = Clock::now();
    auto flags = controller.get_flags();
    const auto b = Clock::now();
    if (!flags) {
      std::fprintf(stderr, "get_flags failed: %s\n", flags.error().message().c_str());
      continue;
    }
    times.push_back(ms_between(a, b));
  }
  return times;
}

LatencyRound latency_round(std::uint32_t seed, bool animate) {
  LatencyRound out;
  auto probe = std::make_shared<Probe>();
  probe->icons = kLatencyIcons;
  auto spawned = engine::Controller::spawn(std::make_unique<NullBackend>(probe), engine::system_clock());
  if (!spawned) return out;
  std::unique_ptr<engine::Controller> controller = std::move(spawned).value();
  std::mt19937 rng(seed);

  std::shared_ptr<engine::HandleState> state;
  if (animate) {
    engine::AnimationOptions options;
    options.tick_hz = 100;
    auto handle = controller->animate(make_specs(kLatencyIcons, 60'000, 60'000, rng), options);
    if (!handle) return out;
    state = std::move(handle).value();
    // Let the first frame go out before the first request.
    while (probe->commits.load() < 2 && state->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const std::size_t commits_before = probe->commits.load();
  const auto t0 = Clock::now();
  std::vector<double> times = issue_requests(*controller, rng, animate ? 20'000 : 2'000, kRequestsPerRound);
  const auto t1 = Clock::now();
  const std::size_t commits_after = probe->commits.load();

  if (animate) {
    out.ok = state->is_running();  // still ticking when the last request came back
    state->stop(engine::StopMode::LeaveInPlace);
    state->wait();
    out.ticks_per_s = static_cast<double>(commits_after - commits_before) / (ms_between(t0, t1) / 1000.0);
  } else {
    out.ok = true;
  }
  controller.reset();
  for (double t : times)
    if (t > 10.0) ++out.over_frame;
  out.latency = stats_of(std::move(times));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // "ticks": only the first table and its floor (for a profiler).
  const bool ticks_only = argc > 1 && std::string(argv[1]) == "ticks";
  std::printf("tandril engine bench: %u hardware threads (std::thread::hardware_concurrency)\n\n",
              std::thread::hardware_concurrency());

  // 1. -------------------------------------------------------------------
  std::printf("1. One tick, %zu animated icons, null backend, real engine run (ticks back-to-back)\n",
              kManyIcons);
  std::printf("   per-tick time = steady_clock gap between consecutive commit_overlay_frame calls;\n");
  std::printf("   %zu ticks per round, first frame + %zu ticks left out; target <= 0.3 ms median\n", kTicksPerRound,
              kWarmupTicks);
  std::printf("   floor = the same curves of both axes evaluated at the same kind of times in a plain loop,\n");
  std::printf("   measured right after each round\n\n");
  std::printf("   %-6s %8s %10s %10s %10s %10s %8s %8s %10s %7s\n", "round", "ticks", "median ms", "p99 ms", "max ms",
              "mean ms", "frame", "arrived", "floor ms", "ratio");
  std::vector<double> all_medians, all_p99, all_ratios;
  for (std::size_t r = 0; r < kTickRounds; ++r) {
    const TickRound t = tick_round(1000 + static_cast<std::uint32_t>(r));
    const Stats f = floor_round(1000 + static_cast<std::uint32_t>(r));
    std::printf("   %-6zu %8zu %10.3f %10.3f %10.3f %10.3f %8zu %8zu %10.3f %7.2f%s\n", r + 1, t.tick.n, t.tick.p50,
                t.tick.p99, t.tick.max, t.tick.mean, t.frame_size, t.arrived, f.p50, t.tick.p50 / f.p50,
                t.ok ? "" : "  (incomplete)");
    all_medians.push_back(t.tick.p50);
    all_p99.push_back(t.tick.p99);
    all_ratios.push_back(t.tick.p50 / f.p50);
  }
  std::sort(all_medians.begin(), all_medians.end());
  std::sort(all_p99.begin(), all_p99.end());
  std::sort(all_ratios.begin(), all_ratios.end());
  std::printf("   median of round medians %.3f ms (%.2fx the floor), worst p99 %.3f ms -> target %s (by median)\n\n",
              all_medians[all_medians.size() / 2], all_ratios[all_ratios.size() / 2], all_p99.back(),
              all_medians[all_medians.size() / 2] <= 0.3 ? "met" : "NOT met");
  if (ticks_only) return 0;

  // 1b. ------------------------------------------------------------------
  std::printf("1b. The same tick split into pieces (run.hpp functions in a loop mirroring the tick)\n\n");
  // On a thread of its own, like the worker (its allocations then go to a
  // per-thread malloc arena rather than the main one).
  Pieces pieces;
  std::thread([&] {
    for (std::size_t r = 0; r < kTickRounds; ++r) tick_pieces(2000 + static_cast<std::uint32_t>(r), 300, pieces);
  }).join();
  const auto row = [](const char* name, const std::vector<double>& v) {
    const Stats s = stats_of(v);
    std::printf("   %-38s %10.3f %10.3f\n", name, s.p50, s.p99);
  };
  std::printf("   %-38s %10s %10s\n", "piece", "median ms", "p99 ms");
  row("advance_plans: curves, frame, snapshot", pieces.advance);
  row("commit_overlay_frame (null backend)", pieces.commit);
  row("exchange_tick + emit_tick", pieces.publish);
  row("total", pieces.total);
  std::printf("\n");

  // 2. -------------------------------------------------------------------
  std::printf("2. get_flags latency, %zu icons, %zu requests per round at random moments\n", kLatencyIcons,
              kRequestsPerRound);
  std::printf("   (uniform 0-20 ms apart during a 100 Hz run; 0-2 ms apart when idle); target p99 <= 10 ms\n\n");
  std::printf("   %-14s %6s %10s %10s %10s %10s %8s %9s\n", "round", "n", "p50 ms", "p99 ms", "max ms", "mean ms",
              ">10 ms", "ticks/s");
  double worst_p99 = 0;
  for (std::size_t r = 0; r < kLatencyRounds; ++r) {
    const LatencyRound l = latency_round(3000 + static_cast<std::uint32_t>(r), true);
    std::printf("   %-14s %6zu %10.3f %10.3f %10.3f %10.3f %8zu %9.1f%s\n", ("100 Hz #" + std::to_string(r + 1)).c_str(),
                l.latency.n, l.latency.p50, l.latency.p99, l.latency.max, l.latency.mean, l.over_frame, l.ticks_per_s,
                l.ok ? "" : "  (run ended early)");
    worst_p99 = std::max(worst_p99, l.latency.p99);
  }
  {
    const LatencyRound l = latency_round(4000, false);
    std::printf("   %-14s %6zu %10.3f %10.3f %10.3f %10.3f %8zu %9s\n", "idle worker", l.latency.n, l.latency.p50,
                l.latency.p99, l.latency.max, l.latency.mean, l.over_frame, "-");
  }
  std::printf("   worst p99 during a run %.3f ms -> target %s\n", worst_p99, worst_p99 <= 10.0 ? "met" : "NOT met");
  return 0;
}
