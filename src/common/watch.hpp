#pragma once
// Watching for something another thread is about to do, awake, a little
// while before sleeping on it. Answers between our threads come within
// microseconds (a flag, a move) to a millisecond (a listing of a large
// desktop, a frame to help read back); a thread with another core to run on
// that watches for that long spares itself a sleep, and the other thread a
// wake-up that costs tens of microseconds here. The watch ends at kWatch
// whatever happens, so a slow answer costs it at most that much of one core.

#include <atomic>
#include <chrono>
#include <concepts>
#include <thread>

namespace tdr {

inline constexpr std::chrono::microseconds kWatch{1000};

// With one core, whatever is watched for cannot happen while the watcher
// holds it: there is nothing to watch for.
inline bool several_cores() {
  static const bool several = std::thread::hardware_concurrency() > 1;
  return several;
}

// True once `ready()` is; false when the watch is over first. The watcher
// yields its core on every look: when more threads want to run than there
// are cores (the one being watched, perhaps), they run first.
template <class Ready>
  requires std::invocable<Ready&>
bool watch_for(Ready&& ready) {
  if (!several_cores()) return ready();
  const auto until = std::chrono::steady_clock::now() + kWatch;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

inline bool watch_for(const std::atomic<bool>& flag) {
  return watch_for([&] { return flag.load(std::memory_order_acquire); });
}

}  // namespace tdr
