#pragma once
// A clock that moves only when the test steps it, and only while the worker
// is really idle: blocked on the clock with nothing to read and a deadline
// still ahead. Each step moves time to exactly that deadline, so a run that
// polls or ticks while it waits does so once per step, and a message is
// always handled at the time of the last tick before it, however the threads
// are scheduled. Only the waiting thread may read the time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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
  // wakes it. False, without moving, once release() was called.
  bool step() {
    for (;;) {
      Waiter w;
      {
        std::unique_lock g(mu_);
        idle_.wait(g, [&] { return released_ || idle_locked(); });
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
  }

 private:
  // A registered waiter that was not found busy and whose deadline is ahead
  // (one already stepped past may not have woken up yet).
  bool idle_locked() const { return waiter_.cv && waiter_.generation != rejected_ && waiter_.deadline > now_; }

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
};

// Runs a blocking call on its own thread and steps the clock until it
// returns: the call's answer comes once the worker has ticked far enough.
template <class F>
auto drive(StepClock& clock, F&& call) {
  std::packaged_task<decltype(call())()> task(std::forward<F>(call));
  auto result = task.get_future();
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

}  // namespace tdr::test
