/*
 * Drives one blocking TCP socket for tests. Whatever arrives is gathered in `pending_` by fill,
 * the one place that receives; read, readAll and closedByPeer differ in when they stop and what
 * they take out of that buffer. Failures are not thrown: a failed connect leaves a negative
 * descriptor, on which sending does nothing and reading finds nothing.
 */
#include "support/http_client.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/system_call.hpp"

namespace tavo::test {

namespace {

// Gives a connected descriptor that the caller must close, or -1. The host has to be a numeric
// IPv4 address, as names are not resolved.
int dial(int port, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small writes go out at once instead of waiting to be merged with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Connection::Connection(int port, const std::string& host) : fd_(dial(port, host)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // The flag turns a write to a closed connection into an error instead of a SIGPIPE that would
    // end the test process. The loop covers partial sends.
    const ssize_t n = retryOnInterrupt(
        [&] { return ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void Connection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// False means the end, an error or no time left; `eof_` tells the first two from the last when
// receiving.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> Connection::read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Parsed before receiving, as an earlier read may have left a whole response in the buffer.
    ResponseRead read = readResponse(pending_, head, eof_);
    if (read.state == ResponseRead::State::Complete) {
      pending_.erase(0, read.size);
      return std::move(read.response);
    }
    if (read.state == ResponseRead::State::Malformed || eof_) return std::nullopt;
    // When the end has just been met, goes round once more: a response delimited by the close can
    // be complete only now.
    if (!fill(deadline) && !eof_) return std::nullopt;
  }
}

std::string Connection::readAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

// Bytes that arrive meanwhile stay buffered for a later read.
bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return eof_;
}

std::optional<HttpResponse> request(const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headerLines, const std::string& body, int port) {
  Connection c(port);
  if (!c.ok()) return std::nullopt;
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& line : headerLines) text += line + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  c.send(text);
  return c.read(method == "HEAD");
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try is a real connection, which the server sees open and close.
    int fd = dial(port, "127.0.0.1");
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tavo::test
