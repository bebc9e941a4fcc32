#pragma once
// Byte ranges (RFC 7233) and conditional requests (RFC 7232) for files whose only validator is
// their modification time, to the second; no entity tag is ever produced. Pure functions over
// header values: no I/O, safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // never 0 in a parsed result

  bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a representation of a given size.
struct RangeRequest {
  enum class Status {
    Ignored,        // no header, or a unit other than "bytes": send the whole representation
    Satisfiable,    // `ranges` holds at least one range, in the order asked
    Malformed,      // "bytes=" followed by something that is not a range set, or a set with
                    // any invalid member (a last byte before the first), whatever the others: 416
    Unsatisfiable,  // a valid set of which no range overlaps the representation (so any set
                    // for an empty one): 416
  };
  Status status = Status::Ignored;
  // Each range lies inside the representation: ends past it are cut, ranges that start past it are
  // left out. Overlaps and order are kept as asked.
  std::vector<ByteRange> ranges;
};

// Reads `header` (the Range field value; empty when absent) against `size` bytes. Numbers too large
// for 64 bits count as infinitely large: a first byte past the end, a last byte clipped to it.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// More ranges than this are answered with the whole file.
inline constexpr std::size_t kMaxRanges = 100;

// Whether a multi-range answer is sound to send: at most kMaxRanges ranges whose lengths add up to
// no more than the file. Many small or heavily overlapping ranges cost more to send than the file
// itself (and make a cheap amplifier), so those requests get the whole file with 200 instead.
bool rangesWorthServing(const std::vector<ByteRange>& ranges, std::uint64_t size) noexcept;

// "bytes 0-499/1234", the Content-Range value of one served range.
std::string contentRange(const ByteRange& range, std::uint64_t size);

// The precondition fields of a request. Empty means absent. The list fields (If-Match,
// If-None-Match) hold every field line of that name joined with ", ".
struct Preconditions {
  std::string_view ifMatch = {};
  std::string_view ifUnmodifiedSince = {};
  std::string_view ifNoneMatch = {};
  std::string_view ifModifiedSince = {};
  std::string_view ifRange = {};
};

struct ConditionalOutcome {
  enum class Action {
    Proceed,             // send the file
    NotModified,         // 304 without body, Content-Type or Content-Length
    PreconditionFailed,  // 412
  };
  Action action = Action::Proceed;
  // Whether a Range header may be honoured: the method is GET or HEAD and If-Range, when
  // present, holds.
  bool rangeAllowed = false;
};

// Evaluates the preconditions in the order of RFC 7232 section 6 for an existing file.
// `modified` is the file's modification time in whole seconds, nullopt when it is unset or the
// Unix epoch; then every date condition is treated as absent (and an If-Range date never holds).
// Dates that do not parse are ignored; an entity tag in If-Range never holds.
ConditionalOutcome evaluatePreconditions(std::string_view method, const Preconditions& headers,
                                         std::optional<std::time_t> modified);

}  // namespace tavo::http
