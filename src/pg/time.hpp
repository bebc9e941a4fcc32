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
// formatTimestamptz writes). Fails for the infinities and for instants tavo::Timestamp cannot hold.
Result<Timestamp> parseTimestamptz(std::string_view text);

// The parameter form: RFC 3339 in the value's own offset, with a blank in place of the "T"
// (the server rounds the fraction to microseconds).
Result<std::string> formatTimestamptz(const Timestamp& time);

}  // namespace tavo::pg
