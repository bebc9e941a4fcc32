#include "http/http_date.hpp"

#include <array>
#include <charconv>
#include <chrono>

namespace tavo::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every reader returns false on the first mismatch.
struct Cursor {
  std::string_view rest;

  bool literal(std::string_view s) {
    if (rest.substr(0, s.size()) != s) return false;
    rest.remove_prefix(s.size());
    return true;
  }
  bool number(std::size_t minDigits, std::size_t maxDigits, int& out) {
    std::size_t n = 0;
    while (n < rest.size() && n < maxDigits && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n < minDigits) return false;
    std::from_chars(rest.data(), rest.data() + n, out);
    rest.remove_prefix(n);
    return true;
  }
  bool month(int& out) {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (literal(kMonths[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    return false;
  }
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& words) {
    for (auto w : words)
      if (literal(w)) return true;
    return false;
  }
  bool clock(int& h, int& m, int& s) {
    return number(2, 2, h) && literal(":") && number(2, 2, m) && literal(":") && number(2, 2, s);
  }
};

std::optional<std::time_t> toTime(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  auto point = sys_days(date) + hours(h) + minutes(m) + seconds(s);
  return static_cast<std::time_t>(point.time_since_epoch().count());
}

}  // namespace

std::string formatHttpDate(std::time_t seconds) {
  using namespace std::chrono;
  sys_seconds point{std::chrono::seconds(seconds)};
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

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
  {  // IMF-fixdate
    Cursor c{text};
    if (c.oneOf(kDays) && c.literal(", ") && c.number(2, 2, day) && c.literal(" ") && c.month(month) &&
        c.literal(" ") && c.number(4, 4, year) && c.literal(" ") && c.clock(h, m, s) &&
        c.literal(" GMT") && c.rest.empty())
      return toTime(year, month, day, h, m, s);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Cursor c{text};
    if (c.oneOf(kLongDays) && c.literal(", ") && c.number(2, 2, day) && c.literal("-") && c.month(month) &&
        c.literal("-") && c.number(2, 2, year) && c.literal(" ") && c.clock(h, m, s) &&
        c.literal(" GMT") && c.rest.empty()) {
      year += year < 70 ? 2000 : 1900;
      return toTime(year, month, day, h, m, s);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    Cursor c{text};
    if (c.oneOf(kDays) && c.literal(" ") && c.month(month) && c.literal(" ") && (c.literal(" ") || true) &&
        c.number(1, 2, day) && c.literal(" ") && c.clock(h, m, s) && c.literal(" ") &&
        c.number(4, 4, year) && c.rest.empty())
      return toTime(year, month, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace tavo::http
