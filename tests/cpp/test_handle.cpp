// The shared record of a run as callers see it: readers right after animate,
// waiting, and when and in which order callbacks run.

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "scripted_backend.hpp"

using namespace tdr;
using namespace tdr::engine;
using namespace tdr::test;

TEST(Handle, ReadsAsFreshUntilPlanningHasRun) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.script->list_icons_error = CoreError::make(ErrorKind::BackendUnavailable, "desktop view not found");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rig.script->on_call = [released](const std::string& op) {
    if (op == "list_icons") released.wait();
  };
  rig.start();
  auto h = rig.animate({spec("a", {10, 10}, 100ms)});

  // The worker is held inside planning's first backend call.
  EXPECT_TRUE(h->is_running());
  EXPECT_EQ(h->progress(), 0.0f);
  EXPECT_FALSE(h->finish_reason().has_value());
  EXPECT_EQ(h->wait_for(TimeSpan{}), std::nullopt);
  release.set_value();

  EXPECT_EQ(h->wait(), FinishReason::error("desktop backend is unavailable: desktop view not found"));
  EXPECT_EQ(h->progress(), 0.0f);
  EXPECT_TRUE(h->snapshot().empty());
  EXPECT_TRUE(h->missing_icons().empty());
  EXPECT_FALSE(h->final_commit().has_value());
}

TEST(Handle, WaitForReturnsTheReasonOnceFinished) {
  Rig<FrozenClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  auto h = rig.animate({spec("a", {10, 10}, 10s)});
  EXPECT_EQ(h->wait_for(TimeSpan{}), std::nullopt);
  EXPECT_EQ(h->wait_for(TimeSpan::from_millis(1)), std::nullopt);

  h->stop(StopMode::TeleportToTarget);
  const auto stopped = FinishReason::stopped(StopMode::TeleportToTarget);
  EXPECT_EQ(h->wait(), stopped);
  EXPECT_EQ(h->wait_for(TimeSpan{}), stopped);
  // A limit too large for the clock means no limit, not an overflow.
  EXPECT_EQ(h->wait_for(TimeSpan{std::numeric_limits<std::uint64_t>::max(), 999'999'999}), stopped);
}

TEST(Handle, CallbacksRunInEventOrderAndMayUseTheHandle) {
  Rig<ManualClock> rig;
  rig.script->icons = {icon("fast", 0, 0), icon("slow", 0, 100)};
  rig.start();
  // 10 ms ticks: "fast" arrives on the first tick, "slow" on the third.
  // Tolerance 0 so that only time decides.
  AnimationOptions o;
  o.position_tolerance_px = 0;
  std::vector<std::string> events;  // written on the worker only, read after the run
  int late_ticks = 0;
  bool late_registered = false;
  bool running_seen_in_finish = false;
  std::optional<FinishReason> reason_seen_in_finish;
  auto h = rig.animate({spec("fast", {50, 0}, 5ms), spec("slow", {50, 100}, 30ms)}, o, [&](const auto& held) {
    HandleState* h = held.get();  // a raw pointer: the callbacks live inside the state
    h->on_start([&](const StartContext& ctx) {
      events.push_back("start " + std::to_string(ctx.total_icons) + "/" + std::to_string(ctx.missing_icons));
    });
    h->on_icon_complete([&, h](const std::string& id) {
      events.push_back("icon " + id + " progress " + std::to_string(h->progress()));
    });
    h->on_tick([&, h](const TickContext& ctx) {
      events.push_back("tick " + std::to_string(ctx.finalized_icons));
      if (!late_registered) {
        // Registered from inside a callback: effective from the next tick.
        late_registered = true;
        h->on_tick([&late_ticks](const TickContext&) { ++late_ticks; });
      }
    });
    h->on_finish([&, h](const FinishReason& r) {
      events.push_back("finish " + r.debug());
      running_seen_in_finish = h->is_running();
      reason_seen_in_finish = h->finish_reason();
    });
  });

  EXPECT_EQ(h->wait(), FinishReason::completed());
  // on_icon_complete comes before that tick's on_tick, and sees the progress
  // already published for the tick.
  EXPECT_EQ(events, (std::vector<std::string>{"start 2/0", "icon fast progress 0.666667", "tick 1", "tick 1",
                                              "icon slow progress 1.000000", "tick 2", "finish Completed"}));
  EXPECT_EQ(late_ticks, 2);
  // Inside on_finish the reason is set while the run still counts as running.
  EXPECT_TRUE(running_seen_in_finish);
  EXPECT_EQ(reason_seen_in_finish, FinishReason::completed());

  bool late_called = false;
  h->on_finish([&](const FinishReason&) { late_called = true; });
  ASSERT_TRUE(rig.controller->list_icons().ok());  // the worker has moved on
  EXPECT_FALSE(late_called);
}

// An on_finish callback that throws neither keeps waiters waiting nor stops
// the callbacks after it, whether the run was stopped or failed.
TEST(Handle, AThrowingFinishCallbackStillReleasesWaiters) {
  struct Case {
    const char* name;
    bool fails;  // planning fails instead of the run being stopped
    std::function<void()> thrower;
  };
  const std::vector<Case> cases = {
      {"stopped, bad_alloc", false, [] { throw std::bad_alloc(); }},
      {"stopped, runtime_error", false, [] { throw std::runtime_error("callback broke"); }},
      {"failed, bad_alloc", true, [] { throw std::bad_alloc(); }},
      {"failed, not an exception class", true, [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<FrozenClock> rig;
    rig.script->icons = {icon("a", 0, 0)};
    if (c.fails) rig.script->list_icons_error = CoreError::make(ErrorKind::BackendUnavailable, "gone");
    rig.start();
    bool second_ran = false;
    auto h = rig.animate({spec("a", {10, 10}, 10s)}, {}, [&](const auto& held) {
      held->on_finish([&](const FinishReason&) { c.thrower(); });
      held->on_finish([&](const FinishReason&) { second_ran = true; });
    });
    if (!c.fails) h->stop(StopMode::LeaveInPlace);
    const auto reason = h->wait_for(TimeSpan::from_millis(30000));
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->kind, c.fails ? FinishReason::Kind::Error : FinishReason::Kind::Stopped);
    EXPECT_TRUE(second_ran);
    EXPECT_FALSE(h->is_running());
    {
      std::lock_guard g(rig.script->mu);
      rig.script->list_icons_error.reset();
    }
    EXPECT_TRUE(rig.controller->list_icons().ok());  // the worker still answers
  }
}

TEST(Handle, WaitersWakeOnlyAfterTheFinishCallbacks) {
  Rig<FrozenClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  auto h = rig.animate({spec("a", {10, 10}, 10s)});
  std::atomic<bool> callback_done{false};
  h->on_finish([&](const FinishReason&) {
    std::this_thread::yield();
    callback_done = true;
  });
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      h->wait();
      return callback_done.load();
    }));
  }
  h->stop(StopMode::LeaveInPlace);
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

TEST(Handle, CallbacksAreLetGoOnceTheRunHasEnded) {
  Rig<FrozenClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  auto h = rig.animate({spec("a", {10, 10}, 10s)});
  // Stands for what a callback holds; the binding's callables often hold the
  // handle itself, which would keep the whole record alive.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  h->on_start([held](const StartContext&) {});
  h->on_tick([held](const TickContext&) {});
  h->on_icon_complete([held](const std::string&) {});
  h->on_finish([held](const FinishReason&) {});
  held.reset();
  EXPECT_FALSE(watch.expired());

  h->stop(StopMode::TeleportToTarget);
  EXPECT_EQ(h->wait(), FinishReason::stopped(StopMode::TeleportToTarget));
  // Released before the waiters woke.
  EXPECT_TRUE(watch.expired());

  // Registered after the end: never called, so not kept either.
  auto late = std::make_shared<int>(0);
  const std::weak_ptr<int> watch_late = late;
  h->on_finish([late](const FinishReason&) {});
  late.reset();
  EXPECT_TRUE(watch_late.expired());
}

// Gives up the wait on its `after`-th question.
class CountingCheck final : public InterruptCheck {
 public:
  explicit CountingCheck(int after) : after_(after) {}
  bool interrupted() override { return ++asked >= after_; }
  int asked = 0;

 private:
  int after_;
};

TEST(Handle, AnInterruptCheckEndsTheWaitButNotTheRun) {
  Rig<FrozenClock> rig;
  rig.script->icons = {icon("a", 0, 0)};
  rig.start();
  auto h = rig.animate({spec("a", {10, 10}, 10s)});
  {
    CountingCheck check(3);
    ScopedInterruptCheck scope(check);
    EXPECT_EQ(h->wait_for(std::nullopt), std::nullopt);
    EXPECT_EQ(check.asked, 3);
    // With a limit too: the check is asked before the limit is reached.
    CountingCheck at_once(1);
    ScopedInterruptCheck inner(at_once);
    EXPECT_EQ(h->wait_for(TimeSpan::from_millis(60'000)), std::nullopt);
    EXPECT_EQ(at_once.asked, 1);
  }
  EXPECT_TRUE(h->is_running());
  // Without a check the waits block as before.
  EXPECT_EQ(h->wait_for(TimeSpan::from_millis(1)), std::nullopt);
  h->stop(StopMode::LeaveInPlace);
  EXPECT_EQ(h->wait_for(std::nullopt), FinishReason::stopped(StopMode::LeaveInPlace));
}

TEST(Handle, AnswersThatArriveBeforeTheCheckSaysSoAreKept) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.send(7);
  });
  CountingCheck never(std::numeric_limits<int>::max());
  ScopedInterruptCheck scope(never);
  EXPECT_EQ(rx.recv(), 7);
  sender.join();

  auto [tx2, rx2] = make_oneshot<int>();
  CountingCheck at_once(1);
  ScopedInterruptCheck inner(at_once);
  EXPECT_EQ(rx2.recv(), std::nullopt);  // nobody sends: given up instead of blocking for ever
  EXPECT_EQ(at_once.asked, 1);
}

// A channel's receiver watching for its next value sees one queued before or
// during the watch, and nothing once the queue has been emptied or closed;
// the value is still there for recv() afterwards.
TEST(Channel, AWatchSeesExactlyWhatIsQueued) {
  struct Case {
    const char* name;
    int queued_before;  // values sent before the watch
    int popped_before;  // of those, taken before the watch
    bool send_during;   // another thread sends one while the watch runs
    bool close_before;  // the receiver is closed before the watch
    bool sees;
  };
  const Case cases[] = {
      {"queued before", 1, 0, false, false, true},
      {"one of two taken", 2, 1, false, false, true},
      {"sent during the watch", 0, 0, true, false, true},
      {"nothing sent", 0, 0, false, false, false},
      {"the only one taken", 1, 1, false, false, false},
      {"queued, then closed", 1, 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make_channel<int>();
    Sender<int>& tx = channel.first;
    Receiver<int>& rx = channel.second;
    for (int i = 0; i < c.queued_before; ++i) ASSERT_TRUE(tx.send(i));
    for (int i = 0; i < c.popped_before; ++i) EXPECT_EQ(rx.recv(), i);
    if (c.close_before) rx.close();
    std::thread sender;
    if (c.send_during) {
      sender = std::thread([&tx] { EXPECT_TRUE(tx.send(42)); });
      // A watch lasts about a millisecond, and on a loaded machine the
      // sender may not run within one (this case failed now and then under
      // load): watch again until the value shows. What it holds is that a
      // value sent by another thread is seen by the watch, without the lock,
      // and then handed over by recv().
      int watches = 1;
      while (!rx.watch()) ASSERT_LT(++watches, 100'000) << "no watch saw the value sent";
    } else {
      EXPECT_EQ(rx.watch(), c.sees);
    }
    if (sender.joinable()) sender.join();
    if (c.sees) {
      EXPECT_EQ(rx.recv(), c.send_during ? 42 : c.popped_before);
    }
  }
}

// An announced value is watched for before the receiver sleeps on. Whether
// it comes during the watch, after it or never (every sender leaving), recv()
// hands over exactly what was sent, and an announce met by a value already
// queued leaves nothing behind that a later recv() would act on.
TEST(Channel, AnnouncedValuesArriveWhenSentAndNotBefore) {
  struct Case {
    const char* name;
    bool queued_first;                 // a value (1) is queued before the announce
    std::chrono::milliseconds after;   // when the other thread acts
    bool sends;                        // sends 42; else the last sender leaves
  };
  const Case cases[] = {
      {"sent during the watch", false, std::chrono::milliseconds(0), true},
      {"sent after the watch", false, std::chrono::milliseconds(20), true},
      {"never sent: the sender leaves", false, std::chrono::milliseconds(20), false},
      {"a value already queued", true, std::chrono::milliseconds(20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make_channel<int>();
    Sender<int>& tx = channel.first;
    Receiver<int>& rx = channel.second;
    if (c.queued_first) {
      ASSERT_TRUE(tx.send(1));
    }
    tx.announce();
    if (c.queued_first) {
      EXPECT_EQ(rx.recv(), 1);
    }
    std::thread other([&] {
      std::this_thread::sleep_for(c.after);
      if (c.sends) {
        EXPECT_TRUE(tx.send(42));
      } else {
        tx.reset();
      }
    });
    const std::optional<int> got = rx.recv();
    other.join();
    EXPECT_EQ(got, c.sends ? std::optional<int>(42) : std::nullopt);
  }
}

// A receiver watches for its answer a little while before it sleeps. Whether
// the answer (or the sender's going) comes before, during or after that
// watch, the receiver gets exactly what was sent.
TEST(Oneshot, AnswersAndDroppedSendersArriveWhicheverSideOfTheWatch) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;  // before the sender acts; negative: before recv starts
    bool sends;
  };
  const Case cases[] = {
      {"sent before recv", std::chrono::milliseconds(-1), true},
      {"sent at once", std::chrono::milliseconds(0), true},
      {"sent after the watch", std::chrono::milliseconds(20), true},
      {"dropped before recv", std::chrono::milliseconds(-1), false},
      {"dropped at once", std::chrono::milliseconds(0), false},
      {"dropped after the watch", std::chrono::milliseconds(20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_oneshot<std::string>();
    const auto act = [&c](OneshotSender<std::string> s) {
      if (c.sends) s.send(std::string(100, 'x'));  // long enough to live outside the string
    };
    std::thread sender;
    if (c.delay.count() < 0) {
      act(std::move(tx));
    } else {
      sender = std::thread([&, s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(c.delay);
        act(std::move(s));
      });
    }
    const std::optional<std::string> got = rx.recv();
    if (sender.joinable()) sender.join();
    if (c.sends) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, std::string(100, 'x'));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}
