#include "support/answers.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tavo::test {
namespace {

std::optional<std::size_t> parseSize(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                    ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                    : -1;
    if (digit < 0 || value > (SIZE_MAX - static_cast<std::size_t>(digit)) / static_cast<std::size_t>(base))
      return std::nullopt;
    value = value * static_cast<std::size_t>(base) + static_cast<std::size_t>(digit);
  }
  return value;
}

}  // namespace

const char* kindName(Answer::Kind kind) {
  switch (kind) {
    case Answer::Kind::Complete: return "complete";
    case Answer::Kind::Nothing: return "nothing";
    case Answer::Kind::Truncated: return "truncated";
    case Answer::Kind::Open: return "left open";
  }
  return "?";
}

Answer classify(const std::string& raw, bool head) {
  Answer answer;
  answer.raw = raw;
  if (raw.empty()) return answer;
  answer.kind = Answer::Kind::Truncated;
  HttpResponse& r = answer.response;
  const std::size_t end = raw.find("\r\n\r\n");
  const std::size_t lineEnd = raw.find("\r\n");
  r.statusLine = raw.substr(0, lineEnd);
  if (r.statusLine.size() >= 12 && r.statusLine.starts_with("HTTP/1.")) r.status = std::atoi(r.statusLine.c_str() + 9);
  if (end == std::string::npos) return answer;
  for (std::size_t pos = lineEnd + 2; pos < end + 2;) {
    const std::size_t next = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, next - pos);
    const std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  std::size_t at = end + 4;
  const bool bodiless = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  const auto te = r.header("Transfer-Encoding");
  if (bodiless) {
  } else if (te && iequals(*te, "chunked")) {
    r.chunked = true;
    for (;;) {
      const std::size_t crlf = raw.find("\r\n", at);
      if (crlf == std::string::npos) return answer;
      const auto size = parseSize(raw.substr(at, crlf - at), 16);
      if (!size || raw.size() < crlf + 2 + *size + 2) return answer;
      r.body.append(raw, crlf + 2, *size);
      at = crlf + 2 + *size + 2;
      if (*size == 0) break;
    }
  } else if (const auto length = r.header("Content-Length")) {
    const auto n = parseSize(*length, 10);
    if (!n || raw.size() - at < *n) return answer;
    r.body = raw.substr(at, *n);
    at += *n;
  } else {
    r.body = raw.substr(at);  // delimited by the close
    at = raw.size();
  }
  answer.kind = Answer::Kind::Complete;
  answer.rest = raw.substr(at);
  return answer;
}

Answer fetchAnswer(const std::string& requestText, std::chrono::milliseconds timeout) {
  Connection c;
  c.send(requestText);
  const std::string raw = c.readAll(timeout);
  const bool closed = c.closedByPeer(std::chrono::milliseconds(0));
  Answer answer = classify(raw, requestText.starts_with("HEAD "));
  if (!closed) answer.kind = Answer::Kind::Open;
  return answer;
}

std::string closingRequest(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headerLines, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& line : headerLines) text += line + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace tavo::test
