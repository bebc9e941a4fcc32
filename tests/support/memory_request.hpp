#pragma once
// Requests made in memory, as the connection loop would hand them to a handler, for running
// handlers and body readers without a socket. Free of GoogleTest, so the fuzz targets share it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.hpp"
#include "http/body.hpp"
#include "http/request.hpp"

namespace tavo::test {

// A request body held in memory, handed out in reads of at most `step` bytes (0: as many as the
// reader asks for), and then the end, or the failure when one is given.
class MemoryBody final : public http::BodyReader {
 public:
  explicit MemoryBody(std::string bytes = {}, std::size_t step = 0, std::optional<std::string> failure = {})
      : bytes_(std::move(bytes)), step_(step), failure_(std::move(failure)) {}

  boost::asio::awaitable<Expected<std::size_t>> read(boost::asio::mutable_buffer buffer) override;

  // How many bytes the reader has taken.
  std::size_t consumed() const noexcept { return offset_; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::optional<std::string> failure_;
  std::size_t offset_ = 0;
};

// An http::Request with the fields the connection loop fills from a header: the target split
// into path, spelling and query (an absolute-form target's host becomes Host), the header fields
// as given, and a body from memory. Nothing is added on its own: an HTTP/1.1 request the loop
// would serve has a Host field, so give one where the handler reads it.
//
//   MemoryRequest request("GET", "/i/abc?x=1");
//   request.header("Host", "h").header("Range", "bytes=0-9");
//   Recording answer = record(handler, request);
class MemoryRequest {
 public:
  // Throws std::invalid_argument for a target the loop would refuse with 400.
  MemoryRequest(std::string method, std::string target);
  MemoryRequest(const MemoryRequest&) = delete;
  MemoryRequest& operator=(const MemoryRequest&) = delete;

  // Adds a header field beside any of the same name. A Host field is dropped when the target
  // named the host, as the loop drops it.
  MemoryRequest& header(std::string_view name, std::string_view value);
  // The body, declared by its Content-Length; read `step` bytes at a time at most (0: no bound).
  MemoryRequest& body(std::string bytes, std::size_t step = 0);
  // 10 for HTTP/1.0, 11 (the default) for HTTP/1.1.
  MemoryRequest& version(unsigned version);
  // The client's address; 192.0.2.1:1234 unless given.
  MemoryRequest& peer(std::string_view address, unsigned short port);

  // The request a handler gets; its body reads from this object, which must outlive it.
  http::Request& request() noexcept { return request_; }
  operator http::Request&() noexcept { return request_; }

 private:
  http::Request request_;
  MemoryBody body_;
  bool hostFromTarget_ = false;
};

}  // namespace tavo::test
