/*
 * Connects one socket to the server, sends encoded commands over it and feeds what arrives to the
 * reply parser until a reply is complete. open() is dial() followed by an AUTH exchange when there
 * is a password. I/O failures come back as values, not exceptions. Replies are matched to commands
 * by order alone, so each reply must be read before the connection can serve another command.
 * After a failed write or read the position in the stream is unknown, and the connection has to be
 * dropped.
 */
#include "redis/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace tavo::redis {

namespace asio = boost::asio;

namespace {

// Makes each awaited operation yield its error code as the first element of a tuple, where
// use_awaitable alone would throw.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Replies here are small; one read usually takes a whole reply.
constexpr std::size_t inputChunk = 16 * 1024;

Error connectError(const std::string& peer, const boost::system::error_code& ec) {
  return makeError(fmt::format("redis: connecting to {}: {}", peer, ec.message()));
}

Expected<asio::local::stream_protocol::endpoint> localEndpoint(const std::string& path) {
  // This constructor reports failure only by throwing, so the exception is turned into a value
  // here and does not escape from dial().
  try {
    return asio::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {  // a path longer than sockaddr_un holds
    return connectError(path, e.code());
  }
}

}  // namespace

Connection::Connection(Socket socket, std::string peer, std::size_t maxStringBytes,
                       std::shared_ptr<const Settings> settings)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      reader_(maxStringBytes),
      input_(inputChunk),
      settings_(std::move(settings)) {
  // Counted once the socket is connected but before any AUTH, so a connection whose password is
  // refused still reports +1 and then -1.
  if (settings_->options.connectionsChanged) settings_->options.connectionsChanged(1);
}

Connection::~Connection() {
  // Closed before the hook is told, so the descriptor is already given up when -1 is reported.
  close();
  if (settings_->options.connectionsChanged) settings_->options.connectionsChanged(-1);
}

std::optional<Error> authReplyError(const Reply& reply) {
  if (reply.kind == Reply::Kind::error) return makeError(reply.text);
  // Only a status reply counts as success; a bulk string holding "OK" is refused too.
  if (reply.kind != Reply::Kind::status || reply.text != "OK")
    return makeError(fmt::format("redis: unexpected {} reply to AUTH", kindName(reply.kind)));
  return std::nullopt;
}

asio::awaitable<Expected<std::unique_ptr<Connection>>> Connection::open(asio::any_io_executor executor,
                                                                        std::shared_ptr<const Settings> settings,
                                                                        std::size_t maxStringBytes) {
  // `settings` is copied, not moved, into the call because the password is still needed below.
  auto connection = co_await dial(std::move(executor), settings, maxStringBytes);
  if (!connection || settings->password.empty()) co_return connection;
  auto auth = EncodedCommand::encode({"AUTH", settings->password});
  if (!auth) co_return auth.error();
  // `auth` stays in this frame, which keeps its bytes alive through the exchange. On each failure
  // return below, the connection is destroyed and its socket closed.
  auto reply = co_await (*connection)->roundTrip(auth->buffer());
  if (!reply) co_return reply.error();
  if (auto refused = authReplyError(*reply)) co_return std::move(*refused);
  co_return connection;
}

asio::awaitable<Expected<std::unique_ptr<Connection>>> Connection::dial(asio::any_io_executor executor,
                                                                        std::shared_ptr<const Settings> settings,
                                                                        std::size_t maxStringBytes) {
  // A malformed address was stored with the settings at construction; it surfaces here, on every
  // attempt to dial.
  if (!settings->address) co_return settings->address.error();
  // Refers into `settings`, which therefore must not be moved from until the last statement.
  const Address& address = *settings->address;
  std::string peer = describe(address);
  Socket socket(executor);

  if (const auto* local = std::get_if<UnixAddress>(&address)) {
    auto endpoint = localEndpoint(local->path);
    if (!endpoint) co_return endpoint.error();
    auto [ec] = co_await socket.async_connect(*endpoint, nothrow);
    if (ec) co_return connectError(peer, ec);
  } else {
    const auto& tcp = std::get<TcpAddress>(address);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    boost::system::error_code notLiteral;
    const auto literal = asio::ip::make_address(tcp.host, notLiteral);
    if (!notLiteral) {
      // Every subscription dials anew: an address needs no trip through the resolver's thread.
      endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(tcp.port)));
    } else {
      asio::ip::tcp::resolver resolver(executor);
      auto [resolveError, results] = co_await resolver.async_resolve(tcp.host, tcp.port, nothrow);
      if (resolveError) {
        co_return makeError(fmt::format("redis: resolving {}: {}", tcp.host, resolveError.message()));
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // Starts as a failure, so an empty endpoint list is reported as an error and does not pass for
    // a connected socket.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
      boost::system::error_code ignored;
      socket.close(ignored);  // a failed attempt leaves the socket open for its own family
      auto [ec] = co_await socket.async_connect(endpoint, nothrow);
      last = ec;
      if (!ec) break;
    }
    if (last) co_return connectError(peer, last);
    boost::system::error_code ignored;
    // A failure to set this is ignored because it costs only delay, not correctness.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);  // commands are small and awaited
  }

  // The connection holds the settings from here on.
  co_return std::unique_ptr<Connection>(
      new Connection(std::move(socket), std::move(peer), maxStringBytes, std::move(settings)));
}

asio::awaitable<Expected<void>> Connection::write(asio::const_buffer bytes) {
  // async_write continues until everything is sent or an error occurs, so the count adds nothing
  // to the error code.
  auto [ec, written] = co_await asio::async_write(socket_, bytes, nothrow);
  (void)written;
  if (ec) co_return ioError("writing to", ec);
  co_return Expected<void>();
}

asio::awaitable<Expected<Reply>> Connection::read() {
  for (;;) {
    // The parser is asked before the socket, because one read may bring several replies. If
    // "+OK\r\n:1\r\n" arrives together, the second call returns 1 from the buffer; reading first
    // could wait forever.
    auto next = reader_.next();
    if (!next) co_return next.error();
    if (*next) co_return std::move(**next);
    auto [ec, size] = co_await socket_.async_read_some(asio::buffer(input_), nothrow);
    if (ec == asio::error::eof) co_return makeError(fmt::format("redis: {} closed the connection", peer_));
    if (ec) co_return ioError("reading from", ec);
    // A reply larger than the input buffer takes several rounds: 40000 bytes need at least three
    // reads of 16384.
    auto fed = reader_.feed(input_.data(), size);
    if (!fed) co_return fed.error();
  }
}

asio::awaitable<Expected<Reply>> Connection::roundTrip(asio::const_buffer command) {
  auto written = co_await write(command);
  if (!written) co_return written.error();
  // Takes the next reply in the stream, so no earlier reply may still be outstanding.
  co_return co_await read();
}

bool Connection::isQuietAndOpen() {
  if (!socket_.is_open()) return false;
  char byte = 0;
  // Gives 0 when the server has closed, 1 when a byte is waiting, and -1 with EAGAIN when the line
  // is quiet, the only good answer. A waiting byte would be taken for the reply to the next
  // command. Peeking leaves it in place.
  const auto peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::cancel() noexcept {
  boost::system::error_code ignored;
  // Pending operations end with operation_aborted, but the socket stays open.
  socket_.cancel(ignored);
}

void Connection::close() noexcept {
  boost::system::error_code ignored;
  // Closing a socket that is already closed does no harm, so the destructor can call this after an
  // explicit close().
  socket_.close(ignored);
}

Error Connection::ioError(std::string_view doing, const boost::system::error_code& ec) const {
  return makeError(fmt::format("redis: {} {}: {}", doing, peer_, ec.message()));
}

}  // namespace tavo::redis
