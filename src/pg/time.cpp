#include "pg/time.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace tavo::pg {
namespace {

// Reads the fixed-width pieces of a timestamptz text from left to right.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool literal(char c) {
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view s) {
    if (text_.substr(position_).starts_with(s)) {
      position_ += s.size();
      return true;
    }
    return false;
  }

  // Between minDigits and maxDigits decimal digits; also reports how many were read.
  bool number(std::size_t minDigits, std::size_t maxDigits, std::int64_t& value, std::size_t* count = nullptr) {
    std::size_t digits = 0;
    value = 0;
    while (digits < maxDigits && position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
      value = value * 10 + (text_[position_] - '0');
      ++position_;
      ++digits;
    }
    if (count != nullptr) *count = digits;
    return digits >= minDigits;
  }

  bool atEnd() const { return position_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the proleptic Gregorian date (astronomical year numbering). Works on
// plain integers because the server's range (4713 BC to 294276) exceeds std::chrono::year's.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

Result<Timestamp> parseTimestamptz(std::string_view text) {
  if (text == "infinity" || text == "-infinity") {
    return makeError(fmt::format("the point in time \"{}\" is infinite and cannot be read", text));
  }
  const auto malformed = [&] { return makeError(fmt::format("malformed point in time \"{}\"", text)); };

  Scanner in(text);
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

  // Year 1 BC is astronomical year 0.
  const std::int64_t astronomicalYear = beforeChrist ? 1 - year : year;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(astronomicalYear, month) ||
      hour > 23 || minute > 59 || second > 59 || offsetHours > 23 || offsetMinutes > 59 || offsetSeconds > 59) {
    return malformed();
  }

  const std::int64_t offset = sign * (offsetHours * 3600 + offsetMinutes * 60 + offsetSeconds);
  const std::int64_t seconds =
      daysFromCivil(astronomicalYear, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;

  using Duration = decltype(Timestamp::instant)::duration;
  static_assert(Duration::period::num == 1 && Duration::period::den % 1'000'000 == 0,
                "the clock must resolve microseconds");
  constexpr std::int64_t ticksPerSecond = Duration::period::den;
  std::int64_t wholeSeconds = seconds;
  std::int64_t fractionTicks = microseconds * (ticksPerSecond / 1'000'000);
  // Before 1970 borrow the fraction from the next second: at the clock's lower end the whole
  // seconds alone would not fit.
  if (wholeSeconds < 0 && fractionTicks > 0) {
    ++wholeSeconds;
    fractionTicks -= ticksPerSecond;
  }
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(wholeSeconds, ticksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, fractionTicks, &ticks)) {
    return makeError(fmt::format("the point in time \"{}\" is outside the range that can be held", text));
  }
  Timestamp time;
  time.instant = std::chrono::sys_time<Duration>(Duration(ticks));
  time.offsetSeconds = static_cast<std::int32_t>(offset);
  return time;
}

Result<std::string> formatTimestamptz(const Timestamp& time) {
  auto text = formatRfc3339(time);
  if (!text) return text.error();
  if (const auto separator = text->find('T'); separator != std::string::npos) (*text)[separator] = ' ';
  return text;
}

}  // namespace tavo::pg
