#pragma once
// A copy of rows that the thread waiting for them can take part in.
//
// Reading a large frame back is one copy of megabytes, and one core copies
// far below what memory allows: two cores copy a 1920 x 1080 frame in half
// the time one takes. The thread that asked for the frame has nothing to do
// until it arrives, so the worker offers the copy and both take rows from
// the same queue, a chunk at a time. The worker never waits for the helper
// to arrive: it copies what nobody has taken, and it returns only once
// every row is written and no helper reads the source any more.
//
// The worker holds a CopyOffer; letting go of it closes the copy, so a
// helper never waits for rows that cannot come (a request dropped unserved,
// a frame that failed, one read back elsewhere).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tdr::backend {

// `rows` rows of `row_bytes` each, from `src` to `dst`, whose rows start
// `src_pitch` and `dst_pitch` bytes apart.
struct RowCopy {
  const std::uint8_t* src = nullptr;
  std::size_t src_pitch = 0;
  std::uint8_t* dst = nullptr;
  std::size_t dst_pitch = 0;
  std::size_t row_bytes = 0;
  std::uint32_t rows = 0;
};

// A copy on one thread.
void copy_rows(const RowCopy& c);

class HelpedCopy {
 public:
  // Below this a helper could not arrive before the copy is over: waking
  // it would only cost the worker.
  static constexpr std::size_t kWorthHelping = std::size_t{1} << 20;
  // What one take copies: small enough that the two finish close together.
  static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

  // The worker's side. Copies `c`, with the helper when it is worth it and
  // nothing was offered or closed before; returns once every row is
  // written and no helper touches `c.src` any more.
  void copy(const RowCopy& c);
  // No copy will be offered from now on; wakes a waiting helper.
  void close();

  // The helper's side. Waits until a copy is offered or the offer closed,
  // through `wait(lock, cv, done)`, which returns false when it gave up;
  // then takes rows until none are left to take.
  template <class Wait>
  void help(Wait&& wait) {
    {
      std::unique_lock lock(mutex_);
      if (!wait(lock, cv_, [&] { return state_ != State::Open; })) return;
      if (state_ != State::Offered) return;
    }
    take_rows();
  }

  // True once a copy is offered or closed: what a helper may watch before
  // it sleeps.
  const std::atomic<bool>& settled() const { return settled_; }

 private:
  enum class State { Open, Offered, Closed };
  void take_rows();

  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Open;  // guarded by mutex_
  std::atomic<bool> settled_{false};
  // Written once, under mutex_, before settled_ is set with an offer.
  RowCopy job_;
  std::uint32_t chunk_rows_ = 0;
  std::uint32_t chunks_ = 0;
  std::atomic<std::uint32_t> next_{0};      // the next chunk to take
  std::atomic<std::uint32_t> finished_{0};  // chunks written
};

// The worker's hold on a HelpedCopy: copies through it, and closes it when
// let go of.
class CopyOffer {
 public:
  explicit CopyOffer(std::shared_ptr<HelpedCopy> copy) : copy_(std::move(copy)) {}
  ~CopyOffer() { copy_->close(); }
  CopyOffer(const CopyOffer&) = delete;
  CopyOffer& operator=(const CopyOffer&) = delete;

  void copy(const RowCopy& c) { copy_->copy(c); }

 private:
  std::shared_ptr<HelpedCopy> copy_;
};

}  // namespace tdr::backend
