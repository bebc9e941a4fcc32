/*
 * Converts between seconds since 1970 and HTTP date text. Writing fills a fixed buffer from the
 * calendar parts of the time; reading tries three layouts in turn, and the first whose text
 * matches to the end hands its numbers to toTime, which checks their ranges.
 */
#include "http/http_date.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/text_cursor.hpp"

namespace tavo::http {
namespace {

// Sunday comes first because formatHttpDate indexes this table with c_encoding, where Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The table index counts from 0 and months from 1, so "Nov" at index 10 gives 11.
bool monthName(TextCursor& c, int& out) {
  const std::optional<std::size_t> index = c.word(kMonths);
  if (index) out = static_cast<int>(*index) + 1;
  return index.has_value();
}

bool clock(TextCursor& c, int& h, int& m, int& s) {
  return c.number(2, 2, h) && c.literal(':') && c.number(2, 2, m) && c.literal(':') && c.number(2, 2, s);
}

std::optional<std::time_t> toTime(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates such as 30 February. Second 60 is let through for leap seconds and rolls over:
  // 23:59:60 equals 00:00:00 of the next day.
  if (!date.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  auto point = sys_days(date) + hours(h) + minutes(m) + seconds(s);
  return static_cast<std::time_t>(point.time_since_epoch().count());
}

}  // namespace

std::string formatHttpDate(std::time_t seconds) {
  using namespace std::chrono;
  sys_seconds point{std::chrono::seconds(seconds)};
  // floor rounds down for times before 1970 too: -1 falls on 31 December 1969, leaving a clock of
  // 23:59:59 rather than a negative one.
  auto day = floor<days>(point);
  year_month_day date{day};
  hh_mm_ss clock{point - day};
  unsigned weekday = std::chrono::weekday(day).c_encoding();
  char out[40];
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  int year = static_cast<int>(date.year());
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  char* p = out;
  for (char c : kDays[weekday]) *p++ = c;
  *p++ = ',';
  *p++ = ' ';
  two(p, static_cast<unsigned>(date.day()));
  p += 2;
  *p++ = ' ';
  for (char c : kMonths[static_cast<unsigned>(date.month()) - 1]) *p++ = c;
  *p++ = ' ';
  // IMF-fixdate's year has four digits; one before 1000 that went out short would not parse back.
  if (year >= 0 && year < 1000)
    for (int scale = 1000; scale > 1 && year < scale; scale /= 10) *p++ = '0';
  // The year starts at most 15 bytes in, zeros included. Even if it ran to byte 24, the 13 bytes
  // after it would end at 37, within the buffer.
  auto [end, ec] = std::to_chars(p, out + 24, year);
  (void)ec;
  p = end;
  *p++ = ' ';
  two(p, static_cast<unsigned>(clock.hours().count()));
  p += 2;
  *p++ = ':';
  two(p, static_cast<unsigned>(clock.minutes().count()));
  p += 2;
  *p++ = ':';
  two(p, static_cast<unsigned>(clock.seconds().count()));
  p += 2;
  for (char c : std::string_view(" GMT")) *p++ = c;
  return std::string(out, p);
}

// Each layout starts a fresh cursor, since a failed attempt may already have moved its own. The
// weekday must be a known name but is not compared with the date.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
  {  // IMF-fixdate
    TextCursor c{text};
    if (c.word(kDays) && c.literal(", ") && c.number(2, 2, day) && c.literal(' ') && monthName(c, month) &&
        c.literal(' ') && c.number(4, 4, year) && c.literal(' ') && clock(c, h, m, s) && c.literal(" GMT") && c.atEnd())
      return toTime(year, month, day, h, m, s);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    TextCursor c{text};
    if (c.word(kLongDays) && c.literal(", ") && c.number(2, 2, day) && c.literal('-') && monthName(c, month) &&
        c.literal('-') && c.number(2, 2, year) && c.literal(' ') && clock(c, h, m, s) && c.literal(" GMT") &&
        c.atEnd()) {
      // Two-digit years from 70 on belong to the 1900s, lower ones to the 2000s: 94 is 1994, 37 is
      // 2037.
      year += year < 70 ? 2000 : 1900;
      return toTime(year, month, day, h, m, s);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    TextCursor c{text};
    // The second space is optional because one-digit days are padded: "Nov  6" has two spaces,
    // "Nov 16" only one.
    if (c.word(kDays) && c.literal(' ') && monthName(c, month) && c.literal(' ') && (c.literal(' ') || true) &&
        c.number(1, 2, day) && c.literal(' ') && clock(c, h, m, s) && c.literal(' ') && c.number(4, 4, year) &&
        c.atEnd())
      return toTime(year, month, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace tavo::http
