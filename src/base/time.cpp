#include "base/time.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/calendar.hpp"
#include "base/text_cursor.hpp"

namespace tavo {
namespace {

using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

using calendar::floorDiv;
using calendar::floorMod;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int32_t kMinutesPerDay = 24 * 60;

// An RFC 3339 offset has no seconds. Zones with a seconds part (local mean time before standard
// zones) are written with the offset rounded to the nearest minute and the local fields computed
// in that offset, so the text still names the exact instant; only the offset's seconds are lost.
std::int32_t offsetInWholeMinutes(std::int32_t offsetSeconds) {
  std::int64_t magnitude = offsetSeconds < 0 ? -std::int64_t{offsetSeconds} : offsetSeconds;
  auto rounded = static_cast<std::int32_t>((magnitude + 30) / 60);
  return offsetSeconds < 0 ? -rounded : rounded;
}

// The calendar and clock fields of a value as seen in its own offset. The year is a plain integer:
// std::chrono::year stops at 32767, short of the database's range.
struct LocalFields {
  std::int64_t year;   // astronomical: 0 is 1 BC
  unsigned month;      // 1..12
  unsigned day;        // 1..31
  unsigned weekday;    // 0 for Sunday
  unsigned dayOfYear;  // 0 for the first of January
  unsigned hour, minute, second;
  std::int64_t nanosecond;
  std::int32_t offsetMinutes;
  std::int64_t unixSeconds;
};

LocalFields localFields(const Timestamp& t) {
  const std::int64_t unixSeconds = t.seconds.time_since_epoch().count();
  const std::int32_t offsetMinutes = offsetInWholeMinutes(t.offsetSeconds);
  // Days first, then the offset: adding the offset to the seconds could overflow at their ends.
  const std::int64_t secondOfUtcDay = floorMod(unixSeconds, kSecondsPerDay) + std::int64_t{offsetMinutes} * 60;
  const std::int64_t dayNumber = floorDiv(unixSeconds, kSecondsPerDay) + floorDiv(secondOfUtcDay, kSecondsPerDay);
  const auto secondOfDayNarrow = static_cast<std::uint32_t>(floorMod(secondOfUtcDay, kSecondsPerDay));  // 0..86399
  const calendar::Date date = calendar::dateOf(dayNumber);

  LocalFields fields{};
  fields.year = date.year;
  fields.month = date.month;
  fields.day = date.day;
  fields.weekday = calendar::weekdayOf(dayNumber);
  fields.dayOfYear = calendar::dayOfYear(date);
  fields.hour = secondOfDayNarrow / 3600;
  fields.minute = secondOfDayNarrow / 60 % 60;
  fields.second = secondOfDayNarrow % 60;
  fields.nanosecond = t.nanoseconds;
  fields.offsetMinutes = offsetMinutes;
  fields.unixSeconds = unixSeconds;
  return fields;
}

void appendDigits(std::string& out, std::int64_t value, int width) {
  std::array<char, 20> digits{};
  int n = 0;
  do {
    digits[static_cast<std::size_t>(n++)] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[static_cast<std::size_t>(--n)]);
}

// "+hh:mm" or "+hhmm".
void appendOffset(std::string& out, std::int32_t offsetMinutes, bool withColon) {
  out.push_back(offsetMinutes < 0 ? '-' : '+');
  std::int32_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  appendDigits(out, magnitude / 60, 2);
  if (withColon) out.push_back(':');
  appendDigits(out, magnitude % 60, 2);
}

// "00" to "99", two digits at a time: half the divisions of one at a time.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Two digits of `value` < 100 at `out`; returns the end.
inline char* putTwoDigits(char* out, unsigned value) {
  std::memcpy(out, &kDigitPairs[2 * value], 2);
  return out + 2;
}

// Exactly `width` digits of `value` (which has no more), zero-padded, at `out`; returns the end.
char* putDigits(char* out, unsigned value, int width) {
  int i = width;
  for (; i >= 2; i -= 2) {
    const char* pair = &kDigitPairs[2 * (value % 100)];
    out[i - 2] = pair[0];
    out[i - 1] = pair[1];
    value /= 100;
  }
  if (i == 1) out[0] = static_cast<char>('0' + value % 10);
  return out + width;
}

// "hh:mm:ss".
char* putClock(char* out, unsigned hour, unsigned minute, unsigned second) {
  out = putTwoDigits(out, hour);
  *out++ = ':';
  out = putTwoDigits(out, minute);
  *out++ = ':';
  return putTwoDigits(out, second);
}

// "+hh:mm" or "+hhmm"; the magnitude is below 24 hours.
char* putOffset(char* out, std::int32_t offsetMinutes, bool withColon) {
  *out++ = offsetMinutes < 0 ? '-' : '+';
  auto magnitude = static_cast<unsigned>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
  out = putTwoDigits(out, magnitude / 60);
  if (withColon) *out++ = ':';
  return putTwoDigits(out, magnitude % 60);
}

// Exactly `count` digits.
bool digits(TextCursor& in, std::size_t count, int& value) { return in.number(count, count, value); }

// ".ddd...", or nothing: digits beyond the ninth are dropped (truncated toward the earlier instant).
bool fraction(TextCursor& in, std::int64_t& nanosecond) {
  nanosecond = 0;
  if (!in.literal('.')) return true;
  const std::string_view run = in.digits();
  for (std::size_t i = 0; i < 9; ++i) nanosecond = nanosecond * 10 + (i < run.size() ? run[i] - '0' : 0);
  return !run.empty();
}

Error parseError(std::string_view text, std::string_view reason) {
  return makeError(fmt::format("parsing time \"{}\": {}", text, reason));
}

// One strftime directive ("%a", "%-d", "%Ey" ...) over the local fields. A trailing blank tells
// an empty expansion apart from a buffer that is too small, which strftime both report as zero.
void appendStrftimeDirective(std::string& out, std::string_view directive, const std::tm& fields) {
  std::string pattern(directive);
  pattern.push_back(' ');
  // Nearly every expansion fits a buffer on the stack; a longer one is retried from the start.
  std::array<char, 128> small{};
  if (std::size_t n = std::strftime(small.data(), small.size(), pattern.c_str(), &fields); n > 0) {
    out.append(small.data(), n - 1);
    return;
  }
  std::string buffer(64, '\0');
  while (buffer.size() <= (std::size_t{1} << 20)) {
    std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &fields);
    if (n > 0) {
      out.append(buffer.data(), n - 1);
      return;
    }
    buffer.resize(buffer.size() * 4);
  }
}

// The numeric conversions, which no locale changes, written here without the C library's call
// and copy per directive: what a page's dates use. Returns the end of what was written at `out`
// (10 bytes at most), or nullptr for any other conversion and for a year that is not four
// digits, whose padding C libraries do not agree on.
char* putNumericDirective(char* out, char conversion, const LocalFields& fields) {
  const bool fourDigitYear = fields.year >= 1000 && fields.year <= 9999;
  switch (conversion) {
    case 'Y':
      if (!fourDigitYear) return nullptr;
      return putDigits(out, static_cast<unsigned>(fields.year), 4);
    case 'F':
      if (!fourDigitYear) return nullptr;
      out = putDigits(out, static_cast<unsigned>(fields.year), 4);
      *out++ = '-';
      out = putTwoDigits(out, fields.month);
      *out++ = '-';
      return putTwoDigits(out, fields.day);
    case 'm': return putTwoDigits(out, fields.month);
    case 'd': return putTwoDigits(out, fields.day);
    case 'e':
      if (fields.day >= 10) return putTwoDigits(out, fields.day);
      *out++ = ' ';
      return putDigits(out, fields.day, 1);
    case 'j': return putDigits(out, fields.dayOfYear + 1, 3);
    case 'H': return putTwoDigits(out, fields.hour);
    case 'M': return putTwoDigits(out, fields.minute);
    case 'S': return putTwoDigits(out, fields.second);
    case 'R':
      out = putTwoDigits(out, fields.hour);
      *out++ = ':';
      return putTwoDigits(out, fields.minute);
    case 'T': return putClock(out, fields.hour, fields.minute, fields.second);
    default: return nullptr;
  }
}

bool appendNumericDirective(std::string& out, char conversion, const LocalFields& fields) {
  std::array<char, 10> text{};
  char* end = putNumericDirective(text.data(), conversion, fields);
  if (!end) return false;
  out.append(text.data(), end);
  return true;
}

// The whole text for a format made of plain text, "%%" and the numeric directives alone, as a
// page's dates are: written on the stack and copied once. Nothing for any other format, which
// the general path then writes.
std::optional<std::string> formatNumericOnly(std::string_view format, const LocalFields& fields) {
  char text[256];  // written before it is read: no need to clear it
  // A directive is two bytes of the format and at most ten of the text.
  if (format.size() * 5 > sizeof text) return std::nullopt;
  char* end = text;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      *end++ = format[i];
      continue;
    }
    if (++i == format.size()) return std::nullopt;
    if (format[i] == '%') {
      *end++ = '%';
      continue;
    }
    end = putNumericDirective(end, format[i], fields);
    if (!end) return std::nullopt;
  }
  return std::string(text, end);
}

}  // namespace

Timestamp Timestamp::fromInstant(std::chrono::sys_time<std::chrono::nanoseconds> instant, std::int32_t offsetSeconds) {
  // Integer division, not std::chrono::floor: that scales the floored seconds back to nanoseconds
  // and overflows at the start of the clock's range.
  const std::int64_t count = instant.time_since_epoch().count();
  return Timestamp{sys_seconds{std::chrono::seconds{floorDiv(count, kNanosPerSecond)}},
                   static_cast<std::int32_t>(floorMod(count, kNanosPerSecond)), offsetSeconds};
}

Timestamp nowLocal() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return Timestamp{sys_seconds{seconds{now.tv_sec}}, static_cast<std::int32_t>(now.tv_nsec),
                   static_cast<std::int32_t>(local.tm_gmtoff)};
}

Timestamp unixEpoch() { return Timestamp{}; }

Expected<std::string> formatRfc3339(const Timestamp& t) {
  if (t.nanoseconds < 0 || t.nanoseconds >= kNanosPerSecond) {
    return makeError(fmt::format("time: {} nanoseconds are not a fraction of a second", t.nanoseconds));
  }
  LocalFields fields = localFields(t);
  const std::int64_t year = fields.year;
  if (year < 0 || year > 9999) {
    return makeError(fmt::format("time: year {} is outside the range 0 to 9999 of RFC 3339", year));
  }
  if (fields.offsetMinutes <= -kMinutesPerDay || fields.offsetMinutes >= kMinutesPerDay) {
    return makeError(fmt::format("time: UTC offset of {} seconds is 24 hours or more, which RFC 3339 cannot write",
                                 t.offsetSeconds));
  }
  // Built on the stack and copied once: the text is written for every time a page shows.
  char text[40];  // "9999-12-31T23:59:59.999999999+23:59" is 35
  char* end = text;
  end = putDigits(end, static_cast<unsigned>(year), 4);
  *end++ = '-';
  end = putTwoDigits(end, fields.month);
  *end++ = '-';
  end = putTwoDigits(end, fields.day);
  *end++ = 'T';
  end = putClock(end, fields.hour, fields.minute, fields.second);
  if (fields.nanosecond != 0) {
    auto fraction = static_cast<unsigned>(fields.nanosecond);
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    *end++ = '.';
    end = putDigits(end, fraction, width);
  }
  if (fields.offsetMinutes == 0) {
    *end++ = 'Z';
  } else {
    end = putOffset(end, fields.offsetMinutes, true);
  }
  return std::string(text, end);
}

Expected<Timestamp> parseRfc3339(std::string_view text) {
  TextCursor in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(in, 4, year) || !in.literal('-') || !digits(in, 2, month) || !in.literal('-') || !digits(in, 2, day)) {
    return parseError(text, "expected a date YYYY-MM-DD");
  }
  if (!in.oneOf("Tt ")) return parseError(text, "expected \"T\" between date and time");
  if (!digits(in, 2, hour) || !in.literal(':') || !digits(in, 2, minute) || !in.literal(':') ||
      !digits(in, 2, second)) {
    return parseError(text, "expected a time hh:mm:ss");
  }
  std::int64_t nanosecond = 0;
  if (!fraction(in, nanosecond)) return parseError(text, "expected digits after the decimal point");
  std::int32_t offsetSeconds = 0;
  if (!in.oneOf("Zz")) {
    char sign = in.peek();
    int offsetHours = 0, offsetMinutes = 0;
    if (!in.oneOf("+-") || !digits(in, 2, offsetHours) || !in.literal(':') || !digits(in, 2, offsetMinutes)) {
      return parseError(text, "expected \"Z\" or an offset +hh:mm");
    }
    if (offsetHours > 23 || offsetMinutes > 59) return parseError(text, "offset out of range");
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (sign == '-' ? -1 : 1);
  }
  if (!in.atEnd()) return parseError(text, "extra text after the offset");

  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return parseError(text, "no such day");
  // The clock counts no leap seconds, so :60 has no instant to stand for.
  if (hour > 23 || minute > 59 || second > 59) return parseError(text, "time of day out of range");

  const std::int64_t unixSeconds = std::int64_t{sys_days{date}.time_since_epoch().count()} * kSecondsPerDay +
                                   hour * 3600 + minute * 60 + second - offsetSeconds;
  return Timestamp{sys_seconds{seconds{unixSeconds}}, static_cast<std::int32_t>(nanosecond), offsetSeconds};
}

std::string formatStrftime(const Timestamp& t, std::string_view format) {
  LocalFields fields = localFields(t);
  if (std::optional<std::string> text = formatNumericOnly(format, fields)) return std::move(*text);
  std::tm tm{};
  tm.tm_year = static_cast<int>(
      std::clamp<std::int64_t>(fields.year - 1900, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  tm.tm_mon = static_cast<int>(fields.month) - 1;
  tm.tm_mday = static_cast<int>(fields.day);
  tm.tm_hour = static_cast<int>(fields.hour);
  tm.tm_min = static_cast<int>(fields.minute);
  tm.tm_sec = static_cast<int>(fields.second);
  tm.tm_wday = static_cast<int>(fields.weekday);
  tm.tm_yday = static_cast<int>(fields.dayOfYear);
  tm.tm_isdst = 0;
  tm.tm_gmtoff = fields.offsetMinutes * 60;
  tm.tm_zone = "";

  // %z, %Z and %s are written here: the C library would take them from the process's zone
  // (mktime for %s). A value carries no zone name, so %Z is "UTC" at offset zero, else as %z.
  std::string out;
  out.reserve(format.size() * 2);
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) percent = format.size();
    out.append(format.substr(i, percent - i));
    if (percent == format.size()) break;
    // A directive: '%', flags and width, an optional E or O modifier, the conversion.
    std::size_t end = percent + 1;
    constexpr std::string_view kFlags = "_-0^#";
    while (end < format.size() && kFlags.find(format[end]) != std::string_view::npos) ++end;
    while (end < format.size() && format[end] >= '0' && format[end] <= '9') ++end;
    if (end < format.size() && (format[end] == 'E' || format[end] == 'O')) ++end;
    if (end == format.size()) {  // an unfinished directive is written as it stands
      out.append(format.substr(percent));
      break;
    }
    char conversion = format[end];
    if (conversion == 'z' || (conversion == 'Z' && fields.offsetMinutes != 0)) {
      appendOffset(out, fields.offsetMinutes, false);
    } else if (conversion == 'Z') {
      out.append("UTC");
    } else if (conversion == 's') {
      out.append(fmt::format("{}", fields.unixSeconds));
    } else if (conversion == '%') {
      out.push_back('%');
    } else if (ascii::isAlpha(conversion)) {
      // Flags, a width or a modifier change the form: those go to the C library.
      bool plain = end == percent + 1;
      if (!plain || !appendNumericDirective(out, conversion, fields)) {
        appendStrftimeDirective(out, format.substr(percent, end + 1 - percent), tm);
      }
    } else {  // not a conversion: written as it stands
      out.append(format.substr(percent, end + 1 - percent));
    }
    i = end + 1;
  }
  return out;
}

}  // namespace tavo
