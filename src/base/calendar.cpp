/*
 * Moves a date or day count into a single 400-year cycle that std::chrono can hold, lets chrono
 * work there, and adds the whole cycles back as 64-bit integers. Validity, weekday and day of year
 * skip that last step, since they repeat with the cycle.
 */
#include "base/calendar.hpp"

#include <chrono>

namespace tavo::calendar {
namespace {

using std::chrono::sys_days;

// The date in the same place of its 400-year cycle within 0..399, and the cycles taken off.
struct Twin {
  std::chrono::year_month_day date;
  std::int64_t cycles;
};

Twin twinOf(const Date& date) noexcept {
  return Twin{std::chrono::year_month_day{std::chrono::year{static_cast<int>(floorMod(date.year, 400))},
                                          std::chrono::month{date.month}, std::chrono::day{date.day}},
              floorDiv(date.year, 400)};
}

// The day within 0..146096, 1970-01-01 to 2369-12-31: the same place in the cycle.
sys_days twinDay(std::int64_t days) noexcept { return sys_days{std::chrono::days{floorMod(days, kDaysPer400Years)}}; }

}  // namespace

bool isValid(const Date& date) noexcept { return twinOf(date).date.ok(); }

std::int64_t daysSinceEpoch(const Date& date) noexcept {
  const Twin twin = twinOf(date);
  // For 1970-01-01 the twin is in year 370 with 4 cycles taken off: -584388 + 4 * 146097 = 0.
  return std::int64_t{sys_days{twin.date}.time_since_epoch().count()} + twin.cycles * kDaysPer400Years;
}

Date dateOf(std::int64_t days) noexcept {
  // Day -1 becomes day 146096, 2369-12-31; its floorDiv of -1 then takes 400 years off, giving
  // 1969-12-31.
  const std::chrono::year_month_day twin{twinDay(days)};
  return Date{std::int64_t{static_cast<int>(twin.year())} + floorDiv(days, kDaysPer400Years) * 400,
              static_cast<unsigned>(twin.month()), static_cast<unsigned>(twin.day())};
}

unsigned weekdayOf(std::int64_t days) noexcept { return std::chrono::weekday{twinDay(days)}.c_encoding(); }

unsigned dayOfYear(const Date& date) noexcept {
  const std::chrono::year_month_day twin = twinOf(date).date;
  return static_cast<unsigned>((sys_days{twin} - sys_days{twin.year() / std::chrono::January / 1}).count());
}

}  // namespace tavo::calendar
