// Range parsing and precondition evaluation as tables.

#include <gtest/gtest.h>

#include "http/http_date.hpp"
#include "http/ranges.hpp"

namespace tavo::http {
namespace {

using Status = RangeRequest::Status;
using Action = ConditionalOutcome::Action;

// One row of the parseRange table. A ByteRange holds a start and a length, not a first and last
// position, so "bytes=500-999" is expected as {500, 500}.
struct RangeCase {
  std::string header;
  std::uint64_t size;
  Status status;
  // Rows that expect no ranges leave this out, and the empty default is still compared with the
  // parser's answer.
  std::vector<ByteRange> ranges = {};
};

// Turns the status into text so that a failed check prints a word instead of a bare enum value. A
// new enumerator needs its own case here, or it shows up as "?".
const char* statusName(Status s) {
  switch (s) {
    case Status::Ignored: return "Ignored";
    case Status::Satisfiable: return "Satisfiable";
    case Status::Malformed: return "Malformed";
    case Status::Unsatisfiable: return "Unsatisfiable";
  }
  return "?";
}

// The last position is inclusive and is clipped to the file: for "bytes=500-5000" and size 1000
// the last byte becomes 999, so the length is 999 - 500 + 1 = 500. A suffix counts back from the
// end: "bytes=-007" and size 10 start at 10 - 7 = 3. A suffix longer than the file yields the
// whole file.
TEST(ParseRange, ReadsByteRangeSetsAgainstTheSize) {
  // Malformed and Unsatisfiable have separate rows because syntax is judged over the whole set
  // first. In "bytes=0-1,-0,5-4" the first member could be served and the second is merely empty,
  // yet 5-4 runs backwards and decides the result. Numbers compare by value, not by digit count:
  // "100-099" is malformed since 99 is below 100.
  const std::vector<RangeCase> cases = {
      // absent, and units we do not know: the whole representation
      {"", 1000, Status::Ignored},
      {"   ", 1000, Status::Ignored},
      {"items=0-5", 1000, Status::Ignored},
      {"none=", 1000, Status::Ignored},
      // single ranges
      {"bytes=0-499", 1000, Status::Satisfiable, {{0, 500}}},
      {"bytes=500-999", 1000, Status::Satisfiable, {{500, 500}}},
      {"bytes=0-0", 1000, Status::Satisfiable, {{0, 1}}},
      {"bytes=999-999", 1000, Status::Satisfiable, {{999, 1}}},
      {"bytes=500-5000", 1000, Status::Satisfiable, {{500, 500}}},
      {"bytes=0-99999999999999999999999", 1000, Status::Satisfiable, {{0, 1000}}},
      {"Bytes=1-2", 1000, Status::Satisfiable, {{1, 2}}},
      {"BYTES=1-2", 1000, Status::Satisfiable, {{1, 2}}},
      // open and suffix ranges
      {"bytes=500-", 1000, Status::Satisfiable, {{500, 500}}},
      {"bytes=0-", 1000, Status::Satisfiable, {{0, 1000}}},
      {"bytes=-500", 1000, Status::Satisfiable, {{500, 500}}},
      {"bytes=-1", 1000, Status::Satisfiable, {{999, 1}}},
      {"bytes=-5000", 1000, Status::Satisfiable, {{0, 1000}}},
      {"bytes=-99999999999999999999999", 1000, Status::Satisfiable, {{0, 1000}}},
      // several, in the order asked, overlaps kept
      {"bytes=0-1,4-5", 10, Status::Satisfiable, {{0, 2}, {4, 2}}},
      {"bytes=4-5,0-1", 10, Status::Satisfiable, {{4, 2}, {0, 2}}},
      {"bytes=0-5,3-8", 10, Status::Satisfiable, {{0, 6}, {3, 6}}},
      {"bytes=0-9,0-9,-3", 10, Status::Satisfiable, {{0, 10}, {0, 10}, {7, 3}}},
      {"bytes=1-2,50-60", 10, Status::Satisfiable, {{1, 2}}},  // the unsatisfiable one is left out
      {"bytes=-0,2-3", 10, Status::Satisfiable, {{2, 2}}},
      // white space around elements and numbers, empty list elements
      {"bytes= 0-1 , 4-5 ", 10, Status::Satisfiable, {{0, 2}, {4, 2}}},
      {"bytes=0 - 1", 10, Status::Satisfiable, {{0, 2}}},
      {"bytes=\t0-1,\t", 10, Status::Satisfiable, {{0, 2}}},
      {"bytes=,,0-1,,", 10, Status::Satisfiable, {{0, 2}}},
      {"  bytes=0-1  ", 10, Status::Satisfiable, {{0, 2}}},
      // unsatisfiable: 416
      {"bytes=1000-", 1000, Status::Unsatisfiable},
      {"bytes=1000-2000", 1000, Status::Unsatisfiable},
      {"bytes=5000-6000,1000-", 1000, Status::Unsatisfiable},
      {"bytes=99999999999999999999999-", 1000, Status::Unsatisfiable},
      {"bytes=-0", 1000, Status::Unsatisfiable},
      {"bytes=0-", 0, Status::Unsatisfiable},
      {"bytes=-5", 0, Status::Unsatisfiable},
      {"bytes=0-0", 0, Status::Unsatisfiable},
      {"bytes=0-0,-1,5-", 0, Status::Unsatisfiable},
      {"bytes=99999999999999999999-99999999999999999999", 1000, Status::Unsatisfiable},
      // leading zeros
      {"bytes=0099-100", 1000, Status::Satisfiable, {{99, 2}}},
      {"bytes=00-0", 10, Status::Satisfiable, {{0, 1}}},
      {"bytes=-007", 10, Status::Satisfiable, {{3, 7}}},
      // malformed: 416
      {"bytes=", 1000, Status::Malformed},
      {"bytes= , ", 1000, Status::Malformed},
      {"bytes=-", 1000, Status::Malformed},
      {"bytes=5", 1000, Status::Malformed},
      {"bytes=a-b", 1000, Status::Malformed},
      {"bytes=5-4", 1000, Status::Malformed},
      {"bytes=+1-2", 1000, Status::Malformed},
      {"bytes=1-+2", 1000, Status::Malformed},
      {"bytes=--5", 1000, Status::Malformed},
      {"bytes=1-2-3", 1000, Status::Malformed},
      {"bytes=0x10-", 1000, Status::Malformed},
      {"bytes=0-1,garbage", 1000, Status::Malformed},
      {"bytes=5000-4000", 1000, Status::Malformed},  // invalid before unsatisfiable
      // one invalid member makes the whole set invalid, wherever it stands
      {"bytes=0-1,5-4", 1000, Status::Malformed},
      {"bytes=5-4,0-1", 1000, Status::Malformed},
      {"bytes=0-1,-0,5-4", 1000, Status::Malformed},
      {"bytes=0-1,5-4", 0, Status::Malformed},
      {"bytes=100-099", 1000, Status::Malformed},
      // past 64 bits the numbers still compare as written
      {"bytes=99999999999999999999-99999999999999999998", 1000, Status::Malformed},
      {"bytes=0-1,99999999999999999999-99999999999999999998", 1000, Status::Malformed},
      {"bytes=100000000000000000000-99999999999999999999", 1000, Status::Malformed},
      {"bytes=1-2;3-4", 1000, Status::Malformed},
      {"bytes 0-5", 1000, Status::Malformed},
      {"garbage", 1000, Status::Malformed},
      {"=0-5", 1000, Status::Malformed},
      {"by tes=0-5", 1000, Status::Malformed},
  };
  for (const auto& c : cases) {
    RangeRequest got = parseRange(c.header, c.size);
    // One side is a std::string so that the text is compared. Two const char* operands would make
    // EXPECT_EQ compare addresses.
    EXPECT_EQ(statusName(got.status), std::string(statusName(c.status))) << "'" << c.header << "' size " << c.size;
    // Vector equality depends on order, so "bytes=4-5,0-1" must give {4, 2} before {0, 2}. Sorting
    // or merging the ranges in the parser would fail here.
    EXPECT_EQ(got.ranges, c.ranges) << "'" << c.header << "' size " << c.size;
  }
}

// Complements the table with rules that hold for each combination of header and size, without
// listing expected values.
TEST(ParseRange, EveryRangeLiesInsideTheFile) {
  // Any header, any size: a satisfiable answer never points past the end nor holds an empty range.
  const std::vector<std::string> headers = {"bytes=0-",    "bytes=-1",     "bytes=-7",  "bytes=3-",
                                            "bytes=2-100", "bytes=0-0,-1", "bytes=6-6", "bytes=1-1,5-"};
  // Sizes 0 to 8 take the headers across their edges. "bytes=6-6" has no byte to offer until the
  // size reaches 7, and "bytes=-7" has to be clipped while the size is below 7.
  for (std::uint64_t size = 0; size < 9; ++size)
    for (const auto& header : headers) {
      RangeRequest got = parseRange(header, size);
      // An answer that can't be served must not carry leftover ranges, not even from members that
      // were read before the set was rejected.
      if (got.status != Status::Satisfiable) {
        EXPECT_TRUE(got.ranges.empty());
        continue;
      }
      // Without this check an empty list would pass unnoticed, as the loop below would have
      // nothing to look at.
      EXPECT_FALSE(got.ranges.empty()) << header;
      for (const ByteRange& r : got.ranges) {
        // A range of length zero has no last byte: start + length - 1 would fall before its start.
        EXPECT_GT(r.length, 0u) << header << " size " << size;
        // The sum is the position just past the last byte, so it may equal the size. "bytes=3-"
        // with size 8 gives {3, 5}, and 3 + 5 = 8 is still inside.
        EXPECT_LE(r.start + r.length, size) << header << " size " << size;
      }
    }
}

// Two limits apply: the lengths added together may not exceed the size, and there may be at most
// kMaxRanges ranges. Equality passes both times. Lengths 5 + 5 fit a size of 10, while 6 + 6 = 12
// do not.
TEST(RangesWorthServing, RefusesSetsLargerThanTheFileOrTooMany) {
  struct Case {
    std::vector<ByteRange> ranges;
    std::uint64_t size;
    bool worth;
  };
  // One-byte ranges keep the total length low, so that the number of ranges is what separates this
  // list from the one below.
  std::vector<ByteRange> many(kMaxRanges + 1, ByteRange{0, 1});
  std::vector<ByteRange> limit(kMaxRanges, ByteRange{0, 1});
  // In the last row a plain 64-bit sum of the two lengths would wrap to ~0ull - 1, which is below
  // the size, and the set would be accepted. The limit has to be tested without letting the sum
  // wrap.
  const std::vector<Case> cases = {
      {{{0, 10}}, 10, true},
      {{{0, 5}, {5, 5}}, 10, true},
      {{{0, 6}, {4, 6}}, 10, false},  // overlapping past the size: whole file instead
      {{{0, 10}, {0, 10}}, 10, false},
      {limit, 1000, true},
      {many, 1000, false},
      {{{0, ~0ull}, {0, ~0ull}}, ~0ull, false},  // no overflow in the sum
  };
  // The index, counted from zero, identifies the failing row, since these rows carry no name.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(rangesWorthServing(cases[i].ranges, cases[i].size), cases[i].worth) << "case " << i;
}

// The header names an inclusive last byte, so it is start + length - 1: 0 + 500 - 1 = 499. The
// second case covers the final byte of the file, where first and last are the same.
TEST(ContentRange, NamesFirstAndLastByteAndTheSize) {
  EXPECT_EQ(contentRange({0, 500}, 1234), "bytes 0-499/1234");
  EXPECT_EQ(contentRange({1233, 1}, 1234), "bytes 1233-1233/1234");
}

// The file's modification time in these cases, and dates around it.
constexpr std::time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// These strings are built during static initialisation, before the tests run. formatHttpDate must
// therefore not rely on a global in another source file that is itself initialised at run time.
const std::string kAt = formatHttpDate(kModified);
// HTTP dates carry whole seconds, so one second to either side is the smallest step that can tell
// earlier, equal and later apart.
const std::string kBefore = formatHttpDate(kModified - 1);
const std::string kAfter = formatHttpDate(kModified + 1);

// Rows fill these fields by position, so a new field belongs at the end with a default value;
// elsewhere it would shift the existing rows.
struct ConditionCase {
  std::string name;
  std::string method;
  // Rows set only the headers they need by designated initialiser. C++ requires those names to
  // follow the declaration order in Preconditions, so reordering its fields breaks the build here.
  Preconditions headers;
  Action action;
  // Expected true only where the action is Proceed and the method is GET or HEAD, and then only if
  // no If-Range header has failed to match.
  bool rangeAllowed;
  // std::nullopt stands for a file without a known modification time. If-Unmodified-Since and
  // If-Modified-Since are then passed over, but If-Range can't be confirmed and ranges are
  // refused.
  std::optional<std::time_t> modified = kModified;
};

// Serves the same purpose as statusName: readable text in failure messages, with "?" for a value
// that matches no case.
const char* actionName(Action a) {
  switch (a) {
    case Action::Proceed: return "Proceed";
    case Action::NotModified: return "NotModified";
    case Action::PreconditionFailed: return "PreconditionFailed";
  }
  return "?";
}

// Each condition is tried alone and then in pairs whose members disagree, so that the result shows
// which one was consulted first. With If-Unmodified-Since at kBefore and If-Modified-Since at kAt,
// the second alone would give NotModified, so PreconditionFailed proves the order.
TEST(EvaluatePreconditions, FollowsTheOrderOfRfc7232) {
  // If-Range never changes the action: a mismatch only turns ranges off, and the request proceeds.
  // It needs the exact date, so kAfter is refused as well, whereas If-Unmodified-Since accepts a
  // later one. The RFC 850 row names 08:49:36, one second before kModified; its failure shows the
  // date was really read, because an unreadable date would let the request proceed.
  const std::vector<ConditionCase> cases = {
      {"nothing", "GET", {}, Action::Proceed, true},
      {"nothing, POST: no ranges", "POST", {}, Action::Proceed, false},
      {"nothing, HEAD", "HEAD", {}, Action::Proceed, true},
      // If-Match: only "*" can hold, as no entity tag is ever produced
      {"If-Match *", "GET", {.ifMatch = "*"}, Action::Proceed, true},
      {"If-Match tag", "GET", {.ifMatch = "\"abc\""}, Action::PreconditionFailed, false},
      {"If-Match weak tag", "GET", {.ifMatch = "W/\"abc\""}, Action::PreconditionFailed, false},
      {"If-Match list with *", "PUT", {.ifMatch = "\"a\", *"}, Action::Proceed, false},
      {"If-Match comma inside tag", "GET", {.ifMatch = "\"a, *, b\""}, Action::PreconditionFailed, false},
      {"If-Match tag, POST", "POST", {.ifMatch = "\"abc\""}, Action::PreconditionFailed, false},
      // If-Unmodified-Since
      {"IUS equal", "GET", {.ifUnmodifiedSince = kAt}, Action::Proceed, true},
      {"IUS later", "GET", {.ifUnmodifiedSince = kAfter}, Action::Proceed, true},
      {"IUS earlier", "GET", {.ifUnmodifiedSince = kBefore}, Action::PreconditionFailed, false},
      {"IUS earlier, DELETE", "DELETE", {.ifUnmodifiedSince = kBefore}, Action::PreconditionFailed, false},
      {"IUS unreadable", "GET", {.ifUnmodifiedSince = "yesterday"}, Action::Proceed, true},
      {"IUS earlier, no time", "GET", {.ifUnmodifiedSince = kBefore}, Action::Proceed, true, std::nullopt},
      {"IUS RFC 850",
       "GET",
       {.ifUnmodifiedSince = "Sunday, 06-Nov-94 08:49:36 GMT"},
       Action::PreconditionFailed,
       false},
      {"IUS asctime", "GET", {.ifUnmodifiedSince = "Sun Nov  6 08:49:37 1994"}, Action::Proceed, true},
      // If-Match wins over If-Unmodified-Since
      {"If-Match * beats failing IUS", "GET", {.ifMatch = "*", .ifUnmodifiedSince = kBefore}, Action::Proceed, true},
      {"failing If-Match beats holding IUS",
       "GET",
       {.ifMatch = "\"x\"", .ifUnmodifiedSince = kAfter},
       Action::PreconditionFailed,
       false},
      // If-None-Match
      {"INM * GET", "GET", {.ifNoneMatch = "*"}, Action::NotModified, false},
      {"INM * HEAD", "HEAD", {.ifNoneMatch = "*"}, Action::NotModified, false},
      {"INM * POST", "POST", {.ifNoneMatch = "*"}, Action::PreconditionFailed, false},
      {"INM tag", "GET", {.ifNoneMatch = "\"abc\""}, Action::Proceed, true},
      {"INM list with *", "GET", {.ifNoneMatch = "\"a\", *"}, Action::NotModified, false},
      // If-Modified-Since, GET and HEAD only
      {"IMS equal", "GET", {.ifModifiedSince = kAt}, Action::NotModified, false},
      {"IMS later", "HEAD", {.ifModifiedSince = kAfter}, Action::NotModified, false},
      {"IMS earlier", "GET", {.ifModifiedSince = kBefore}, Action::Proceed, true},
      {"IMS equal, POST", "POST", {.ifModifiedSince = kAt}, Action::Proceed, false},
      {"IMS unreadable", "GET", {.ifModifiedSince = "Sun, 06 Nov 1994 08:49:37 UTC"}, Action::Proceed, true},
      {"IMS garbage", "GET", {.ifModifiedSince = "\x01\xff"}, Action::Proceed, true},
      {"IMS equal, no time", "GET", {.ifModifiedSince = kAt}, Action::Proceed, true, std::nullopt},
      // If-None-Match present: If-Modified-Since is not looked at
      {"INM tag hides IMS", "GET", {.ifNoneMatch = "\"abc\"", .ifModifiedSince = kAt}, Action::Proceed, true},
      {"INM * with old IMS", "GET", {.ifNoneMatch = "*", .ifModifiedSince = kBefore}, Action::NotModified, false},
      // The 412 conditions come before the 304 ones
      {"IUS fails before IMS",
       "GET",
       {.ifUnmodifiedSince = kBefore, .ifModifiedSince = kAt},
       Action::PreconditionFailed,
       false},
      {"If-Match fails before INM", "GET", {.ifMatch = "\"x\"", .ifNoneMatch = "*"}, Action::PreconditionFailed, false},
      // If-Range
      {"If-Range equal date", "GET", {.ifRange = kAt}, Action::Proceed, true},
      {"If-Range earlier date", "GET", {.ifRange = kBefore}, Action::Proceed, false},
      {"If-Range later date", "GET", {.ifRange = kAfter}, Action::Proceed, false},
      {"If-Range entity tag", "GET", {.ifRange = "\"abc\""}, Action::Proceed, false},
      {"If-Range weak tag", "GET", {.ifRange = "W/\"abc\""}, Action::Proceed, false},
      {"If-Range unreadable", "GET", {.ifRange = "soon"}, Action::Proceed, false},
      {"If-Range equal, no time", "GET", {.ifRange = kAt}, Action::Proceed, false, std::nullopt},
      {"If-Range equal, HEAD", "HEAD", {.ifRange = kAt}, Action::Proceed, true},
      {"If-Range with IMS earlier", "GET", {.ifModifiedSince = kBefore, .ifRange = kAt}, Action::Proceed, true},
      {"blank headers count as absent", "GET", {.ifMatch = " ", .ifNoneMatch = "\t"}, Action::Proceed, true},
  };
  for (const auto& c : cases) {
    ConditionalOutcome got = evaluatePreconditions(c.method, c.headers, c.modified);
    // As in the range table, the std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(actionName(got.action), std::string(actionName(c.action))) << c.name;
    // Checked separately because Proceed occurs with both values: a GET without conditions allows
    // ranges, a POST does not.
    EXPECT_EQ(got.rangeAllowed, c.rangeAllowed) << c.name;
  }
}

}  // namespace
}  // namespace tavo::http
