#include "base/time.hpp"

#include <array>
#include <cstddef>
#include <ctime>

#include <fmt/format.h>

namespace tavo {
namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int32_t kMinutesPerDay = 24 * 60;

// An RFC 3339 offset has no seconds. Zones with a seconds part (local mean time before standard
// zones) are written with the offset rounded to the nearest minute and the local fields computed
// in that offset, so the text still names the exact instant; only the offset's seconds are lost.
std::int32_t offsetInWholeMinutes(std::int32_t offsetSeconds) {
  std::int64_t magnitude = offsetSeconds < 0 ? -std::int64_t{offsetSeconds} : offsetSeconds;
  auto rounded = static_cast<std::int32_t>((magnitude + 30) / 60);
  return offsetSeconds < 0 ? -rounded : rounded;
}

// The calendar and clock fields of a value as seen in its own offset.
struct LocalFields {
  std::chrono::year_month_day date;
  std::chrono::weekday weekday;
  int dayOfYear;  // 0 for the first of January
  std::chrono::hh_mm_ss<seconds> clock;
  std::int64_t nanosecond;  // 0..999'999'999
  std::int32_t offsetMinutes;
  std::int64_t unixSeconds;
};

LocalFields localFields(const Timestamp& t) {
  // Split before adding the offset: scaling the floored seconds back to nanoseconds can overflow
  // at the ends of the clock's range.
  std::int64_t count = t.instant.time_since_epoch().count();
  std::int64_t unixSeconds = count / kNanosPerSecond;
  std::int64_t nanosecond = count % kNanosPerSecond;
  if (nanosecond < 0) {
    nanosecond += kNanosPerSecond;
    --unixSeconds;
  }
  std::int32_t offsetMinutes = offsetInWholeMinutes(t.offsetSeconds);
  sys_seconds local{seconds{unixSeconds} + minutes{offsetMinutes}};
  sys_days day = std::chrono::floor<days>(local);
  std::chrono::year_month_day date{day};
  sys_days newYear{date.year() / std::chrono::January / 1};
  return LocalFields{date,
                     std::chrono::weekday{day},
                     static_cast<int>((day - newYear).count()),
                     std::chrono::hh_mm_ss<seconds>{local - day},
                     nanosecond,
                     offsetMinutes,
                     unixSeconds};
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

// A cursor over the text being parsed; every reader fails softly by returning false.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return position_ == text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[position_]; }

  bool digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      char c = peek();
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++position_;
    }
    return true;
  }

  bool literal(char expected) {
    if (peek() != expected) return false;
    ++position_;
    return true;
  }

  // Any one of the given characters.
  bool oneOf(std::string_view choices) {
    if (atEnd() || choices.find(text_[position_]) == std::string_view::npos) return false;
    ++position_;
    return true;
  }

  // ".ddd...": digits beyond the ninth are dropped (truncated toward the earlier instant).
  bool fraction(std::int64_t& nanosecond) {
    nanosecond = 0;
    if (!literal('.')) return true;
    int count = 0;
    for (char c = peek(); c >= '0' && c <= '9'; c = peek()) {
      if (count < 9) nanosecond = nanosecond * 10 + (c - '0');
      ++count;
      ++position_;
    }
    for (int i = count; i < 9; ++i) nanosecond *= 10;
    return count > 0;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

Error parseError(std::string_view text, std::string_view reason) {
  return makeError(fmt::format("parsing time \"{}\": {}", text, reason));
}

// One strftime directive ("%a", "%-d", "%Ey" ...) over the local fields. A trailing blank tells
// an empty expansion apart from a buffer that is too small, which strftime both report as zero.
void appendStrftimeDirective(std::string& out, std::string_view directive, const std::tm& fields) {
  std::string pattern(directive);
  pattern.push_back(' ');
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

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Timestamp nowLocal() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  Timestamp t;
  t.instant = std::chrono::sys_time<std::chrono::nanoseconds>{std::chrono::seconds{now.tv_sec} +
                                                              std::chrono::nanoseconds{now.tv_nsec}};
  t.offsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

Timestamp unixEpoch() { return Timestamp{}; }

Result<std::string> formatRfc3339(const Timestamp& t) {
  LocalFields fields = localFields(t);
  int year = static_cast<int>(fields.date.year());
  if (year < 0 || year > 9999) {
    return makeError(fmt::format("time: year {} is outside the range 0 to 9999 of RFC 3339", year));
  }
  if (fields.offsetMinutes <= -kMinutesPerDay || fields.offsetMinutes >= kMinutesPerDay) {
    return makeError(
        fmt::format("time: UTC offset of {} seconds is 24 hours or more, which RFC 3339 cannot write", t.offsetSeconds));
  }
  std::string out;
  out.reserve(35);
  appendDigits(out, year, 4);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(fields.date.month()), 2);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(fields.date.day()), 2);
  out.push_back('T');
  appendDigits(out, fields.clock.hours().count(), 2);
  out.push_back(':');
  appendDigits(out, fields.clock.minutes().count(), 2);
  out.push_back(':');
  appendDigits(out, fields.clock.seconds().count(), 2);
  if (fields.nanosecond != 0) {
    std::int64_t fraction = fields.nanosecond;
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    out.push_back('.');
    appendDigits(out, fraction, width);
  }
  if (fields.offsetMinutes == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, fields.offsetMinutes, true);
  }
  return out;
}

Result<Timestamp> parseRfc3339(std::string_view text) {
  Scanner in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day)) {
    return parseError(text, "expected a date YYYY-MM-DD");
  }
  if (!in.oneOf("Tt ")) return parseError(text, "expected \"T\" between date and time");
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') ||
      !in.digits(2, second)) {
    return parseError(text, "expected a time hh:mm:ss");
  }
  std::int64_t nanosecond = 0;
  if (!in.fraction(nanosecond)) return parseError(text, "expected digits after the decimal point");
  std::int32_t offsetSeconds = 0;
  if (!in.oneOf("Zz")) {
    char sign = in.peek();
    int offsetHours = 0, offsetMinutes = 0;
    if (!in.oneOf("+-") || !in.digits(2, offsetHours) || !in.literal(':') ||
        !in.digits(2, offsetMinutes)) {
      return parseError(text, "expected \"Z\" or an offset +hh:mm");
    }
    if (offsetHours > 23 || offsetMinutes > 59) return parseError(text, "offset out of range");
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (sign == '-' ? -1 : 1);
  }
  if (!in.atEnd()) return parseError(text, "extra text after the offset");

  std::chrono::year_month_day date{std::chrono::year{year},
                                   std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return parseError(text, "no such day");
  // The clock counts no leap seconds, so :60 has no instant to stand for.
  if (hour > 23 || minute > 59 || second > 59) return parseError(text, "time of day out of range");

  std::int64_t unixSeconds = std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 +
                             hour * 3600 + minute * 60 + second - offsetSeconds;
  // Before 1970 borrow the fraction from the next second: the earliest instants of the clock have
  // whole seconds that alone are out of its range.
  if (unixSeconds < 0 && nanosecond > 0) {
    ++unixSeconds;
    nanosecond -= kNanosPerSecond;
  }
  std::int64_t count = 0;
  if (__builtin_mul_overflow(unixSeconds, kNanosPerSecond, &count) ||
      __builtin_add_overflow(count, nanosecond, &count)) {
    return parseError(text, "outside the range of the nanosecond clock (years 1677 to 2262)");
  }
  Timestamp t;
  t.instant = std::chrono::sys_time<std::chrono::nanoseconds>{std::chrono::nanoseconds{count}};
  t.offsetSeconds = offsetSeconds;
  return t;
}

std::string formatStrftime(const Timestamp& t, std::string_view format) {
  LocalFields fields = localFields(t);
  std::tm tm{};
  tm.tm_year = static_cast<int>(fields.date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(fields.date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(fields.date.day()));
  tm.tm_hour = static_cast<int>(fields.clock.hours().count());
  tm.tm_min = static_cast<int>(fields.clock.minutes().count());
  tm.tm_sec = static_cast<int>(fields.clock.seconds().count());
  tm.tm_wday = static_cast<int>(fields.weekday.c_encoding());
  tm.tm_yday = fields.dayOfYear;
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
    } else if (isAsciiLetter(conversion)) {
      appendStrftimeDirective(out, format.substr(percent, end + 1 - percent), tm);
    } else {  // not a conversion: written as it stands
      out.append(format.substr(percent, end + 1 - percent));
    }
    i = end + 1;
  }
  return out;
}

}  // namespace tavo
