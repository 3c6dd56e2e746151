// Prepared runs: the wait between prepare() and start(), the keep-alive poll,
// every way a waiting run ends, and the once-only PreparedAnimation.

#include <gtest/gtest.h>

#include "engine/timeline.hpp"
#include "scripted_backend.hpp"
#include "step_clock.hpp"

using namespace tdr;
using namespace tdr::engine;
using namespace tdr::test;

namespace {

// Script timestamps are compared as Instants, which are built here from a whole number of
// milliseconds.
Instant ms(std::int64_t v) { return std::chrono::milliseconds(v); }

// Icon c of the rig has no spec here, which is why the tests see three instances in the overlay
// session but a total of two icons in the run.
std::vector<IconAnimationSpec> two_specs() { return {spec("a", {100, 0}, 100ms), spec("b", {0, 300}, 50ms)}; }

// Flag changes on both sides, so that a run that skipped them shows it.
AnimationOptions with_flags() {
  AnimationOptions o;
  o.before_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x1};
  o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x2};
  return o;
}

// Leaves a test with a run that is prepared and not yet started. ASSERT macros cannot be used in a
// constructor, so a failed prepare() is recorded with EXPECT and prepared stays null.
struct PreparedRig {
  Rig<StepClock> rig;
  // Declared after rig and so destroyed before it: an animation that a test leaves unconsumed is
  // dropped while the controller and the script still exist.
  std::unique_ptr<PreparedAnimation> prepared;

  explicit PreparedRig(AnimationOptions options = {}) {
    rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100), icon("c", 400, 400)};
    rig.start();
    auto p = rig.controller->prepare(two_specs(), std::move(options));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (p.ok()) prepared = std::move(p).value();
  }
  Script& script() { return *rig.script; }
  // A snapshot of the calls recorded so far, so the tests read it after wait(), when the run has
  // ended and made its last call.
  std::size_t count(const std::string& op) { return script().calls_of(op).size(); }
};

// Unwraps what start() and open_timeline() return. An already consumed animation adds a test
// failure and comes back as a made-up WorkerCrashed error, so the caller's ok() check fails in the
// normal way. Tests that expect AlreadyConsumed look at the variant themselves.
template <class T>
CoreResult<T> result_of(PreparedResult<T> r) {
  if (auto* v = std::get_if<CoreResult<T>>(&r)) return std::move(*v);
  ADD_FAILURE() << "already consumed";
  return fail(CoreError::make(ErrorKind::WorkerCrashed, "consumed"));
}

}  // namespace

TEST(Prepared, ReturnsWithTheOverlayOpenAndStartsOnlyWhenTold) {
  PreparedRig t(with_flags());
  std::vector<StartContext> started;
  t.prepared->state()->on_start([&](const StartContext& c) { started.push_back(c); });

  // prepare() came back once the session was open; nothing shown, no flags.
  EXPECT_EQ(t.script().ops(), (std::vector<std::string>{"list_icons", "begin_overlay_session"}));
  // The session takes in the whole desktop and not just the moving icons: c, the last one in the
  // script, is at index 2 and marked stationary.
  const auto instances = t.script().calls_of("begin_overlay_session").at(0).instances;
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_TRUE(instances[2].stationary);

  // Kept alive every 50 ms while it waits.
  StepClock& clock = *t.rig.clock;
  // Two steps take the waiting run through two keep-alive rounds, the first at 50 ms and the
  // second at 100 ms.
  ASSERT_TRUE(clock.step());
  ASSERT_TRUE(clock.step());
  clock.settle();
  const auto polls = t.script().calls_of("poll_prepared_session");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].at, ms(50));
  EXPECT_EQ(polls[1].at, ms(100));

  // Commands are served by the busy rule meanwhile, and the run keeps waiting.
  EXPECT_TRUE(t.rig.controller->list_icons().ok());
  // Reading is allowed during the wait and moving is not. The list_icons() call above leaves an
  // entry in the log checked below, while this refused call leaves none.
  auto refused = t.rig.controller->set_positions({{"a", {1, 1}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::AnimationBusy);
  EXPECT_TRUE(started.empty());

  auto handle = result_of(t.prepared->start());
  ASSERT_TRUE(handle.ok());
  // The handle is the same object as state(), so the on_start callback registered before the start
  // belongs to the run that now begins.
  EXPECT_EQ(handle->get(), t.prepared->state().get());
  // From here the run needs clock steps to reach its end, so wait() goes through drive_wait. Runs
  // that end before their start are waited for directly.
  EXPECT_EQ(drive_wait(clock, [&] { return (*handle)->wait(); }), FinishReason::completed());

  // The start: one more poll, the before-flags, the first frame at the
  // origins, then the clock-driven run from the start instant.
  const auto ops = t.script().ops_without_frames();
  // In order: two calls from prepare(), two keep-alive polls, the list_icons() command served
  // during the wait, the poll made by the start, then the flag changes on either side of the
  // finalize.
  const std::vector<std::string> expected = {"list_icons",       "begin_overlay_session",    "poll_prepared_session",
                                             "poll_prepared_session", "list_icons",          "poll_prepared_session",
                                             "apply_flags",      "finalize_overlay_session", "apply_flags"};
  EXPECT_EQ(ops, expected);
  const auto frames = t.script().calls_of("commit_overlay_frame");
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame.at(0).position, (motion::Point{0, 0}));
  // Exactly zero, although 100 ms passed in the wait: waiting time does not count towards the
  // animation.
  EXPECT_EQ(frames[0].frame.at(0).t, 0.0f);
  EXPECT_EQ(frames[1].at - frames[0].at, ms(10));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].total_icons, 2u);
  EXPECT_TRUE(t.prepared->state()->final_commit().has_value());
}

// Every way a prepared run can end before it starts: the session is
// discarded, nothing is committed and the flags are left alone.
TEST(Prepared, EndingBeforeTheStartDiscardsTheSession) {
  struct Case {
    const char* name;
    std::function<void(PreparedRig&)> end;
    // Set when the ending takes the controller with it. No further request can be sent then, so
    // the test checks the backend's destruction instead.
    bool worker_ends;
  };
  const std::vector<Case> cases = {
      {"cancel", [](PreparedRig& t) { t.prepared->cancel(); }, false},
      {"dropped unconsumed", [](PreparedRig& t) { t.prepared.reset(); }, false},
      // Whatever the mode, a run that never started stays where it was.
      {"stop for this run",
       [](PreparedRig& t) { t.prepared->state()->stop(StopMode::TeleportToTarget); }, false},
      {"shutdown", [](PreparedRig& t) { t.rig.controller.reset(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedRig t(with_flags());
    // Copied out first, since one case destroys the PreparedAnimation and the state must outlive
    // it.
    const std::shared_ptr<HandleState> state = t.prepared->state();
    std::vector<FinishReason> finished;
    state->on_finish([&](const FinishReason& r) { finished.push_back(r); });
    c.end(t);
    EXPECT_EQ(state->wait(), FinishReason::stopped(StopMode::LeaveInPlace));
    EXPECT_EQ(finished.size(), 1u);
    EXPECT_FALSE(state->final_commit().has_value());
    EXPECT_EQ(t.count("discard_prepared_session"), 1u);
    for (const char* op : {"commit_overlay_frame", "finalize_overlay_session", "apply_flags"})
      EXPECT_EQ(t.count(op), 0u) << op;
    if (c.worker_ends) {
      // The script is still there after the controller has gone, so its log and this flag can be
      // read; the lock is held because the flag is shared with the worker's side.
      std::lock_guard g(t.script().mu);
      EXPECT_TRUE(t.script().destroyed);
    } else {
      // The worker is free for the next request.
      EXPECT_TRUE(t.rig.controller->apply_flags(0x4, 0x4).ok());
    }
  }
}

TEST(Prepared, AFailingPollDiscardsTheSessionAndEndsTheRun) {
  struct Case {
    const char* name;
    bool keep_alive;  // the poll while waiting, else the one just before the start
  };
  for (const Case& c : {Case{"keep-alive", true}, Case{"before the first frame", false}}) {
    SCOPED_TRACE(c.name);
    PreparedRig t(with_flags());
    {
      // Set only now, so that prepare() has already succeeded and the error can hit nothing but a
      // later poll. The inner scope releases the mutex before the test steps the clock or starts
      // the run.
      std::lock_guard g(t.script().mu);
      t.script().poll_error = CoreError::make(ErrorKind::BackendUnavailable, "explorer went away");
    }
    const std::shared_ptr<HandleState> state = t.prepared->state();
    if (c.keep_alive) {
      ASSERT_TRUE(t.rig.clock->step());
    } else {
      // start() still succeeds here. The failed poll shows up in the finish reason, not in the
      // returned result.
      ASSERT_TRUE(result_of(t.prepared->start()).ok());
    }
    EXPECT_EQ(state->wait(), FinishReason::error("desktop backend is unavailable: explorer went away"));
    // One poll in both cases: the first failure ends the run and there is no second try.
    EXPECT_EQ(t.count("poll_prepared_session"), 1u);
    EXPECT_EQ(t.count("discard_prepared_session"), 1u);
    EXPECT_EQ(t.count("commit_overlay_frame"), 0u);
    EXPECT_EQ(t.count("apply_flags"), 0u);
    EXPECT_EQ(t.count("finalize_overlay_session"), 0u);
  }
}

TEST(Prepared, IsConsumedOnce) {
  PreparedRig t;
  // The returned handle is dropped at once, and the run still completes below.
  ASSERT_TRUE(result_of(t.prepared->start()).ok());
  EXPECT_TRUE(std::holds_alternative<AlreadyConsumed>(t.prepared->start()));
  // start() and open_timeline() share one consumption, so using either closes both.
  EXPECT_TRUE(std::holds_alternative<AlreadyConsumed>(t.prepared->open_timeline()));
  // Too late to cancel: the run goes on to the end.
  t.prepared->cancel();
  EXPECT_EQ(drive_wait(*t.rig.clock, [&] { return t.prepared->state()->wait(); }), FinishReason::completed());
  EXPECT_EQ(t.count("discard_prepared_session"), 0u);

  PreparedRig cancelled;
  cancelled.prepared->cancel();
  cancelled.prepared->cancel();  // silent
  EXPECT_TRUE(std::holds_alternative<AlreadyConsumed>(cancelled.prepared->start()));
  EXPECT_EQ(cancelled.prepared->state()->wait(), FinishReason::stopped(StopMode::LeaveInPlace));
  // One discard for two cancels: the second finds the animation consumed and does nothing.
  EXPECT_EQ(cancelled.count("discard_prepared_session"), 1u);
}

// Stopping through state() ends the run without consuming the PreparedAnimation. A later call
// therefore gets a failed result and not AlreadyConsumed, with the same detail but a different
// error kind for start() and open_timeline().
TEST(Prepared, ARunThatNoLongerListensHasExpired) {
  for (bool timeline : {false, true}) {
    SCOPED_TRACE(timeline ? "open_timeline" : "start");
    PreparedRig t;
    t.prepared->state()->stop(StopMode::LeaveInPlace);
    // Waiting first makes sure that the run is over before the request is made, so the outcome
    // does not depend on timing.
    t.prepared->state()->wait();
    if (timeline) {
      const auto r = result_of(t.prepared->open_timeline());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
      EXPECT_EQ(r.error().message(), "desktop backend is unavailable: preparation expired");
    } else {
      const auto r = result_of(t.prepared->start());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::WorkerCrashed);
      EXPECT_EQ(r.error().message(), "animation worker crashed: preparation expired");
    }
  }
}

TEST(Prepared, PreparationFailuresNameTheFinishReason) {
  struct Case {
    const char* name;
    std::function<void(Script&, AnimationOptions&)> setup;
    std::string message;
  };
  // The messages are nested: the finish reason is written as Error("...") inside a
  // BackendUnavailable message. The last row has quotes in its detail to show that they are
  // escaped on the way.
  const std::vector<Case> cases = {
      {"force_fallback", [](Script&, AnimationOptions& o) { o.force_fallback = true; },
       "desktop backend is unavailable: preparation failed: Error(\"invalid effect: preparation and effects "
       "require an overlay\")"},
      // No teleporting fallback for a prepared run.
      {"overlay unavailable",
       [](Script& s, AnimationOptions&) { s.begin_error = CoreError::make(ErrorKind::OverlayUnavailable, "no GPU"); },
       "desktop backend is unavailable: preparation failed: Error(\"overlay renderer unavailable: no GPU\")"},
      {"list_icons",
       [](Script& s, AnimationOptions&) {
         s.list_icons_error = CoreError::make(ErrorKind::ComError, "say \"no\"");
       },
       "desktop backend is unavailable: preparation failed: Error(\"COM error (0x00000000): say \\\"no\\\"\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<StepClock> rig;
    rig.script->icons = {icon("a", 0, 0)};
    AnimationOptions o;
    // The script is set up before rig.start(), so unlike the poll errors above it needs no lock.
    c.setup(*rig.script, o);
    rig.start();
    auto p = rig.controller->prepare({spec("a", {100, 0}, 100ms)}, o);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, ErrorKind::BackendUnavailable);
    EXPECT_EQ(p.error().message(), c.message);
    EXPECT_EQ(rig.script->calls_of("apply_flags").size(), 0u);
  }
}

TEST(Prepared, IsRefusedWhileAnotherRunIsActive) {
  Rig<StepClock> rig;
  rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100)};
  rig.start();
  // Ten seconds on a clock that the test does not step, so this run is still active when prepare()
  // is called. It moves only a, which shows that the refusal is about the run and not about a
  // shared icon.
  auto running = rig.animate({spec("a", {100, 0}, 10s)});
  auto p = rig.controller->prepare({spec("b", {100, 0}, 100ms)}, {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, ErrorKind::AnimationBusy);
  running->stop(StopMode::LeaveInPlace);
  EXPECT_EQ(running->wait(), FinishReason::stopped(StopMode::LeaveInPlace));
}

TEST(Prepared, TimelineOpeningFailureNamesTheFinishReason) {
  PreparedRig t;
  {
    std::lock_guard g(t.script().mu);
    t.script().poll_error = CoreError::make(ErrorKind::BackendUnavailable, "gone");
  }
  // Opening a timeline hands the failed poll to the caller, whereas start() returns a handle and
  // leaves the error to the finish reason.
  const auto r = result_of(t.prepared->open_timeline());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::BackendUnavailable);
  EXPECT_EQ(r.error().message(),
            "desktop backend is unavailable: timeline opening failed: Error(\"desktop backend is unavailable: "
            "gone\")");
}
