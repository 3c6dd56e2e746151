// Per-thread state kept outside thread_local objects with destructors.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/per_thread.hpp"

namespace tdr {
namespace {

// Counts how many are alive and on which thread each one ended.
struct Counted {
  static inline std::atomic<int> alive{0};
  static inline std::thread::id last_destroyed_on{};
  std::vector<int> values;
  Counted() { ++alive; }
  ~Counted() {
    --alive;
    last_destroyed_on = std::this_thread::get_id();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};
struct OtherTag {};

TEST(PerThread, EachThreadHasItsOwnUntilItReleasesIt) {
  const int before = Counted::alive;
  PerThread<Counted>::get().values = {1, 2, 3};
  std::thread::id worker_id;
  std::thread([&] {
    worker_id = std::this_thread::get_id();
    EXPECT_EQ(PerThread<Counted>::find(), nullptr);
    EXPECT_TRUE(PerThread<Counted>::get().values.empty());  // not the main thread's
    PerThread<Counted>::get().values.push_back(7);
    EXPECT_EQ(PerThread<Counted>::get().values, std::vector<int>{7});
    EXPECT_EQ(Counted::alive, before + 2);
    release_thread_state();
    // Destroyed then and there, on this thread.
    EXPECT_EQ(Counted::alive, before + 1);
    EXPECT_EQ(Counted::last_destroyed_on, worker_id);
    EXPECT_EQ(PerThread<Counted>::find(), nullptr);
  }).join();
  EXPECT_EQ(PerThread<Counted>::get().values, (std::vector<int>{1, 2, 3}));

  // After a release, the next use starts afresh.
  PerThread<Counted>::release();
  EXPECT_EQ(Counted::alive, before);
  EXPECT_TRUE(PerThread<Counted>::get().values.empty());
  PerThread<Counted>::release();
}

TEST(PerThread, TagsKeepStateOfOneTypeApartAndAllAreReleased) {
  PerThread<std::string>::get() = "plain";
  PerThread<std::string, OtherTag>::get() = "tagged";
  EXPECT_EQ(PerThread<std::string>::get(), "plain");
  EXPECT_EQ((PerThread<std::string, OtherTag>::get()), "tagged");
  release_thread_state();
  EXPECT_EQ(PerThread<std::string>::find(), nullptr);
  EXPECT_EQ((PerThread<std::string, OtherTag>::find()), nullptr);
}

TEST(PerThread, ThreadsThatNeverReleaseLeaveNoMoreThanTheirEntries) {
  // Many threads at once, each using its own; none of them releases, so
  // each entry stays until a thread of the same id starts afresh or the
  // process ends, and no thread ever sees another's.
  const int before = Counted::alive;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i, &wrong] {
      for (int round = 0; round < 100; ++round) {
        Counted& mine = PerThread<Counted, OtherTag>::get();
        if (!mine.values.empty() && mine.values.back() != i) ++wrong;
        mine.values.assign(1, i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(Counted::alive, before + 16);
  EXPECT_GE(Counted::alive, before + 1);
}

}  // namespace
}  // namespace tdr
