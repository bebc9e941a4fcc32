// HTTP-dates: written as IMF-fixdate with four year digits, read in all three forms.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_date.hpp"

namespace tavo::http {
namespace {

TEST(HttpDate, WritesImfFixdateThatReadsBack) {
  struct Case {
    std::time_t seconds;
    std::string text;
  };
  // The same rows are checked in both directions, so text and seconds must be exact inverses.
  // Negative seconds lie before 1970, and the last row is the first second of year 0. The count
  // for year 9999 does not fit in 32 bits, so the table compiles only where std::time_t is wider.
  const std::vector<Case> cases = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Years before 1000 keep four digits.
      {-30678361823, "Fri, 03 Nov 0997 08:49:37 GMT"},
      {-62009366400, "Sat, 01 Jan 0005 00:00:00 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatHttpDate(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(parseHttpDate(c.text), std::optional<std::time_t>(c.seconds)) << c.text;
  }
}

TEST(HttpDate, ReadsTheObsoleteFormsAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::time_t> seconds;
  };
  // The two-digit year 94 must come back as 1994, and the asctime form pads a one-digit day with a
  // space. Year 997 with three digits is refused, although 0997 is read in the test above.
  const std::vector<Case> cases = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},   {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt}, {"Sun, 06 Nov 997 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace tavo::http
