// The calendar over the database's whole range and beyond std::chrono's years: known days, leap
// rules at the century years, and day after day across the ends of the cycles, where a wrong
// carry of the 400-year turns would show as a skipped or repeated date.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/calendar.hpp"

namespace tavo::calendar {
namespace {

TEST(Calendar, KnownDays) {
  struct Case {
    Date date;
    std::int64_t days;
    unsigned weekday;
    unsigned dayOfYear;
  };
  const std::vector<Case> cases = {
      {{1970, 1, 1}, 0, 4, 0},
      {{1969, 12, 31}, -1, 3, 364},
      {{2000, 3, 1}, 11'017, 3, 60},
      {{2021, 3, 5}, 18'691, 5, 63},
      {{1600, 12, 31}, -134'775, 0, 365},
      {{1900, 3, 1}, -25'508, 4, 59},
      {{0, 1, 1}, -719'528, 6, 0},
      {{0, 2, 29}, -719'469, 2, 59},             // 1 BC was a leap year
      {{-4713, 11, 24}, -2'440'588, 1, 327},     // 4714 BC, the first day the database holds
      {{294'276, 12, 31}, 106'762'939, 0, 365},  // its last
      {{32'768, 1, 1}, 11'248'738, 1, 0},        // past std::chrono::year
      {{-32'768, 12, 31}, -12'687'429, 5, 365},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.date.year) + "-" + std::to_string(c.date.month) + "-" +
                              std::to_string(c.date.day);
    EXPECT_TRUE(isValid(c.date)) << label;
    EXPECT_EQ(daysSinceEpoch(c.date), c.days) << label;
    EXPECT_EQ(dateOf(c.days), c.date) << label;
    EXPECT_EQ(weekdayOf(c.days), c.weekday) << label;
    EXPECT_EQ(dayOfYear(c.date), c.dayOfYear) << label;
  }
}

TEST(Calendar, ValidDates) {
  struct Case {
    Date date;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{2021, 2, 28}, true},         {{2021, 2, 29}, false},        {{2024, 2, 29}, true},
      {{1900, 2, 29}, false},        {{2000, 2, 29}, true},         {{-100, 2, 29}, false},
      {{-400, 2, 29}, true},         {{-1, 2, 29}, false},          {{-4, 2, 29}, true},
      {{2021, 4, 31}, false},        {{2021, 12, 31}, true},        {{2021, 0, 1}, false},
      {{2021, 13, 1}, false},        {{2021, 1, 0}, false},         {{2021, 1, 32}, false},
      {{2021, 99, 99}, false},       {{999'999'999, 12, 31}, true}, {{-999'999'998, 2, 29}, false},
      {{-999'999'600, 2, 29}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isValid(c.date), c.valid) << c.date.year << "-" << c.date.month << "-" << c.date.day;
}

// The date after `date`, by the rules alone.
Date nextDay(Date date) {
  const bool leap = date.year % 4 == 0 && (date.year % 100 != 0 || date.year % 400 == 0);
  const unsigned lengths[] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (date.day < lengths[date.month - 1]) return {date.year, date.month, date.day + 1};
  if (date.month < 12) return {date.year, date.month + 1, 1};
  return {date.year + 1, 1, 1};
}

TEST(Calendar, DayAfterDayAcrossTheTurnsOfTheCycle) {
  // Around 1970 and 2370 (the ends of the cycle the days are reduced to), year 0, the ends of
  // std::chrono's years and of the nine-digit years the database's text can carry.
  const std::vector<Date> starts = {{1969, 1, 1},    {2369, 1, 1},        {-1, 1, 1},          {32'766, 1, 1},
                                    {-32'768, 1, 1}, {999'999'998, 1, 1}, {-999'999'999, 1, 1}};
  for (const Date& start : starts) {
    std::int64_t days = daysSinceEpoch(start);
    Date expected = start;
    unsigned weekday = weekdayOf(days);
    for (int i = 0; i < 3 * 366; ++i, ++days, expected = nextDay(expected)) {
      ASSERT_EQ(dateOf(days), expected) << "from " << start.year << ", day " << i;
      ASSERT_EQ(daysSinceEpoch(expected), days) << "from " << start.year << ", day " << i;
      ASSERT_EQ(weekdayOf(days), weekday) << "from " << start.year << ", day " << i;
      weekday = (weekday + 1) % 7;
    }
  }
}

TEST(Calendar, FloorDivisionRoundsTowardTheEarlier) {
  EXPECT_EQ(floorDiv(-1, 86'400), -1);
  EXPECT_EQ(floorMod(-1, 86'400), 86'399);
  EXPECT_EQ(floorDiv(86'400, 86'400), 1);
  EXPECT_EQ(floorMod(86'400, 86'400), 0);
  EXPECT_EQ(floorDiv(INT64_MIN, 1'000'000'000), -9'223'372'037);
  EXPECT_EQ(floorMod(INT64_MIN, 1'000'000'000), 145'224'192);
}

}  // namespace
}  // namespace tavo::calendar
