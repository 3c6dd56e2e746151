#include "common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tdr {
namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero value:
// value = 0.d1d2d3... x 10^point  written as digits "d1d2d3..." and `point`.
template <class F>
void shortest_digits(F v, std::string& digits, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp10 + 1;
}

std::string plain_decimal(const std::string& digits, int point) {
  std::string out;
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

template <class F>
bool special(F v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
std::string shortest_impl(F v) {
  std::string out;
  if (special(v, out)) return out;
  out = std::signbit(v) ? "-" : "";
  if (v == 0) return out += "0";
  std::string digits;
  int point;
  shortest_digits(v, digits, point);
  return out += plain_decimal(digits, point);
}

template <class F>
std::string debug_impl(F v) {
  std::string out;
  if (special(v, out)) return out;
  out = std::signbit(v) ? "-" : "";
  if (v == 0) return out += "0.0";
  F a = std::fabs(v);
  std::string digits;
  int point;
  shortest_digits(v, digits, point);
  if (a < F(1e-4) || a >= F(1e16)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += std::to_string(point - 1);
    return out;
  }
  std::string body = plain_decimal(digits, point);
  out += body;
  if (body.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string fmt_shortest(float v) { return shortest_impl(v); }
std::string fmt_shortest(double v) { return shortest_impl(v); }
std::string fmt_debug(float v) { return debug_impl(v); }
std::string fmt_debug(double v) { return debug_impl(v); }

std::string fmt_fixed(double v, int decimals) {
  std::string out;
  if (special(v, out)) return out;
  // Up to 309 integer digits plus the decimals: size the buffer to fit.
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  if (n < 0) return out;
  out.resize(static_cast<size_t>(n) + 1);
  std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
  out.pop_back();
  return out;
}

std::string fmt_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F) are control
    // characters too.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", next);
        out += buf;
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tdr
