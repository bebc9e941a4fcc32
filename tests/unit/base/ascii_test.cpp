// ASCII case and classes: only the 52 letters have a case, and nothing above 0x7F is a letter or a
// digit, whatever the locale; pairs of bytes 0x20 apart that are not letters stay different.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.hpp"

namespace tavo::ascii {
namespace {

static_assert(iequals("Content-Length", "content-length"));
static_assert(hexDigitValue('f') == 15);

TEST(Ascii, EqualsIgnoringCaseOnlyFoldsLetters) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Host", "host", true},
      {"HOST", "hOsT", true},
      {"100-Continue", "100-continue", true},
      {"chunked", "chunke", false},
      {"chunke", "chunked", false},
      {"a", "", false},
      // 0x20 apart, yet not letters.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\x10", "0", false},
      // Bytes above 0x7F have no case here: C3 and E3 differ by 0x20 too.
      {"\xC3", "\xE3", false},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.same) << '"' << c.a << "\" and \"" << c.b << '"';
    EXPECT_EQ(iequals(c.b, c.a), c.same) << "the other way round: " << c.a;
  }
}

TEST(Ascii, ClassesAndCaseOfEveryByte) {
  const std::string_view digits = "0123456789";
  const std::string_view small = "abcdefghijklmnopqrstuvwxyz";
  const std::string_view capitals = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view space = " \t\n\v\f\r";
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool digit = digits.find(c) != std::string_view::npos;
    const std::size_t smallAt = small.find(c), capitalAt = capitals.find(c);
    const bool letter = smallAt != std::string_view::npos || capitalAt != std::string_view::npos;
    EXPECT_EQ(isDigit(c), digit) << i;
    EXPECT_EQ(isAlpha(c), letter) << i;
    EXPECT_EQ(isAlnum(c), digit || letter) << i;
    EXPECT_EQ(isSpace(c), space.find(c) != std::string_view::npos) << i;
    EXPECT_EQ(toLower(c), capitalAt != std::string_view::npos ? small[capitalAt] : c) << i;

    int value = -1;
    if (digit) value = i - '0';
    if (smallAt < 6) value = 10 + static_cast<int>(smallAt);
    if (capitalAt < 6) value = 10 + static_cast<int>(capitalAt);
    EXPECT_EQ(hexDigitValue(c), value) << i;
    EXPECT_EQ(isHexDigit(c), value >= 0) << i;
  }
}

TEST(Ascii, LoweredCopiesWithCapitalsMadeSmall) {
  EXPECT_EQ(lowered("Multipart/Form-Data; BOUNDARY=Xy"), "multipart/form-data; boundary=xy");
  EXPECT_EQ(lowered("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(lowered(""), "");
}

}  // namespace
}  // namespace tavo::ascii
