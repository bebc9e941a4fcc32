#pragma once
// A deliberately plain HTTP/1.1 client for tests: raw bytes out, a parsed response back, so tests
// can assert status, header fields and body bytes exactly.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/http_response.hpp"

namespace tavo::test {

class Connection {
 public:
  explicit Connection(int port = 8080, const std::string& host = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Reads one response; for a HEAD request pass head=true (no body follows). nullopt when the
  // connection closed or timed out before a complete response.
  std::optional<HttpResponse> read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything until the server closes (or the timeout): for answers that are not HTTP at all.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server has closed the connection (reads EOF) within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void shutdownWrite();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// One request on a fresh connection: "GET /x HTTP/1.1\r\nHost: t\r\n..." with extra header lines
// and a body (Content-Length added when the body is not empty).
std::optional<HttpResponse> request(const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headerLines = {}, const std::string& body = {},
                                    int port = 8080);

// Waits until something accepts on the port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

}  // namespace tavo::test
