// The worker and its command protocol: serving requests, the busy rule while
// a run is active, Stop by identity, Shutdown, crashes, and a concurrent
// stress run (meant for ThreadSanitizer builds).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

TEST(WorkerCrash, AnExceptionInTheBackendEndsTheWorker) {
  Rig<ManualClock> rig;
  desktop(rig);
  rig.script->on_call = [](const std::string& op) {
    if (op == "list_monitors") throw std::runtime_error("access violation");
  };
  Controller& c = rig.start();
  ASSERT_TRUE(c.list_icons().ok());

  auto in_flight = c.list_monitors();
  ASSERT_FALSE(in_flight.ok());
  EXPECT_EQ(in_flight.error().kind, ErrorKind::WorkerCrashed);
  EXPECT_EQ(in_flight.error().detail, "worker dropped response");

  auto later = c.get_flags();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().detail, "channel closed");
  auto later_animate = c.animate({}, {});
  ASSERT_FALSE(later_animate.ok());
  EXPECT_EQ(later_animate.error().detail, "channel closed");

  rig.controller.reset();  // joins the ended worker
  EXPECT_TRUE(rig.script->destroyed);
  const auto crashed = CaptureSink::get().named("animation worker crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0].level, log::Level::Error);
  EXPECT_EQ(crashed[0].target, "tdr_core::engine");
  EXPECT_EQ(field(crashed[0], "error"), "access violation");
}

TEST(WorkerCrash, ARunCutShortByACrashStillReleasesItsWaiters) {
  Rig<ManualClock> rig;
  desktop(rig);
  rig.script->on_commit = [](std::size_t n, const std::vector<FrameEntry>&) -> CoreResult<Unit> {
    if (n == 2) throw std::runtime_error("device lost");
    return Unit{};
  };
  Controller& c = rig.start();
  auto h = rig.animate({spec("a", {100, 0}, 1s)});
  const FinishReason r = h->wait();
  EXPECT_EQ(r.kind, FinishReason::Kind::Error);
  EXPECT_EQ(r.message, "animation worker crashed: worker ended during the animation");
  EXPECT_EQ(c.list_icons().error().detail, "channel closed");
}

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
