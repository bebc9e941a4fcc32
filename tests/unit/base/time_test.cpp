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
  return Timestamp::fromInstant(sys_days{utcDate} + utcTimeOfDay, offsetSeconds);
}

// The same for any year std::chrono::year holds, beyond the nanosecond clock.
Timestamp wideAt(year_month_day utcDate, seconds utcTimeOfDay, std::int32_t nanoseconds, std::int32_t offsetSeconds) {
  return Timestamp{sys_days{utcDate} + utcTimeOfDay, nanoseconds, offsetSeconds};
}

constexpr std::int32_t kHour = 3600;
// The ends of what the database holds, beyond std::chrono::year (seconds as the server counts them).
const Timestamp kLastInTheDatabase{sys_seconds{9'224'318'015'999s}, 999'999'000, 0};  // 294276-12-31T23:59:59.999999Z
const Timestamp kFirstInTheDatabase{sys_seconds{-210'866'803'200s}, 0, 0};            // 4714-11-24T00:00:00Z BC

const auto kNanoClockStart = time_point<system_clock, nanoseconds>::min();
const auto kNanoClockEnd = time_point<system_clock, nanoseconds>::max();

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
      {Timestamp::fromInstant(sys_days{1970y / 1 / 1} - 1ns), "1969-12-31T23:59:59.999999999Z"},
      {Timestamp::fromInstant(sys_days{1969y / 7 / 20} + 20h + 17min + 40s + 250ms), "1969-07-20T20:17:40.25Z"},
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
      // The ends of the nanosecond clock, and beyond them to the ends of RFC 3339's years.
      {Timestamp::fromInstant(kNanoClockStart), "1677-09-21T00:12:43.145224192Z"},
      {Timestamp::fromInstant(kNanoClockEnd), "2262-04-11T23:47:16.854775807Z"},
      {Timestamp::fromInstant(kNanoClockEnd, 23 * kHour + 3540), "2262-04-12T23:46:16.854775807+23:59"},
      {wideAt(1066y / 10 / 14, 9h, 1, 0), "1066-10-14T09:00:00.000000001Z"},
      {wideAt(1600y / 2 / 28, 23h, 0, kHour), "1600-02-29T00:00:00+01:00"},
      {wideAt(4y / 2 / 29, 0h, 0, 0), "0004-02-29T00:00:00Z"},
      {wideAt(0y / 1 / 1, 0h, 0, 0), "0000-01-01T00:00:00Z"},
      {wideAt(0y / 2 / 29, 0h, 0, 0), "0000-02-29T00:00:00Z"},  // year 0 (1 BC) was a leap year
      {wideAt(year{-1} / 12 / 31, 23h + 30min, 0, kHour), "0000-01-01T00:30:00+01:00"},
      {wideAt(9999y / 12 / 31, 23h + 59min + 59s, 999'999'999, 0), "9999-12-31T23:59:59.999999999Z"},
      {wideAt(10000y / 1 / 1, 30min, 0, -kHour), "9999-12-31T23:30:00-01:00"},
  };
  for (const Case& c : cases) {
    Expected<std::string> written = formatRfc3339(c.value);
    ASSERT_TRUE(written) << c.expected << ": " << written.error().message;
    EXPECT_EQ(*written, c.expected);

    // Whatever the offset, the text reads back as the same instant.
    Expected<Timestamp> read = parseRfc3339(*written);
    ASSERT_TRUE(read) << *written << ": " << read.error().message;
    EXPECT_EQ(read->seconds, c.value.seconds) << *written;
    EXPECT_EQ(read->nanoseconds, c.value.nanoseconds) << *written;
    if (c.value.offsetSeconds % 60 == 0) {
      EXPECT_EQ(read->offsetSeconds, c.value.offsetSeconds) << *written;
    }
  }
}

TEST(FormatRfc3339, FailsForAnOffsetOfADayOrMore) {
  const std::int32_t offsets[] = {24 * kHour, -24 * kHour, 24 * kHour - 30, std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min()};
  for (std::int32_t offset : offsets) {
    Expected<std::string> written = formatRfc3339(at(2021y / 6 / 1, 0h, offset));
    ASSERT_FALSE(written) << offset;
    EXPECT_NE(written.error().message.find("offset"), std::string::npos) << written.error().message;
  }
}

TEST(FormatRfc3339, FailsForALocalYearOutsideZeroTo9999) {
  const Timestamp values[] = {
      wideAt(10000y / 1 / 1, 0h, 0, 0),
      wideAt(9999y / 12 / 31, 23h + 30min, 0, kHour),  // 10000 in its own offset
      wideAt(year{-1} / 12 / 31, 23h + 59min + 59s, 999'999'999, 0),
      wideAt(0y / 1 / 1, 30min, 0, -kHour),  // -1 in its own offset
      kLastInTheDatabase,
      kFirstInTheDatabase,
      // The ends of the second count, in offsets that would carry them further.
      Timestamp{sys_seconds::max(), 999'999'999, 23 * kHour + 3540},
      Timestamp{sys_seconds::min(), 0, -(23 * kHour + 3540)},
  };
  for (const Timestamp& value : values) {
    Expected<std::string> written = formatRfc3339(value);
    ASSERT_FALSE(written) << *written;
    EXPECT_NE(written.error().message.find("year"), std::string::npos) << written.error().message;
  }
}

TEST(FormatRfc3339, FailsForNanosecondsOutsideASecond) {
  for (std::int32_t nanoseconds :
       {-1, 1'000'000'000, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
    Expected<std::string> written = formatRfc3339(Timestamp{sys_seconds{}, nanoseconds, 0});
    ASSERT_FALSE(written) << *written;
    EXPECT_NE(written.error().message.find("nanoseconds"), std::string::npos) << written.error().message;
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
      {"1969-12-31T23:59:59.999999999Z", Timestamp::fromInstant(sys_days{1970y / 1 / 1} - 1ns)},
      {"1677-09-21T00:12:43.145224192Z", Timestamp::fromInstant(kNanoClockStart)},
      {"2262-04-11T23:47:16.854775807Z", Timestamp::fromInstant(kNanoClockEnd)},
      // Every year RFC 3339 writes, the instant's UTC year possibly one further out.
      {"2262-04-11T23:47:16.854775808Z", wideAt(2262y / 4 / 11, 23h + 47min + 16s, 854'775'808, 0)},
      {"1677-09-21T00:12:43.145224191Z", wideAt(1677y / 9 / 21, 12min + 43s, 145'224'191, 0)},
      {"0000-01-01T00:00:00Z", wideAt(0y / 1 / 1, 0h, 0, 0)},
      {"0000-01-01T00:00:00.5+00:01", wideAt(year{-1} / 12 / 31, 23h + 59min, 500'000'000, 60)},
      {"9999-12-31T23:59:59.999999999Z", wideAt(9999y / 12 / 31, 23h + 59min + 59s, 999'999'999, 0)},
      {"9999-12-31T23:59:59-23:59", wideAt(10000y / 1 / 1, 23h + 58min + 59s, 0, -(23 * kHour + 3540))},
  };
  for (const Case& c : cases) {
    Expected<Timestamp> read = parseRfc3339(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.text;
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
      "2021-03-28T12:05:09",        // no offset
      "2021-03-28T12:05:09+0200",   // offset without colon
      "2021-03-28T12:05:09+02",     //
      "2021-03-28T12:05:09+24:00",  //
      "2021-03-28T12:05:09+01:60",  //
      "2021-03-28T12:05:09.Z",      // dot without digits
      "2021-03-28T12:05:09,5Z",     //
      "2021-03-28T12:05:09Zx",      // text after the offset
      "2021-03-28T12:05:09Z ",      //
      " 2021-03-28T12:05:09Z",      //
      "2021-02-29T00:00:00Z",       // not a leap year
      "1900-02-29T00:00:00Z",       //
      "2021-04-31T00:00:00Z",       //
      "2021-13-01T00:00:00Z",       //
      "2021-00-01T00:00:00Z",       //
      "2021-01-00T00:00:00Z",       //
      "2021-01-01T24:00:00Z",       //
      "2021-01-01T23:60:00Z",       //
      "2016-12-31T23:59:60Z",       // leap second
      "10000-01-01T00:00:00Z",      // years RFC 3339 has no form for
      "-0001-01-01T00:00:00Z",      //
      "+2021-01-01T00:00:00Z",      //
  };
  for (std::string_view text : texts) {
    Expected<Timestamp> read = parseRfc3339(text);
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
      {Timestamp::fromInstant(sys_days{1970y / 1 / 1} - 1ns), "%s %S", "-1 59"},
      // Years far from now, the weekday and day of the year as the database gives them.
      {kLastInTheDatabase, "%Y-%m-%d %j %a %T %s", "294276-12-31 366 Sun 23:59:59 9224318015999"},
      {kFirstInTheDatabase, "%Y-%m-%d %j %a %T", "-4713-11-24 328 Mon 00:00:00"},
      {wideAt(0y / 2 / 29, 12h, 0, 0), "%Y-%m-%d %j %a", "0-02-29 060 Tue"},
      {wideAt(year{-100} / 2 / 28, 0h, 0, 0), "%Y-%m-%d %j %a", "-100-02-28 059 Wed"},  // 101 BC, no leap day
      {wideAt(year{-100} / 2 / 28, 24h, 0, 0), "%Y-%m-%d %j %a", "-100-03-01 060 Thu"},
      {wideAt(10000y / 1 / 1, 0h, 0, 0), "%Y-%m-%d %j %a", "10000-01-01 001 Sat"},
      {wideAt(12000y / 12 / 31, 0h, 0, 0), "%Y-%m-%d %j %a", "12000-12-31 366 Sun"},
      {Timestamp{sys_seconds::max(), 0, 0}, "%s", "9223372036854775807"},
      {Timestamp{sys_seconds::min(), 0, -(23 * kHour + 3540)}, "%s", "-9223372036854775808"},
      // Directives are only what strftime knows; the rest is copied.
      {utc, "", ""},
      {utc, "plain text", "plain text"},
      {utc, "100%% %%z", "100% %z"},
      {utc, "ends with %", "ends with %"},
      {utc, "ends with %-", "ends with %-"},
      {utc, std::string_view("a\0%Y", 4),
       std::string("a\0"
                   "2021",
                   6)},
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
  const Case cases[] = {
      {"UTC0", 0}, {"IST-5:30", 5 * kHour + 1800}, {"NST+3:30", -(3 * kHour + 1800)}, {"XYZ-14", 14 * kHour}};
  for (const Case& c : cases) {
    useZone(c.rule);
    auto before = system_clock::now();
    Timestamp now = nowLocal();
    auto after = system_clock::now();
    EXPECT_EQ(now.offsetSeconds, c.offsetSeconds) << c.rule;
    ASSERT_GE(now.nanoseconds, 0) << c.rule;
    ASSERT_LT(now.nanoseconds, 1'000'000'000) << c.rule;
    const sys_time<nanoseconds> instant = now.seconds + nanoseconds{now.nanoseconds};
    EXPECT_LE(before, instant) << c.rule;
    EXPECT_LE(instant, after) << c.rule;
  }
}

}  // namespace
}  // namespace tavo
