/*
 * Parses one HTTP response from the front of a byte string that may still be growing. readResponse
 * starts afresh on each call: it takes the status line, then the fields once the blank line has
 * come, then settles how the body ends. The helpers share one ResponseRead, whose state starts as
 * Incomplete, so a plain return asks for more bytes. Syntax faults are noted and read past; a
 * chunk or length that cannot be followed ends the read as Malformed.
 */
#include "support/http_response.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tavo::test {
namespace {

constexpr std::string_view kCrlf = "\r\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so without the first test a NUL byte would pass as a
  // token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The whole text as a number in the base, nothing before or after it.
std::optional<std::size_t> number(std::string_view text, int base) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end check refuses a partial parse: "1a" is 26 in base 16, but in base 10 it stops at the
  // "a" and gives nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps the first fault only: it is the one that explains the rest.
void note(ResponseRead& read, const char* fault) {
  if (read.fault.empty()) read.fault = fault;
}

ResponseRead& malformed(ResponseRead& read, const char* fault) {
  note(read, fault);
  read.state = ResponseRead::State::Malformed;
  return read;
}

void readStatusLine(ResponseRead& read, std::string_view line) {
  HttpResponse& r = read.response;
  r.statusLine = std::string(line);
  // The code is taken even when the version is refused below, because the body rules depend on it.
  // In "HTTP/1.1 200 OK" it is the three characters from offset 9.
  if (line.size() >= 12 && line.starts_with("HTTP/1.")) {
    if (auto code = number(line.substr(9, 3), 10)) r.status = static_cast<int>(*code);
  }
  // Answers are HTTP/1.1 whatever the request's version.
  if (!line.starts_with("HTTP/1.1 ") || line.size() < 13 || line[12] != ' ') return note(read, "bad status line");
  if (r.status < 100) note(read, "bad status code");
}

void readField(ResponseRead& read, std::string_view line) {
  const std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  // A bad line is still stored, so header() and count() see it; without a colon the whole line is
  // the name.
  if (colon == std::string_view::npos || colon == 0 || !std::all_of(name.begin(), name.end(), isTokenChar) ||
      !value.starts_with(' '))
    note(read, "bad header line");
  // A CR or NUL in a value would let request data start a header or a body of its own.
  if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
    note(read, "control byte in a header value");
  while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
  read.response.headers.emplace_back(std::string(name), std::string(value));
}

// Walks the chunks from `at` without copying them; the body is taken once the last has come.
ResponseRead& readChunks(ResponseRead& read, std::string_view bytes, std::size_t at) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset and size of each chunk's data
  for (;;) {
    const std::size_t lineEnd = bytes.find(kCrlf, at);
    if (lineEnd == std::string_view::npos) return read;
    const auto size = number(bytes.substr(at, lineEnd - at), 16);
    // The size line must be bare hex, so a chunk extension ends here.
    if (!size) return malformed(read, "bad chunk");
    // For "5\r\nhello\r\n0\r\n\r\n" from offset 0, the data starts at 3 and the next size line at
    // 10; the zero chunk's data would start at 13, and the response ends at 15.
    const std::size_t data = lineEnd + 2;
    if (bytes.size() - data < *size + 2) return read;
    if (bytes.substr(data + *size, 2) != kCrlf) return malformed(read, "bad chunk");
    pieces.emplace_back(data, *size);
    at = data + *size + 2;
    if (*size == 0) break;
  }
  for (const auto& [offset, size] : pieces) read.response.body.append(bytes.substr(offset, size));
  read.size = at;
  read.state = ResponseRead::State::Complete;
  return read;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t HttpResponse::count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) ++n;
  return n;
}

ResponseRead readResponse(std::string_view bytes, bool head, bool ended) {
  ResponseRead read;
  HttpResponse& r = read.response;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  const std::size_t lineEnd = bytes.find(kCrlf);
  if (!bytes.empty()) readStatusLine(read, bytes.substr(0, lineEnd));
  if (headEnd == std::string_view::npos) return read;
  // The last field's CRLF is the first half of the blank line at headEnd, hence the bound of
  // headEnd + 2. With no fields the loop does not run.
  for (std::size_t at = lineEnd + 2; at < headEnd + 2;) {
    const std::size_t next = bytes.find(kCrlf, at);
    readField(read, bytes.substr(at, next - at));
    at = next + 2;
  }

  const std::size_t bodyStart = headEnd + 4;
  const bool bodiless = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  const auto encoding = r.header("Transfer-Encoding");
  const auto length = r.header("Content-Length");
  if (bodiless) {
    read.size = bodyStart;
    read.state = ResponseRead::State::Complete;
    return read;
  }
  // The spelling is compared exactly here but without case below, so "Chunked" is noted as a fault
  // and still decoded. Chunks win over a length.
  if (encoding && (*encoding != "chunked" || length)) note(read, "unexpected framing");
  if (encoding && iequals(*encoding, "chunked")) {
    r.chunked = true;
    return readChunks(read, bytes, bodyStart);
  }
  if (length) {
    const auto n = number(*length, 10);
    if (!n) return malformed(read, "bad Content-Length");
    if (bytes.size() - bodyStart < *n) return read;
    r.body = std::string(bytes.substr(bodyStart, *n));
    read.size = bodyStart + *n;
    read.state = ResponseRead::State::Complete;
    return read;
  }
  // Set before the test of `ended`, so a caller holding an Incomplete read can tell that the close
  // is what it waits for.
  read.delimitedByClose = true;
  if (!ended) return read;
  r.body = std::string(bytes.substr(bodyStart));
  read.size = bytes.size();
  read.state = ResponseRead::State::Complete;
  return read;
}

}  // namespace tavo::test
