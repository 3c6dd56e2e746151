// From Animate to the first frame: planning, snapping, the choice between
// the overlay and the fallback, start-time flags and the first frame.

#include <gtest/gtest.h>

#include <set>

#include "scripted_backend.hpp"

using namespace tdr;
using namespace tdr::engine;
using namespace tdr::test;

namespace {

// 4 x 3 cells of 100 px from (0, 0).
motion::IconGrid grid() {
  // The result of make is dereferenced without a check, so these values have to stay a valid grid.
  return *motion::IconGrid::make("MON1", {0, 0, 400, 300}, {50, 50}, {100, 100}, motion::Point{0, 0}, false);
}

// One way for planning to fail. The message is the complete text of the finish reason, including
// the prefix that comes from the error kind.
struct PlanningFailure {
  const char* name;
  // Runs after the default icons and grid are in place and before the rig starts, so it can
  // replace them.
  std::function<void(Script&)> setup;
  std::vector<IconAnimationSpec> specs;
  bool snap;
  std::string message;
};

}  // namespace

TEST(Planning, FailuresEndTheRunBeforeAnythingChanges) {
  auto bad_effect = sprite_effect();
  // The padding alone makes this effect invalid, as the limit is 256. The error text names all the
  // possible causes together.
  bad_effect.padding_px = 1000;
  auto with_effect = [](IconAnimationSpec s, effects::Effect e) {
    s.effect = std::move(e);
    return s;
  };
  auto zero = spec("a", {100, 0}, 0ms);
  // A repeated id is an error only when snapping is on. Without it the repeat is reported as
  // missing and the run goes on, as the next test shows.
  const std::vector<PlanningFailure> cases = {
      {"list_icons fails",
       [](Script& s) { s.list_icons_error = CoreError::make(ErrorKind::BackendUnavailable, "no view"); },
       {spec("a", {100, 0}, 100ms)},
       false,
       "desktop backend is unavailable: no view"},
      {"duplicate id while snapping", [](Script&) {},
       {spec("a", {100, 0}, 100ms), spec("a", {200, 0}, 100ms)},
       true,
       "cannot resolve desktop grid: duplicate animation icon a"},
      {"no grids while snapping", [](Script& s) { s.desktop.grids.clear(); },
       {spec("a", {100, 0}, 100ms)},
       true,
       "cannot resolve desktop grid: desktop has no icon grids"},
      // An effect is checked even on a spec whose icon is missing.
      {"invalid effect", [](Script&) {},
       {spec("a", {100, 0}, 100ms), with_effect(spec("zz", {0, 0}, 100ms), bad_effect)},
       false,
       "invalid effect: empty shader, non-finite constants or padding > 256"},
      {"invalid duration", [](Script&) {}, {zero}, false, "invalid duration: fixed duration must be non-zero"},
  };
  for (const PlanningFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100)};
    rig.script->desktop.grids = {grid()};
    c.setup(*rig.script);
    rig.start();
    AnimationOptions o;
    o.snap_to_grid = c.snap;
    // Both flag operations are requested so that the missing apply_flags call proves something:
    // after a planning failure not even the after-flags are applied.
    o.before_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x4};
    o.after_flags = o.before_flags;
    bool started = false;
    auto h = rig.animate(c.specs, o, [&](const auto& h) { h->on_start([&](const StartContext&) { started = true; }); });
    EXPECT_EQ(h->wait(), FinishReason::error(c.message));
    EXPECT_FALSE(started);
    EXPECT_FALSE(h->final_commit().has_value());
    // These are the calls that would open a session or change the desktop. Reading the icon list
    // is still allowed.
    for (const char* op : {"begin_overlay_session", "apply_flags", "set_positions", "finalize_overlay_session"}) {
      EXPECT_TRUE(rig.script->calls_of(op).empty()) << op;
    }
  }
}

TEST(Planning, MissingAndRepeatedIdsAreReportedAndTheRestAnimates) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100)};
  rig.start();
  std::optional<StartContext> started;
  // Three specs for two icons: "zz" is not on the desktop and the second "a" repeats an id that is
  // already planned, which leaves one to animate.
  auto h = rig.animate({spec("zz", {5, 5}, 50ms), spec("a", {100, 0}, 50ms), spec("a", {300, 0}, 50ms)}, {},
                       [&](const auto& h) { h->on_start([&](const StartContext& c) { started = c; }); });
  EXPECT_EQ(h->wait(), FinishReason::completed());

  // Unknown and repeated ids share one list, in spec order. An id can therefore be listed here and
  // still be animated, as "a" is.
  EXPECT_EQ(h->missing_icons(), (std::vector<std::string>{"zz", "a"}));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->total_icons, 1u);
  EXPECT_EQ(started->missing_icons, 2u);
  auto snap = h->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].id, "a");
  EXPECT_EQ(snap[0].target, (motion::Point{100, 0}));  // the first spec with that id wins
  EXPECT_TRUE(snap[0].is_final);

  const auto starting = CaptureSink::get().named("animation starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].level, log::Level::Info);
  EXPECT_EQ(field(starting[0], "animating"), "1");
  EXPECT_EQ(field(starting[0], "missing"), "2");
  EXPECT_EQ(starting[0].spans, std::vector<std::string>{"animation"});
}

TEST(Planning, SnappingGivesDistinctFreeCellsAndLeavesOccupiedOnesAlone) {
  Rig<ManualClock> rig;
  // "c" stays where it is, on the cell the targets ask for.
  rig.script->icons = {icon("a", 300, 200), icon("b", 300, 100), icon("c", 0, 0)};
  // All specs ask for (10, 10), which lies in the cell at (0, 0) held by "c". The cells at (0,
  // 100) and (100, 0) are equally far away (10 and 90 pixels along the axes), so the tie goes to
  // the lower column for "a", and "b" gets the other one.
  rig.script->desktop.grids = {grid()};
  rig.start();
  AnimationOptions o;
  o.snap_to_grid = true;
  auto h = rig.animate({spec("a", {10, 10}, 50ms), spec("b", {10, 10}, 50ms), spec("zz", {10, 10}, 50ms)}, o);
  EXPECT_EQ(h->wait(), FinishReason::completed());

  const auto begins = rig.script->calls_of("begin_overlay_session");
  ASSERT_EQ(begins.size(), 1u);
  const auto& in = begins[0].instances;
  // Two moving icons and the stationary "c". The spec for "zz" matches no icon and produces no
  // instance.
  ASSERT_EQ(in.size(), 3u);
  std::set<std::pair<int, int>> cells;
  for (int i = 0; i < 2; ++i) {
    const motion::Point t = in[i].target;
    // The grid starts at 0 with a step of 100, so a target on a cell corner has no remainder.
    EXPECT_EQ(t.x % 100, 0);
    EXPECT_EQ(t.y % 100, 0);
    EXPECT_NE(t, (motion::Point{0, 0}));
    cells.insert({t.x, t.y});
  }
  EXPECT_EQ(cells.size(), 2u);
  // The two free cells nearest to (10, 10), lowest column first on a tie.
  EXPECT_EQ(in[0].target, (motion::Point{0, 100}));
  EXPECT_EQ(in[1].target, (motion::Point{100, 0}));
  EXPECT_EQ(h->missing_icons(), std::vector<std::string>{"zz"});
}

TEST(Planning, OverlayInstancesListPlansThenStationaryIconsInByteOrder) {
  Rig<ManualClock> rig;
  // Deliberately out of order, so that the sorted result cannot come from the listing order.
  rig.script->icons = {icon("b", 1, 1), icon("moving", 0, 0), icon("ab", 2, 2), icon("a", 3, 3),
                       icon("B", 4, 4), icon("\xc3\xa9", 5, 5)};
  rig.start();
  auto moving = spec("moving", {100, 0}, 50ms);
  moving.effect = sprite_effect();
  auto h = rig.animate({moving});
  EXPECT_EQ(h->wait(), FinishReason::completed());

  const auto in = rig.script->calls_of("begin_overlay_session").at(0).instances;
  std::vector<std::string> ids;
  for (const auto& i : in) ids.push_back(i.id);
  // Moving icons come first, then the rest sorted by unsigned bytes: "B" (0x42) before "a" (0x61),
  // a prefix before the longer id, and the accented letter last because its first byte is 0xC3.
  // Comparing signed chars would put that one first.
  EXPECT_EQ(ids, (std::vector<std::string>{"moving", "B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_FALSE(in[0].stationary);
  EXPECT_TRUE(in[0].effect.has_value());
  EXPECT_EQ(in[0].origin, (motion::Point{0, 0}));
  EXPECT_EQ(in[0].target, (motion::Point{100, 0}));
  // A stationary icon has the same origin and target, here (4, 4) for "B", and carries no effect.
  EXPECT_TRUE(in[1].stationary);
  EXPECT_FALSE(in[1].effect.has_value());
  EXPECT_EQ(in[1].origin, (motion::Point{4, 4}));
  EXPECT_EQ(in[1].target, (motion::Point{4, 4}));
  EXPECT_EQ(in[1].box_width, 48u);
  EXPECT_EQ(in[1].box_height, 48u);

  const auto opened = CaptureSink::get().named("overlay session opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].level, log::Level::Debug);
  // Counts every instance, the one that moves and the five that stay.
  EXPECT_EQ(field(opened[0], "plans"), "6");
}

TEST(Planning, AnEmptySpecListCompletesWithoutTicking) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  auto h = rig.animate({});
  EXPECT_EQ(h->wait(), FinishReason::completed());
  // With no icons there is nothing to average, and progress is defined as complete.
  EXPECT_EQ(h->progress(), 1.0f);
  const auto frames = rig.script->calls_of("commit_overlay_frame");
  ASSERT_EQ(frames.size(), 1u);  // only the first frame
  EXPECT_TRUE(frames[0].frame.empty());
  const auto finals = rig.script->calls_of("finalize_overlay_session");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].at, Instant{std::chrono::milliseconds(10)});  // one period after the start
}

namespace {

// Exactly one of the last two fields is set in each row, and it decides which half of the checks
// runs.
struct RendererCase {
  const char* name;
  bool effect;
  bool force_fallback;
  // An empty value lets the overlay session open normally.
  std::optional<CoreError> begin_error;
  // Fallback expected (with this WARN reason), or the run's error text.
  std::optional<std::string> fallback_reason;
  std::optional<std::string> error;
};

}  // namespace

TEST(Fallback, RendererChoice) {
  const auto unavailable = CoreError::make(ErrorKind::OverlayUnavailable, "CreateWindowExW failed");
  const auto backend_down = CoreError::make(ErrorKind::BackendUnavailable, "Shell gone");
  // Only an unavailable overlay, or a forced choice, leads to the fallback, and only for icons
  // without an effect. Any other begin error ends the run, and so does an effect, since the
  // fallback cannot draw it.
  const std::vector<RendererCase> cases = {
      {"forced", false, true, std::nullopt,
       "AnimationOptions::force_fallback is true — running without overlay", std::nullopt},
      {"overlay unavailable", false, false, unavailable,
       "backend reported OverlayUnavailable: CreateWindowExW failed", std::nullopt},
      {"other begin error", false, false, backend_down, std::nullopt,
       "desktop backend is unavailable: Shell gone"},
      {"forced with an effect", true, true, std::nullopt, std::nullopt,
       "invalid effect: preparation and effects require an overlay"},
      {"overlay unavailable with an effect", true, false, unavailable, std::nullopt,
       "overlay renderer unavailable: CreateWindowExW failed"},
  };
  for (const RendererCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100)};
    rig.script->begin_error = c.begin_error;
    rig.start();
    auto s = spec("a", {100, 0}, 50ms);
    if (c.effect) s.effect = sprite_effect();
    AnimationOptions o;
    o.force_fallback = c.force_fallback;
    o.before_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x4};
    o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Exactly, 0x5};
    std::vector<std::string> order;  // backend calls before on_start
    auto h = rig.animate({s}, o, [&](const auto& h) {
      h->on_start([&](const StartContext&) { order = rig.script->ops(); });
    });
    const FinishReason r = h->wait();
    const auto warns =
        CaptureSink::get().named("overlay renderer unavailable — icons will teleport to their targets without animation");

    if (c.fallback_reason) {
      EXPECT_EQ(r, FinishReason::completed());
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].level, log::Level::Warn);
      EXPECT_EQ(field(warns[0], "reason"), *c.fallback_reason);
      const auto moves = rig.script->calls_of("set_positions");
      // The fallback moves the icons straight to their targets in a single call, with no steps
      // between.
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].moves[0].position, (motion::Point{100, 0}));
      EXPECT_EQ(h->final_commit(), (FinalCommitOutcome{{}, {}}));
      EXPECT_EQ(h->snapshot().at(0).current, (motion::Point{100, 0}));
      EXPECT_TRUE(h->snapshot().at(0).is_final);
      // before-flags, on_start, the instant commit, after-flags; no frames.
      EXPECT_EQ(order.back(), "apply_flags");
      // The list taken in on_start ends with the before-flags. The full list must end with the
      // instant commit followed by the after-flags.
      auto ops = rig.script->ops();
      EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()),
                (std::vector<std::string>{"set_positions", "apply_flags"}));
      const auto flags = rig.script->calls_of("apply_flags");
      ASSERT_EQ(flags.size(), 2u);
      // Only bits in the mask are changed. Set therefore passes the bit as the mask with all value
      // bits on, while Exactly uses a mask up to the highest requested bit: 0x5 gives the mask
      // 0x7, which also clears bit 0x2.
      EXPECT_EQ(std::make_pair(flags[0].mask, flags[0].values), std::make_pair(0x4u, 0xFFFFFFFFu));
      EXPECT_EQ(std::make_pair(flags[1].mask, flags[1].values), std::make_pair(0x7u, 0x5u));
      EXPECT_TRUE(rig.script->calls_of("commit_overlay_frame").empty());
      EXPECT_TRUE(rig.script->calls_of("poll_prepared_session").empty());
    } else {
      EXPECT_EQ(r, FinishReason::error(*c.error));
      EXPECT_TRUE(warns.empty());
      // The run ended before on_start, so the list was never filled. The desktop is as it was: no
      // positions, no flags, no outcome.
      EXPECT_TRUE(order.empty());
      EXPECT_TRUE(rig.script->calls_of("set_positions").empty());
      EXPECT_TRUE(rig.script->calls_of("apply_flags").empty());
      EXPECT_FALSE(h->final_commit().has_value());
    }
  }
}

TEST(Fallback, UnresolvedIdsAndAFailedCommit) {
  {
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100)};
    // An id that the backend cannot resolve does not fail the run. It is listed in the second part
    // of the outcome and counted in one warning, and progress still reaches 1.
    rig.script->unresolved = {"b"};
    rig.start();
    AnimationOptions o;
    o.force_fallback = true;
    auto h = rig.animate({spec("a", {100, 0}, 50ms), spec("b", {200, 0}, 50ms)}, o);
    EXPECT_EQ(h->wait(), FinishReason::completed());
    EXPECT_EQ(h->final_commit(), (FinalCommitOutcome{{}, {"b"}}));
    EXPECT_EQ(h->progress(), 1.0f);
    const auto warn = CaptureSink::get().named("fallback commit could not resolve every icon");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(field(warn[0], "unresolved"), "1");
  }
  {
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0)};
    // Here the whole call fails, unlike the single unresolved id above, so the run ends with the
    // error and there is no final outcome.
    rig.script->set_positions_error = CoreError::com(0x80070005u, "IFolderView::SelectAndPositionItems");
    rig.start();
    AnimationOptions o;
    o.force_fallback = true;
    o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x1};
    auto h = rig.animate({spec("a", {100, 0}, 50ms)}, o);
    EXPECT_EQ(h->wait(), FinishReason::error("COM error (0x80070005): IFolderView::SelectAndPositionItems"));
    EXPECT_FALSE(h->final_commit().has_value());
    EXPECT_EQ(rig.script->calls_of("apply_flags").size(), 1u);  // after-flags regardless
  }
}

TEST(Planning, OverlayStartOrder) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  AnimationOptions o;
  // The highest bit is the edge case for the mask, which must cover all 32 bits. Building it as
  // (1u << 32) - 1 would be undefined in C++.
  o.before_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Exactly, 0x80000000u};
  std::vector<std::string> at_start;
  auto h = rig.animate({spec("a", {100, 0}, 5ms)}, o, [&](const auto& h) {
    h->on_start([&](const StartContext&) { at_start = rig.script->ops(); });
  });
  EXPECT_EQ(h->wait(), FinishReason::completed());
  // on_start comes after the first frame has been committed, and the flags change only once the
  // session has been polled. A failure in opening, polling or the first frame is therefore known
  // before on_start is called.
  EXPECT_EQ(at_start, (std::vector<std::string>{"list_icons", "begin_overlay_session", "poll_prepared_session",
                                                "apply_flags", "commit_overlay_frame"}));
  const auto flags = rig.script->calls_of("apply_flags");
  EXPECT_EQ(flags.at(0).mask, 0xFFFFFFFFu);
  EXPECT_EQ(flags.at(0).values, 0x80000000u);
  // The first frame shows the icon at its origin with no time passed, so the overlay takes over
  // without a visible jump.
  const auto first = rig.script->calls_of("commit_overlay_frame").at(0).frame;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].position, (motion::Point{0, 0}));
  EXPECT_EQ(first[0].t, 0.0f);
  EXPECT_EQ(first[0].elapsed_seconds, 0.0f);
}

TEST(Planning, AFailedPollBeforeTheStartDiscardsTheSession) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.script->poll_error = CoreError::make(ErrorKind::OverlayCancelled, "explorer restarted");
  rig.start();
  auto h = rig.animate({spec("a", {100, 0}, 50ms)});
  EXPECT_EQ(h->wait(), FinishReason::error("overlay animation cancelled: explorer restarted"));
  // The session was opened, so it has to be given up again. It is discarded and not finalized,
  // because no icon was moved and no flag was changed.
  EXPECT_EQ(rig.script->ops(), (std::vector<std::string>{"list_icons", "begin_overlay_session",
                                                         "poll_prepared_session", "discard_prepared_session"}));
  EXPECT_FALSE(h->final_commit().has_value());
}

namespace {

struct FirstFrameCase {
  const char* name;
  CoreError error;
  bool finalize_fails;
  FinishReason reason;
  // Where finalize must put the icon: at its target when the overlay was cancelled, back at its
  // origin after any other error.
  motion::Point final_position;
};

}  // namespace

TEST(Planning, FirstFrameFailure) {
  const auto cancelled = CoreError::make(ErrorKind::OverlayCancelled, "display topology changed");
  const auto present = CoreError::make(ErrorKind::OverlayUnavailable, "Present: HRESULT 0x887A0005 — removed");
  // A cancelled overlay counts as a stop that teleports to the target, not as an error. In the
  // last row finalize fails as well, and the reported reason must still be the first failure.
  const std::vector<FirstFrameCase> cases = {
      {"cancelled", cancelled, false, FinishReason::stopped(StopMode::TeleportToTarget), {100, 0}},
      {"other error", present, false,
       FinishReason::error("overlay renderer unavailable: Present: HRESULT 0x887A0005 — removed"), {0, 0}},
      {"other error, finalize fails too", present, true,
       FinishReason::error("overlay renderer unavailable: Present: HRESULT 0x887A0005 — removed"), {0, 0}},
  };
  for (const FirstFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<ManualClock> rig;
    rig.script->icons = {icon("a", 0, 0)};
    rig.script->finalize_outcome = {{"a"}, {}};
    if (c.finalize_fails) rig.script->finalize_error = CoreError::make(ErrorKind::BackendUnavailable, "x");
    // Every commit would fail, so the single commit_overlay_frame call expected below shows that
    // the frame is not tried again.
    rig.script->on_commit = [e = c.error](std::size_t, const std::vector<FrameEntry>&) -> CoreResult<Unit> {
      return fail(e);
    };
    rig.start();
    AnimationOptions o;
    o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x1};
    bool started = false;
    auto h = rig.animate({spec("a", {100, 0}, 50ms)}, o, [&](const auto& h) {
      h->on_start([&](const StartContext&) { started = true; });
    });
    EXPECT_EQ(h->wait(), c.reason);
    EXPECT_FALSE(started);
    const auto finals = rig.script->calls_of("finalize_overlay_session");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].moves.at(0).position, c.final_position);
    // The after-flags come last in all rows, even when finalize has failed.
    EXPECT_EQ(rig.script->ops().back(), "apply_flags");
    EXPECT_EQ(rig.script->calls_of("commit_overlay_frame").size(), 1u);
    if (c.finalize_fails) {
      EXPECT_FALSE(h->final_commit().has_value());
    } else {
      // The scripted outcome of finalize is passed on unchanged, also for a run that ends in an
      // error.
      EXPECT_EQ(h->final_commit(), (FinalCommitOutcome{{"a"}, {}}));
    }
    // Progress reads 1 once the run is over, whatever the reason. To learn whether an icon reached
    // its target, use is_final, which is true only in the cancelled row.
    EXPECT_EQ(h->progress(), 1.0f);
    EXPECT_EQ(h->snapshot().at(0).is_final, c.reason.kind == FinishReason::Kind::Stopped);
    EXPECT_TRUE(CaptureSink::get().named("animation finished").empty());
    EXPECT_TRUE(CaptureSink::get().named("finalize_overlay_session failed on top of an existing failure").empty());
  }
}
