#pragma once
// The engine's monotonic clock, injectable so that tests drive tick timing
// deterministically instead of sleeping on wall time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tdr::engine {

using Instant = std::chrono::nanoseconds;  // since the clock's own epoch

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Blocks on `cv` (with `lock` held) until `ready()` is true or `deadline`
  // has passed. A manual clock that is not ready jumps straight to the
  // deadline instead of blocking.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                          const std::function<bool()>& ready) = 0;
};

// steady_clock; the process-wide instance.
std::shared_ptr<Clock> system_clock();

// A clock that only moves when told to, or when a wait runs into its
// deadline. For tests.
class ManualClock final : public Clock {
 public:
  Instant now() override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& ready) override;
  void advance(Instant by);

 private:
  std::mutex mutex_;
  Instant now_{0};
};

}  // namespace tdr::engine
