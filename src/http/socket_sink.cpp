#include "http/socket_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/system_call.hpp"

namespace tavo::http {
namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> SocketSink::write(std::array<std::string_view, 3> pieces, bool more) {
  boost::system::error_code ec;
  if (!more) {
    std::array<asio::const_buffer, 3> buffers{asio::buffer(pieces[0]), asio::buffer(pieces[1]),
                                              asio::buffer(pieces[2])};
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // The file's bytes follow from sendfile: MSG_MORE lets the kernel put these into the same
  // segment instead of sending a short one of their own. MSG_NOSIGNAL: a client that left is a
  // failed send, never a signal (Asio adds it on Linux too; this send does not rely on it).
  std::size_t first = 0;
  while (first < pieces.size() && !ec) {
    if (pieces[first].empty()) {
      ++first;
      continue;
    }
    std::array<asio::const_buffer, 3> buffers{};
    for (std::size_t i = first; i < pieces.size(); ++i) buffers[i - first] = asio::buffer(pieces[i]);
    std::size_t sent = 0;
    std::tie(ec, sent) = co_await socket_.async_send(buffers, MSG_MORE | MSG_NOSIGNAL,
                                                     asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = first; i < pieces.size() && sent > 0; ++i) {
      std::size_t step = std::min(sent, pieces[i].size());
      pieces[i].remove_prefix(step);
      sent -= step;
    }
  }
  co_return ec;
}

asio::awaitable<boost::system::error_code> SocketSink::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (!socket_.native_non_blocking()) {
    boost::system::error_code ignored;
    socket_.native_non_blocking(true, ignored);
  }
  off_t position = static_cast<off_t>(offset);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    std::size_t step = remaining > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(remaining);
    const ssize_t n = retryOnInterrupt([&] { return ::sendfile(socket_.native_handle(), fd, &position, step); });
    if (n > 0) {
      remaining -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return asio::error::eof;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
      co_return ec;
    }
    co_return boost::system::error_code(errno, boost::system::system_category());
  }
  co_return boost::system::error_code{};
}

}  // namespace tavo::http
