#include "pg/time.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavo::pg {
namespace {

using namespace std::chrono;

// The instant of a local date and time seen at an offset east of UTC.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us, int offset) {
  Timestamp time;
  time.instant = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us} -
                 seconds{offset};
  time.offsetSeconds = offset;
  return time;
}

struct Case {
  std::string text;
  std::optional<Timestamp> expected;
  std::string error;  // part of the message when expected is empty
};

TEST(ParseTimestamptz, ReadsEveryIsoForm) {
  const std::string malformed = "malformed point in time";
  const std::string outOfRange = "outside the range";
  const Case cases[] = {
      {"2021-03-05 14:02:07+01", at(2021, 3, 5, 14, 2, 7, 0, 3600), ""},
      {"2021-03-05 14:02:07.5+01", at(2021, 3, 5, 14, 2, 7, 500000, 3600), ""},
      {"2021-03-05 14:02:07.000001+00", at(2021, 3, 5, 14, 2, 7, 1, 0), ""},
      {"2021-03-05 14:02:07.123456-03:30", at(2021, 3, 5, 14, 2, 7, 123456, -12600), ""},
      {"2021-03-05 14:02:07+05:30", at(2021, 3, 5, 14, 2, 7, 0, 19800), ""},
      {"1850-01-01 05:53:28+05:53:28", at(1850, 1, 1, 5, 53, 28, 0, 21208), ""},
      {"1890-06-01 00:00:00-00:19:32", at(1890, 6, 1, 0, 0, 0, 0, -1172), ""},
      {"2000-02-29 12:00:00+14", at(2000, 2, 29, 12, 0, 0, 0, 50400), ""},
      {"1970-01-01 00:00:00+00", at(1970, 1, 1, 0, 0, 0, 0, 0), ""},
      {"1969-12-31 23:59:59.999999+00", at(1969, 12, 31, 23, 59, 59, 999999, 0), ""},
      {"2021-03-05 14:02:07Z", at(2021, 3, 5, 14, 2, 7, 0, 0), ""},
      // The ends of what a nanosecond count holds.
      {"2262-04-11 23:47:16.854775+00", at(2262, 4, 11, 23, 47, 16, 854775, 0), ""},
      {"1677-09-21 00:12:43.145225+00", at(1677, 9, 21, 0, 12, 43, 145225, 0), ""},
      {"2262-04-11 23:47:16.854776+00", std::nullopt, outOfRange},
      {"1677-09-21 00:12:43.145224+00", std::nullopt, outOfRange},
      // Well-formed, as the server prints them, but beyond that range.
      {"0999-01-01 00:00:00+00", std::nullopt, outOfRange},
      {"0044-03-15 12:00:00+00 BC", std::nullopt, outOfRange},
      {"0001-02-29 00:00:00+00 BC", std::nullopt, outOfRange},  // 1 BC was a leap year
      {"10000-01-01 00:00:00+00", std::nullopt, outOfRange},
      {"294276-12-31 23:59:59.999999+00", std::nullopt, outOfRange},
      {"infinity", std::nullopt, "infinite"},
      {"-infinity", std::nullopt, "infinite"},
      {"", std::nullopt, malformed},
      {"2021-03-05", std::nullopt, malformed},
      {"2021-03-05 14:02:07", std::nullopt, malformed},
      {"2021-03-05T14:02:07+01", std::nullopt, malformed},
      {"2021-3-05 14:02:07+01", std::nullopt, malformed},
      {"2021-03-05 14:02:07.+01", std::nullopt, malformed},
      {"2021-03-05 14:02:07.1234567+01", std::nullopt, malformed},
      {"2021-03-05 14:02:07+1", std::nullopt, malformed},
      {"2021-03-05 14:02:07+01:3", std::nullopt, malformed},
      {"2021-03-05 14:02:07+01:30:", std::nullopt, malformed},
      {"2021-03-05 14:02:07+01 AD", std::nullopt, malformed},
      {"2021-03-05 14:02:07+01 BC ", std::nullopt, malformed},
      {"2021-02-29 00:00:00+00", std::nullopt, malformed},
      {"0002-02-29 00:00:00+00 BC", std::nullopt, malformed},  // 2 BC was not
      {"2021-13-01 00:00:00+00", std::nullopt, malformed},
      {"2021-04-31 00:00:00+00", std::nullopt, malformed},
      {"2021-03-05 24:00:00+00", std::nullopt, malformed},
      {"2021-03-05 14:60:00+00", std::nullopt, malformed},
      {"0000-01-01 00:00:00+00", std::nullopt, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseTimestamptz(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->instant, c.expected->instant);
      EXPECT_EQ(parsed->offsetSeconds, c.expected->offsetSeconds);

      // What we send back reads as the same point in time, in the same offset (RFC 3339 has no
      // seconds in offsets, so those of old local mean times come back rounded to the minute).
      const auto formatted = formatTimestamptz(*parsed);
      ASSERT_TRUE(formatted) << formatted.error().message;
      EXPECT_EQ(formatted->find('T'), std::string::npos) << *formatted;
      const auto again = parseTimestamptz(*formatted);
      ASSERT_TRUE(again) << *formatted << ": " << again.error().message;
      EXPECT_EQ(again->instant, parsed->instant) << *formatted;
      if (parsed->offsetSeconds % 60 == 0) {
        EXPECT_EQ(again->offsetSeconds, parsed->offsetSeconds) << *formatted;
      }
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
    }
  }
}

TEST(FormatTimestamptz, WritesTheOwnOffsetWithABlank) {
  const struct {
    Timestamp time;
    std::string expected;
  } cases[] = {
      {at(2021, 3, 5, 14, 2, 7, 500000, 3600), "2021-03-05 14:02:07.5+01:00"},
      {at(2021, 3, 5, 14, 2, 7, 0, 0), "2021-03-05 14:02:07Z"},
      {at(1850, 1, 1, 5, 53, 28, 0, 21208), "1850-01-01 05:53:00+05:53"},
  };
  for (const auto& c : cases) {
    const auto formatted = formatTimestamptz(c.time);
    ASSERT_TRUE(formatted) << formatted.error().message;
    EXPECT_EQ(*formatted, c.expected);
  }
}

}  // namespace
}  // namespace tavo::pg
