/*
 * Tests the number and string formatters against fixed tables and, for the shortest and debug
 * forms, against random bit patterns. The random check parses each text back, compares the value,
 * and holds the digits against a reference built from printf. Small grammar helpers decide whether
 * a text is a plain decimal or an exponent form, so a wrong layout fails even when the value reads
 * back correctly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "common/format.hpp"

namespace {

using tdr::fmt_debug;
using tdr::fmt_fixed;
using tdr::fmt_quoted;
using tdr::fmt_shortest;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();

std::string zeros(size_t n) { return std::string(n, '0'); }

// Digits must be the shortest that identify the value as a float, not as a double: 0.1f widened to
// double would need many more digits than "0.1". This form has no exponent, so the extremes are
// written out with zeros.
TEST(FormatShortest, Float) {
  const struct {
    float v;
    std::string text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.2f, "1.2"},
      {0.5f, "0.5"},
      {1.0f, "1"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-1.5f, "-1.5"},
      {1e-7f, "0.0000001"},
      {16777216.0f, "16777216"},
      {1e20f, "1" + zeros(20)},  // the float is 100000002004087734272
      {std::numeric_limits<float>::max(), "34028235" + zeros(31)},
      {std::numeric_limits<float>::denorm_min(), "0." + zeros(44) + "1"},
      {std::nanf(""), "NaN"},
      {kInfF, "inf"},
      {-kInfF, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_shortest(c.v), c.text) << c.text;
}

TEST(FormatShortest, Double) {
  const struct {
    double v;
    std::string text;
  } cases[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0, "1"},
      {-0.0, "-0"},
      {123.456, "123.456"},
      {1e20, "1" + zeros(20)},
      {1e21, "1" + zeros(21)},
      {9007199254740993.0, "9007199254740992"},
      {1e-7, "0.0000001"},
      {5e-324, "0." + zeros(323) + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // The sign of zero is kept, while NaN prints without one. 9007199254740993 has no double of its
  // own and comes out as its even neighbour ending in 2.
  for (const auto& c : cases) EXPECT_EQ(fmt_shortest(c.v), c.text) << c.text;
}

// The significant digits of a plain decimal: no sign, point, or leading and
// trailing zeros.
std::string significant(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  // The point has to go before the zeros are trimmed: "0.0015" becomes "00015" and then "15". With
  // the point still there, the trim would stop at it.
  s.erase(std::remove(s.begin(), s.end(), '.'), s.end());
  // For an all-zero text the search returns npos and the whole string is erased. The next line
  // then adds 1 to npos, which wraps to 0, so the result is simply empty.
  s.erase(0, s.find_first_not_of('0'));
  s.erase(s.find_last_not_of('0') + 1);
  return s;
}

// Reference shortest digits: the smallest printf precision that reads back
// to the same value. The closest p-digit decimal is in the rounding interval
// whenever any p-digit decimal is, so this is the shortest form.
template <class F>
std::string reference_digits(F v) {
  char buf[64];
  // p counts the digits after the point, so the loop tries 1 to 17 significant digits. Seventeen
  // are enough for any finite double, so the loop finds a match for the values passed in.
  for (int p = 0; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p, static_cast<double>(v));
    // Floats are parsed with strtof directly, since going through strtod and a cast would round
    // twice and could land on a neighbouring float.
    F back = std::is_same_v<F, float> ? static_cast<F>(std::strtof(buf, nullptr)) : static_cast<F>(std::strtod(buf, nullptr));
    if (back == v) break;
  }
  std::string s = buf;
  // The exponent is cut off first, or its digits would count as significant: 0.5 prints as "5e-01"
  // and must give "5".
  return significant(s.substr(0, s.find('e')));
}

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so the empty case is refused explicitly; this is what
  // rejects a text such as "1." with nothing after the point.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "0" or digits without a leading zero.
bool is_integer(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

std::string_view unsigned_part(std::string_view s) { return s.substr(!s.empty() && s[0] == '-' ? 1 : 0); }

// Plain decimal, no exponent, no trailing zeros in the fraction. The debug
// form always has a fraction, which may be the single ".0".
bool is_plain_decimal(std::string_view s, bool debug) {
  s = unsigned_part(s);
  size_t dot = s.find('.');
  // A whole number without a point is valid in the shortest form only, because the debug form
  // writes 1 as "1.0".
  if (dot == std::string_view::npos) return !debug && is_integer(s);
  std::string_view frac = s.substr(dot + 1);
  if (!is_integer(s.substr(0, dot)) || !all_digits(frac)) return false;
  return frac.back() != '0' || (debug && frac == "0");
}

// d[.ddd]e[-]n with a non-zero leading digit, no trailing fraction zeros and
// no '+' or leading zeros in the exponent.
bool is_exponent_form(std::string_view s) {
  s = unsigned_part(s);
  size_t e = s.find('e');
  if (e == std::string_view::npos || s.empty() || s[0] < '1' || s[0] > '9') return false;
  std::string_view mant = s.substr(0, e);
  std::string_view exp = unsigned_part(s.substr(e + 1));
  // A zero exponent is refused, since such a value belongs in plain form.
  if (!is_integer(exp) || exp == "0") return false;
  if (mant.size() == 1) return true;
  // Three characters is the least that holds a digit, the point and one fraction digit, as in
  // "1.5".
  return mant.size() >= 3 && mant[1] == '.' && all_digits(mant.substr(2)) && mant.back() != '0';
}

// Bits must be an unsigned type as wide as F, because memcpy fills F from it. Random bits, unlike
// random values in a range, spread the samples over the whole exponent range. The function returns
// void because ASSERT macros leave it by a plain return.
template <class F, class Bits>
void check_round_trip(std::mt19937_64& rng, int count) {
  for (int i = 0; i < count; ++i) {
    Bits bits = static_cast<Bits>(rng());
    F v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN never compares equal to itself, and zero would fall under the 1e-4 limit below although
    // its debug form is the plain "0.0".
    if (!std::isfinite(v) || v == 0) continue;

    std::string s = fmt_shortest(v);
    ASSERT_TRUE(is_plain_decimal(s, false)) << s;
    F back = std::is_same_v<F, float> ? static_cast<F>(std::strtof(s.c_str(), nullptr))
                                      : static_cast<F>(std::strtod(s.c_str(), nullptr));
    ASSERT_EQ(back, v) << s;
    // Reading back correctly does not prove the text is shortest, as extra digits would pass too;
    // matching the reference digits does.
    ASSERT_EQ(significant(s), reference_digits(v)) << s;

    std::string d = fmt_debug(v);
    F a = std::fabs(v);
    // The limits are compared in F, so 1e-4f counts as the boundary for floats. 1e-4 itself stays
    // plain and 1e16 itself takes an exponent.
    bool exp_form = a < F(1e-4) || a >= F(1e16);
    ASSERT_TRUE(exp_form ? is_exponent_form(d) : is_plain_decimal(d, true)) << d;
    back = std::is_same_v<F, float> ? static_cast<F>(std::strtof(d.c_str(), nullptr))
                                    : static_cast<F>(std::strtod(d.c_str(), nullptr));
    ASSERT_EQ(back, v) << d;
  }
}

TEST(FormatShortest, RandomValuesRoundTrip) {
  // A fixed seed makes failures repeatable. Both calls draw from the same generator, so changing
  // the float count also changes which doubles are tested.
  std::mt19937_64 rng(7);
  check_round_trip<float, std::uint32_t>(rng, 20000);
  check_round_trip<double, std::uint64_t>(rng, 20000);
}

TEST(FormatDebug, Cases) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123.0, "123.0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "1e-5"},
      {1e-4, "0.0001"},
      {1e100, "1e100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // 9999999999999998 is the last double before 1e16, as doubles there are 2 apart, so that pair of
  // rows pins the switch to exponent form from both sides.
  for (const auto& c : cases) EXPECT_EQ(fmt_debug(c.v), c.text) << c.text;

  const struct {
    float v;
    const char* text;
  } fcases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1e-4f, "0.0001"},
      {1e-5f, "1e-5"},
      {1e16f, "1e16"},
      {16777216.0f, "16777216.0"},
      {-0.0f, "-0.0"},
  };
  for (const auto& c : fcases) EXPECT_EQ(fmt_debug(c.v), c.text) << c.text;
}

TEST(FormatFixed, Cases) {
  const struct {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {1.23456, 3, "1.235"},
      {0.15, 3, "0.150"},
      {2.0, 2, "2.00"},
      {123.0, 0, "123"},
      {2.5, 0, "2"},     // exact tie, to even
      {3.5, 0, "4"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {1.005, 2, "1.00"},  // binary value is just below 1.005
      {-1.5, 0, "-2"},
      {1e20, 1, "100000000000000000000.0"},
      {std::nan(""), 2, "NaN"},
      {kInf, 2, "inf"},
      {-kInf, 2, "-inf"},
  };
  // Rounding works on the exact binary value. 0.125 and 0.375 are true ties and go to the even
  // digit, giving 0.12 and 0.38, whereas 1.005 is no tie at all.
  for (const auto& c : cases) EXPECT_EQ(fmt_fixed(c.v, c.decimals), c.text) << c.text;

  // Long outputs are not cut short.
  const std::string max_int =
      "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817"
      "15404589535143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685"
      "08455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124"
      "858368";
  EXPECT_EQ(fmt_fixed(-std::numeric_limits<double>::max(), 100), "-" + max_int + "." + zeros(100));
  std::string tiny = fmt_fixed(5e-324, 1080);  // 2^-1074 has 1074 decimals, then zeros
  // The 2 counts the leading "0.".
  EXPECT_EQ(tiny.size(), 2u + 1080u);
  EXPECT_EQ(tiny.substr(0, 2 + 323 + 16), "0." + zeros(323) + "4940656458412465");
  // The slice starts three digits before the last non-zero decimal, leaving 1080 - 1074 = 6 zeros
  // of padding after "625".
  EXPECT_EQ(tiny.substr(2 + 1074 - 3), "625" + zeros(6));
}

TEST(FormatQuoted, Cases) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"loguru", R"("loguru")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0byte"s, R"("nul\0byte")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      // C1 controls, and the characters right around them.
      {"~\u0080\u0085\u009f\u00a0", "\"~\\u{80}\\u{85}\\u{9f}\u00a0\""},
      {"caf\u00e9 \u2713 \U0001F600", "\"caf\u00e9 \u2713 \U0001F600\""},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_quoted(c.in), c.out) << c.out;
}

}  // namespace
