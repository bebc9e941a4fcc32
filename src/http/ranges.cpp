#include "http/ranges.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "http/field_syntax.hpp"
#include "http/headers.hpp"
#include "http/http_date.hpp"

namespace tavo::http {
namespace {

constexpr std::uint64_t kInfinite = std::numeric_limits<std::uint64_t>::max();

// Digits only (no sign, no blanks); a value past 64 bits saturates, which keeps its meaning here
// ("past every end").
std::optional<std::uint64_t> parseDigits(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kInfinite - digit) / 10 ? kInfinite : value * 10 + digit;
  }
  return value;
}

// Whether the digits `a` stand for a smaller number than the digits `b`, at any length: values
// past 64 bits all saturate alike, yet "bytes=99999999999999999999-99999999999999999998" still
// ends before it begins.
bool digitsLess(std::string_view a, std::string_view b) noexcept {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

enum class Piece { Range, Unsatisfiable, Invalid };

// One piece of the list ("first-last", "first-" or "-suffix") against the size.
Piece parsePiece(std::string_view text, std::uint64_t size, ByteRange& out) noexcept {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return Piece::Invalid;
  std::string_view first = trimOws(text.substr(0, dash));
  std::string_view last = trimOws(text.substr(dash + 1));

  if (first.empty()) {  // the final `last` bytes
    auto suffix = parseDigits(last);
    if (!suffix) return Piece::Invalid;
    if (*suffix == 0 || size == 0) return Piece::Unsatisfiable;
    std::uint64_t length = *suffix < size ? *suffix : size;
    out = ByteRange{size - length, length};
    return Piece::Range;
  }

  auto start = parseDigits(first);
  if (!start) return Piece::Invalid;
  std::uint64_t end = kInfinite;
  if (!last.empty()) {
    auto lastByte = parseDigits(last);
    if (!lastByte || digitsLess(last, first)) return Piece::Invalid;
    end = *lastByte;
  }
  if (*start >= size) return Piece::Unsatisfiable;
  if (end >= size) end = size - 1;
  out = ByteRange{*start, end - *start + 1};
  return Piece::Range;
}

// Splits a comma-separated list outside quoted strings, so a comma inside an entity tag does not
// cut it; empty elements are skipped as the list rule allows.
template <class Visit>
void forEachListElement(std::string_view list, Visit visit) {
  bool quoted = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      if (list[i] == '"') quoted = !quoted;
      if (quoted || list[i] != ',') continue;
    }
    std::string_view element = trimOws(list.substr(begin, i - begin));
    if (!element.empty()) visit(element);
    begin = i + 1;
  }
}

bool listHasStar(std::string_view list) {
  bool star = false;
  forEachListElement(list, [&](std::string_view element) { star = star || element == "*"; });
  return star;
}

bool ifRangeHolds(std::string_view value, std::optional<std::time_t> modified) {
  value = trimOws(value);
  if (value.empty()) return true;
  if (value.starts_with('"') || value.starts_with("W/")) return false;  // no entity tag is ours
  if (!modified) return false;
  auto date = parseHttpDate(value);
  return date && *date == *modified;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  using Status = RangeRequest::Status;
  header = trimOws(header);
  if (header.empty()) return {};
  std::size_t equals = header.find('=');
  if (equals == std::string_view::npos || !isToken(header.substr(0, equals))) return {Status::Malformed, {}};
  // A unit we do not know must be ignored, not refused.
  if (!ascii::iequals(header.substr(0, equals), "bytes")) return {};

  RangeRequest request;
  bool anyRange = false;
  bool invalid = false;
  std::string_view set = header.substr(equals + 1);
  std::size_t begin = 0;
  while (begin <= set.size() && !invalid) {
    std::size_t comma = set.find(',', begin);
    if (comma == std::string_view::npos) comma = set.size();
    std::string_view element = trimOws(set.substr(begin, comma - begin));
    begin = comma + 1;
    if (element.empty()) continue;
    anyRange = true;
    ByteRange range;
    switch (parsePiece(element, size, range)) {
      case Piece::Range: request.ranges.push_back(range); break;
      case Piece::Unsatisfiable: break;
      case Piece::Invalid: invalid = true; break;
    }
  }
  if (invalid || !anyRange) return {Status::Malformed, {}};
  if (request.ranges.empty()) return {Status::Unsatisfiable, {}};
  request.status = Status::Satisfiable;
  return request;
}

bool rangesWorthServing(const std::vector<ByteRange>& ranges, std::uint64_t size) noexcept {
  if (ranges.size() > kMaxRanges) return false;
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    if (range.length > size - total) return false;
    total += range.length;
  }
  return true;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

ConditionalOutcome evaluatePreconditions(std::string_view method, const Preconditions& headers,
                                         std::optional<std::time_t> modified) {
  using Action = ConditionalOutcome::Action;
  const bool safe = method == "GET" || method == "HEAD";

  // Step 1 and 2: If-Match, else If-Unmodified-Since.
  if (!trimOws(headers.ifMatch).empty()) {
    if (!listHasStar(headers.ifMatch)) return {Action::PreconditionFailed, false};
  } else if (modified && !trimOws(headers.ifUnmodifiedSince).empty()) {
    auto date = parseHttpDate(trimOws(headers.ifUnmodifiedSince));
    if (date && *modified > *date) return {Action::PreconditionFailed, false};
  }

  // Step 3 and 4: If-None-Match, else If-Modified-Since (GET and HEAD only).
  if (!trimOws(headers.ifNoneMatch).empty()) {
    // "*" matches the existing file; any entity tag cannot, so then the condition holds.
    if (listHasStar(headers.ifNoneMatch)) return {safe ? Action::NotModified : Action::PreconditionFailed, false};
  } else if (safe && modified && !trimOws(headers.ifModifiedSince).empty()) {
    auto date = parseHttpDate(trimOws(headers.ifModifiedSince));
    if (date && *modified <= *date) return {Action::NotModified, false};
  }

  // Step 5: If-Range decides whether a Range is honoured; ranges are defined for GET alone, and
  // HEAD answers with the headers GET would get.
  return {Action::Proceed, safe && ifRangeHolds(headers.ifRange, modified)};
}

}  // namespace tavo::http
