#pragma once
// One parsed request as a handler sees it. Owned by the connection loop; valid until the handler
// returns.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/body.hpp"
#include "http/headers.hpp"

namespace tavo::http {

struct Request {
  std::string method;     // exactly as sent; letter case kept
  std::string target;     // the request target as sent ("/a%20b?x=1", "*")
  std::string path;       // the decoded path
  std::string rawPath;    // the path as the client spelled it, when that differs from encodePath(path)
  std::string query;      // the raw query string, without the "?"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::optional<std::uint64_t> contentLength;  // absent for chunked bodies and bodies without a length
  boost::asio::ip::tcp::endpoint remote;
  BodyReader* body = nullptr;  // never null while a handler runs

  // "ip:port", with IPv6 addresses in brackets and IPv4-mapped ones shown as IPv4.
  std::string remoteAddress() const;

  // Empty again for the connection's next request; the strings and the header list keep their
  // storage, so a keep-alive connection stops allocating for them.
  void reset() noexcept;
};

// Fills `path`, `rawPath` and `query` from `target`, as the connection loop does once the header
// is read; the host an absolute-form target names becomes the Host field (RFC 9112 §3.2.2), so
// that everything reading Host answers it as it answers the same target in origin-form. False
// for a target that is not a valid request target, which the loop answers with 400.
bool splitTarget(Request& request);

}  // namespace tavo::http
