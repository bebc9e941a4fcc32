#include "base/time.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The instant given as a UTC date and time of day, seen at the offset.
Timestamp at(year_month_day utcDate, nanoseconds utcTimeOfDay, std::int32_t offsetSeconds) {
  return Timestamp{sys_days{utcDate} + utcTimeOfDay, offsetSeconds};
}

constexpr std::int32_t kHour = 3600;

TEST(FormatRfc3339, WritesTheInstantInItsOwnOffset) {
  struct Case {
    Timestamp value;
    std::string expected;
  };
  const Case cases[] = {
      {unixEpoch(), "1970-01-01T00:00:00Z"},
      {at(2021y / 3 / 5, 13h + 2min + 7s + 500ms, kHour), "2021-03-05T14:02:07.5+01:00"},
      {at(2021y / 3 / 5, 13h + 2min + 7s, kHour), "2021-03-05T14:02:07+01:00"},
      {at(2021y / 3 / 28, 12h + 5min + 9s + 481250367ns, 0), "2021-03-28T12:05:09.481250367Z"},
      {at(2021y / 3 / 28, 12h + 5min + 9s + 481250367ns, 2 * kHour), "2021-03-28T14:05:09.481250367+02:00"},
      {at(2021y / 3 / 28, 12h + 120ms, 0), "2021-03-28T12:00:00.12Z"},
      {at(2021y / 3 / 28, 12h + 1ns, 0), "2021-03-28T12:00:00.000000001Z"},
      {at(2021y / 3 / 28, 12h + 100us, 0), "2021-03-28T12:00:00.0001Z"},
      // Negative offsets, half and three-quarter hours, and the local date moving with them.
      {at(2021y / 1 / 1, 3h, -8 * kHour), "2020-12-31T19:00:00-08:00"},
      {at(2021y / 6 / 1, 12h, -(3 * kHour + 1800)), "2021-06-01T08:30:00-03:30"},
      {at(2021y / 12 / 31, 20h, 5 * kHour + 1800), "2022-01-01T01:30:00+05:30"},
      {at(2021y / 6 / 1, 0h, 5 * kHour + 2700), "2021-06-01T05:45:00+05:45"},
      {at(2021y / 6 / 1, 0h, 23 * kHour + 3540), "2021-06-01T23:59:00+23:59"},
      {at(2021y / 6 / 1, 0h, -(23 * kHour + 3540)), "2021-05-31T00:01:00-23:59"},
      // Before 1970 the fraction still counts forward from the whole second.
      {Timestamp{sys_days{1970y / 1 / 1} - 1ns, 0}, "1969-12-31T23:59:59.999999999Z"},
      {Timestamp{sys_days{1969y / 7 / 20} + 20h + 17min + 40s + 250ms, 0}, "1969-07-20T20:17:40.25Z"},
      // Leap days: every fourth year, not 1900 or 2100, but 2000.
      {at(2020y / 2 / 28, 23h, kHour), "2020-02-29T00:00:00+01:00"},
      {at(2000y / 2 / 28, 23h, kHour), "2000-02-29T00:00:00+01:00"},
      {at(2100y / 2 / 28, 23h + 30min, kHour), "2100-03-01T00:30:00+01:00"},
      {at(1900y / 3 / 1, 30min, -kHour), "1900-02-28T23:30:00-01:00"},
      {at(2024y / 12 / 31, 23h, kHour), "2025-01-01T00:00:00+01:00"},
      // An offset with seconds is written rounded to the minute, local fields shifted to match.
      {at(1900y / 1 / 1, 0h, 19 * 60 + 32), "1900-01-01T00:20:00+00:20"},
      {at(1900y / 1 / 1, 0h, -29), "1900-01-01T00:00:00Z"},
      {at(1900y / 1 / 1, 0h, 30), "1900-01-01T00:01:00+00:01"},
      {at(1900y / 1 / 1, 0h, -(17 * 60 + 30)), "1899-12-31T23:42:00-00:18"},
      // The ends of the nanosecond clock.
      {Timestamp{time_point<system_clock, nanoseconds>::min(), 0}, "1677-09-21T00:12:43.145224192Z"},
      {Timestamp{time_point<system_clock, nanoseconds>::max(), 0}, "2262-04-11T23:47:16.854775807Z"},
      {Timestamp{time_point<system_clock, nanoseconds>::max(), 23 * kHour + 3540},
       "2262-04-12T23:46:16.854775807+23:59"},
  };
  for (const Case& c : cases) {
    Result<std::string> written = formatRfc3339(c.value);
    ASSERT_TRUE(written) << c.expected << ": " << written.error().message;
    EXPECT_EQ(*written, c.expected);

    // Whatever the offset, the text reads back as the same instant.
    Result<Timestamp> read = parseRfc3339(*written);
    ASSERT_TRUE(read) << *written << ": " << read.error().message;
    EXPECT_EQ(read->instant, c.value.instant) << *written;
    if (c.value.offsetSeconds % 60 == 0) {
      EXPECT_EQ(read->offsetSeconds, c.value.offsetSeconds) << *written;
    }
  }
}

TEST(FormatRfc3339, FailsForAnOffsetOfADayOrMore) {
  const std::int32_t offsets[] = {24 * kHour, -24 * kHour, 24 * kHour - 30, std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min()};
  for (std::int32_t offset : offsets) {
    Result<std::string> written = formatRfc3339(at(2021y / 6 / 1, 0h, offset));
    ASSERT_FALSE(written) << offset;
    EXPECT_NE(written.error().message.find("offset"), std::string::npos) << written.error().message;
  }
}

TEST(ParseRfc3339, ReadsDateTimes) {
  struct Case {
    std::string_view text;
    Timestamp expected;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", unixEpoch()},
      {"2021-03-28T14:05:09.481250367+02:00", at(2021y / 3 / 28, 12h + 5min + 9s + 481250367ns, 2 * kHour)},
      {"2021-03-28 14:05:09.481250367+02:00", at(2021y / 3 / 28, 12h + 5min + 9s + 481250367ns, 2 * kHour)},
      {"2021-03-28t12:05:09z", at(2021y / 3 / 28, 12h + 5min + 9s, 0)},
      {"2021-03-05T14:02:07.5+01:00", at(2021y / 3 / 5, 13h + 2min + 7s + 500ms, kHour)},
      {"2021-03-28T12:05:09.1234567899Z", at(2021y / 3 / 28, 12h + 5min + 9s + 123456789ns, 0)},
      {"2021-03-28T12:05:09.1Z", at(2021y / 3 / 28, 12h + 5min + 9s + 100ms, 0)},
      {"2020-12-31T19:00:00-08:00", at(2021y / 1 / 1, 3h, -8 * kHour)},
      {"2022-01-01T01:30:00+05:30", at(2021y / 12 / 31, 20h, 5 * kHour + 1800)},
      {"2021-06-01T00:00:00-00:00", at(2021y / 6 / 1, 0h, 0)},
      {"2021-06-01T23:59:00+23:59", at(2021y / 6 / 1, 0h, 23 * kHour + 3540)},
      {"2000-02-29T00:00:00Z", at(2000y / 2 / 29, 0h, 0)},
      {"1969-12-31T23:59:59.999999999Z", Timestamp{sys_days{1970y / 1 / 1} - 1ns, 0}},
      {"1677-09-21T00:12:43.145224192Z", Timestamp{time_point<system_clock, nanoseconds>::min(), 0}},
      {"2262-04-11T23:47:16.854775807Z", Timestamp{time_point<system_clock, nanoseconds>::max(), 0}},
  };
  for (const Case& c : cases) {
    Result<Timestamp> read = parseRfc3339(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->instant, c.expected.instant) << c.text;
    EXPECT_EQ(read->offsetSeconds, c.expected.offsetSeconds) << c.text;
  }
}

TEST(ParseRfc3339, RefusesWhatIsNotADateTime) {
  const std::string_view texts[] = {
      "",
      "2021-03-28",
      "2021-03-28T12:05Z",
      "2021-3-28T12:05:09Z",
      "21-03-28T12:05:09Z",
      "2021-03-28_12:05:09Z",
      "2021-03-28T12:05:09",            // no offset
      "2021-03-28T12:05:09+0200",       // offset without colon
      "2021-03-28T12:05:09+02",         //
      "2021-03-28T12:05:09+24:00",      //
      "2021-03-28T12:05:09+01:60",      //
      "2021-03-28T12:05:09.Z",          // dot without digits
      "2021-03-28T12:05:09,5Z",         //
      "2021-03-28T12:05:09Zx",          // text after the offset
      "2021-03-28T12:05:09Z ",          //
      " 2021-03-28T12:05:09Z",          //
      "2021-02-29T00:00:00Z",           // not a leap year
      "1900-02-29T00:00:00Z",           //
      "2021-04-31T00:00:00Z",           //
      "2021-13-01T00:00:00Z",           //
      "2021-00-01T00:00:00Z",           //
      "2021-01-00T00:00:00Z",           //
      "2021-01-01T24:00:00Z",           //
      "2021-01-01T23:60:00Z",           //
      "2016-12-31T23:59:60Z",           // leap second
      "2262-04-11T23:47:16.854775808Z", // one past the end of the nanosecond clock
      "1677-09-21T00:12:43.145224191Z", // one before its start
      "9999-12-31T23:59:59Z",           //
      "0000-01-01T00:00:00Z",           //
  };
  for (std::string_view text : texts) {
    Result<Timestamp> read = parseRfc3339(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message.find(text), std::string::npos) << read.error().message;
  }
}

TEST(FormatStrftime, UsesTheLocalFieldsAndOffsetOfTheValue) {
  const Timestamp sundayAfternoon = at(2021y / 3 / 28, 12h + 5min + 9s + 481250367ns, 2 * kHour);
  const Timestamp newYearInParis = at(2021y / 12 / 31, 23h + 30min, kHour);
  const Timestamp newfoundland = at(2021y / 6 / 1, 12h, -(3 * kHour + 1800));
  const Timestamp utc = at(2021y / 6 / 1, 12h, 0);
  struct Case {
    Timestamp value;
    std::string_view format;
    std::string expected;
  };
  const Case cases[] = {
      {sundayAfternoon, "%Y-%m-%d %H:%M", "2021-03-28 14:05"},
      {sundayAfternoon, "%a %A %b %B %j %p %I", "Sun Sunday Mar March 087 PM 02"},
      {sundayAfternoon, "%z %Z", "+0200 +0200"},
      {sundayAfternoon, "%s", "1616933109"},
      {sundayAfternoon, "%-d.%-m. %e|%5Y", "28.3. 28|02021"},
      {sundayAfternoon, "%F %T", "2021-03-28 14:05:09"},
      {newYearInParis, "%Y %j %a %U", "2022 001 Sat 00"},
      {newfoundland, "%H:%M %z", "08:30 -0330"},
      {utc, "%H:%M %z %Z", "12:00 +0000 UTC"},
      {unixEpoch(), "%s", "0"},
      {Timestamp{sys_days{1970y / 1 / 1} - 1ns, 0}, "%s %S", "-1 59"},
      // Directives are only what strftime knows; the rest is copied.
      {utc, "", ""},
      {utc, "plain text", "plain text"},
      {utc, "100%% %%z", "100% %z"},
      {utc, "ends with %", "ends with %"},
      {utc, "ends with %-", "ends with %-"},
      {utc, std::string_view("a\0%Y", 4), std::string("a\0" "2021", 6)},
      {utc, "%é", "%é"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatStrftime(c.value, c.format), c.expected) << c.format;
  }
}

// Runs the body with TZ set to a POSIX zone rule (no zone database needed), then restores it.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void useZone(const char* rule) {
    ::setenv("TZ", rule, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, NowCarriesTheOffsetOfTheLocalZone) {
  struct Case {
    const char* rule;
    std::int32_t offsetSeconds;
  };
  const Case cases[] = {{"UTC0", 0}, {"IST-5:30", 5 * kHour + 1800}, {"NST+3:30", -(3 * kHour + 1800)},
                        {"XYZ-14", 14 * kHour}};
  for (const Case& c : cases) {
    useZone(c.rule);
    auto before = system_clock::now();
    Timestamp now = nowLocal();
    auto after = system_clock::now();
    EXPECT_EQ(now.offsetSeconds, c.offsetSeconds) << c.rule;
    EXPECT_LE(before, now.instant) << c.rule;
    EXPECT_LE(now.instant, after) << c.rule;
  }
}

}  // namespace
}  // namespace tavo
