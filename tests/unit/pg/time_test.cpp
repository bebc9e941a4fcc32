#include "pg/time.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavo::pg {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The instant of a local date and time seen at an offset east of UTC; years are astronomical
// (0 is 1 BC).
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us, int offset) {
  return Timestamp{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} - seconds{offset},
                   us * 1000, offset};
}

// The ends of the server's range, beyond std::chrono::year (seconds as the server counts them).
Timestamp lastInTheDatabase(int offset) {  // 294276-12-31 23:59:59.999999Z
  return Timestamp{sys_seconds{9'224'318'015'999s}, 999'999'000, offset};
}
Timestamp firstInTheDatabase(int offset) {  // 4714-11-24 00:00:00Z BC
  return Timestamp{sys_seconds{-210'866'803'200s}, 0, offset};
}

struct Case {
  std::string text;
  std::optional<Timestamp> expected;
  std::string error;  // part of the message when expected is empty
};

TEST(ParseTimestamptz, ReadsEveryIsoForm) {
  const std::string malformed = "malformed point in time";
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
      // Past the ends of a nanosecond count, to the ends of the server's range as it prints them in
      // UTC, Pacific/Chatham and America/St_Johns.
      {"2262-04-11 23:47:16.854776+00", at(2262, 4, 11, 23, 47, 16, 854776, 0), ""},
      {"1677-09-21 00:12:43.145224+00", at(1677, 9, 21, 0, 12, 43, 145224, 0), ""},
      {"0999-01-01 00:00:00+00", at(999, 1, 1, 0, 0, 0, 0, 0), ""},
      {"0044-03-15 12:00:00+00 BC", at(-43, 3, 15, 12, 0, 0, 0, 0), ""},
      {"0044-03-15 12:00:00.25-03:30 BC", at(-43, 3, 15, 12, 0, 0, 250000, -12600), ""},
      {"0001-02-29 00:00:00+00 BC", at(0, 2, 29, 0, 0, 0, 0, 0), ""},                // 1 BC was a leap year
      {"0001-12-31 20:29:08-03:30:52 BC", at(0, 12, 31, 20, 29, 8, 0, -12652), ""},  // 0001-01-01Z
      {"10000-01-01 00:00:00+00", at(10000, 1, 1, 0, 0, 0, 0, 0), ""},
      {"294276-12-31 23:59:59.999999+00", lastInTheDatabase(0), ""},
      {"294277-01-01 13:44:59.999999+13:45", lastInTheDatabase(49500), ""},
      {"4714-11-24 00:00:00+00 BC", firstInTheDatabase(0), ""},
      {"4714-11-24 12:13:48+12:13:48 BC", firstInTheDatabase(44028), ""},
      {"4714-11-23 20:29:08-03:30:52 BC", firstInTheDatabase(-12652), ""},
      {"1000000000-01-01 00:00:00+00", std::nullopt, malformed},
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
      EXPECT_EQ(*parsed, *c.expected);

      // What we send back reads as the same point in time, in the same offset (RFC 3339 has no
      // seconds in offsets, so those of old local mean times come back rounded to the minute).
      const auto formatted = formatTimestamptz(*parsed);
      ASSERT_TRUE(formatted) << formatted.error().message;
      EXPECT_EQ(formatted->find('T'), std::string::npos) << *formatted;
      const auto again = parseTimestamptz(*formatted);
      ASSERT_TRUE(again) << *formatted << ": " << again.error().message;
      EXPECT_EQ(again->seconds, parsed->seconds) << *formatted;
      EXPECT_EQ(again->nanoseconds, parsed->nanoseconds) << *formatted;
      if (parsed->offsetSeconds % 60 == 0) {
        EXPECT_EQ(again->offsetSeconds, parsed->offsetSeconds) << *formatted;
      }
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
    }
  }
}

TEST(FormatTimestamptz, WritesWhatTheServerReadsBackExactly) {
  constexpr int kHour = 3600;
  const struct {
    Timestamp time;
    std::string expected;
  } cases[] = {
      {at(2021, 3, 5, 14, 2, 7, 500000, 3600), "2021-03-05 14:02:07.5+01:00"},
      {at(2021, 3, 5, 14, 2, 7, 0, 0), "2021-03-05 14:02:07Z"},
      {at(1850, 1, 1, 5, 53, 28, 0, 21208), "1850-01-01 05:53:00+05:53"},
      {at(1969, 12, 31, 23, 59, 59, 999999, 0), "1969-12-31 23:59:59.999999Z"},
      // Beyond RFC 3339's years, as the server writes them.
      {at(10000, 1, 1, 0, 0, 0, 0, 0), "10000-01-01 00:00:00Z"},
      {at(10000, 1, 1, 0, 30, 0, 0, -kHour), "10000-01-01 00:30:00-01:00"},
      {at(9999, 12, 31, 23, 30, 0, 0, -kHour), "9999-12-31 23:30:00-01:00"},
      {at(-43, 3, 15, 12, 0, 0, 250000, 0), "0044-03-15 12:00:00.25Z BC"},
      {at(0, 2, 29, 0, 0, 0, 0, 0), "0001-02-29 00:00:00Z BC"},
      {at(0, 12, 31, 23, 0, 0, 0, -kHour), "0001-12-31 23:00:00-01:00 BC"},
      {at(1, 1, 1, 0, 30, 0, 0, kHour), "0001-01-01 00:30:00+01:00"},
      {lastInTheDatabase(0), "294276-12-31 23:59:59.999999Z"},
      {lastInTheDatabase(49500), "294277-01-01 13:44:59.999999+13:45"},
      {firstInTheDatabase(0), "4714-11-24 00:00:00Z BC"},
      {firstInTheDatabase(-12652), "4714-11-23 20:29:00-03:31 BC"},
      // Rounded to the microsecond, halves to even, carrying into the next year.
      {Timestamp{sys_days{2021y / 1 / 1}, 499, 0}, "2021-01-01 00:00:00Z"},
      {Timestamp{sys_days{2021y / 1 / 1}, 500, 0}, "2021-01-01 00:00:00Z"},
      {Timestamp{sys_days{2021y / 1 / 1}, 501, 0}, "2021-01-01 00:00:00.000001Z"},
      {Timestamp{sys_days{2021y / 1 / 1}, 1500, 0}, "2021-01-01 00:00:00.000002Z"},
      {Timestamp{sys_days{2021y / 1 / 1}, 2500, 0}, "2021-01-01 00:00:00.000002Z"},
      {Timestamp{sys_days{2021y / 1 / 1}, 123'456'789, 0}, "2021-01-01 00:00:00.123457Z"},
      {Timestamp{sys_days{10000y / 1 / 1} - 1s, 999'999'500, 0}, "10000-01-01 00:00:00Z"},
      {Timestamp{sys_days{0y / 1 / 1} - 1s, 999'999'999, 0}, "0001-01-01 00:00:00Z BC"},
      // Offsets the server refuses become UTC; the instant is what it keeps.
      {at(2021, 6, 1, 12, 0, 0, 0, 15 * kHour + 59 * 60 + 29), "2021-06-01 11:59:31+15:59"},
      {Timestamp{sys_days{2021y / 6 / 1}, 0, 15 * kHour + 59 * 60 + 30}, "2021-06-01 00:00:00Z"},
      {Timestamp{sys_days{2021y / 6 / 1}, 0, -16 * kHour}, "2021-06-01 00:00:00Z"},
      {Timestamp{sys_days{2021y / 6 / 1}, 0, std::numeric_limits<std::int32_t>::min()}, "2021-06-01 00:00:00Z"},
      // Far beyond the server's range, for it to refuse: no overflow at the ends of the second count.
      {Timestamp{sys_seconds::max(), 999'999'999, 0}, "292277026596-12-04 15:30:08Z"},
      {Timestamp{sys_seconds::min(), 0, -(15 * kHour)}, "292277022658-01-26 17:29:52-15:00 BC"},
  };
  for (const auto& c : cases) {
    const auto formatted = formatTimestamptz(c.time);
    ASSERT_TRUE(formatted) << formatted.error().message;
    EXPECT_EQ(*formatted, c.expected);
  }
}

TEST(FormatTimestamptz, FailsForNanosecondsOutsideASecond) {
  for (const std::int32_t nanoseconds : {-1, 1'000'000'000}) {
    const auto formatted = formatTimestamptz(Timestamp{sys_seconds{}, nanoseconds, 0});
    ASSERT_FALSE(formatted) << *formatted;
    EXPECT_NE(formatted.error().message.find("nanoseconds"), std::string::npos) << formatted.error().message;
  }
}

}  // namespace
}  // namespace tavo::pg
