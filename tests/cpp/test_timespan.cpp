#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "common/timespan.hpp"

namespace {

using tdr::TimeSpan;

constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string show(const std::optional<TimeSpan>& t) {
  if (!t) return "nullopt";
  return "{" + std::to_string(t->secs) + ", " + std::to_string(t->nanos) + "}";
}

// Expected result worked out from the exact decimal expansion of the double
// (printf prints every digit with enough precision; 1100 places cover the
// smallest subnormal), rounded at the ninth decimal, ties to even.
std::optional<TimeSpan> expected_from_decimal(double s) {
  if (std::isnan(s) || s < 0 || s >= kTwo64) return std::nullopt;
  static char buf[1500];
  std::snprintf(buf, sizeof buf, "%.1100f", std::fabs(s));
  std::string dec = buf;
  size_t dot = dec.find('.');
  std::uint64_t secs = std::strtoull(dec.substr(0, dot).c_str(), nullptr, 10);
  std::string frac = dec.substr(dot + 1);
  auto nanos = static_cast<std::uint32_t>(std::stoul(frac.substr(0, 9)));
  char next = frac[9];
  bool rest = frac.find_first_not_of('0', 10) != std::string::npos;
  if (next > '5' || (next == '5' && (rest || nanos % 2 == 1))) {
    if (++nanos == TimeSpan::kNanosPerSec) {
      nanos = 0;
      ++secs;
    }
  }
  return TimeSpan{secs, nanos};
}

struct SecsCase {
  double secs;
  std::optional<TimeSpan> want;
};

TEST(TimeSpanTest, FromSecsCases) {
  const std::optional<TimeSpan> none;
  const SecsCase cases[] = {
      {0.0, TimeSpan{0, 0}},
      {-0.0, TimeSpan{0, 0}},
      {1.5, TimeSpan{1, 500'000'000}},
      {2.0, TimeSpan{2, 0}},
      {0.1, TimeSpan{0, 100'000'000}},  // 0.1000000000000000055...
      {1e-9, TimeSpan{0, 1}},
      // Below half a nanosecond: zero.
      {1e-12, TimeSpan{0, 0}},
      {5e-324, TimeSpan{0, 0}},
      {std::nextafter(5e-10, 0.0), TimeSpan{0, 0}},  // 0.49999999999999994 ns
      // Just above half: the binary value of 5e-10 is 0.50000000000000003 ns.
      {5e-10, TimeSpan{0, 1}},
      {1.5e-9, TimeSpan{0, 1}},          // 1.4999999999999999 ns
      {2.5e-9, TimeSpan{0, 3}},          // 2.5000000000000004 ns
      {1.0000000005, TimeSpan{1, 1}},    // 1000000000.50000004 ns
      // Exact ties are odd multiples of 1/1024 s; they go to the even count.
      {1.0 / 1024, TimeSpan{0, 976'562}},    // 976562.5 ns
      {3.0 / 1024, TimeSpan{0, 2'929'688}},  // 2929687.5 ns
      {1.0 + 1.0 / 1024, TimeSpan{1, 976'562}},
      {1023.0 / 1024, TimeSpan{0, 999'023'438}},  // 999023437.5 ns
      // Top of the range.
      {kTwo64 - 2048, TimeSpan{18'446'744'073'709'549'568ull, 0}},
      {kTwo64, none},
      {1e20, none},
      // Unrepresentable inputs.
      {std::nan(""), none},
      {-1e-300, none},
      {-1.0, none},
      {kInf, none},
      {-kInf, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeSpan::from_secs(c.secs), c.want) << "secs " << c.secs << " got " << show(TimeSpan::from_secs(c.secs));
    // The table itself must agree with the decimal reference.
    EXPECT_EQ(expected_from_decimal(c.secs), c.want) << "reference disagrees for " << c.secs;
  }
}

TEST(TimeSpanTest, FromSecsMatchesDecimalExpansion) {
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<int> exp_dist(-40, 64);
  std::uniform_int_distribution<std::uint64_t> mant(std::uint64_t{1} << 52, (std::uint64_t{1} << 53) - 1);
  std::uniform_int_distribution<std::uint64_t> odd(0, (std::uint64_t{1} << 40));
  for (int i = 0; i < 20000; ++i) {
    double s;
    switch (i % 3) {
      case 0:  // any magnitude up to and past 2^64
        s = std::ldexp(static_cast<double>(mant(rng)), exp_dist(rng) - 53);
        break;
      case 1:  // exact half-nanosecond ties
        s = static_cast<double>(2 * odd(rng) + 1) / 1024;
        break;
      default:  // neighbours of ties
        s = static_cast<double>(2 * odd(rng) + 1) / 1024;
        s = std::nextafter(s, (i & 4) ? kInf : 0.0);
        break;
    }
    auto want = expected_from_decimal(s);
    auto got = TimeSpan::from_secs(s);
    ASSERT_EQ(got, want) << "secs " << s << " (" << std::hexfloat << s << std::defaultfloat << ") want "
                         << show(want) << " got " << show(got);
  }
}

TEST(TimeSpanTest, FromSecsFloatIsExactWidening) {
  // 0.1f is 0.100000001490116119384765625 s.
  EXPECT_EQ(TimeSpan::from_secs(0.1f), (TimeSpan{0, 100'000'001}));
  EXPECT_EQ(TimeSpan::from_secs(1.5f), (TimeSpan{1, 500'000'000}));
  EXPECT_EQ(TimeSpan::from_secs(-1.0f), std::nullopt);
}

TEST(TimeSpanTest, Compact) {
  const struct {
    TimeSpan t;
    const char* text;
  } cases[] = {
      {{1, 500'000'000}, "1.5s"},
      {{2, 0}, "2s"},
      {{1, 1}, "1.000000001s"},
      {{0, 150'000'000}, "150ms"},
      {{0, 1'000'000}, "1ms"},
      {{0, 1'234'567}, "1.234567ms"},
      {{0, 999'999'999}, "999.999999ms"},
      {{0, 20'000}, "20\u00b5s"},
      {{0, 1'500}, "1.5\u00b5s"},
      {{0, 1'000}, "1\u00b5s"},
      {{0, 999}, "999ns"},
      {{0, 5}, "5ns"},
      {{0, 0}, "0ns"},
      {{std::numeric_limits<std::uint64_t>::max(), 0}, "18446744073709551615s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.compact(), c.text) << c.t.secs << "s " << c.t.nanos << "ns";
  // The micro sign is U+00B5 in UTF-8, not the Greek letter mu.
  EXPECT_EQ((TimeSpan{0, 20'000}).compact(), "20\xC2\xB5s");
}

TEST(TimeSpanTest, IntegerConstructorsAndSaturation) {
  EXPECT_EQ(TimeSpan::from_millis(1'500), (TimeSpan{1, 500'000'000}));
  EXPECT_EQ(TimeSpan::from_nanos(std::numeric_limits<std::uint64_t>::max()),
            (TimeSpan{18'446'744'073, 709'551'615}));
  EXPECT_EQ((TimeSpan{18'446'744'073, 709'551'615}).as_nanos_saturating(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((TimeSpan{18'446'744'073, 709'551'616}).as_nanos_saturating(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((TimeSpan{std::numeric_limits<std::uint64_t>::max(), 999'999'999}).as_nanos_saturating(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((TimeSpan{3, 7}).as_nanos_saturating(), 3'000'000'007u);
}

}  // namespace
