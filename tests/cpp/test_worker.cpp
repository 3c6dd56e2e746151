// The worker and its command protocol: serving requests, the busy rule while
// a run is active, Stop by identity, Shutdown, exceptions, and a concurrent
// stress run (meant for ThreadSanitizer builds).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "engine/worker.hpp"
#include "scripted_backend.hpp"

using namespace tdr;
using namespace tdr::engine;
using namespace tdr::test;

namespace {

// Two icons and one 100 px grid; runs that last until stopped.
template <class ClockT>
void desktop(Rig<ClockT>& rig) {
  rig.script->icons = {icon("a", 0, 0), icon("b", 200, 0)};
  rig.script->flags = 0x20;
  auto g = motion::IconGrid::make("MON1", {0, 0, 400, 300}, {50, 50}, {100, 100}, motion::Point{0, 0}, false);
  rig.script->desktop.grids = {*g};
  rig.script->desktop.monitors = {motion::MonitorInfo{"MON1", "Display 1", {0, 0, 400, 300}, {0, 0, 400, 300}}};
}

std::optional<ErrorKind> kind_of(const auto& result) {
  if (result.ok()) return std::nullopt;
  return result.error().kind;
}

// Every controller request, by name, reporting the error kind it got.
struct NamedRequest {
  const char* name;
  bool writes;  // refused while a run is active
  std::function<std::optional<ErrorKind>(Controller&)> call;
};

const std::vector<NamedRequest>& all_requests() {
  static const std::vector<NamedRequest> requests = {
      {"list_icons", false, [](Controller& c) { return kind_of(c.list_icons()); }},
      {"get_flags", false, [](Controller& c) { return kind_of(c.get_flags()); }},
      {"list_monitors", false, [](Controller& c) { return kind_of(c.list_monitors()); }},
      {"desktop_info", false, [](Controller& c) { return kind_of(c.desktop_info()); }},
      {"render_overlay_snapshot", false,
       [](Controller& c) { return kind_of(c.render_overlay_snapshot(64, 64, 1.0f, {{"a", {0, 0}}}, {})); }},
      {"apply_flags", true, [](Controller& c) { return kind_of(c.apply_flags(0x1, 0x1)); }},
      {"set_positions", true, [](Controller& c) { return kind_of(c.set_positions({{"a", {5, 5}}})); }},
      {"animate", true, [](Controller& c) { return kind_of(c.animate({spec("b", {0, 100}, 50ms)}, {})); }},
  };
  return requests;
}

}  // namespace

TEST(WorkerBusyRule, ReadsAreServedAndWritesRefusedWhileARunIsActive) {
  Rig<FrozenClock> rig;
  desktop(rig);
  Controller& c = rig.start();
  auto h = rig.animate({spec("a", {100, 100}, 10s)});

  for (const NamedRequest& r : all_requests()) {
    const auto got = r.call(c);
    if (r.writes) {
      EXPECT_EQ(got, ErrorKind::AnimationBusy) << r.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << r.name;
    }
  }
  EXPECT_EQ(CoreError::make(ErrorKind::AnimationBusy).message(), "another animation is already running");
  // The refused writes never reached the backend, and the run went on.
  EXPECT_TRUE(rig.script->calls_of("apply_flags").empty());
  EXPECT_TRUE(rig.script->calls_of("set_positions").empty());
  EXPECT_EQ(rig.script->calls_of("begin_overlay_session").size(), 1u);
  EXPECT_TRUE(h->is_running());

  h->stop(StopMode::LeaveInPlace);
  EXPECT_EQ(h->wait(), FinishReason::stopped(StopMode::LeaveInPlace));
}

TEST(WorkerBusyRule, EveryRequestIsServedWhenIdle) {
  Rig<ManualClock> rig;
  desktop(rig);
  Controller& c = rig.start();
  auto info = c.desktop_info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->grids.size(), 1u);
  // desktop_info lists the icons first.
  EXPECT_EQ(rig.script->ops(), (std::vector<std::string>{"list_icons", "desktop_info"}));

  // The last of these starts a run; reads keep working while it goes on.
  for (const NamedRequest& r : all_requests()) EXPECT_EQ(r.call(c), std::nullopt) << r.name;
  EXPECT_EQ(*c.get_flags(), 0x21u);  // the apply_flags above reached the backend
}

// The binding writes a thread's next moves into the last ones: by the time
// a call has answered, the worker must hold no reference to them.
TEST(WorkerBusyRule, MovesAreLetGoOfBeforeTheAnswer) {
  Rig<ManualClock> rig;
  desktop(rig);
  Controller& c = rig.start();
  for (int round = 0; round < 50; ++round) {
    auto moves = std::make_shared<const std::vector<backend::Move>>(
        std::vector<backend::Move>{{"a", {round, 1}}, {"b", {2, round}}});
    ASSERT_TRUE(c.set_positions(moves).ok());
    EXPECT_EQ(moves.use_count(), 1) << round;
  }
}

TEST(WorkerBusyRule, BackendErrorsComeBackUnchangedAndTheWorkerStaysUp) {
  Rig<ManualClock> rig;
  desktop(rig);
  rig.script->list_icons_error = CoreError::com(0x80004005u, "IFolderView::Items failed");
  Controller& c = rig.start();
  auto icons = c.list_icons();
  ASSERT_FALSE(icons.ok());
  EXPECT_EQ(icons.error().message(), "COM error (0x80004005): IFolderView::Items failed");
  // desktop_info stops at its first step.
  auto info = c.desktop_info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().kind, ErrorKind::ComError);
  EXPECT_TRUE(rig.script->calls_of("desktop_info").empty());
  EXPECT_TRUE(c.get_flags().ok());
}

TEST(WorkerStop, NamesTheRunByIdentity) {
  Rig<FrozenClock> rig;
  desktop(rig);
  Controller& c = rig.start();

  auto first = rig.animate({spec("a", {100, 100}, 10s)});
  first->stop(StopMode::LeaveInPlace);
  ASSERT_EQ(first->wait(), FinishReason::stopped(StopMode::LeaveInPlace));

  // A stop while idle is dropped; the worker keeps serving.
  first->stop(StopMode::TeleportToTarget);
  ASSERT_TRUE(c.list_icons().ok());

  auto second = rig.animate({spec("b", {300, 100}, 10s)});
  first->stop(StopMode::TeleportToTarget);
  // Commands are handled in order: once this answer is back the stale stop
  // has been seen and ignored.
  ASSERT_TRUE(c.list_icons().ok());
  EXPECT_TRUE(second->is_running());
  EXPECT_EQ(first->finish_reason(), FinishReason::stopped(StopMode::LeaveInPlace));

  auto same = second;  // another holder of the same state
  same->stop(StopMode::TeleportToTarget);
  EXPECT_EQ(second->wait(), FinishReason::stopped(StopMode::TeleportToTarget));
}

TEST(WorkerShutdown, DroppingTheControllerFinalizesTheRunInPlace) {
  Rig<FrozenClock> rig;
  desktop(rig);
  rig.start();
  std::vector<std::string> finished_while;
  auto h = rig.animate({spec("a", {100, 100}, 10s)}, {}, [&](const auto& h) {
    h->on_finish([&](const FinishReason& r) { finished_while.push_back(r.debug()); });
  });

  rig.controller.reset();  // blocks until the worker has ended

  EXPECT_FALSE(h->is_running());
  EXPECT_EQ(h->finish_reason(), FinishReason::stopped(StopMode::LeaveInPlace));
  EXPECT_EQ(finished_while, std::vector<std::string>{"Stopped(LeaveInPlace)"});
  const auto finals = rig.script->calls_of("finalize_overlay_session");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].moves[0].position, (motion::Point{0, 0}));  // never ticked: still at its origin
  EXPECT_TRUE(rig.script->destroyed);
  ASSERT_TRUE(h->final_commit().has_value());
  h->stop(StopMode::LeaveInPlace);  // goes nowhere, harmlessly
}

TEST(WorkerShutdown, LaterRequestsFindTheChannelClosed) {
  auto script = std::make_shared<Script>();
  auto clock = std::make_shared<FrozenClock>();
  script->icons = {icon("a", 0, 0)};
  auto [tx, rx] = make_channel<WorkerCommand>();
  auto commands = std::make_shared<CommandSender>(tx);
  std::thread worker(run_worker, std::move(rx), std::make_shared<CommandSender>(tx),
                     std::make_unique<ScriptedBackend>(script), clock);

  auto h = request<std::shared_ptr<HandleState>>(*commands, [](auto r) {
    return command::Animate{std::move(r), {spec("a", {100, 0}, 10s)}, {}, std::nullopt};
  });
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(commands->send(command::Shutdown{}));
  worker.join();

  EXPECT_EQ((*h)->finish_reason(), FinishReason::stopped(StopMode::LeaveInPlace));
  EXPECT_EQ(script->calls_of("finalize_overlay_session").size(), 1u);
  EXPECT_TRUE(script->destroyed);
  auto later = request<std::uint32_t>(*commands, [](auto r) { return command::GetFlags{std::move(r)}; });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind, ErrorKind::WorkerCrashed);
  EXPECT_EQ(later.error().detail, "channel closed");
}

// A backend call that throws fails its request with the kind that call
// reports its failures with; the worker goes on serving.
TEST(WorkerExceptions, AThrowingBackendCallFailsOnlyItsRequest) {
  struct Thrown {
    const char* name;
    std::function<void()> raise;
    const char* text;
  };
  const std::vector<Thrown> thrown = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
      {"length_error", [] { (void)std::vector<std::uint8_t>().reserve(std::size_t(-1)); }, "out of memory"},
      {"runtime_error", [] { throw std::runtime_error("device removed"); }, "device removed"},
      {"not an exception class", [] { throw 42; }, "unknown exception"},
  };
  struct Served {
    const char* op;
    std::function<CoreResult<Unit>(Controller&)> call;
    const char* prefix;
  };
  const auto drop = [](auto r) -> CoreResult<Unit> {
    if (!r.ok()) return fail(r.error());
    return Unit{};
  };
  const std::vector<Served> served = {
      {"list_icons", [&](Controller& c) { return drop(c.list_icons()); }, "desktop backend is unavailable: "},
      {"get_flags", [&](Controller& c) { return drop(c.get_flags()); }, "desktop backend is unavailable: "},
      {"apply_flags", [&](Controller& c) { return drop(c.apply_flags(1, 1)); }, "desktop backend is unavailable: "},
      {"set_positions", [&](Controller& c) { return drop(c.set_positions({{"a", {1, 1}}})); },
       "desktop backend is unavailable: "},
      {"list_monitors", [&](Controller& c) { return drop(c.list_monitors()); }, "desktop backend is unavailable: "},
      {"desktop_info", [&](Controller& c) { return drop(c.desktop_info()); }, "desktop backend is unavailable: "},
      {"render_overlay_snapshot",
       [&](Controller& c) { return drop(c.render_overlay_snapshot(16, 16, 1.0f, {{"a", {0, 0}}}, {})); },
       "overlay renderer unavailable: "},
      {"prepare_scene",
       [&](Controller& c) {
         return drop(c.prepare_scene(backend::Canvas{64, 64, 1.0f, 48}, {SceneSpec{spec("a", {9, 9}, 1s), {0, 0}}},
                                     {}));
       },
       "invalid effect: "},
  };
  for (const Thrown& t : thrown) {
    for (const Served& s : served) {
      SCOPED_TRACE(std::string(s.op) + " throws " + t.name);
      Rig<ManualClock> rig;
      desktop(rig);
      rig.script->on_call = [&](const std::string& op) {
        if (op == s.op) t.raise();
      };
      Controller& c = rig.start();
      auto got = s.call(c);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), std::string(s.prefix) + s.op + ": " + t.text);
      // Still serving, and still the same backend.
      rig.script->on_call = nullptr;
      EXPECT_TRUE(c.get_flags().ok());
      EXPECT_FALSE(rig.script->destroyed);
      const auto logged = CaptureSink::get().named("request failed with an exception");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].level, log::Level::Error);
      EXPECT_EQ(field(logged[0], "operation"), s.op);
    }
  }
}

// A run whose frame throws ends as for any failed frame: an error, the icons
// committed where they were, the after-flags applied, and the worker free
// for the next request.
TEST(WorkerExceptions, ARunWhoseFrameThrowsEndsWithAnErrorAndIsFinalized) {
  Rig<ManualClock> rig;
  desktop(rig);
  rig.script->on_commit = [](std::size_t n, const std::vector<FrameEntry>&) -> CoreResult<Unit> {
    if (n == 2) throw std::bad_alloc();
    return Unit{};
  };
  Controller& c = rig.start();
  AnimationOptions o;
  o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x4};
  auto h = rig.animate({spec("a", {100, 0}, 1s)}, o);
  EXPECT_EQ(h->wait(), FinishReason::error("commit_overlay_frame failed: overlay renderer unavailable: "
                                           "commit_overlay_frame: out of memory"));
  const auto finals = rig.script->calls_of("finalize_overlay_session");
  ASSERT_EQ(finals.size(), 1u);
  const auto frames = rig.script->calls_of("commit_overlay_frame");
  ASSERT_EQ(frames.size(), 3u);
  // Stopped where the failed frame had it.
  EXPECT_EQ(finals[0].moves[0].position, frames[2].frame[0].position);
  EXPECT_EQ(*c.get_flags() & 0x4, 0x4u);
  EXPECT_TRUE(c.list_icons().ok());
  EXPECT_TRUE(c.animate({}, {}).ok());
}

// The engine's own exceptions (here a callback's) end the run the same way:
// an error, the shown session finalized and the before-flags followed by the
// after-flags.
TEST(WorkerExceptions, ARunThatThrowsItselfEndsWithAnErrorAndIsFinalized) {
  const std::vector<std::string> stages = {"on_start", "on_tick"};
  for (const std::string& stage : stages) {
    SCOPED_TRACE(stage);
    Rig<ManualClock> rig;
    desktop(rig);
    AnimationOptions o;
    o.before_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x4};
    o.after_flags = backend::FolderFlagOp{backend::FolderFlagOpKind::Set, 0x8};
    Controller& c = rig.start();
    auto h = rig.animate({spec("a", {100, 0}, 1s)}, o, [&](const auto& h) {
      if (stage == "on_start") h->on_start([](const StartContext&) { throw std::bad_alloc(); });
      if (stage == "on_tick") h->on_tick([](const TickContext&) { throw std::bad_alloc(); });
    });
    EXPECT_EQ(h->wait(), FinishReason::error("desktop backend is unavailable: animation: out of memory"));
    EXPECT_FALSE(h->is_running());
    EXPECT_EQ(rig.script->calls_of("finalize_overlay_session").size(), 1u);
    EXPECT_EQ(*c.get_flags() & 0xC, 0xCu);
    EXPECT_TRUE(c.list_icons().ok());
  }
}

#if defined(__GLIBC__)
// The Python runtime ends a thread that attaches while the interpreter exits
// by unwinding it (pthread_exit). That unwinding must go through every guard
// untouched, or the process aborts; the run's waiters are still released.
TEST(WorkerExceptions, TheForcedUnwindingOfTheThreadPassesThrough) {
  Rig<ManualClock> rig;
  desktop(rig);
  Controller& c = rig.start();
  auto h = rig.animate({spec("a", {100, 0}, 1s)}, {}, [](const auto& h) {
    h->on_tick([](const TickContext&) { pthread_exit(nullptr); });
  });
  const FinishReason r = h->wait();
  EXPECT_EQ(r.message, "animation worker crashed: worker ended during the animation");
  EXPECT_EQ(c.list_icons().error().detail, "channel closed");
  rig.controller.reset();  // joins the ended thread
  EXPECT_TRUE(rig.script->destroyed);
}
#endif

TEST(WorkerSpawn, AControllerWithoutABackendRefusesEverything) {
  auto made = Controller::spawn(backend::make_unsupported_backend());
  ASSERT_TRUE(made.ok());
  Controller& c = **made;
  for (const NamedRequest& r : all_requests()) {
    if (std::string(r.name) == "animate") continue;
    EXPECT_EQ(r.call(c), ErrorKind::UnsupportedPlatform) << r.name;
  }
  // animate still hands out a handle; the failure arrives through it.
  auto h = c.animate({spec("a", {1, 1}, 10ms)}, {});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->wait(), FinishReason::error("this platform is not supported by any compiled backend"));
  EXPECT_EQ((*h)->progress(), 0.0f);
  EXPECT_FALSE((*h)->final_commit().has_value());
}

TEST(WorkerSpawn, CallbacksRunOnTheNamedWorkerThread) {
  Rig<ManualClock> rig;
  desktop(rig);
  Controller& c = rig.start();
  EXPECT_FALSE(c.on_worker_thread());
  bool on_worker = false;
  std::string name;
  auto h = rig.animate({spec("a", {100, 0}, 20ms)}, {}, [&](const auto& h) {
    h->on_finish([&](const FinishReason&) {
      on_worker = c.on_worker_thread();
#if defined(__linux__)
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
#endif
    });
  });
  h->wait();
  EXPECT_TRUE(on_worker);
#if defined(__linux__)
  EXPECT_EQ(name, "tdr-worker");
#endif
}

// Many threads issuing requests while runs start and stop. Checks only that
// every answer is one the protocol allows and that every run ends; under
// ThreadSanitizer it also checks for races and lock-order problems.
TEST(WorkerStress, ConcurrentRequestsWhileRunsStartAndStop) {
  auto script = std::make_shared<Script>();
  script->icons = {icon("a", 0, 0), icon("b", 100, 0), icon("c", 200, 0)};
  auto made = Controller::spawn(std::make_unique<ScriptedBackend>(script));
  ASSERT_TRUE(made.ok());
  Controller& c = **made;

  std::atomic<int> unexpected{0};
  std::atomic<int> runs{0};
  std::mutex handles_mu;
  std::vector<std::shared_ptr<HandleState>> handles;
  const auto allowed = [&](const std::optional<ErrorKind>& k) {
    if (k && *k != ErrorKind::AnimationBusy) ++unexpected;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 40; ++i) {
        switch (rng() % 6) {
          case 0:
            allowed(kind_of(c.list_icons()));
            break;
          case 1:
            allowed(kind_of(c.get_flags()));
            break;
          case 2:
            allowed(kind_of(c.set_positions({{"a", {1, 1}}})));
            break;
          default: {
            AnimationOptions o;
            o.tick_hz = 1000;
            auto h = c.animate({spec(rng() % 2 ? "a" : "b", {50, 50}, 5ms),
                                spec("c", {static_cast<std::int32_t>(rng() % 300), 0}, 3ms)},
                               o);
            allowed(kind_of(h));
            if (!h.ok()) break;
            ++runs;
            auto state = *h;
            // A raw pointer: a counted one would keep the state alive
            // through its own callback list.
            HandleState* raw = state.get();
            state->on_tick([raw](const TickContext&) { (void)raw->snapshot(); });
            state->on_finish([raw](const FinishReason&) { (void)raw->is_running(); });
            if (rng() % 2) state->stop(rng() % 2 ? StopMode::LeaveInPlace : StopMode::TeleportToTarget);
            (void)state->wait_for(TimeSpan::from_millis(1));
            std::lock_guard g(handles_mu);
            handles.push_back(state);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& h : handles) h->wait();
  made->reset();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(runs.load(), 0);
}
