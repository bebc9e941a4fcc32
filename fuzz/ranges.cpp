// Range and conditional requests: parseRange, rangesWorthServing, contentRange and
// evaluatePreconditions on their own, HTTP-dates, and the file server answering the same headers
// for real files, whose bytes are compared with what was asked for.
//
// Input: a method on the first line, then header lines "Name: value". Two lines are not sent:
// "Size: N" is the size the pure functions are given (default 5000) and picks the served file
// (0, 1, 100 or 5000 bytes: the one of that size, else N modulo 4),
// "Mtime: N" is the modification time they are given (0: none; default the files' own).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "http/file_server.hpp"
#include "http/headers.hpp"
#include "http/http_date.hpp"
#include "http/ranges.hpp"
#include "support/check.hpp"
#include "support/recorder.hpp"
#include "support/well_formed.hpp"

namespace {

using namespace tavo;
using fuzz::check;

// Root stamps this time on each served file, and the fuzz entry uses it as the default
// modification time, so a date header meets the same clock in the pure functions and in the file
// server.
constexpr std::time_t kFilesModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The position in this array is the digit in the file's name: 5000 bytes are served as /f3. Root,
// checkServed and the modulo in the fuzz entry all rely on that order.
constexpr std::uint64_t kFileSizes[] = {0, 1, 100, 5000};

// Gives 3, 10, 17 and so on, wrapping at offset 36, where 255 becomes 4. Since 7 and 251 share no
// factor the pattern repeats only after 251 bytes, so a range read from a slightly wrong offset
// shows different bytes.
char fileByte(std::uint64_t offset) { return static_cast<char>((offset * 7 + 3) % 251); }

// Rebuilds a file's content from its size alone, so checkServed can compare answers without
// reading the disk.
std::string fileBytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = fileByte(i);
  return bytes;
}

// A folder holding f0..f3 of the sizes above, removed when the fuzzer exits normally.
struct Root {
  std::string path;

  Root() {
    // An empty TMPDIR counts as unset; otherwise the folder would be made in the root directory.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavo-fuzz-ranges-XXXXXX";
    // mkdtemp replaces the six X's in place, which is why the pattern is a writable string and is
    // copied to `path` only afterwards.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path = pattern;
    for (std::size_t i = 0; i < std::size(kFileSizes); ++i) {
      const std::string name = path + "/f" + std::to_string(i);
      const std::string bytes = fileBytes(kFileSizes[i]);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // A short write aborts too. For f0 both sides are 0, so the empty file passes the same test.
      check(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
      const struct timespec times[2] = {{kFilesModified, 0}, {kFilesModified, 0}};
      // The time is set after the write, because writing would move the modification time to now.
      check(::futimens(fd, times) == 0, "futimens");
      ::close(fd);
    }
  }
  ~Root() {
    // The overload taking an error code reports failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Reads an unsigned decimal that must fill the whole text. Empty text, a sign, trailing characters
// such as "12x" and values over 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Merges repeated fields into one list in the order they came: "a" and "b" become "a, b". The
// result is empty when the field is absent, which checkPreconditions takes as no list at all.
std::string joined(const http::Headers& headers, std::string_view name) {
  std::string out;
  for (const auto& [field, value] : headers) {
    if (!ascii::iequals(field, name)) continue;
    if (!out.empty()) out.append(", ");
    out.append(value);
  }
  return out;
}

// Checks the parser's result by its properties instead of parsing the header a second time. With a
// size of 0 no start can be below the size, so an empty file must never give a satisfiable
// request.
void checkRanges(std::string_view header, std::uint64_t size) {
  using Status = http::RangeRequest::Status;
  const http::RangeRequest asked = http::parseRange(header, size);
  if (asked.status != Status::Satisfiable) {
    check(asked.ranges.empty(), "only a satisfiable request has ranges");
    return;
  }
  check(!asked.ranges.empty(), "a satisfiable request has a range");
  for (const http::ByteRange& range : asked.ranges) {
    check(range.length > 0, "a range is never empty");
    // The start is tested first so that the subtraction cannot wrap; adding start and length
    // instead could overflow for sizes near the 64-bit limit.
    check(range.start < size && range.length <= size - range.start, "a range lies inside the file");
    const std::string text = http::contentRange(range, size);
    // The last position is inclusive: start 0 and length 500 of 5000 give "bytes 0-499/5000". The
    // length was checked to be above 0, so taking 1 away cannot wrap below the start.
    const std::string expected = "bytes " + std::to_string(range.start) + "-" +
                                 std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
    check(text == expected, "Content-Range names the range");
  }
  // Ranges that each fit the file may still overlap and add up to more than its size, so the bound
  // on the sum holds only for a set judged worth serving.
  if (http::rangesWorthServing(asked.ranges, size)) {
    std::uint64_t total = 0;
    for (const http::ByteRange& range : asked.ranges) total += range.length;
    check(asked.ranges.size() <= http::kMaxRanges && total <= size, "ranges worth serving cost no more than the file");
  }
}

// Text that is no date is simply skipped. The round trip compares the parsed values, not the
// texts, so an input spelled otherwise than "Sun, 06 Nov 1994 08:49:37 GMT" can still pass.
void checkDate(std::string_view text) {
  auto date = http::parseHttpDate(text);
  if (!date) return;
  const std::string written = http::formatHttpDate(*date);
  check(written.size() == 29 && written.ends_with(" GMT"), "an IMF-fixdate");
  check(http::parseHttpDate(written) == date, "a written date reads back as itself");
}

// Tests implications that must hold for each outcome and does not work out the expected outcome
// itself. An action that breaks none of them passes.
void checkPreconditions(std::string_view method, const http::Preconditions& headers,
                        std::optional<std::time_t> modified) {
  using Action = http::ConditionalOutcome::Action;
  const auto outcome = http::evaluatePreconditions(method, headers, modified);
  // The comparison is case-sensitive, so "get" counts as another method and may have neither a 304
  // nor ranges.
  const bool safe = method == "GET" || method == "HEAD";
  if (outcome.rangeAllowed)
    check(safe && outcome.action == Action::Proceed, "ranges only for GET and HEAD that proceed");
  if (outcome.action == Action::NotModified) check(safe, "304 only for GET and HEAD");
  // With no modification time the date headers have nothing to be compared with, so once both
  // lists are empty nothing is left that could stop the request.
  if (headers.ifMatch.empty() && headers.ifNoneMatch.empty() && !modified)
    check(outcome.action == Action::Proceed, "without a time only the entity tag lists decide");
}

// The byte ranges of a multipart/byteranges body, each checked against the file; empty when the
// body is not one.
std::vector<http::ByteRange> readByteranges(std::string_view body, std::string_view boundary, std::string_view file) {
  std::vector<http::ByteRange> ranges;
  const std::string open = "--" + std::string(boundary) + "\r\n";
  // The closing delimiter begins with the CRLF that ends the last part's bytes. Cutting it off
  // first lets the loop below stop exactly when the body is used up.
  const std::string close = "\r\n--" + std::string(boundary) + "--\r\n";
  check(body.ends_with(close), "byteranges end with the closing delimiter");
  body.remove_suffix(close.size());
  bool first = true;
  while (!body.empty()) {
    // The CRLF before a delimiter belongs to the delimiter, not to the part's data, so it is
    // expected before each part but the first.
    if (!first) {
      check(body.starts_with("\r\n"), "a delimiter follows a part");
      body.remove_prefix(2);
    }
    first = false;
    check(body.starts_with(open), "a part starts with the delimiter");
    body.remove_prefix(open.size());
    std::size_t headEnd = body.find("\r\n\r\n");
    check(headEnd != std::string_view::npos, "a part has a header block");
    std::string_view head = body.substr(0, headEnd);
    body.remove_prefix(headEnd + 4);
    std::size_t at = head.find("Content-Range: bytes ");
    check(at != std::string_view::npos, "a part names its range");
    // 21 is the length of "Content-Range: bytes ", which leaves "0-99/5000" and whatever header
    // lines follow.
    std::string_view contentRange = head.substr(at + 21);
    contentRange = contentRange.substr(0, contentRange.find("\r\n"));
    std::size_t dash = contentRange.find('-');
    std::size_t slash = contentRange.find('/');
    auto start = number(contentRange.substr(0, dash));
    // In "0-99/5000" the dash is at 1 and the slash at 4, so two characters are taken from
    // position 2: "99".
    auto last = number(contentRange.substr(dash + 1, slash - dash - 1));
    // Must come before the length is computed and the file is cut: it rules out a reversed range
    // and a start beyond the file, on which substr would throw.
    check(start && last && *last >= *start && *last < file.size(), "a part's range is inside the file");
    const std::uint64_t length = *last - *start + 1;
    // substr shortens itself to what is left, so a truncated part compares unequal and aborts
    // before remove_prefix could go past the end.
    check(body.substr(0, length) == file.substr(*start, length), "a part holds the bytes of its range");
    body.remove_prefix(length);
    ranges.push_back({*start, length});
  }
  return ranges;
}

// Overwrites the request's target and path, so it runs last in the fuzz entry. The expected bytes
// are computed from the index, never taken from the answer.
void checkServed(const Root& root, http::Request& request, std::size_t fileIndex) {
  // Built on the first call and kept, so later calls must pass the same root, as the static one in
  // the fuzz entry ensures.
  static const http::Handler server = http::fileServer(root.path, {.serveFolders = false});
  const std::string file = fileBytes(kFileSizes[fileIndex]);
  request.target = request.path = "/f" + std::to_string(fileIndex);
  test::Recording answer = test::record(server, request);
  fuzz::checkWellFormed(answer);
  const bool head = request.method == "HEAD";
  switch (answer.status) {
    case 200:
      check(answer.header("Content-Length") == std::to_string(file.size()), "200 has the file's length");
      check(head || answer.body == file, "200 sends the whole file");
      break;
    case 206: {
      // Parses the Range header again with the real file's size, which can differ from the size
      // given to checkRanges.
      const auto asked = http::parseRange(request.headers.get("Range"), file.size());
      check(asked.status == http::RangeRequest::Status::Satisfiable, "206 answers a satisfiable range");
      auto type = answer.header("Content-Type").value_or("");
      if (type.starts_with("multipart/byteranges; boundary=")) {
        check(asked.ranges.size() > 1, "several ranges go as multipart");
        // A HEAD answer carries no parts to read, so only its type and the number of ranges are
        // checked.
        if (head) break;
        // 31 is the length of "multipart/byteranges; boundary=", so the rest of the type is the
        // boundary.
        auto sent = readByteranges(answer.body, type.substr(31), file);
        check(sent == asked.ranges, "the parts are the ranges asked for, in order");
      } else {
        check(asked.ranges.size() == 1, "one range goes as the body");
        const http::ByteRange& range = asked.ranges.front();
        check(answer.header("Content-Range") == http::contentRange(range, file.size()), "206 names its range");
        check(head || answer.body == file.substr(range.start, range.length), "206 sends the range");
      }
      break;
    }
    case 304: check(answer.body.empty() && !answer.header("Content-Type"), "304 has neither body nor type"); break;
    case 412: break;
    case 416:
      check(answer.header("Content-Range") == "bytes */" + std::to_string(file.size()), "416 names the size");
      break;
    default: check(false, "the file server answers 200, 206, 304, 412 or 416 for an existing file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made on the first input and shared by all later ones, so the files are written once per
  // process.
  static Root root;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  http::Request request;
  std::size_t lineEnd = text.find('\n');
  request.method.assign(text.substr(0, lineEnd));
  // An input with an empty first line, or no bytes at all, holds no method and is dropped.
  if (request.method.empty()) return 0;
  for (char c : request.method)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return 0;
  text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);

  std::uint64_t fileSize = 5000;
  std::optional<std::time_t> modified = kFilesModified;
  while (!text.empty()) {
    lineEnd = text.find('\n');
    std::string_view line = text.substr(0, lineEnd);
    text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
    std::size_t colon = line.find(':');
    // A line without a colon or without a name is skipped, and the rest of the input is still
    // used.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // What the request parser would never hand on: CR, LF and NUL inside a value.
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return 0;
    if (name == "Size") {
      // A size that is not a number leaves the earlier value in place; of several valid lines the
      // last one counts.
      if (auto n = number(value)) fileSize = *n;
    } else if (name == "Mtime") {
      if (auto n = number(value); n && *n <= 253402300799)  // up to the year 9999
        modified = *n == 0 ? std::nullopt : std::optional<std::time_t>(static_cast<std::time_t>(*n));
    } else {
      request.headers.add(name, value);
    }
  }

  const std::string ifMatch = joined(request.headers, "If-Match");
  const std::string ifNoneMatch = joined(request.headers, "If-None-Match");
  const http::Preconditions preconditions{
      .ifMatch = ifMatch,
      .ifUnmodifiedSince = request.headers.get("If-Unmodified-Since"),
      .ifNoneMatch = ifNoneMatch,
      .ifModifiedSince = request.headers.get("If-Modified-Since"),
      .ifRange = request.headers.get("If-Range"),
  };
  checkRanges(request.headers.get("Range"), fileSize);
  // Each value is tried as a date whatever its field is called, so the date parser does not depend
  // on the input naming a date header.
  for (const auto& [field, value] : request.headers) checkDate(value);
  checkPreconditions(request.method, preconditions, modified);

  // The file of that size where there is one, else any of them.
  std::size_t file = fileSize % std::size(kFileSizes);
  // An exact size overrides the modulo: 100 picks f2 although 100 modulo 4 is 0. A size of 7
  // matches no file and stays at index 3, so the 5000-byte file is served.
  for (std::size_t i = 0; i < std::size(kFileSizes); ++i)
    if (kFileSizes[i] == fileSize) file = i;
  checkServed(root, request, file);
  return 0;
}
