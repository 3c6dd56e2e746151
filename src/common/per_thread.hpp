// Per-thread state held without a thread_local object that has a
// destructor. mingw-w64 frees a thread's emulated TLS before it runs the
// destructors of the thread's thread_local objects, which then work on freed
// memory as the thread ends and, now and then, crash the process (GCC bugs
// 80816 and 83562). Here a thread keeps only a plain pointer; the state
// itself lives in a table keyed by thread id, made on the thread's first
// use. It goes when the thread calls release_thread_state() (each thread of
// ours does at its end); a thread that never does (an interpreter's thread)
// keeps its entry until a new thread with the same id starts afresh, or the
// process ends.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tdr {

// Ends, on the calling thread, its state of every PerThread it used; the
// next use starts afresh.
void release_thread_state();

namespace detail {
// Adds a release function that release_thread_state() calls (once each).
void register_thread_release(void (*release)());
}  // namespace detail

// One T per thread. Tag tells apart two kinds of state of the same type.
template <class T, class Tag = T>
class PerThread {
 public:
  // This thread's T, made on first use.
  static T& get() {
    if (T* mine = slot()) return *mine;
    return create();
  }
  // This thread's T if it has one, else nullptr.
  static T* find() { return slot(); }
  // Destroys this thread's T (on this thread, outside the table's lock).
  static void release() {
    if (!slot()) return;
    std::unique_ptr<T> gone;
    {
      Table& t = table();
      std::lock_guard lock(t.mu);
      if (auto it = t.owned.find(std::this_thread::get_id()); it != t.owned.end()) {
        gone = std::move(it->second);
        t.owned.erase(it);
      }
    }
    slot() = nullptr;
  }

 private:
  struct Table {
    std::mutex mu;
    std::unordered_map<std::thread::id, std::unique_ptr<T>> owned;
  };
  static Table& table() {
    static Table t;
    return t;
  }
  static T*& slot() {
    thread_local T* mine = nullptr;  // trivially destructible
    return mine;
  }
  static T& create() {
    [[maybe_unused]] static const bool registered = (detail::register_thread_release(&PerThread::release), true);
    auto fresh = std::make_unique<T>();
    T* raw = fresh.get();
    // An entry already there is of an ended thread that had this id and
    // never released it: this thread starts afresh.
    std::unique_ptr<T> stale;
    {
      Table& t = table();
      std::lock_guard lock(t.mu);
      std::unique_ptr<T>& entry = t.owned[std::this_thread::get_id()];
      stale = std::move(entry);
      entry = std::move(fresh);
    }
    slot() = raw;
    return *raw;
  }
};

}  // namespace tdr
