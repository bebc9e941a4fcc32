// The timestamptz reader and writer: what parses is written back and parses to the same instant
// (and the same offset where the server keeps one); RFC 3339 and strftime over the same value.
//
// Input: the text to parse.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time.hpp"
#include "pg/time.hpp"
#include "support/check.hpp"

namespace {

using namespace tavo;
using fuzz::check;

bool sameInstant(const Timestamp& a, const Timestamp& b) {
  return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto rfc = parseRfc3339(text)) {
    check(rfc->nanoseconds >= 0 && rfc->nanoseconds < 1'000'000'000, "RFC 3339 nanoseconds in range");
    if (auto written = formatRfc3339(*rfc)) {
      auto again = parseRfc3339(*written);
      check(again && sameInstant(*again, *rfc), "RFC 3339 text reads back as the same instant");
    }
    (void)formatStrftime(*rfc, "%Y-%m-%d %H:%M:%S %z %Z %s %a %b %j %%");
  }

  auto time = pg::parseTimestamptz(text);
  if (!time) return 0;
  check(time->nanoseconds >= 0 && time->nanoseconds < 1'000'000'000 && time->nanoseconds % 1000 == 0,
        "whole microseconds");
  auto written = pg::formatTimestamptz(*time);
  check(bool(written), "every parsed value can be written");
  auto again = pg::parseTimestamptz(*written);
  check(bool(again), "a written value parses");
  check(sameInstant(*again, *time), "a written value is the same instant");
  // Offsets with seconds are written rounded to the minute, and those of 16 hours or more as UTC.
  if (time->offsetSeconds % 60 == 0 && std::abs(time->offsetSeconds) < 16 * 3600)
    check(again->offsetSeconds == time->offsetSeconds, "a written value keeps its offset");
  auto rewritten = pg::formatTimestamptz(*again);
  check(rewritten && *rewritten == *written, "writing is stable");
  (void)formatStrftime(*time, "%Y-%m-%d %H:%M:%S %z %Z %s %a %b %j %%");
  return 0;
}
