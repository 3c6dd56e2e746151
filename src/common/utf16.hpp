#pragma once
// UTF-16 as the Windows platform speaks it, to and from the UTF-8 the rest of
// the system uses.

#include <string>
#include <string_view>

namespace tdr {

// Unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace tdr
