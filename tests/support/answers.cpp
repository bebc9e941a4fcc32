/*
 * Sends one request on a new connection and sorts the outcome by two facts: what the received
 * bytes parse to, and whether the server closed. The bytes alone give complete, nothing or
 * truncated; a connection still open at the end overrides all three.
 */
#include "support/answers.hpp"

namespace tavo::test {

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
  ResponseRead read = readResponse(raw, head, true);
  answer.response = std::move(read.response);
  if (read.state != ResponseRead::State::Complete) {
    answer.kind = Answer::Kind::Truncated;
    return answer;
  }
  answer.kind = Answer::Kind::Complete;
  // With 120 bytes received and a first response of 100, the last 20 land here.
  answer.rest = raw.substr(read.size);
  return answer;
}

Answer fetchAnswer(const std::string& requestText, std::chrono::milliseconds timeout) {
  Connection c;
  c.send(requestText);
  const std::string raw = c.readAll(timeout);
  // readAll has already met the end or used up its time, so a zero timeout only asks which.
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
