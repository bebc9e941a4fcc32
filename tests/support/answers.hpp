#pragma once
// One request on a fresh connection, read until the server closes it, and classified: a complete
// response, nothing at all (an aborted request), a response that breaks off, or a connection the
// server kept open. For tests that must tell an abort from a truncated page from a clean answer.

#include <chrono>
#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace tavo::test {

struct Answer {
  enum class Kind { Complete, Nothing, Truncated, Open };
  Kind kind = Kind::Nothing;
  HttpResponse response;  // parsed when Complete; the status line when Truncated
  std::string raw;        // every byte the server sent
  // Bytes after the first complete response (a second answer the client never asked for).
  std::string rest;
};

const char* kindName(Answer::Kind kind);

// Parses `raw` as one response to a request of the method; Complete, Truncated or Nothing.
Answer classify(const std::string& raw, bool head = false);

// Sends the bytes on a new connection, then reads until the server closes it or the time runs out.
Answer fetchAnswer(const std::string& requestText, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A request with "Connection: close", so that a complete answer ends with the server closing.
std::string closingRequest(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headerLines = {}, const std::string& body = {});

}  // namespace tavo::test
