#include "backend/helped_copy.hpp"

#include <algorithm>
#include <cstring>

#include "common/watch.hpp"

namespace tdr::backend {

namespace {

void copy_span(const RowCopy& c, std::uint32_t first, std::uint32_t end) {
  if (c.src_pitch == c.row_bytes && c.dst_pitch == c.row_bytes) {
    std::memcpy(c.dst + first * c.row_bytes, c.src + first * c.row_bytes, std::size_t{end - first} * c.row_bytes);
    return;
  }
  for (std::size_t y = first; y < end; ++y) std::memcpy(c.dst + y * c.dst_pitch, c.src + y * c.src_pitch, c.row_bytes);
}

}  // namespace

void copy_rows(const RowCopy& c) { copy_span(c, 0, c.rows); }

void HelpedCopy::copy(const RowCopy& c) {
  const bool worth_it = several_cores() && c.rows >= 2 && c.row_bytes * c.rows >= kWorthHelping;
  bool offered = false;
  if (worth_it) {
    std::lock_guard g(mutex_);
    if (state_ == State::Open) {
      job_ = c;
      chunk_rows_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(kChunkBytes / c.row_bytes, 1, c.rows));
      chunks_ = (c.rows + chunk_rows_ - 1) / chunk_rows_;
      state_ = State::Offered;
      settled_.store(true, std::memory_order_release);
      offered = true;
    }
  }
  if (!offered) {
    copy_rows(c);
    return;
  }
  cv_.notify_all();
  take_rows();
  // A chunk the helper took may still be on its way.
  const auto all_written = [&] { return finished_.load(std::memory_order_acquire) == chunks_; };
  if (watch_for(all_written)) return;
  std::unique_lock lock(mutex_);
  cv_.wait(lock, all_written);
}

void HelpedCopy::close() {
  {
    std::lock_guard g(mutex_);
    if (state_ != State::Open) return;
    state_ = State::Closed;
    settled_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void HelpedCopy::take_rows() {
  // A take past the last chunk touches neither side's pixels: the source
  // may be gone by then.
  for (;;) {
    const std::uint32_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= chunks_) return;
    const std::uint32_t first = i * chunk_rows_;
    copy_span(job_, first, std::min(job_.rows, first + chunk_rows_));
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks_) {
      // The worker may be asleep on the last chunk: the lock orders this
      // with its look at finished_.
      { std::lock_guard g(mutex_); }
      cv_.notify_all();
    }
  }
}

}  // namespace tdr::backend
