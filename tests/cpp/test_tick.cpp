// The tick loop on a manual clock: timing, arrival, the ways a run ends and
// the final commit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "engine/run.hpp"
#include "scripted_backend.hpp"

using namespace tdr;
using namespace tdr::engine;
using namespace tdr::test;

namespace {

// Returns the commits made by ticks only, so index k is tick k + 1. Without the erase, each count
// and time below would be off by the frame that is committed before the run starts.
std::vector<Call> ticks_of(Script& s) {
  auto frames = s.calls_of("commit_overlay_frame");
  if (!frames.empty()) frames.erase(frames.begin());  // the first frame, before the start
  return frames;
}

Instant ms(std::int64_t v) { return std::chrono::milliseconds(v); }

}  // namespace

TEST(Tick, EvaluateRoundsHalfAwayFromZeroAndSaturates) {
  AnimationPlan p;
  p.curve_x = motion::Curve::easing(motion::Easing::Linear);
  p.curve_y = p.curve_x;
  struct Case {
    motion::Point origin, target;
    float t;
    motion::Point expect;
  };
  // In the last row the distance is about 2^32. Its x ends at 2^31, one past the largest i32, and
  // is held at 2147483647; its y ends at -2^31, which still fits. The lower bound is written as
  // -2147483647 - 1 because 2147483648 does not fit an int literal.
  const std::vector<Case> cases = {
      {{0, 0}, {5, -5}, 0.5f, {3, -3}},  // 2.5 and -2.5 round away from zero
      {{0, 0}, {100, 100}, 1.0f, {100, 100}},
      // i32 extremes: the f32 arithmetic leaves the range and saturates.
      {{-2147483647 - 1, 2147483647}, {2147483647, -2147483647 - 1}, 1.0f, {2147483647, -2147483647 - 1}},
  };
  for (const Case& c : cases) {
    p.origin = c.origin;
    p.target = c.target;
    EXPECT_EQ(evaluate(p, c.t), c.expect);
  }
  // A curve may leave the range 0 to 1 by any amount. Here it is 1e30 at t = 1, so 10 px become
  // 1e31 and -10 px become -1e31, and both axes must stop at their bounds.
  auto wild = motion::build_keyframe_curve({{0, 0}, {1, 1e30f}}, motion::KeyframeInterp::Linear);
  p.curve_x = *wild;
  p.curve_y = *wild;
  p.origin = {0, 0};
  p.target = {10, -10};
  EXPECT_EQ(evaluate(p, 1.0f), (motion::Point{2147483647, -2147483647 - 1}));
}

TEST(Tick, RoundingMatchesStdRoundThenSaturation) {
  // The reference: std::round, then NaN to 0 and out-of-range values to the
  // nearest bound.
  const auto reference = [](float v) -> std::int32_t {
    const float r = std::round(v);
    if (std::isnan(r)) return 0;
    if (r >= 2147483648.0f) return 2147483647;
    if (r < -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(r);
  };
  // Halves, the floats next to them, the 2^23 and 2^31 boundaries.
  std::vector<float> values = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f,
                               8388607.5f, -8388607.5f, 8388608.0f, 16777215.0f, 2147483520.0f, 2147483648.0f,
                               -2147483648.0f, -2147483904.0f, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  // Runs through 0.5, 2, 6.5, 20, 60.5 and so on, alternating between halves and whole numbers
  // while growing threefold.
  for (float half = 0.5f; half < 1e7f; half = half * 3.0f + 0.5f) {
    for (float v : {half, -half}) {
      values.push_back(v);
      values.push_back(std::nextafter(v, 0.0f));
      // v * 2 lies further from zero for either sign, so this is the neighbour on the outer side
      // and the line above gives the inner one.
      values.push_back(std::nextafter(v, v * 2.0f));
    }
  }
  for (float v : values) EXPECT_EQ(round_to_i32(v), reference(v)) << v;
  // And a sweep over the bit patterns of every sign and exponent.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 40'009) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    // ASSERT stops at the first mismatch; a broken rounding would otherwise print a line for each
    // of some 107000 values.
    ASSERT_EQ(round_to_i32(v), reference(v)) << v << " bits " << bits;
  }
}

TEST(Tick, EachTickPublishesTheCommittedFrameAsTheSnapshot) {
  // Several ticks, so that both snapshot buffers the run reuses have gone
  // back and forth; icons in an order other than the desktop's.
  Rig<ManualClock> rig;
  rig.script->icons = {icon("c", 0, 0), icon("a", 10, 100), icon("b", 300, 20)};
  rig.start();
  AnimationOptions o;
  // Icon "a" starts 2 px from its target, which is inside this tolerance, so it is final on the
  // first tick while the others still move.
  o.position_tolerance_px = 3;
  std::vector<std::vector<IconAnimationState>> seen;
  auto h = rig.animate({spec("b", {0, 0}, 80ms), spec("c", {100, 50}, 35ms), spec("a", {10, 102}, 60ms)}, o,
                       [&](const auto& held) {
                         // Registered in the setup callback, before the first tick, or the counts
                         // compared below would differ. The lambda keeps only a raw pointer and so
                         // takes no part in owning the handle it is attached to.
                         held->on_tick([&, h = held.get()](const TickContext&) { seen.push_back(h->snapshot()); });
                       });
  EXPECT_EQ(h->wait(), FinishReason::completed());
  const std::vector<Call> frames = ticks_of(*rig.script);
  ASSERT_EQ(seen.size(), frames.size());
  // "b" needs 80 ms, which is eight ticks of 10 ms, so there are enough snapshots for a reused
  // buffer to show stale data.
  ASSERT_GE(seen.size(), 5u);
  const std::vector<std::string> ids = {"b", "c", "a"};
  const std::vector<motion::Point> origins = {{300, 20}, {0, 0}, {10, 100}};
  const std::vector<motion::Point> targets = {{0, 0}, {100, 50}, {10, 102}};
  for (std::size_t k = 0; k < seen.size(); ++k) {
    ASSERT_EQ(seen[k].size(), 3u);
    ASSERT_EQ(frames[k].frame.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const IconAnimationState& s = seen[k][i];
      const FrameEntry& f = frames[k].frame[i];
      EXPECT_EQ(s.id, ids[i]) << "tick " << k;
      EXPECT_EQ(f.id, ids[i]) << "tick " << k;
      EXPECT_EQ(s.origin, origins[i]);
      EXPECT_EQ(s.target, targets[i]);
      // The snapshot taken inside on_tick must already be the frame that was just committed, and
      // not the one before it.
      EXPECT_EQ(s.current, f.position) << "tick " << k << " icon " << ids[i];
      EXPECT_EQ(s.t, f.t) << "tick " << k << " icon " << ids[i];
      // Final means both that t is 1 and that the position is the target; reaching only one of the
      // two does not count.
      EXPECT_EQ(s.is_final, f.t == 1.0f && f.position == targets[i]);
      EXPECT_FLOAT_EQ(f.elapsed_seconds, 0.01f * static_cast<float>(k + 1));
    }
  }
  // "a" is within the tolerance from the start and arrives on the first
  // tick; the others move on until their time is up.
  EXPECT_TRUE(seen[0][2].is_final);
  EXPECT_FALSE(seen[0][0].is_final);
  // Between ticks 3 and 4 "b" moves from about 188 px to 150 px. Equal values would mean that an
  // old snapshot buffer had been published again.
  EXPECT_NE(seen[2][0].current, seen[3][0].current);
}

TEST(Tick, PeriodFollowsTickRate) {
  struct Case {
    std::optional<std::uint32_t> hz;
    Instant period;
  };
  // No rate means 100 Hz, and a rate of 0 is treated as 1 Hz, which avoids a division by zero.
  // Periods are whole nanoseconds: a third of a second loses its fraction, and the 0.25 ns of the
  // last row become 0.
  const std::vector<Case> cases = {
      {std::nullopt, ms(10)},
      {0, ms(1000)},
      {1000, ms(1)},
      {3, Instant{333'333'333}},
      {1'000'000'000u, Instant{1}},
      {4'000'000'000u, Instant{0}},  // below 2^-31 s
  };
  for (const Case& c : cases) EXPECT_EQ(tick_period(c.hz), c.period) << (c.hz ? *c.hz : -1);

  // And a run really ticks at that period.
  for (const std::optional<std::uint32_t> hz : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                                std::optional<std::uint32_t>{1000}}) {
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0)};
    rig.start();
    AnimationOptions o;
    o.tick_hz = hz;
    o.position_tolerance_px = 0;
    const Instant period = tick_period(hz);
    // Three periods give exactly three ticks. The rates in this loop have periods of whole
    // milliseconds, so the cast loses nothing; at 3 Hz it would cut 999999999 ns to 999 ms.
    auto h = rig.animate({spec("a", {100, 0}, std::chrono::duration_cast<std::chrono::milliseconds>(period * 3))},
                         o);
    EXPECT_EQ(h->wait(), FinishReason::completed());
    const auto ticks = ticks_of(*rig.script);
    ASSERT_EQ(ticks.size(), 3u);
    // The times are exact because the clock moves only when the run waits or a test advances it.
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].at, period * static_cast<std::int64_t>(i + 1));
  }
}

TEST(Tick, ShortDurationsArriveOnTheFirstTick) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  AnimationOptions o;
  o.position_tolerance_px = 0;
  std::vector<std::string> completed;
  auto h = rig.animate({spec("a", {500, 700}, 1ms)}, o, [&](const auto& h) {
    h->on_icon_complete([&](const std::string& id) { completed.push_back(id); });
  });
  EXPECT_EQ(h->wait(), FinishReason::completed());
  const auto ticks = ticks_of(*rig.script);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].frame.at(0).position, (motion::Point{500, 700}));
  EXPECT_EQ(ticks[0].frame.at(0).t, 1.0f);
  EXPECT_FLOAT_EQ(ticks[0].frame.at(0).elapsed_seconds, 0.01f);
  EXPECT_EQ(completed, std::vector<std::string>{"a"});
  const auto done = CaptureSink::get().named("animation finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, log::Level::Info);
  EXPECT_EQ(field(done[0], "finish"), "Completed");
  EXPECT_EQ(field(done[0], "ticks_finalized"), "1");
}

// Linear, 1000 px over 1 s at 10 ms ticks: the icon is at 10 * k px on tick k.
TEST(Tick, ToleranceDecidesEarlyArrival) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> tolerance;
    bool effect;
    std::size_t ticks;
  };
  // With a tolerance of 25 the icon is 30 px away on tick 97 and 20 px away on tick 98, where it
  // arrives. The sign of the tolerance is ignored. An effect switches early arrival off, so that
  // it can play to its end.
  const std::vector<Case> cases = {
      {"default 10", std::nullopt, false, 100},  // 10 px away is not within 10
      {"25", 25, false, 98},                     // 20 px away on tick 98
      {"negative -25", -25, false, 98},
      {"zero: only t = 1", 0, false, 100},
      {"with an effect", 25, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0)};
    rig.start();
    AnimationOptions o;
    o.position_tolerance_px = c.tolerance;
    auto s = spec("a", {1000, 0}, 1000ms);
    if (c.effect) s.effect = sprite_effect();
    auto h = rig.animate({s}, o);
    EXPECT_EQ(h->wait(), FinishReason::completed());
    const auto ticks = ticks_of(*rig.script);
    ASSERT_EQ(ticks.size(), c.ticks);
    EXPECT_EQ(ticks.back().frame[0].position, (motion::Point{1000, 0}));  // exactly at the target
    EXPECT_EQ(ticks.back().frame[0].t, 1.0f);
    if (c.ticks > 1) {
      // The tick before the last is still on the plain line, for example 970 px on tick 97 of 98.
      // The jump to the target happens only in the arriving tick.
      EXPECT_EQ(ticks[ticks.size() - 2].frame[0].position.x, 10 * static_cast<int>(c.ticks - 1));
    }
  }
  // Default tolerance: within 9 px on both axes arrives early.
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  auto h = rig.animate({spec("a", {900, 0}, 1000ms)});
  EXPECT_EQ(h->wait(), FinishReason::completed());
  EXPECT_EQ(ticks_of(*rig.script).size(), 99u);  // 891 px on tick 99 is 9 px away
}

TEST(Tick, MissedTicksAreDroppedNotReplayed) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  auto clock = rig.clock;
  // The first tick takes 35 ms.
  rig.script->on_commit = [clock](std::size_t n, const std::vector<FrameEntry>&) -> CoreResult<Unit> {
    if (n == 1) clock->advance(ms(35));
    return Unit{};
  };
  rig.start();
  AnimationOptions o;
  o.position_tolerance_px = 0;
  auto h = rig.animate({spec("a", {1000, 0}, 80ms)}, o);
  EXPECT_EQ(h->wait(), FinishReason::completed());
  std::vector<Instant> at;
  std::vector<std::int32_t> x;
  for (const Call& c : ticks_of(*rig.script)) {
    at.push_back(c.at);
    x.push_back(c.frame[0].position.x);
  }
  // The tick at 10 ms ends at 45 ms, past the deadlines 20, 30 and 40. One tick runs at once in
  // their place, and the next deadline counts from that late tick: 55, not 50.
  EXPECT_EQ(at, (std::vector<Instant>{ms(10), ms(45), ms(55), ms(65), ms(75), ms(85)}));
  // Positions follow elapsed time only.
  EXPECT_EQ(x, (std::vector<std::int32_t>{125, 563, 688, 813, 938, 1000}));
}

TEST(Tick, AnOvershootingCurveEndsExactlyAtTheTarget) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  // The curve climbs to 1.5 at half time and comes back to 1. With zero tolerance only t = 1
  // counts as arrival, although the icon passes its target between tick 3 at 90 px and tick 4 at
  // 120 px.
  auto curve = motion::build_keyframe_curve({{0, 0}, {0.5f, 1.5f}, {1, 1}}, motion::KeyframeInterp::Linear);
  AnimationOptions o;
  o.position_tolerance_px = 0;
  auto h = rig.animate({spec("a", {100, 100}, 100ms, *curve)}, o);
  EXPECT_EQ(h->wait(), FinishReason::completed());
  std::int32_t furthest = 0;
  for (const Call& c : ticks_of(*rig.script)) furthest = std::max(furthest, c.frame[0].position.x);
  // Tick 5 falls on t = 0.5, the peak, at 1.5 * 100 px. Positions between start and end are not
  // clamped to the target.
  EXPECT_EQ(furthest, 150);
  EXPECT_EQ(rig.script->calls_of("finalize_overlay_session").at(0).moves.at(0).position,
            (motion::Point{100, 100}));
  EXPECT_EQ(h->snapshot().at(0).current, (motion::Point{100, 100}));
}

TEST(Tick, TickContextAndProgress) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100)};
  rig.start();
  AnimationOptions o;
  o.position_tolerance_px = 0;
  std::vector<TickContext> ticks;
  std::vector<float> published;
  auto h = rig.animate({spec("a", {100, 0}, 5ms), spec("b", {100, 100}, 40ms)}, o, [&](const auto& held) {
    held->on_tick([&, h = held.get()](const TickContext& c) {
      ticks.push_back(c);
      // Read inside the callback and compared below with the context's value, which shows that
      // progress() is updated before on_tick is called.
      published.push_back(h->progress());
    });
  });
  EXPECT_EQ(h->wait(), FinishReason::completed());
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_DOUBLE_EQ(ticks[0].elapsed_seconds, 0.01);
  EXPECT_FLOAT_EQ(ticks[0].progress, 0.625f);  // (1 + 0.25) / 2
  EXPECT_EQ(ticks[0].active_icons, 1u);
  EXPECT_EQ(ticks[0].finalized_icons, 1u);
  // Progress is the mean of t over all icons, with arrived ones counting as 1: on tick 2 this is
  // (1 + 0.5) / 2.
  EXPECT_FLOAT_EQ(ticks[1].progress, 0.75f);
  EXPECT_EQ(ticks[3].active_icons, 0u);
  EXPECT_EQ(ticks[3].finalized_icons, 2u);
  EXPECT_FLOAT_EQ(ticks[3].progress, 1.0f);
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(published[i], ticks[i].progress);
}

namespace {

// How a run ends: a stop from on_tick after the third tick, or a failing
// fourth tick commit.
struct EndingCase {
  const char* name;
  std::optional<StopMode> stop;
  std::optional<CoreError> commit_error;
  FinishReason reason;
  motion::Point final_position;  // of the icon that was still moving
  bool final_flag;
};

}  // namespace

TEST(Tick, EndingTable) {
  const auto cancelled = CoreError::make(ErrorKind::OverlayCancelled, "DPI changed");
  const auto present = CoreError::make(ErrorKind::OverlayUnavailable, "Present failed");
  // The icon moves 10 px per tick. Leaving in place keeps the 30 px of tick 3, and a teleport puts
  // the icon on its target and marks it final. A cancelled overlay ends like a teleport stop
  // although nobody called stop(); any other commit error ends the run as an error and leaves the
  // icon where it was.
  const std::vector<EndingCase> cases = {
      {"stop, leave in place", StopMode::LeaveInPlace, std::nullopt, FinishReason::stopped(StopMode::LeaveInPlace),
       {30, 0}, false},
      {"stop, teleport", StopMode::TeleportToTarget, std::nullopt,
       FinishReason::stopped(StopMode::TeleportToTarget), {1000, 0}, true},
      {"overlay cancelled", std::nullopt, cancelled, FinishReason::stopped(StopMode::TeleportToTarget), {1000, 0},
       true},
      {"frame failed", std::nullopt, present,
       // The failed tick's positions were computed before its commit.
       FinishReason::error("commit_overlay_frame failed: overlay renderer unavailable: Present failed"), {40, 0},
       false},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0), icon("done", 0, 100)};
    // The scripted backend returns this outcome as it stands. The test checks below that it
    // reaches final_commit() unchanged and that one icon is logged as unresolved.
    rig.script->finalize_outcome = {{"a"}, {"done"}};
    if (c.commit_error) {
      rig.script->on_commit = [e = *c.commit_error](std::size_t n,
                                                    const std::vector<FrameEntry>&) -> CoreResult<Unit> {
        if (n == 4) return fail(e);
        return Unit{};
      };
    }
    rig.start();
    AnimationOptions o;
    o.position_tolerance_px = 0;
    o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x1};
    std::vector<std::string> completed;
    auto h = rig.animate({spec("a", {1000, 0}, 1000ms), spec("done", {10, 100}, 5ms)}, o, [&](const auto& held) {
      held->on_icon_complete([&](const std::string& id) { completed.push_back(id); });
      held->on_tick([&, h = held.get(), stop = c.stop](const TickContext&) {
        // on_tick runs after the tick's commit, so the third tick already counts as 3 here. The
        // stop takes effect before a fourth frame is committed.
        if (stop && ticks_of(*rig.script).size() == 3) h->stop(*stop);
      });
    });
    EXPECT_EQ(h->wait(), c.reason);

    // The refused fourth commit is recorded as a call too, hence 4 for the rows with a commit
    // error.
    EXPECT_EQ(ticks_of(*rig.script).size(), c.stop ? 3u : 4u);
    const auto finals = rig.script->calls_of("finalize_overlay_session");
    // However the run ends, the final positions are committed exactly once.
    ASSERT_EQ(finals.size(), 1u);
    ASSERT_EQ(finals[0].moves.size(), 2u);
    EXPECT_EQ(finals[0].moves[0].position, c.final_position);
    EXPECT_EQ(finals[0].moves[1].position, (motion::Point{10, 100}));
    // The flag operation comes last, after the final commit, and is not skipped when the run
    // failed.
    EXPECT_EQ(rig.script->ops().back(), "apply_flags");

    // Progress ends at 1 even if the icon never reached its target: it says that the run is over,
    // not that it succeeded.
    EXPECT_EQ(h->progress(), 1.0f);
    EXPECT_EQ(h->final_commit(), (FinalCommitOutcome{{"a"}, {"done"}}));
    const auto snap = h->snapshot();
    EXPECT_EQ(snap.at(0).current, c.final_position);
    EXPECT_EQ(snap.at(0).is_final, c.final_flag);
    EXPECT_EQ(snap.at(0).t == 1.0f, c.final_flag);
    EXPECT_TRUE(snap.at(1).is_final);
    // Only arrivals during ticks count as completions.
    EXPECT_EQ(completed, std::vector<std::string>{"done"});

    auto& sink = CaptureSink::get();
    const auto done = sink.named("animation finished");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(field(done[0], "finish"), c.reason.debug());
    // This field counts the icons that arrived during ticks, not the ticks: it is 1 after three or
    // four of them.
    EXPECT_EQ(field(done[0], "ticks_finalized"), "1");
    const auto unresolved =
        sink.named("final commit could not resolve every icon; they were left wherever the Shell last had them");
    ASSERT_EQ(unresolved.size(), 1u);
    EXPECT_EQ(field(unresolved[0], "unresolved"), "1");
    const auto warn = sink.named("overlay animation cancelled");
    // The finish reason of a cancelled overlay looks the same as that of a requested teleport. The
    // warning is what carries the cause.
    if (c.commit_error && c.commit_error->kind == ErrorKind::OverlayCancelled) {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(field(warn[0], "reason"), "DPI changed");
    } else {
      EXPECT_TRUE(warn.empty());
    }
  }
}

TEST(Finalize, AFailureOnlyReplacesACompletedReason) {
  struct Case {
    const char* name;
    std::optional<StopMode> stop;
    FinishReason reason;
    bool warned;
  };
  // A run that had completed turns into an error when its final commit fails, as nothing else
  // would report it. A run that was already stopped keeps its reason, and the failure goes to the
  // log as a warning.
  const std::vector<Case> cases = {
      {"completed", std::nullopt,
       FinishReason::error("finalize_overlay_session failed: desktop backend is unavailable: \"view\" lost"), false},
      {"stopped", StopMode::LeaveInPlace, FinishReason::stopped(StopMode::LeaveInPlace), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0)};
    rig.script->finalize_error = CoreError::make(ErrorKind::BackendUnavailable, "\"view\" lost");
    rig.start();
    AnimationOptions o;
    o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x1};
    auto h = rig.animate({spec("a", {1000, 0}, 50ms)}, o, [&](const auto& held) {
      held->on_tick([h = held.get(), stop = c.stop](const TickContext&) {
        // Stops on the first tick, well before the 50 ms are up, so the second row cannot finish
        // as completed.
        if (stop) h->stop(*stop);
      });
    });
    EXPECT_EQ(h->wait(), c.reason);
    // A failed commit has no outcome to give. The empty optional keeps it apart from a commit that
    // resolved no icon.
    EXPECT_FALSE(h->final_commit().has_value());
    // The flag operation still runs after the final commit has failed, so the folder gets its
    // flags either way.
    EXPECT_EQ(rig.script->ops().back(), "apply_flags");

    auto& sink = CaptureSink::get();
    const auto warn = sink.named("finalize_overlay_session failed on top of an existing failure");
    if (c.warned) {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(field(warn[0], "error"), "desktop backend is unavailable: \"view\" lost");
      EXPECT_EQ(field(warn[0], "finish"), "Stopped(LeaveInPlace)");
    } else {
      EXPECT_TRUE(warn.empty());
    }
    const auto done = sink.named("animation finished");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(field(done[0], "finish"), c.reason.debug());
  }
  // Quotes, backslashes and line breaks in the message are escaped, so the reason stays on one
  // line in the log and its end can be told from a quote inside it.
  EXPECT_EQ(FinishReason::error("a \"b\" \\ \n").debug(), "Error(\"a \\\"b\\\" \\\\ \\n\")");
}
