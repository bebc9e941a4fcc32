#pragma once
// Points in time as the system carries them: an instant and the UTC offset it was seen in, so a
// value read from the database or taken from the local clock is written back in its own zone.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo {

struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};  // UTC
  std::int32_t offsetSeconds = 0;                              // east of UTC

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
// An offset of 24 hours or more, which RFC 3339 cannot write, fails too.
Result<std::string> formatRfc3339(const Timestamp& t);

// RFC 3339 date-time ("T" or blank between date and time, "Z" or a numeric offset).
// Fraction digits past the ninth are dropped. Fails for a leap second (:60) and for an instant
// outside the nanosecond clock's range, 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
Result<Timestamp> parseRfc3339(std::string_view text);

// strftime directives over the value's own local fields (used by the template "date" filter);
// %z and %Z give the value's offset.
// %z is +hhmm and %Z is "UTC" at offset zero, else the same as %z (a value has no zone name);
// %s counts seconds from the epoch. The offset is rounded to the minute as for formatRfc3339.
std::string formatStrftime(const Timestamp& t, std::string_view format);

}  // namespace tavo
