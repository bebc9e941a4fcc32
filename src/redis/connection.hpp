#pragma once
// One connection to the server over TCP or a Unix-domain socket, with its reply parser.
// Not thread-safe: one coroutine uses a connection at a time (the pool hands it over under its
// lock).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "base/error.hpp"
#include "redis/address.hpp"
#include "redis/options.hpp"
#include "redis/protocol.hpp"
#include "redis/reply.hpp"

namespace tavo::redis {

// What every new connection needs; shared by the client and its subscriptions, never changed.
struct Settings {
  Expected<Address> address;  // a malformed address fails each operation, not the construction
  std::string peer;           // the address as messages name it
  std::string password;       // empty: nothing is sent before the first command
  Options options;
};

// What an AUTH reply means: nothing for +OK, else the failure to report.
std::optional<Error> authReplyError(const Reply& reply);

class Connection {
 public:
  // Dials the address (each resolved endpoint in turn) and sends AUTH when a password is set.
  // No time limit of its own; callers bound it. Every reply read on the connection is held to
  // `maxStringBytes` (see ReplyReader), the reply to AUTH included.
  static boost::asio::awaitable<Expected<std::unique_ptr<Connection>>> open(
      boost::asio::any_io_executor executor, std::shared_ptr<const Settings> settings,
      std::size_t maxStringBytes = ReplyReader::kUnbounded);
  // The same without AUTH, for a caller that sends it itself together with its first command
  // (and then reads and checks its reply first: see authReplyError()).
  static boost::asio::awaitable<Expected<std::unique_ptr<Connection>>> dial(
      boost::asio::any_io_executor executor, std::shared_ptr<const Settings> settings,
      std::size_t maxStringBytes = ReplyReader::kUnbounded);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The bytes must stay alive until the write completes.
  boost::asio::awaitable<Expected<void>> write(boost::asio::const_buffer bytes);

  // The next reply as it came, error replies included. Waits as long as it takes.
  boost::asio::awaitable<Expected<Reply>> read();

  // Writes one command and reads its reply; the bytes must stay alive until it completes.
  boost::asio::awaitable<Expected<Reply>> roundTrip(boost::asio::const_buffer command);

  // True when the server has neither closed the connection nor sent anything unasked: a pooled
  // connection that the server dropped while idle is noticed before a command is written to it.
  // Never blocks.
  bool isQuietAndOpen();

  void close() noexcept;

  // Calls `handler(error_code)` once the socket has something to read (or its end, or a
  // failure); cancel() ends the wait with operation_aborted. For connections that wait unused.
  template <class Handler>
  void onReadable(Handler&& handler) {
    socket_.async_wait(Socket::wait_read, std::forward<Handler>(handler));
  }
  void cancel() noexcept;

 private:
  using Socket = boost::asio::generic::stream_protocol::socket;

  Connection(Socket socket, std::string peer, std::size_t maxStringBytes, std::shared_ptr<const Settings> settings);

  Error ioError(std::string_view doing, const boost::system::error_code& ec) const;

  Socket socket_;
  std::string peer_;  // the address as messages name it
  ReplyReader reader_;
  std::vector<char> input_;
  std::shared_ptr<const Settings> settings_;  // whose connectionsChanged hears of this one
};

}  // namespace tavo::redis
