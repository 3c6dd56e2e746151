// Arrival order on the worker: a run's own requests (scene renders, timeline
// captures) and the controller's commands are served in the order they were
// sent; ticks and keep-alive polls keep their deadlines however much is
// queued; a shutdown waits only for what was queued before it, not for a
// flood that keeps coming.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/scene.hpp"
#include "engine/timeline.hpp"
#include "scripted_backend.hpp"

using namespace tdr;
using namespace tdr::engine;
using namespace tdr::test;

namespace {

Instant ms(std::int64_t v) { return std::chrono::milliseconds(v); }

// Time that moves only by the work the backend does (a hook advances it): a
// worker with nothing to take waits without it moving, so every tick and
// poll is one that work made due, and a flood of requests is the only thing
// that can push a deadline past.
class WorkClock final : public Clock {
 public:
  Instant now() override {
    std::lock_guard g(mu_);
    return now_;
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& ready) override {
    if (now() >= deadline) return;
    cv.wait(lock, ready);  // only the worker moves the time, and it is here
  }
  void advance(Instant by) {
    std::lock_guard g(mu_);
    now_ += by;
  }

 private:
  std::mutex mu_;
  Instant now_{0};
};

// Holds the worker in the first call of one backend operation until
// released, and charges every call of it `cost` of clock time.
struct Hold {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> let_go{false};
  bool first = true;  // worker only

  static std::shared_ptr<Hold> install(Script& script, WorkClock& clock, std::string op, Instant cost) {
    auto hold = std::make_shared<Hold>();
    std::lock_guard g(script.mu);
    script.on_call = [hold, &clock, op = std::move(op), cost](const std::string& called) {
      if (called != op) return;
      if (std::exchange(hold->first, false)) {
        hold->entered.set_value();
        hold->released.wait();
      }
      clock.advance(cost);
    };
    return hold;
  }
  void let_worker_go() {
    if (!let_go.exchange(true)) release.set_value();
  }
};

// Callers whose requests reach the worker in a known order: each call runs
// on its own thread, and the next starts only once the request is queued.
class Callers {
 public:
  ~Callers() { join(); }
  void send(std::function<void()> call) {
    const std::uint64_t before = messages_sent();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([call = std::move(call), done] {
      call();
      *done = true;
    });
    while (messages_sent() == before && !*done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// A worker held in its first `op`, and released (before the controller
// goes) however the test ends.
struct HeldRig {
  Rig<WorkClock> rig;
  std::shared_ptr<Hold> hold;
  Callers callers;

  HeldRig() { rig.script->icons = {icon("a", 0, 0), icon("b", 0, 100), icon("c", 400, 400)}; }
  ~HeldRig() {
    if (hold) hold->let_worker_go();
    callers.join();
  }
  void hold_in(std::string op, Instant cost) { hold = Hold::install(*rig.script, *rig.clock, std::move(op), cost); }
  // Ops recorded from `from` on.
  std::vector<std::string> ops_from(std::size_t from) {
    auto all = rig.script->ops();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::size_t calls() { return rig.script->ops().size(); }
};

std::unique_ptr<PreparedAnimation> prepare(Controller& c) {
  auto p = c.prepare({spec("a", {100, 0}, 1000ms)}, {});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(p).value() : nullptr;
}

std::optional<TimelineSession> open_timeline(Controller& c) {
  auto p = prepare(c);
  if (!p) return std::nullopt;
  auto opened = p->open_timeline();
  auto& s = std::get<CoreResult<TimelineSession>>(opened);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  if (!s.ok()) return std::nullopt;
  return std::move(s).value();
}

std::vector<std::string> repeat(const std::string& op, int n) { return std::vector<std::string>(n, op); }

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Eleven requests of the run are queued around one command: the command is
// served after the six sent before it, and the five sent after it wait.
TEST(ArrivalOrder, ACommandWaitsOnlyForTheRequestsSentBeforeIt) {
  // Scene: renders and commands in order; nothing else happens.
  {
    SCOPED_TRACE("scene renders");
    HeldRig t;
    t.hold_in("render_scene_frame", ms(20));
    Controller& c = t.rig.start();
    auto session = c.prepare_scene({64, 64, 1.0f, 48}, {{spec("a", {100, 0}, 1000ms), {0, 0}}}, {});
    ASSERT_TRUE(session.ok());
    const std::size_t from = t.calls();
    const auto render = [&] { EXPECT_TRUE(session->render_at(0.5).ok()); };
    for (int i = 0; i < 6; ++i) t.callers.send(render);
    t.callers.send([&] { EXPECT_TRUE(c.get_flags().ok()); });
    for (int i = 0; i < 5; ++i) t.callers.send(render);
    t.hold->let_worker_go();
    t.callers.join();
    EXPECT_EQ(t.ops_from(from),
              concat({repeat("render_scene_frame", 6), {"get_flags"}, repeat("render_scene_frame", 5)}));
  }
  // Timeline: 20 ms per capture against a paused timeline's 50 ms frame
  // deadline (a capture asks for a frame): the frames come between the
  // captures when they fall due, a seek among the captures shows on the
  // next of them, and get_flags goes in between at its place.
  {
    SCOPED_TRACE("timeline captures");
    HeldRig t;
    t.hold_in("capture_overlay_frame", ms(20));
    Controller& c = t.rig.start();
    std::optional<TimelineSession> timeline = open_timeline(c);
    ASSERT_TRUE(timeline);
    const std::size_t from = t.calls();
    const auto capture = [&] { EXPECT_TRUE(timeline->capture().ok()); };
    for (int i = 0; i < 6; ++i) t.callers.send(capture);
    t.callers.send([&] { EXPECT_TRUE(timeline->seek(0.5).ok()); });
    t.callers.send([&] { EXPECT_TRUE(c.get_flags().ok()); });
    for (int i = 0; i < 5; ++i) t.callers.send(capture);
    t.hold->let_worker_go();
    t.callers.join();

    const std::string cap = "capture_overlay_frame";
    const std::string frame = "commit_overlay_frame";
    EXPECT_EQ(t.ops_from(from), concat({repeat(cap, 3), {frame}, repeat(cap, 3), {frame, "get_flags"},
                                        repeat(cap, 3), {frame}, repeat(cap, 2)}));
    const auto frames = t.rig.script->calls_of(frame);
    ASSERT_EQ(frames.size(), 4u);  // the first frame, then one per deadline
    EXPECT_EQ(frames[1].at, ms(60));
    EXPECT_EQ(frames[2].at, ms(120));
    EXPECT_EQ(frames[3].at, ms(180));
    EXPECT_EQ(frames[2].frame.at(0).position, (motion::Point{0, 0}));
    EXPECT_EQ(frames[3].frame.at(0).position, (motion::Point{50, 0}));  // the seek
    EXPECT_EQ(timeline->shared().position(), 0.5);
  }
}

// Requests that cost more than the time between deadlines, sent back to
// back: the run's periodic work still happens on time, one request late at
// most, instead of after the whole flood.
TEST(ArrivalOrder, DeadlinesAreKeptWhileRequestsKeepComing) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(HeldRig&)> open;
    const char* periodic;  // the op the run does at each deadline
    Instant period;
  };
  const std::vector<Case> cases = {
      {"animation",
       [](HeldRig& t) {
         return std::shared_ptr<void>(t.rig.animate({spec("a", {1000, 0}, 10s)}));
       },
       "commit_overlay_frame", ms(10)},
      {"prepared run",
       [](HeldRig& t) { return std::shared_ptr<void>(prepare(*t.rig.controller)); }, "poll_prepared_session",
       ms(50)},
      {"paused timeline",
       [](HeldRig& t) {
         auto s = open_timeline(*t.rig.controller);
         return s ? std::shared_ptr<void>(std::make_shared<TimelineSession>(std::move(*s))) : nullptr;
       },
       "poll_overlay", ms(50)},
  };
  constexpr int kRequests = 20;
  const Instant cost = ms(15);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HeldRig t;
    t.hold_in("render_overlay_snapshot", cost);
    t.rig.start();
    std::shared_ptr<void> run = k.open(t);
    ASSERT_TRUE(run);
    const Instant start = t.rig.clock->now();
    for (int i = 0; i < kRequests; ++i)
      t.callers.send([&] { EXPECT_TRUE(t.rig.controller->render_overlay_snapshot(8, 8, 1.0f, {}, {}).ok()); });
    t.hold->let_worker_go();
    t.callers.join();
    const Instant end = start + kRequests * cost;
    ASSERT_EQ(t.rig.script->calls_of("render_overlay_snapshot").back().at, end);

    std::vector<Instant> at = {start};
    for (const Call& call : t.rig.script->calls_of(k.periodic)) {
      if (call.at > start && call.at <= end) at.push_back(call.at);
    }
    at.push_back(end);
    for (std::size_t i = 1; i < at.size(); ++i) {
      EXPECT_LE(at[i] - at[i - 1], k.period + cost)
          << "between " << at[i - 1].count() << " and " << at[i].count() << " ns";
    }
  }
}

// Four callers each send a request, then a Shutdown goes out, then every
// caller keeps sending as soon as it has its answer: the worker serves the
// four and ends; nothing sent after the Shutdown is served.
TEST(ArrivalOrder, ShutdownWaitsOnlyForWhatWasQueuedBeforeIt) {
  struct Case {
    const char* name;
    const char* op;
    // Opens the run and returns one producer request.
    std::function<std::function<std::string()>(HeldRig&, std::shared_ptr<void>&)> open;
    std::vector<std::string> endings;  // what a request after the end gets
  };
  const std::vector<Case> cases = {
      {"scene renders", "render_scene_frame",
       [](HeldRig& t, std::shared_ptr<void>& keep) -> std::function<std::string()> {
         auto s = t.rig.controller->prepare_scene({64, 64, 1.0f, 48}, {{spec("a", {100, 0}, 1000ms), {0, 0}}}, {});
         EXPECT_TRUE(s.ok());
         if (!s.ok()) return {};
         auto session = std::make_shared<RenderSession>(std::move(s).value());
         keep = session;
         return [session] {
           auto f = session->render_at(0.25);
           return f.ok() ? std::string("ok") : f.error().message();
         };
       },
       {"animation worker crashed: render worker stopped", "desktop backend is unavailable: render session closed"}},
      {"timeline captures", "capture_overlay_frame",
       [](HeldRig& t, std::shared_ptr<void>& keep) -> std::function<std::string()> {
         auto s = open_timeline(*t.rig.controller);
         if (!s) return {};
         auto session = std::make_shared<TimelineSession>(std::move(*s));
         keep = session;
         return [session] {
           auto f = session->capture();
           return f.ok() ? std::string("ok") : f.error().message();
         };
       },
       {"desktop backend is unavailable: timeline session is closed"}},
  };
  constexpr int kCallers = 4;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HeldRig t;
    t.hold_in(k.op, ms(1));
    t.rig.start();
    std::shared_ptr<void> keep;
    const std::function<std::string()> request = k.open(t, keep);
    ASSERT_TRUE(request);
    std::vector<std::vector<std::string>> answers(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      t.callers.send([&, i] {
        // Bounded, so that a worker that kept serving them still lets the
        // test end.
        for (int n = 0; n < 200; ++n) {
          answers[i].push_back(request());
          if (answers[i].back() != "ok") break;
        }
      });
    }
    t.hold->entered.get_future().wait();
    t.callers.send([&] { t.rig.controller.reset(); });  // Shutdown, then the join
    t.hold->let_worker_go();
    t.callers.join();

    EXPECT_EQ(t.rig.script->calls_of(k.op).size(), static_cast<std::size_t>(kCallers));
    EXPECT_TRUE(t.rig.script->destroyed);
    for (const auto& a : answers) {
      ASSERT_EQ(a.size(), 2u);
      EXPECT_EQ(a[0], "ok");
      EXPECT_NE(std::find(k.endings.begin(), k.endings.end(), a[1]), k.endings.end()) << a[1];
    }
  }
}
