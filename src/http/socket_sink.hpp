#pragma once
// The connection's socket as the sink of its responses.

#include <boost/asio/ip/tcp.hpp>

#include "http/response_sink.hpp"

namespace tavo::http {

// One per connection, reused by each of its responses. The socket outlives it.
class SocketSink final : public ResponseSink {
 public:
  explicit SocketSink(boost::asio::ip::tcp::socket& socket) noexcept : socket_(socket) {}

  boost::asio::awaitable<boost::system::error_code> write(std::array<std::string_view, 3> pieces, bool more) override;
  // Straight from the kernel's page cache to the socket (sendfile), without a copy through user
  // space.
  boost::asio::awaitable<boost::system::error_code> writeFile(int fd, std::uint64_t offset,
                                                              std::uint64_t length) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

}  // namespace tavo::http
