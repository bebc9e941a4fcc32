#pragma once
// Points in time as the system carries them: an instant and the UTC offset it was seen in, so a
// value read from the database or taken from the local clock is written back in its own zone.
// Whole seconds and the nanoseconds into them are kept apart: a single nanosecond count covers only
// the years 1677 to 2262, while the database holds 4713 BC to 294276 and the local clock gives
// nanoseconds.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo {

// Years are proleptic Gregorian and astronomical: year 0 is 1 BC, year -1 is 2 BC.
// nanoseconds stays within 0..999'999'999, also before 1970 (-1ns is second -1 plus 999'999'999).
struct Timestamp {
  std::chrono::sys_seconds seconds{};  // UTC whole seconds since 1970 (64-bit: any year the database holds)
  std::int32_t nanoseconds = 0;        // 0..999'999'999 into that second
  std::int32_t offsetSeconds = 0;      // east of UTC

  // Convenience for values inside the nanosecond clock's range (tests, the local clock).
  static Timestamp fromInstant(std::chrono::sys_time<std::chrono::nanoseconds> instant, std::int32_t offsetSeconds = 0);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The current time at the clock's full precision, in the process's local zone.
Timestamp nowLocal();

// 1970-01-01T00:00:00Z.
Timestamp unixEpoch();

// RFC 3339 in the value's own offset ("Z" for zero), up to nine fraction digits with trailing
// zeros dropped, no dot for a whole second. Fails for a local year before 0 or after 9999.
// RFC 3339 offsets have no seconds: an offset with seconds is written rounded to the nearest
// minute, the local fields computed in that offset, so the text still names the same instant.
// An offset of 24 hours or more, which RFC 3339 cannot write, fails too, and so does a value whose
// nanoseconds lie outside 0..999'999'999.
Expected<std::string> formatRfc3339(const Timestamp& t);

// RFC 3339 date-time ("T" or blank between date and time, "Z" or a numeric offset).
// Years 0000 to 9999; fraction digits past the ninth are dropped. Fails for a leap second (:60).
Expected<Timestamp> parseRfc3339(std::string_view text);

// strftime directives over the value's own local fields (used by the template "date" filter);
// %z and %Z give the value's offset.
// %z is +hhmm and %Z is "UTC" at offset zero, else the same as %z (a value has no zone name);
// %s counts seconds from the epoch. The offset is rounded to the minute as for formatRfc3339.
// Any year is written (%Y of 1 BC is "0"); only years beyond the range of int, which no value read
// from the database comes near, are clamped to it.
std::string formatStrftime(const Timestamp& t, std::string_view format);

}  // namespace tavo
