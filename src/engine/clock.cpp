#include "engine/clock.hpp"

#include <algorithm>

namespace tdr::engine {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& ready) override {
    using Tp = std::chrono::steady_clock::time_point;
    const Tp until(std::chrono::duration_cast<Tp::duration>(deadline));
    // A deadline already passed ends the wait here: the system's timed wait
    // with a time in the past still arms a timer and may switch the thread
    // out until it fires, which a run ticking back-to-back would pay on
    // every tick.
    if (std::chrono::steady_clock::now() >= until) return;
    cv.wait_until(lock, until, ready);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Instant ManualClock::now() {
  std::lock_guard g(mutex_);
  return now_;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Instant deadline,
                             const std::function<bool()>& ready) {
  if (ready()) return;
  std::lock_guard g(mutex_);
  now_ = std::max(now_, deadline);
}

void ManualClock::advance(Instant by) {
  std::lock_guard g(mutex_);
  now_ += by;
}

}  // namespace tdr::engine
