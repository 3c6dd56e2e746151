#pragma once
// Watching for something another thread is about to do, awake, a little
// while before sleeping on it. Most answers between our threads come within
// microseconds; a thread with another core to run on that watches for that
// long spares itself a sleep and the other thread a wake-up. The watch ends
// at its length (kWatch unless said) whatever happens, so a slow answer
// costs it no more.

#include <atomic>
#include <chrono>
#include <concepts>
#include <thread>

namespace tdr {

inline constexpr std::chrono::microseconds kWatch{100};

// With one core, whatever is watched for cannot happen while the watcher
// holds it: there is nothing to watch for.
inline bool several_cores() {
  static const bool several = std::thread::hardware_concurrency() > 1;
  return several;
}

// True once `ready()` is; false when the watch (`length`) is over first. The
// watcher yields its core on every look: when more threads want to run than
// there are cores (the one being watched, perhaps), they run first.
template <class Ready>
  requires std::invocable<Ready&>
bool watch_for(Ready&& ready, std::chrono::microseconds length = kWatch) {
  if (!several_cores()) return ready();
  const auto until = std::chrono::steady_clock::now() + length;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

inline bool watch_for(const std::atomic<bool>& flag, std::chrono::microseconds length = kWatch) {
  return watch_for([&] { return flag.load(std::memory_order_acquire); }, length);
}

}  // namespace tdr
