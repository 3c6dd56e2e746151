// Timelines: positions driven by seek/play_to/pause instead of the clock,
// acknowledgements tied to published frames, playback outcomes, captures,
// the close modes and every way a timeline ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/timeline.hpp"
#include "scripted_backend.hpp"
#include "step_clock.hpp"

using namespace tdr;
using namespace tdr::engine;
using namespace tdr::test;

namespace {

using motion::Point;

// a: 1 s, b: 0.5 s, z: the shortest a plan gets (1 ms); the timeline lasts 1 s.
struct TimelineRig {
  Rig<StepClock> rig;
  std::unique_ptr<PreparedAnimation> prepared;
  std::optional<TimelineSession> session;
  std::vector<StartContext> started;

  explicit TimelineRig(AnimationOptions options = {}) {
    rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100), icon("z", 500, 500), icon("still", 900, 900)};
    rig.start();
    auto p = rig.controller->prepare(
        {spec("a", {100, 0}, 1000ms), spec("b", {0, 300}, 500ms), spec("z", {600, 500}, 1ms)}, std::move(options));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (!p.ok()) return;
    prepared = std::move(p).value();
    prepared->state()->on_start([this](const StartContext& c) { started.push_back(c); });
    auto opened = prepared->open_timeline();
    auto& s = std::get<CoreResult<TimelineSession>>(opened);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    session.emplace(std::move(s).value());
  }

  StepClock& clock() { return *rig.clock; }
  Script& script() { return *rig.script; }
  const TimelineShared& shared() { return session->shared(); }
  std::vector<Call> frames() { return script().calls_of("commit_overlay_frame"); }
  std::size_t count(const std::string& op) { return script().calls_of(op).size(); }

  template <class F>
  auto run(F&& call) {
    return drive(clock(), std::forward<F>(call));
  }
  void seek(double x) { ASSERT_TRUE(run([&] { return session->seek(x); }).ok()); }
  std::shared_ptr<PlaybackSlot> play_to(double x, double speed = 1.0) {
    auto slot = run([&] { return session->play_to(x, speed); });
    EXPECT_TRUE(slot.ok());
    return slot.ok() ? *slot : nullptr;
  }
  PlaybackOutcome wait(const std::shared_ptr<PlaybackSlot>& slot) {
    auto outcome = drive_wait(clock(), [&] { return slot->wait(); });
    EXPECT_TRUE(outcome.ok());
    return outcome.ok() ? *outcome : PlaybackOutcome::Closed;
  }
};

std::vector<Point> positions(const Call& frame) {
  std::vector<Point> out;
  for (const FrameEntry& e : frame.frame) out.push_back(e.position);
  return out;
}

std::vector<Point> currents(const std::vector<IconAnimationState>& snapshot) {
  std::vector<Point> out;
  for (const IconAnimationState& s : snapshot) out.push_back(s.current);
  return out;
}

// The display text of a refusal; "ok" when there was none. The text carries
// the error's kind ("invalid duration: ...").
template <class R>
std::string error_of(const R& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Where the final commit put the animated icons.
std::vector<Point> finalized(Script& script) {
  const auto calls = script.calls_of("finalize_overlay_session");
  std::vector<Point> out;
  if (calls.empty()) return out;
  for (const Move& m : calls[0].moves) out.push_back(m.position);
  return out;
}

const std::vector<Point> kOrigins = {{0, 0}, {0, 100}, {500, 500}};
const std::vector<Point> kTargets = {{100, 0}, {0, 300}, {600, 500}};

}  // namespace

TEST(Timeline, OpensPausedAtTheStartAfterTheFirstFrame) {
  TimelineRig t;
  EXPECT_EQ(t.shared().state(), TimelineState::Paused);
  EXPECT_EQ(t.shared().position(), 0.0);
  EXPECT_EQ(t.shared().speed(), 1.0);
  EXPECT_FALSE(t.shared().real_icons_visible());
  EXPECT_EQ(currents(t.shared().snapshot()), kOrigins);
  ASSERT_EQ(t.frames().size(), 1u);
  EXPECT_EQ(positions(t.frames()[0]), kOrigins);
  t.clock().settle();
  ASSERT_EQ(t.started.size(), 1u);
  EXPECT_EQ(t.started[0].total_icons, 3u);
}

TEST(Timeline, SeekShowsThatPositionOnTheNextFrame) {
  struct Case {
    double position;
    std::vector<Point> expect;  // a, b, z
  };
  const std::vector<Case> cases = {
      {1.0, kTargets},
      {0.0, kOrigins},
      // a halfway; b (half as long) already there; z there after its 1 ms.
      {0.5, {{50, 0}, {0, 300}, {600, 500}}},
      {0.001, {{0, 0}, {0, 100}, {600, 500}}},
  };
  TimelineRig t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    t.seek(c.position);
    // The acknowledgement came after the frame that shows it.
    const Call last = t.frames().back();
    EXPECT_EQ(positions(last), c.expect);
    EXPECT_FLOAT_EQ(last.frame[0].elapsed_seconds, static_cast<float>(c.position));
    EXPECT_EQ(t.shared().position(), c.position);
    EXPECT_EQ(currents(t.shared().snapshot()), c.expect);
    for (const IconAnimationState& s : t.shared().snapshot()) EXPECT_FALSE(s.is_final);
  }
}

TEST(Timeline, OutOfRangeNumbersAreRefusedBeforeAnythingIsSent) {
  TimelineRig t;
  t.seek(0.5);
  const std::size_t frames = t.frames().size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string bad_position = "invalid duration: timeline position must be finite and within [0, 1]";
  const std::string bad_speed = "invalid duration: timeline speed must be finite and positive";
  for (double x : {1.5, -0.1, nan, inf}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(error_of(t.session->seek(x)), bad_position);
    EXPECT_EQ(error_of(t.session->play_to(x, 1.0)), bad_position);
    EXPECT_EQ(error_of(t.session->seek_and_capture(x)), bad_position);
  }
  for (double s : {0.0, -1.0, nan, inf}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(error_of(t.session->play_to(0.5, s)), bad_speed);
    EXPECT_EQ(error_of(t.session->set_speed(s)), bad_speed);
  }
  t.clock().settle();
  EXPECT_EQ(t.frames().size(), frames);
  EXPECT_EQ(t.shared().position(), 0.5);
  EXPECT_EQ(t.shared().speed(), 1.0);
}

TEST(Timeline, APausedTimelinePollsTheOverlayUntilACommandNeedsAFrame) {
  TimelineRig t;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.clock().step());
  t.clock().settle();
  EXPECT_EQ(t.count("poll_overlay"), 3u);
  EXPECT_EQ(t.frames().size(), 1u);
  const auto polls = t.script().calls_of("poll_overlay");
  EXPECT_EQ(polls[1].at - polls[0].at, std::chrono::milliseconds(50));
  // The seek is served by a committed frame (idle polls may come first,
  // while the request is on its way).
  t.seek(0.25);
  EXPECT_EQ(t.frames().size(), 2u);
}

TEST(Timeline, PlayToAdvancesWithTheClockAndReachesItsTarget) {
  TimelineRig t;
  const std::size_t opened = t.frames().size();
  auto slot = t.play_to(1.0);
  // Acknowledged with the next frame: 50 ms (the paused wait) into the play.
  // Later frames may already follow, so read that one.
  EXPECT_FLOAT_EQ(t.frames().at(opened).frame[0].elapsed_seconds, 0.05f);
  EXPECT_FALSE(slot->outcome().has_value());

  EXPECT_EQ(t.wait(slot), PlaybackOutcome::Reached);
  EXPECT_EQ(t.shared().position(), 1.0);
  EXPECT_EQ(t.shared().state(), TimelineState::Paused);
  EXPECT_EQ(positions(t.frames().back()), kTargets);
  // Frames every 10 ms (the tick period) while playing.
  const auto frames = t.frames();
  EXPECT_EQ(frames.back().at - frames[frames.size() - 2].at, std::chrono::milliseconds(10));

  // Backwards, and a target equal to the position is reached on one frame.
  auto back = t.play_to(0.25);
  EXPECT_EQ(t.wait(back), PlaybackOutcome::Reached);
  EXPECT_EQ(t.shared().position(), 0.25);
  EXPECT_EQ(positions(t.frames().back())[0], (Point{25, 0}));
  const std::size_t before = t.frames().size();
  auto same = t.play_to(0.25);
  EXPECT_EQ(same->outcome(), PlaybackOutcome::Reached);
  EXPECT_EQ(t.frames().size(), before + 1);
}

// No plans: the timeline has no length, so any target is reached at once.
TEST(Timeline, AnEmptyTimelineReachesEveryTargetOnTheNextFrame) {
  Rig<StepClock> rig;
  rig.script->icons = {icon("still", 10, 10)};
  rig.start();
  auto prepared = rig.controller->prepare({}, {});
  ASSERT_TRUE(prepared.ok());
  auto opened = (*prepared)->open_timeline();
  auto& session = std::get<CoreResult<TimelineSession>>(opened);
  ASSERT_TRUE(session.ok());
  auto slot = drive(*rig.clock, [&] { return session->play_to(0.75, 1.0); });
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ((*slot)->outcome(), PlaybackOutcome::Reached);
  EXPECT_EQ(session->shared().position(), 0.75);
  EXPECT_EQ(session->shared().state(), TimelineState::Paused);
  EXPECT_EQ(session->close(TimelineCloseMode::RestoreOrigins).value(), FinishReason::stopped(StopMode::LeaveInPlace));
}

TEST(Timeline, SpeedScalesTheAdvance) {
  TimelineRig t;
  const std::size_t opened = t.frames().size();
  // Slow enough that no stray frame can get it to the end first.
  auto slot = t.play_to(1.0, 0.2);
  EXPECT_FLOAT_EQ(t.frames().at(opened).frame[0].elapsed_seconds, 0.01f);
  EXPECT_EQ(t.shared().speed(), 0.2);
  EXPECT_EQ(t.shared().state(), TimelineState::Playing);
  ASSERT_TRUE(t.run([&] { return t.session->set_speed(0.5); }).ok());
  EXPECT_EQ(t.shared().speed(), 0.5);
  EXPECT_EQ(t.shared().state(), TimelineState::Playing);  // unchanged by a speed change
  const std::size_t from = t.frames().size();
  EXPECT_EQ(t.wait(slot), PlaybackOutcome::Reached);
  const auto frames = t.frames();
  // 10 ms frames at half speed: 5 ms of timeline time apart (the last one is
  // cut short by the target).
  ASSERT_GT(frames.size(), from + 3);
  for (std::size_t i = from; i + 2 < frames.size(); ++i)
    EXPECT_NEAR(frames[i + 1].frame[0].elapsed_seconds - frames[i].frame[0].elapsed_seconds, 0.005, 1e-6);
}

// A driven call gets the frames its request needs and no more, however long
// the caller takes to send it or to come back with the answer: the worker
// keeps ticking meanwhile, and a step then would add frames of its own.
TEST(Timeline, DrivenCallsGetOnlyTheFramesTheirRequestNeeds) {
  struct Case {
    const char* name;
    std::function<bool(TimelineRig&)> call;  // true when accepted
    bool slow_to_send;                       // else slow to return
    bool accepted;
    std::size_t frames;
  };
  const auto set_speed = [](double s) { return [s](TimelineRig& t) { return t.session->set_speed(s).ok(); }; };
  const auto capture = [](TimelineRig& t) { return t.session->capture().ok(); };
  const std::vector<Case> cases = {
      // Acknowledged with the next frame.
      {"set_speed, slow to send", set_speed(0.5), true, true, 1},
      {"set_speed, slow to return", set_speed(0.5), false, true, 1},
      // Answered at once, without a frame.
      {"capture, slow to send", capture, true, true, 0},
      {"capture, slow to return", capture, false, true, 0},
      // Nothing is sent, so nothing is stepped.
      {"refused set_speed", set_speed(0.0), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineRig t;
    auto slot = t.play_to(1.0, 0.01);  // ticking every step, far from the end
    const std::size_t before = t.frames().size();
    // Room for stray steps, not a condition of the test.
    const auto dawdle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    const bool accepted = t.run([&] {
      if (c.slow_to_send) dawdle();
      const bool ok = c.call(t);
      if (!c.slow_to_send) dawdle();
      return ok;
    });
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(t.frames().size(), before + c.frames);
    EXPECT_FALSE(slot->outcome().has_value());
    EXPECT_EQ(t.shared().state(), TimelineState::Playing);
  }
}

TEST(Timeline, ASupersededPlaybackIsInterrupted) {
  struct Case {
    const char* name;
    std::function<void(TimelineRig&)> next;
    TimelineState state;
  };
  const std::vector<Case> cases = {
      {"pause", [](TimelineRig& t) { ASSERT_TRUE(t.run([&] { return t.session->pause(); }).ok()); },
       TimelineState::Paused},
      {"seek", [](TimelineRig& t) { t.seek(0.75); }, TimelineState::Paused},
      {"seek_and_capture",
       [](TimelineRig& t) { ASSERT_TRUE(t.run([&] { return t.session->seek_and_capture(0.75); }).ok()); },
       TimelineState::Paused},
      {"play_to", [](TimelineRig& t) { t.play_to(0.9, 0.01); }, TimelineState::Playing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineRig t;
    auto first = t.play_to(1.0, 0.01);  // far from reaching it by itself
    c.next(t);
    EXPECT_EQ(first->outcome(), PlaybackOutcome::Interrupted);
    EXPECT_EQ(t.shared().state(), c.state);
  }
  // Paused, the position holds however long the clock runs.
  TimelineRig t;
  auto slot = t.play_to(1.0, 0.01);
  ASSERT_TRUE(t.run([&] { return t.session->pause(); }).ok());
  const double held = t.shared().position();
  EXPECT_LT(held, 1.0);
  const std::size_t frames = t.frames().size();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.clock().step());
  t.clock().settle();
  EXPECT_EQ(t.shared().position(), held);
  EXPECT_EQ(t.frames().size(), frames);
}

TEST(Timeline, CapturesTakeTheTimelineTime) {
  TimelineRig t;
  t.seek(0.5);
  auto frame = t.run([&] { return t.session->capture(); });
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->seconds, 0.5);
  EXPECT_EQ(t.shared().position(), 0.5);  // unchanged

  auto seeked = t.run([&] { return t.session->seek_and_capture(0.25); });
  ASSERT_TRUE(seeked.ok());
  EXPECT_EQ(seeked->seconds, 0.25);
  EXPECT_EQ(t.shared().position(), 0.25);
  // Taken after the frame that shows the new position was committed.
  const auto ops = t.script().ops();
  const auto captured = std::find(ops.rbegin(), ops.rend(), "capture_overlay_frame");
  ASSERT_NE(captured, ops.rend());
  EXPECT_EQ(*std::next(captured), "commit_overlay_frame");

  {
    std::lock_guard g(t.script().mu);
    t.script().capture_error = CoreError::make(ErrorKind::OverlayUnavailable, "no device");
  }
  auto failed = t.run([&] { return t.session->capture(); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "overlay renderer unavailable: no device");
}

TEST(Timeline, RealIconVisibilityFollowsTheBackend) {
  TimelineRig t;
  ASSERT_TRUE(t.run([&] { return t.session->set_real_icons_visible(true); }).ok());
  EXPECT_TRUE(t.shared().real_icons_visible());
  EXPECT_EQ(t.script().calls_of("set_real_icons_visible").at(0).values, 1u);
  {
    std::lock_guard g(t.script().mu);
    t.script().visibility_error = CoreError::make(ErrorKind::ComError, "denied");
  }
  auto refused = t.run([&] { return t.session->set_real_icons_visible(false); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::ComError);
  EXPECT_TRUE(t.shared().real_icons_visible());
}

TEST(Timeline, CloseModesDecideTheFinalPositions) {
  struct Case {
    const char* name;
    std::optional<TimelineCloseMode> mode;  // nullopt: drop the session
    std::vector<Point> committed;
    FinishReason reason;
  };
  const std::vector<Point> halfway = {{50, 0}, {0, 300}, {600, 500}};
  const std::vector<Case> cases = {
      {"restore origins", TimelineCloseMode::RestoreOrigins, kOrigins, FinishReason::stopped(StopMode::LeaveInPlace)},
      {"leave in place", TimelineCloseMode::LeaveInPlace, halfway, FinishReason::stopped(StopMode::LeaveInPlace)},
      {"teleport", TimelineCloseMode::TeleportToTarget, kTargets, FinishReason::stopped(StopMode::TeleportToTarget)},
      {"dropped session", std::nullopt, kOrigins, FinishReason::stopped(StopMode::LeaveInPlace)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnimationOptions o;
    o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x8};
    TimelineRig t(o);
    t.seek(0.5);
    const std::shared_ptr<HandleState> state = t.session->state();
    std::vector<FinishReason> finished;
    state->on_finish([&](const FinishReason& r) { finished.push_back(r); });
    if (c.mode) {
      auto closed = t.session->close(*c.mode);
      ASSERT_TRUE(closed.ok());
      EXPECT_EQ(*closed, c.reason);
    } else {
      t.session.reset();
      EXPECT_EQ(state->wait(), c.reason);
    }
    EXPECT_EQ(finalized(t.script()), c.committed);
    EXPECT_EQ(finished, std::vector<FinishReason>{c.reason});
    EXPECT_TRUE(state->final_commit().has_value());
    EXPECT_EQ(t.script().calls_of("apply_flags").back().mask, 0x8u);
    if (!t.session) continue;
    EXPECT_EQ(t.shared().state(), TimelineState::Closed);
    // Closed: commands find nobody; close only reports the end again.
    auto late = t.session->seek(0.1);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "desktop backend is unavailable: timeline session is closed");
    EXPECT_EQ(t.session->close(TimelineCloseMode::TeleportToTarget).value(), c.reason);
    EXPECT_EQ(t.count("finalize_overlay_session"), 1u);
  }
}

// Ends other than close: the playback in progress learns that the timeline
// closed.
TEST(Timeline, OtherEndsCloseTheTimeline) {
  struct Case {
    const char* name;
    std::function<void(TimelineRig&)> end;
    FinishReason reason;
    std::vector<Point> committed;  // empty: not checked
  };
  const auto failing_frames = [](CoreError e) {
    return [e](TimelineRig& t) {
      std::lock_guard g(t.script().mu);
      t.script().on_commit = [e](std::size_t, const std::vector<FrameEntry>&) -> CoreResult<Unit> { return fail(e); };
    };
  };
  const std::vector<Case> cases = {
      {"shutdown restores the origins", [](TimelineRig& t) { t.rig.controller.reset(); },
       FinishReason::stopped(StopMode::LeaveInPlace), kOrigins},
      {"frame failure", failing_frames(CoreError::make(ErrorKind::ComError, "lost device")),
       FinishReason::error("commit_overlay_frame failed: COM error (0x00000000): lost device"), {}},
      {"overlay cancelled", failing_frames(CoreError::make(ErrorKind::OverlayCancelled, "DPI changed")),
       FinishReason::stopped(StopMode::TeleportToTarget), kTargets},
      {"stop teleports", [](TimelineRig& t) { t.session->state()->stop(StopMode::TeleportToTarget); },
       FinishReason::stopped(StopMode::TeleportToTarget), kTargets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineRig t;
    auto slot = t.play_to(0.9, 0.01);  // still playing when the end comes
    const std::shared_ptr<HandleState> state = t.session->state();
    c.end(t);
    // Driven until the end rather than stepped once: a failing frame needs
    // a step, but the other ends come without one, and a step after the end
    // would wait for a worker that never waits again.
    EXPECT_EQ(drive_wait(t.clock(), [&] { return state->wait(); }), c.reason);
    EXPECT_EQ(slot->outcome(), PlaybackOutcome::Closed);
    EXPECT_EQ(t.shared().state(), TimelineState::Closed);
    if (!c.committed.empty()) {
      EXPECT_EQ(finalized(t.script()), c.committed);
    }
  }

  // While paused, a failing poll ends it the same way.
  TimelineRig t;
  {
    std::lock_guard g(t.script().mu);
    t.script().poll_error = CoreError::make(ErrorKind::BackendUnavailable, "explorer restarted");
  }
  ASSERT_TRUE(t.clock().step());
  EXPECT_EQ(t.session->state()->wait(),
            FinishReason::error("commit_overlay_frame failed: desktop backend is unavailable: explorer restarted"));
}

TEST(Timeline, AFinalizeFailureAlwaysBecomesTheReason) {
  TimelineRig t;
  {
    std::lock_guard g(t.script().mu);
    t.script().finalize_error = CoreError::make(ErrorKind::ComError, "shell busy");
  }
  auto closed = t.session->close(TimelineCloseMode::TeleportToTarget);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, FinishReason::error("finalize_overlay_session failed: COM error (0x00000000): shell busy"));
  EXPECT_FALSE(t.session->state()->final_commit().has_value());
}

TEST(Timeline, BlockingCallsAreRefusedOnTheWorker) {
  TimelineRig t;
  auto slot = t.play_to(1.0);
  std::vector<std::string> refusals;
  t.session->state()->on_finish([&](const FinishReason&) {
    const auto note = [&](const auto& r) { refusals.push_back(r.ok() ? "ok" : r.error().message()); };
    note(t.session->seek(0.5));
    note(t.session->capture());
    note(t.session->close(TimelineCloseMode::RestoreOrigins));
    note(slot->wait());
    note(slot->wait_for(TimeSpan::from_millis(0)));
  });
  ASSERT_TRUE(t.session->close(TimelineCloseMode::RestoreOrigins).ok());
  const std::string refused =
      "desktop backend is unavailable: blocking timeline calls cannot run on the animation worker";
  EXPECT_EQ(refusals, std::vector<std::string>(5, refused));
}
