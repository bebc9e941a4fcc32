#pragma once
// Points in time as they cross the wire in text form.
//
// The server prints timestamptz values in its DateStyle; connections made by this module make sure
// that style is ISO (see connection.cpp), whose forms are
//   "2021-03-05 14:02:07+01", "2021-03-05 14:02:07.5-03:30", "1850-01-01 05:53:28+05:53:28",
//   "0044-03-15 12:00:00+00 BC", "10000-01-01 00:00:00+00", "infinity", "-infinity".

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::pg {

// Reads any ISO-style timestamptz text, keeping the offset the server printed (and the "Z" that
// formatTimestamptz writes): years of any width up to nine digits, " BC" for those before year 1
// (1 BC is astronomical year 0), up to six fraction digits. Fails for the infinities.
Expected<Timestamp> parseTimestamptz(std::string_view text);

// The parameter form, which the server reads back as exactly the instant written: RFC 3339 in the
// value's own offset with a blank in place of the "T" (2021-03-05 14:02:07.5+01:00), the fraction
// rounded to the microseconds the server keeps (halves to even). As the server
// writes them, a year after 9999 takes as many digits as it needs ("10000-01-01 00:00:00Z") and
// one before year 1 is its era year and " BC" ("0044-03-15 12:00:00Z BC"). An offset the server
// refuses (16 hours or more once rounded to the minute) is written as UTC: the server keeps the
// instant, not the offset. An instant beyond the server's range (4714-11-24 00:00:00Z BC to
// 294276-12-31 23:59:59.999999Z) is written all the same, for the server to refuse.
// Fails only for nanoseconds outside 0..999'999'999.
Expected<std::string> formatTimestamptz(const Timestamp& time);

}  // namespace tavo::pg
