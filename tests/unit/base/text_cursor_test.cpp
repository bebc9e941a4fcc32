// The cursor under the date and time readers: a reader that matches takes exactly what it read,
// and one that does not takes nothing, so the next reader starts where the last match ended.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text_cursor.hpp"

namespace tavo {
namespace {

// Each row runs one reader on a fresh cursor and names the text that must be left over. For a
// reader that fails, that is the whole input, which shows that nothing was taken.
TEST(TextCursor, ReadersTakeWhatTheyMatchAndNothingElse) {
  struct Case {
    std::string label;
    std::string_view text;
    std::function<bool(TextCursor&)> read;
    bool matches;
    std::string_view rest;
  };
  // Shared by the number rows, whose lambdas capture both by reference, so they must outlive the
  // table. A row compares them only after number() has succeeded; otherwise && stops first and a
  // value left by an earlier row is not looked at.
  std::int64_t value = 0;
  std::size_t count = 0;
  // The shorter word comes first on purpose: on "Sunday" the reader must answer index 0 and leave
  // "day", which shows that list order decides and not the longest match.
  constexpr std::array<std::string_view, 2> kWords = {"Sun", "Sunday"};
  const std::vector<Case> cases = {
      {"char", "-05", [](TextCursor& c) { return c.literal('-'); }, true, "05"},
      {"other char", "+05", [](TextCursor& c) { return c.literal('-'); }, false, "+05"},
      {"NUL at the end", "", [](TextCursor& c) { return c.literal('\0'); }, false, ""},
      {"NUL in the text", std::string_view("\0x", 2), [](TextCursor& c) { return c.literal('\0'); }, true, "x"},
      {"text", " GMT", [](TextCursor& c) { return c.literal(" GMT"); }, true, ""},
      {"text cut short", " GM", [](TextCursor& c) { return c.literal(" GMT"); }, false, " GM"},
      {"one of", "Tx", [](TextCursor& c) { return c.oneOf("Tt "); }, true, "x"},
      {"none of", "x", [](TextCursor& c) { return c.oneOf("Tt "); }, false, "x"},
      {"none of, at the end", "", [](TextCursor& c) { return c.oneOf("Tt "); }, false, ""},
      {"the first word that fits", "Sunday", [&](TextCursor& c) { return c.word(kWords) == 0u; }, true, "day"},
      {"no word", "Mon", [&](TextCursor& c) { return c.word(kWords).has_value(); }, false, "Mon"},
      {"exact digits", "2021-", [&](TextCursor& c) { return c.number(4, 4, value) && value == 2021; }, true, "-"},
      {"no more than the most", "123", [&](TextCursor& c) { return c.number(2, 2, value) && value == 12; }, true, "3"},
      {"fewer than the least", "1:", [&](TextCursor& c) { return c.number(2, 2, value); }, false, "1:"},
      {"as many as follow", "7 BC",
       [&](TextCursor& c) { return c.number(1, 9, value, &count) && value == 7 && count == 1; }, true, " BC"},
      {"nine digits", "999999999x",
       [&](TextCursor& c) { return c.number(1, 9, value, &count) && value == 999'999'999 && count == 9; }, true, "x"},
      {"leading zeros", "0005", [&](TextCursor& c) { return c.number(1, 9, value) && value == 5; }, true, ""},
      {"a sign is not a digit", "-1", [&](TextCursor& c) { return c.number(1, 2, value); }, false, "-1"},
      {"every digit", "0123456789012x", [](TextCursor& c) { return c.digits() == "0123456789012"; }, true, "x"},
      {"no digit", "x1", [](TextCursor& c) { return c.digits().empty(); }, true, "x1"},
  };
  for (const auto& c : cases) {
    TextCursor cursor(c.text);
    // The read has to come first, since the checks below look at where it left the cursor.
    EXPECT_EQ(c.read(cursor), c.matches) << c.label;
    EXPECT_EQ(cursor.rest(), c.rest) << c.label;
    EXPECT_EQ(cursor.atEnd(), c.rest.empty()) << c.label;
    // peek() gives NUL at the end, the same as for a NUL in the text, so only atEnd() tells the
    // two apart. The rows with literal('\0') cover both: it fails on empty text and takes a real
    // NUL.
    EXPECT_EQ(cursor.peek(), c.rest.empty() ? '\0' : c.rest.front()) << c.label;
  }
}

TEST(TextCursor, AFailedNumberLeavesTheValueAlone) {
  // One digit where two are required: the reader meets a valid digit before it fails, so storing
  // the value too early would leave 9 here instead of 42.
  int value = 42;
  TextCursor cursor("9");
  EXPECT_FALSE(cursor.number(2, 2, value));
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace tavo
