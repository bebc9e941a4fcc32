#pragma once
// Where the bytes of a response go: the connection's socket (SocketSink), or memory when a
// handler is tested without one. The writer frames the response; a sink only moves bytes.
//
// Not thread-safe: used by the one coroutine that serves the request, one call at a time.

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tavo::http {

class ResponseSink {
 public:
  // Writes every byte of the pieces, in order. `more`: further bytes follow at once (a file), so
  // the sink may hold these back to send them together.
  virtual boost::asio::awaitable<boost::system::error_code> write(std::array<std::string_view, 3> pieces,
                                                                  bool more) = 0;

  // Writes `length` bytes of the open file `fd` from `offset`; the caller owns the descriptor.
  // boost::asio::error::eof when the file ends before that many bytes.
  virtual boost::asio::awaitable<boost::system::error_code> writeFile(int fd, std::uint64_t offset,
                                                                      std::uint64_t length) = 0;

 protected:
  ~ResponseSink() = default;
};

}  // namespace tavo::http
