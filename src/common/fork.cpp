#include "common/fork.hpp"

#include <atomic>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace tdr {

namespace {

std::atomic<std::uint64_t> g_generation{0};

#if !defined(_WIN32)
// Runs in the child, on its only thread, before fork returns there.
void count_fork() { g_generation.fetch_add(1, std::memory_order_relaxed); }

const bool g_registered = [] { return pthread_atfork(nullptr, nullptr, count_fork) == 0; }();
#endif

}  // namespace

std::uint64_t fork_generation() {
#if !defined(_WIN32)
  (void)g_registered;
#endif
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace tdr
