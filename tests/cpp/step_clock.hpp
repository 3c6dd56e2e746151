#pragma once
// A clock that moves only when the test steps it, and only while the worker
// is really idle: blocked on the clock with nothing to read and a deadline
// still ahead. Each step moves time to exactly that deadline, so a run that
// polls or ticks while it waits does so once per step, and a message is
// always handled at the time of the last tick before it, however the threads
// are scheduled. Only the waiting thread may read the time.
//
// drive() runs a caller's request against such a clock and steps only while
// the worker holds the request, so the caller's own pace adds no ticks.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/channel.hpp"
#include "engine/clock.hpp"

namespace tdr::test {

class StepClock final : public engine::Clock {
 public:
  engine::Instant now() override {
    std::lock_guard g(mu_);
    return now_;
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, engine::Instant deadline,
                  const std::function<bool()>& ready) override {
    for (;;) {
      if (ready()) return;
      {
        std::lock_guard g(mu_);
        if (now_ >= deadline) return;
        waiter_ = Waiter{lock.mutex(), &cv, &ready, deadline, ++generation_, std::nullopt};
      }
      idle_.notify_all();
      cv.wait(lock);
      std::lock_guard g(mu_);
      waiter_.cv = nullptr;
      // A message that arrived while a step was waking us goes first, at the
      // time it was sent: nobody but the waiter has seen the new time yet.
      if (waiter_.stepped_from && ready()) now_ = *waiter_.stepped_from;
      waiter_.stepped_from.reset();
    }
  }

  // Waits until the worker is idle, then moves time to its deadline and
  // wakes it. False, without moving, once release() was called. While a
  // request is watched, only once it has gone out and until it is answered.
  bool step() {
    for (;;) {
      Waiter w;
      {
        std::unique_lock g(mu_);
        // Whatever opens the watch (the worker taking the request) ends in
        // the worker waiting again, which wakes us.
        idle_.wait(g, [&] { return released_ || (idle_locked() && watch_open()); });
        if (released_) return false;
        w = waiter_;
      }
      // The worker's own lock order: the wait set's mutex, then ours. While
      // we hold the former the worker is either inside cv.wait or not
      // waiting at all.
      std::lock_guard ws(*w.mutex);
      std::lock_guard g(mu_);
      if (!idle_locked() || waiter_.generation != w.generation) continue;  // woke up meanwhile
      if ((*waiter_.ready)()) {
        rejected_ = w.generation;  // a message is on its way: not idle
        continue;
      }
      // Decided with the worker held in its wait: it can neither take the
      // request nor answer it before this step has moved time.
      if (!watch_open()) continue;
      waiter_.stepped_from = now_;
      now_ = waiter_.deadline;
      waiter_.cv->notify_all();
      return true;
    }
  }

  // Waits until the worker is idle without moving time.
  void settle() {
    std::unique_lock g(mu_);
    idle_.wait(g, [&] { return idle_locked(); });
  }

  // Until rearm(), steps only while a request is with the worker: after a
  // message has been sent (since now) and before any answer has settled.
  void watch_request() {
    std::lock_guard g(mu_);
    watch_ = Watch{engine::messages_sent(), engine::oneshots_settled()};
  }
  void release() {
    {
      std::lock_guard g(mu_);
      released_ = true;
    }
    idle_.notify_all();
  }
  void rearm() {
    std::lock_guard g(mu_);
    released_ = false;
    watch_.reset();
  }

 private:
  // A registered waiter that was not found busy and whose deadline is ahead
  // (one already stepped past may not have woken up yet).
  bool idle_locked() const { return waiter_.cv && waiter_.generation != rejected_ && waiter_.deadline > now_; }
  // With mu_ held. Sending counts under the wait set's lock and the worker
  // answers before it waits again, so both counts are current for a waiter
  // we have seen.
  bool watch_open() const {
    return !watch_ || (engine::messages_sent() != watch_->sent && engine::oneshots_settled() == watch_->settled);
  }

  struct Waiter {
    std::mutex* mutex = nullptr;
    std::condition_variable* cv = nullptr;
    const std::function<bool()>* ready = nullptr;
    engine::Instant deadline{0};
    std::uint64_t generation = 0;
    std::optional<engine::Instant> stepped_from;
  };
  std::mutex mu_;
  std::condition_variable idle_;
  engine::Instant now_{0};
  Waiter waiter_;
  std::uint64_t generation_ = 0;
  std::uint64_t rejected_ = 0;
  bool released_ = false;
  struct Watch {
    std::uint64_t sent = 0;
    std::uint64_t settled = 0;
  };
  std::optional<Watch> watch_;
};

namespace detail {
template <class F>
auto drive(StepClock& clock, F&& call, bool request) {
  std::packaged_task<decltype(call())()> task(std::forward<F>(call));
  auto result = task.get_future();
  if (request) clock.watch_request();  // before the caller can send
  std::thread caller([&] {
    task();
    clock.release();
  });
  while (clock.step()) {
  }
  caller.join();
  clock.rearm();
  return result.get();
}
}  // namespace detail

// Runs a blocking call that sends the worker one request and waits for its
// answer (seek, play_to, set_speed, capture, ...) on its own thread, and
// steps the clock while the request is with the worker. Not before it has
// gone out: the worker would tick on without it however long the caller
// takes to send. Not once it is answered: the caller may take long to wake,
// and the worker would tick on meanwhile. A call refused before sending
// gets no step and returns as it is.
template <class F>
auto drive(StepClock& clock, F&& call) {
  return detail::drive(clock, std::forward<F>(call), true);
}

// Runs a blocking call that sends nothing and waits for what the worker does
// by itself (a playback's outcome, a run's end) on its own thread, stepping
// the clock until it returns.
template <class F>
auto drive_wait(StepClock& clock, F&& call) {
  return detail::drive(clock, std::forward<F>(call), false);
}

}  // namespace tdr::test
