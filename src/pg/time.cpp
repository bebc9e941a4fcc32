#include "pg/time.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/calendar.hpp"
#include "base/text_cursor.hpp"

namespace tavo::pg {
namespace {

using calendar::floorDiv;
using calendar::floorMod;
using calendar::kDaysPer400Years;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// The server refuses a numeric offset of 16 hours or more.
constexpr std::int64_t kLargestOffsetMinutes = 15 * 60 + 59;

}  // namespace

Expected<Timestamp> parseTimestamptz(std::string_view text) {
  if (text == "infinity" || text == "-infinity") {
    return makeError(fmt::format("the point in time \"{}\" is infinite and cannot be read", text));
  }
  const auto malformed = [&] { return makeError(fmt::format("malformed point in time \"{}\"", text)); };

  TextCursor in(text);
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.number(1, 9, year) || !in.literal('-') || !in.number(2, 2, month) || !in.literal('-') ||
      !in.number(2, 2, day) || !in.literal(' ') || !in.number(2, 2, hour) || !in.literal(':') ||
      !in.number(2, 2, minute) || !in.literal(':') || !in.number(2, 2, second)) {
    return malformed();
  }
  std::int64_t microseconds = 0;
  if (in.literal('.')) {
    std::size_t digits = 0;
    if (!in.number(1, 6, microseconds, &digits)) return malformed();
    for (; digits < 6; ++digits) microseconds *= 10;
  }
  // The server writes a numeric offset; "Z" is what formatTimestamptz writes for zero.
  int sign = 0;
  std::int64_t offsetHours = 0, offsetMinutes = 0, offsetSeconds = 0;
  if (!in.literal('Z')) {
    if (in.literal('+')) {
      sign = 1;
    } else if (in.literal('-')) {
      sign = -1;
    } else {
      return malformed();
    }
    if (!in.number(2, 2, offsetHours)) return malformed();
    if (in.literal(':')) {
      if (!in.number(2, 2, offsetMinutes)) return malformed();
      if (in.literal(':') && !in.number(2, 2, offsetSeconds)) return malformed();
    }
  }
  const bool beforeChrist = in.literal(" BC");
  if (!in.atEnd()) return malformed();

  // Year 1 BC is astronomical year 0. Month and day have two digits each, so they fit unsigned.
  const calendar::Date date{beforeChrist ? 1 - year : year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
  if (year < 1 || !calendar::isValid(date) || hour > 23 || minute > 59 || second > 59 || offsetHours > 23 ||
      offsetMinutes > 59 || offsetSeconds > 59) {
    return malformed();
  }

  const std::int64_t offset = sign * (offsetHours * 3600 + offsetMinutes * 60 + offsetSeconds);
  const std::int64_t seconds = calendar::daysSinceEpoch(date) * kSecondsPerDay + hour * 3600 + minute * 60 + second -
                               offset;

  return Timestamp{std::chrono::sys_seconds(std::chrono::seconds(seconds)),
                   static_cast<std::int32_t>(microseconds * 1000), static_cast<std::int32_t>(offset)};
}

Expected<std::string> formatTimestamptz(const Timestamp& time) {
  if (time.nanoseconds < 0 || time.nanoseconds >= kNanosPerSecond) {
    return makeError(fmt::format("cannot write a point in time {} nanoseconds into its second", time.nanoseconds));
  }
  // RFC 3339 writes the years 0 to 9999 only, and the server wants "BC" for those before 1. The
  // calendar repeats every 400 years, so the value is written as its twin within RFC 3339's years
  // (UTC 1970 to 2369) and given back its own year: a year of any width, or the era year and " BC".
  const std::int64_t seconds = time.seconds.time_since_epoch().count();
  const std::int64_t days = floorDiv(seconds, kSecondsPerDay);
  const std::int64_t cycles = floorDiv(days, kDaysPer400Years);
  Timestamp twin = time;
  twin.seconds = std::chrono::sys_seconds(
      std::chrono::seconds(floorMod(days, kDaysPer400Years) * kSecondsPerDay + floorMod(seconds, kSecondsPerDay)));

  // Rounded to the microsecond here, halves to even, so that the text is exactly what the server
  // keeps: it rounds longer fractions through a binary double, which decides some halves either
  // way. The carry may move the twin into 2370, which RFC 3339 still writes.
  const std::int32_t belowMicrosecond = twin.nanoseconds % 1000;
  twin.nanoseconds -= belowMicrosecond;
  if (belowMicrosecond > 500 || (belowMicrosecond == 500 && twin.nanoseconds / 1000 % 2 == 1)) {
    twin.nanoseconds += 1000;
  }
  if (twin.nanoseconds == kNanosPerSecond) {
    twin.nanoseconds = 0;
    twin.seconds += std::chrono::seconds(1);
  }
  // The server keeps the instant alone, so an offset it refuses is as good as UTC. Compared once
  // rounded to the minute, as RFC 3339 writes it.
  const std::int64_t offset = twin.offsetSeconds;
  if ((std::abs(offset) + 30) / 60 > kLargestOffsetMinutes) twin.offsetSeconds = 0;

  auto twinText = formatRfc3339(twin);
  if (!twinText) return twinText.error();
  std::int64_t twinYear = 0;
  TextCursor(*twinText).number(4, 4, twinYear);
  const std::int64_t year = twinYear + cycles * 400;

  std::string text = fmt::format("{:04}", year >= 1 ? year : 1 - year);
  text.append(*twinText, 4);
  text[text.find('T')] = ' ';
  if (year < 1) text.append(" BC");
  return text;
}

}  // namespace tavo::pg
