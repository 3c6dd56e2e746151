// UTF-16 to UTF-8 and back, including what is not text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf16.hpp"

using namespace tdr;

TEST(Utf16, ToUtf8) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {u"", ""},
      {u"notes.txt", "notes.txt"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"caf\u00e9", "caf\xc3\xa9"},                        // two bytes after an ASCII run
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},              // from the first unit
      {u"\u20ac 5", "\xe2\x82\xac 5"},                      // three bytes
      {u"x\U0001F600y", "x\xf0\x9f\x98\x80y"},              // a surrogate pair
      {std::u16string(u"a\xD800z"), "a\xef\xbf\xbdz"},      // a lone high surrogate
      {std::u16string(u"\xDC00"), "\xef\xbf\xbd"},          // a lone low surrogate
      {std::u16string(u"ab\xD83D"), "ab\xef\xbf\xbd"},      // a high surrogate at the end
      {u"\u007f\u0080", "\x7f\xc2\x80"},                    // the ASCII boundary
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_from_utf16(c.in), c.out);
    // Valid text comes back the same way.
    if (c.out.find("\xef\xbf\xbd") == std::string::npos) {
      EXPECT_EQ(utf16_from_utf8(c.out), c.in);
    }
  }
}
