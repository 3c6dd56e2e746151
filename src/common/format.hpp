#pragma once
// Number and string formatting shared by messages, reprs and logs.
//
// Shortest forms print the fewest digits that read back to the same value,
// always in plain decimal ("100000000000000000000", "0.0000001"), with no
// forced fraction ("1", "0.5") and "NaN", "inf", "-inf" for non-finite values.
// Debug forms add ".0" to whole numbers and switch to exponent notation
// outside [1e-4, 1e16) ("1e16", "1.5e-7").

#include <string>
#include <string_view>

namespace tdr {

std::string fmt_shortest(float v);
std::string fmt_shortest(double v);
std::string fmt_debug(float v);
std::string fmt_debug(double v);

// Fixed number of decimals, rounded to nearest on the exact binary value
// (ties to even), e.g. fmt_fixed(1.23456, 3) == "1.235".
std::string fmt_fixed(double v, int decimals);

// A string literal in double quotes, with backslash escapes for quotes,
// backslashes and non-printable characters.
std::string fmt_quoted(std::string_view s);

}  // namespace tdr
