#pragma once
// Days and dates of the proleptic Gregorian calendar over any year a 64-bit day count reaches.
// std::chrono's calendar types stop at the years -32767 and 32767, short of the database's range
// (4713 BC to 294276); the calendar repeats every 400 years, so these work on the twin of a date
// within chrono's years and carry the whole 400-year cycles as plain integers.

#include <cstdint>

namespace tavo::calendar {

// Division rounding toward negative infinity and its remainder (0..divisor-1), for counts before
// 1970; neither multiplies back, which could overflow at the ends of a count.
constexpr std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) noexcept {
  return value / divisor - (value % divisor < 0 ? 1 : 0);
}
constexpr std::int64_t floorMod(std::int64_t value, std::int64_t divisor) noexcept {
  return value % divisor + (value % divisor < 0 ? divisor : 0);
}

// One turn of the calendar: 400 years, a whole number of weeks too.
inline constexpr std::int64_t kDaysPer400Years = 146'097;

// Years are astronomical: year 0 is 1 BC, year -1 is 2 BC.
struct Date {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31

  friend bool operator==(const Date&, const Date&) = default;
};

// Whether the month has the day in that year.
bool isValid(const Date& date) noexcept;

// Days from 1970-01-01 to the date, negative before it. Precondition: isValid(date).
std::int64_t daysSinceEpoch(const Date& date) noexcept;

// The date `days` after 1970-01-01 (before it when negative).
Date dateOf(std::int64_t days) noexcept;

// The day of the week of the day `days` after 1970-01-01, 0 for Sunday.
unsigned weekdayOf(std::int64_t days) noexcept;

// Days since the first of January of the date's year (0 for that day). Precondition: isValid(date).
unsigned dayOfYear(const Date& date) noexcept;

}  // namespace tavo::calendar
