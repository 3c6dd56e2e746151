#include "common/per_thread.hpp"

#include <vector>

namespace tdr {
namespace {

struct Releases {
  std::mutex mu;
  std::vector<void (*)()> all;
};

Releases& releases() {
  static Releases r;
  return r;
}

}  // namespace

namespace detail {
void register_thread_release(void (*release)()) {
  Releases& r = releases();
  std::lock_guard lock(r.mu);
  r.all.push_back(release);
}
}  // namespace detail

void release_thread_state() {
  // A release may use another kind of state (a destructor that logs): what
  // it makes again goes in the next round.
  for (int round = 0; round < 3; ++round) {
    std::vector<void (*)()> all;
    {
      Releases& r = releases();
      std::lock_guard lock(r.mu);
      all = r.all;
    }
    for (auto* release : all) release();
  }
}

}  // namespace tdr
