// A copy the waiting thread takes part in: every row arrives exactly once and
// nowhere else, whenever the helper comes, and neither side waits for the
// other past the copy.

#include "backend/helped_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tdr::backend {
namespace {

using namespace std::chrono_literals;

// The helper's wait as a caller's would be: blocking, or given up at once.
const auto block = [](auto& lock, auto& cv, auto done) {
  cv.wait(lock, done);
  return true;
};
const auto give_up = [](auto&, auto&, auto) { return false; };

struct Image {
  std::uint32_t rows;
  std::size_t row_bytes, src_pitch, dst_pitch;
  std::vector<std::uint8_t> src, dst;

  Image(std::uint32_t r, std::size_t row, std::size_t src_pad, std::size_t dst_pad)
      : rows(r), row_bytes(row), src_pitch(row + src_pad), dst_pitch(row + dst_pad), src(src_pitch * r),
        dst(dst_pitch * r, 0xA5) {
    std::uint32_t x = 12345;
    for (std::uint8_t& b : src) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  }
  RowCopy job() { return {src.data(), src_pitch, dst.data(), dst_pitch, row_bytes, rows}; }
  // Every row's bytes from the source, and the padding of dst untouched.
  // From the last row up: the last chunks are the ones a helper can still
  // be writing.
  void expect_copied_from(const std::vector<std::uint8_t>& original) const {
    std::size_t wrong = 0, padding_touched = 0;
    for (std::size_t y = rows; y-- > 0;) {
      for (std::size_t x = 0; x < dst_pitch; ++x) {
        const std::uint8_t got = dst[y * dst_pitch + x];
        if (x < row_bytes) wrong += got != original[y * src_pitch + x];
        else padding_touched += got != 0xA5;
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(padding_touched, 0u);
  }
  void expect_untouched() const { EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xA5), std::ptrdiff_t(dst.size())); }
};

TEST(HelpedCopy, EveryRowArrivesOnceWhenTheHelperComesBeforeDuringOrAfter) {
  enum class Helper { None, Waiting, Late, GivesUp };
  struct Case {
    const char* name;
    Helper helper;
    std::uint32_t rows;
    std::size_t row_bytes, src_pad, dst_pad;
  };
  const std::size_t frame_row = 1920 * 4;
  const std::vector<Case> cases = {
      {"a frame, nobody helps", Helper::None, 1080, frame_row, 0, 0},
      {"a frame, the helper already waits", Helper::Waiting, 1080, frame_row, 0, 0},
      {"a frame, the helper comes after", Helper::Late, 1080, frame_row, 0, 0},
      {"a frame, the helper gives up", Helper::GivesUp, 1080, frame_row, 0, 0},
      // Pitches apart from the row: rows copied one by one, chunks not a
      // whole number of the rows.
      {"padded rows, the helper waits", Helper::Waiting, 601, 3001 * 4, 64, 12},
      // Rows larger than a chunk: one row per take.
      {"wide rows, the helper waits", Helper::Waiting, 40, 8192 * 4 * 3, 0, 4},
      // Too small to be worth it: the worker copies alone.
      {"a small copy, the helper waits", Helper::Waiting, 16, 64, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      Image image(c.rows, c.row_bytes, c.src_pad, c.dst_pad);
      const std::vector<std::uint8_t> original = image.src;
      auto shared = std::make_shared<HelpedCopy>();
      auto offer = std::make_unique<CopyOffer>(shared);
      std::thread helper;
      if (c.helper == Helper::Waiting) helper = std::thread([&] { shared->help(block); });
      if (c.helper == Helper::GivesUp) shared->help(give_up);
      offer->copy(image.job());
      // Every row is there once the copy returns, and the source is no
      // longer read: it is let go of at once (the staging memory), so a
      // helper still reading it would copy this instead.
      image.expect_copied_from(original);
      std::fill(image.src.rbegin(), image.src.rend(), 0xEE);
      offer.reset();
      if (c.helper == Helper::Late) helper = std::thread([&] { shared->help(block); });
      if (helper.joinable()) helper.join();
      image.expect_copied_from(original);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(HelpedCopy, AHelperIsReleasedWhenNoCopyWillCome) {
  Image image(1080, 1920 * 4, 0, 0);
  auto shared = std::make_shared<HelpedCopy>();
  auto offer = std::make_unique<CopyOffer>(shared);
  std::thread helper([&] { shared->help(block); });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(shared->settled().load());
  offer.reset();  // dropped without a copy: a request nobody served
  helper.join();
  EXPECT_TRUE(shared->settled().load());
  // A copy through the same memory later goes alone, and nobody is left
  // waiting for it.
  copy_rows(image.job());
  image.expect_copied_from(image.src);
}

}  // namespace
}  // namespace tdr::backend
