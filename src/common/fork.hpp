#pragma once
// A forked child is a copy of its parent with only the thread that forked:
// every other thread, and whatever they held (locks, devices, helper
// processes, a worker's backend), belongs to the parent. Objects that wait on
// other threads record the fork generation they were made in; a copy of them
// in a child knows itself to be the parent's, refuses to be used and is let
// go of without waiting on anything. On Windows there is no fork and the
// generation stays 0.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace tdr {

// How many forks separate this process from the one that loaded the
// library: 0 in it, one more in each child.
std::uint64_t fork_generation();

// True when an object made in `generation` belongs to an ancestor.
inline bool inherited(std::uint64_t generation) { return generation != fork_generation(); }

// Keeps `value` alive for good: in a forked child, destroying a parent's
// object would wait for a thread that does not exist there.
template <class T>
void abandon(T&& value) {
  (void)std::make_unique<std::decay_t<T>>(std::forward<T>(value)).release();
}

}  // namespace tdr
