#pragma once
// Channels between caller threads and the worker.
//
// Channel<T>: unbounded, multi-producer, single-consumer, in order. Senders
// learn that the receiver is gone (send returns false); the receiver learns
// that every sender is gone. Channels built on the same WaitSet share its
// mutex and condition variable, so the worker can wait on several of them at
// once together with a deadline through the Clock. A sender with work to do
// before it can send may announce the value first: a receiver asleep in
// recv() then wakes and watches for it a little while.
//
// Oneshot<T>: one value from one sender to one receiver. A sender dropped
// without sending tells the receiver that no value will come. The receiver
// watches for the value a little while before it sleeps.
//
// In a forked child, channels and oneshots made by the parent are dead: the
// threads at their other ends are the parent's, and their locks may be held
// by one of them. Sending fails, receiving finds nothing, and letting go of
// them touches no lock.
//
// Two process-wide counts that only grow: values queued on any Channel, and
// Oneshots settled (sent, or dropped unsent; either wakes the receiver). A
// watcher compares them with what it saw before to learn that a request has
// gone out or that an answer exists (the test clock steps only in between).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/fork.hpp"
#include "common/watch.hpp"
#include "engine/clock.hpp"
#include "engine/interrupt.hpp"

namespace tdr::engine {

struct WaitSet {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t arrivals = 0;  // guarded by mutex: the number of the next event
};

namespace channel_counts {
// Relaxed: a reader that needs them in order with a message takes a lock the
// increment was made under (or before, on the same thread).
inline std::atomic<std::uint64_t> sent{0};
inline std::atomic<std::uint64_t> settled{0};
}  // namespace channel_counts

inline std::uint64_t messages_sent() { return channel_counts::sent.load(std::memory_order_relaxed); }
inline std::uint64_t oneshots_settled() { return channel_counts::settled.load(std::memory_order_relaxed); }

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::shared_ptr<WaitSet> w) : ws(std::move(w)) {}
  bool inherited() const { return tdr::inherited(generation); }
  std::shared_ptr<WaitSet> ws;
  const std::uint64_t generation = fork_generation();
  // Guarded by ws->mutex. Each value with its arrival number.
  std::deque<std::pair<std::uint64_t, T>> queue;
  std::size_t senders = 0;
  std::uint64_t senders_gone_at = 0;  // arrival number of the last sender's leaving
  bool receiver_alive = true;
  bool announced = false;  // a sender said a value is on its way; cleared by recv()
  // Whether the queue holds anything; written under ws->mutex whenever it
  // changes, read without it by a receiver watching for the next value.
  std::atomic<bool> queued{false};
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // False, with the value dropped, when the receiver is gone.
  bool send(T value) const {
    if (!core_ || core_->inherited()) return false;
    {
      std::lock_guard g(core_->ws->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.emplace_back(core_->ws->arrivals++, std::move(value));
      core_->queued.store(true, std::memory_order_release);
      channel_counts::sent.fetch_add(1, std::memory_order_relaxed);
    }
    core_->ws->cv.notify_all();
    return true;
  }

  // Tells the receiver that a value is on its way, for a sender that has
  // work to do before it can send it (converting a long argument): a
  // receiver asleep in recv() wakes meanwhile and watches for the value a
  // little while, instead of being woken only once it is sent. Nothing to do
  // on one core, where the receiver could not watch while the sender works.
  void announce() const {
    if (!core_ || core_->inherited() || !several_cores()) return;
    {
      std::lock_guard g(core_->ws->mutex);
      if (!core_->receiver_alive || core_->announced || !core_->queue.empty()) return;
      core_->announced = true;
    }
    core_->ws->cv.notify_all();
  }

  const std::shared_ptr<WaitSet>& wait_set() const { return core_->ws; }

  void reset() {
    if (!core_) return;
    if (core_->inherited()) {
      core_.reset();
      return;
    }
    bool last = false;
    {
      std::lock_guard g(core_->ws->mutex);
      last = --core_->senders == 0;
      if (last) core_->senders_gone_at = core_->ws->arrivals++;
    }
    if (last) core_->ws->cv.notify_all();
    core_.reset();
  }

 private:
  void attach() {
    if (!core_ || core_->inherited()) return;
    std::lock_guard g(core_->ws->mutex);
    ++core_->senders;
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  WaitSet& wait_set() const { return *core_->ws; }

  // With wait_set().mutex held.
  bool has_value_locked() const { return !core_->queue.empty(); }
  bool disconnected_locked() const { return core_->senders == 0; }
  // The arrival number of what this receiver has to report next: its first
  // value, or, once it is empty and every sender is gone, their leaving.
  // nullopt while there is nothing to report yet.
  std::optional<std::uint64_t> next_arrival_locked() const {
    if (!core_->queue.empty()) return core_->queue.front().first;
    if (disconnected_locked()) return core_->senders_gone_at;
    return std::nullopt;
  }
  std::optional<T> pop_locked() {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->queue.front().second));
    core_->queue.pop_front();
    core_->queued.store(!core_->queue.empty(), std::memory_order_relaxed);
    return v;
  }

  // Watches a little while, without the lock, for a value to be queued;
  // true when one is.
  bool watch() const { return watch_for(core_->queued); }

  // Blocks until a value arrives; nullopt once every sender is gone and the
  // queue is empty. An announced value is watched for, awake, before the
  // wait goes on asleep.
  std::optional<T> recv() {
    if (core_->inherited()) return std::nullopt;
    std::unique_lock lock(core_->ws->mutex);
    for (;;) {
      core_->ws->cv.wait(lock, [&] { return has_value_locked() || disconnected_locked() || core_->announced; });
      const bool announced = std::exchange(core_->announced, false);
      if (!announced || has_value_locked() || disconnected_locked()) break;
      lock.unlock();
      (void)watch();
      lock.lock();
    }
    return pop_locked();
  }

  // Waits through `clock` until a value arrives or `deadline` passes;
  // nullopt on the deadline (or when every sender is gone).
  std::optional<T> recv_until(Clock& clock, Instant deadline) {
    if (core_->inherited()) return std::nullopt;
    std::unique_lock lock(core_->ws->mutex);
    if (!has_value_locked())
      clock.wait_until(lock, core_->ws->cv, deadline, [&] { return has_value_locked() || disconnected_locked(); });
    return pop_locked();
  }

  // Refuses further values and drops those still queued; the receiver stays
  // usable (and empty). The dropped values are destroyed outside the lock:
  // they may hold reply senders whose destruction wakes other threads.
  void close() {
    if (!core_ || core_->inherited()) return;
    std::deque<std::pair<std::uint64_t, T>> dropped;
    std::lock_guard g(core_->ws->mutex);
    core_->receiver_alive = false;
    dropped.swap(core_->queue);
    core_->queued.store(false, std::memory_order_relaxed);
    // `dropped` is destroyed after the lock is released (reverse order).
  }

 private:
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<WaitSet> ws = std::make_shared<WaitSet>()) {
  auto core = std::make_shared<ChannelCore<T>>(std::move(ws));
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
struct OneshotCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  // Set, under the mutex, once sender_alive is false: what a watching
  // receiver looks at without taking the mutex.
  std::atomic<bool> settled{false};
  const std::uint64_t generation = fork_generation();
  bool inherited() const { return tdr::inherited(generation); }
};

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Consumes the sender. False, with the value dropped, when the receiver is
  // gone.
  bool send(T value) {
    if (!core_) return false;
    auto core = std::move(core_);
    if (core->inherited()) return false;
    channel_counts::settled.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard g(core->mutex);
      core->sender_alive = false;
      if (!core->receiver_alive) {
        core->settled.store(true, std::memory_order_release);
        core->cv.notify_all();
        return false;
      }
      core->value.emplace(std::move(value));
      core->settled.store(true, std::memory_order_release);
    }
    core->cv.notify_all();
    return true;
  }

 private:
  void drop() {
    if (!core_) return;
    if (core_->inherited()) {
      core_.reset();
      return;
    }
    channel_counts::settled.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard g(core_->mutex);
      core_->sender_alive = false;
      core_->settled.store(true, std::memory_order_release);
    }
    core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!core_ || core_->inherited()) return;
    std::optional<T> dropped;
    std::lock_guard g(core_->mutex);
    core_->receiver_alive = false;
    dropped.swap(core_->value);
    // `dropped` is destroyed after the lock is released (reverse order).
  }

  // Blocks until the value arrives; nullopt when the sender was dropped
  // without sending, or when the thread's interrupt check gave up the wait.
  std::optional<T> recv() {
    if (core_->inherited()) return std::nullopt;
    watch_for(core_->settled);
    std::unique_lock lock(core_->mutex);
    (void)wait_done(lock, core_->cv, std::nullopt,
                    [&] { return core_->value.has_value() || !core_->sender_alive; });
    std::optional<T> v;
    v.swap(core_->value);
    return v;
  }

 private:
  std::shared_ptr<OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace tdr::engine
