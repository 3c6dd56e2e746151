#pragma once
// Waits on a caller's thread that can be given up. A caller that must stay
// responsive while it blocks (the binding, for the interpreter's signal
// handlers) installs a check for the duration of one blocking call; every
// wait that call makes on that thread then wakes at least every
// kInterruptSlice to ask the check, and gives up once it says so, as if no
// answer would come. Whatever was asked of the worker goes on regardless.
// Without a check the waits block as usual.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.hpp"

namespace tdr::engine {

class InterruptCheck {
 public:
  virtual ~InterruptCheck() = default;
  // True when the wait must be given up; asked without any engine lock
  // held. Once true it stays true for the rest of the call.
  virtual bool interrupted() = 0;
};

inline constexpr std::chrono::milliseconds kInterruptSlice{50};

// Installs `check` on this thread until destroyed.
class ScopedInterruptCheck {
 public:
  explicit ScopedInterruptCheck(InterruptCheck& check) : previous_(std::exchange(slot(), &check)) {}
  ~ScopedInterruptCheck() { slot() = previous_; }
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

  static InterruptCheck* current() { return slot(); }

 private:
  static InterruptCheck*& slot() {
    thread_local InterruptCheck* check = nullptr;
    return check;
  }
  InterruptCheck* previous_;
};

// The error of a call whose wait was given up; the caller that gave up
// already knows why, so nobody shows it.
inline CoreError wait_given_up() { return CoreError::make(ErrorKind::BackendUnavailable, "wait given up"); }

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits on `cv` (with `lock` held) until `done()`; gives up at `deadline`,
// if any, or when the thread's interrupt check says so. True when done.
template <class Done>
bool wait_done(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const SteadyDeadline& deadline,
               Done&& done) {
  using Clock = std::chrono::steady_clock;
  InterruptCheck* check = ScopedInterruptCheck::current();
  if (!check) {
    if (!deadline) {
      cv.wait(lock, done);
      return true;
    }
    return cv.wait_until(lock, *deadline, done);
  }
  while (!done()) {
    auto until = Clock::now() + kInterruptSlice;
    if (deadline && *deadline < until) until = *deadline;
    if (cv.wait_until(lock, until, done)) return true;
    if (deadline && Clock::now() >= *deadline) return false;
    // The check may need locks of its own (the interpreter's); ours is not
    // held while it runs.
    lock.unlock();
    const bool stop = check->interrupted();
    lock.lock();
    if (stop) return done();
  }
  return true;
}

}  // namespace tdr::engine
