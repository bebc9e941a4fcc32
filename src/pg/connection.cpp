#include "pg/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "pg/message.hpp"

namespace tavo::pg {
namespace asio = boost::asio;
using WaitType = asio::posix::descriptor_base::wait_type;

namespace {

// Every message of libpq or the server becomes an Error here, and only here: on one line, so
// each caller can log or return it as it is.
Error failure(std::string_view message) {
  std::string text = oneLine(message);
  if (text.empty()) text = "the database connection failed without a message";
  return makeError(std::move(text));
}

Error connectionFailure(const PGconn* connection) { return failure(PQerrorMessage(connection)); }

Error waitFailure(const boost::system::error_code& error) {
  return makeError(fmt::format("could not wait on the database connection: {}", error.message()));
}

// Notices and warnings the server sends are dropped: this client logs nothing.
void ignoreNotice(void*, const char*) {}

// Watches a socket that libpq owns. The descriptor is released, never closed, and lives only as
// long as one exchange: libpq may swap sockets while connecting, and a connection resting in the
// pool must not stay registered with a reactor whose io_context could go away first.
class SocketWatch {
 public:
  SocketWatch(const asio::any_io_executor& executor, int socket) : descriptor_(executor) {
    if (socket < 0) {
      error_ = asio::error::bad_descriptor;
    } else {
      descriptor_.assign(socket, error_);
    }
  }

  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  ~SocketWatch() {
    if (descriptor_.is_open()) descriptor_.release();
  }

  asio::awaitable<boost::system::error_code> wait(WaitType type) {
    if (error_) co_return error_;
    auto [error] = co_await descriptor_.async_wait(type, asio::as_tuple(asio::use_awaitable));
    co_return error;
  }

  // Readable or writable, whichever comes first; returns whether it was readable.
  asio::awaitable<Expected<bool>> waitEither() {
    if (error_) co_return waitFailure(error_);
    auto [order, readError, writeError] = co_await asio::experimental::make_parallel_group(
                                              descriptor_.async_wait(WaitType::wait_read, asio::deferred),
                                              descriptor_.async_wait(WaitType::wait_write, asio::deferred))
                                              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool readable = order[0] == 0;
    const auto& error = readable ? readError : writeError;
    if (error) co_return waitFailure(error);
    co_return readable;
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  boost::system::error_code error_;
};

}  // namespace

void Connection::Finish::operator()(pg_conn* connection) const noexcept { PQfinish(connection); }

Connection::Connection(pg_conn* connection) noexcept : connection_(connection) {}

asio::awaitable<Expected<std::unique_ptr<Connection>>> Connection::connect(std::string connectionString) {
  // Entries after "dbname" override what the expanded string says; entries before it only fill
  // in what the string leaves out.
  const char* const keywords[] = {"fallback_application_name", "dbname", "client_encoding", nullptr};
  const char* const values[] = {"tavo", connectionString.c_str(), "UTF8", nullptr};
  std::unique_ptr<Connection> connection(new Connection(PQconnectStartParams(keywords, values, 1)));
  PGconn* conn = connection->connection_.get();
  if (conn == nullptr) co_return makeError("out of memory while connecting to the database");
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  if (PQstatus(conn) == CONNECTION_BAD) co_return connectionFailure(conn);

  const auto executor = co_await asio::this_coro::executor;
  // Before the first poll, behave as if it had asked to wait for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) co_return connectionFailure(conn);
    {
      // A fresh watch for each step: the socket can change between polls (several hosts or
      // addresses are tried in turn), and it must be released before libpq closes it.
      SocketWatch watch(executor, PQsocket(conn));
      if (const auto error = co_await watch.wait(status == PGRES_POLLING_READING ? WaitType::wait_read
                                                                                 : WaitType::wait_write)) {
        co_return waitFailure(error);
      }
    }
    status = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0) co_return connectionFailure(conn);

  // Time values are read in the ISO style. A server or role configured otherwise is overridden
  // for this session; the startup report tells whether that costs a round trip.
  const char* dateStyle = PQparameterStatus(conn, "DateStyle");
  if (dateStyle == nullptr || !std::string_view(dateStyle).starts_with("ISO")) {
    auto set = co_await connection->execute("SET DateStyle TO ISO", {});
    if (!set) co_return set.error();
  }
  co_return connection;
}

asio::awaitable<Expected<Rows>> Connection::execute(const std::string& sql, const Parameters& params, bool checkFirst) {
  PGconn* conn = connection_.get();
  failedBeforeSending_ = false;
  // Nothing between this look and the send below suspends, so only a close that crosses the
  // statement on the wire goes unseen here; that one fails the statement as sent.
  if ((checkFirst && !aliveAfterIdling()) || PQstatus(conn) != CONNECTION_OK) {
    broken_ = true;
    failedBeforeSending_ = true;
    co_return makeError("the database connection was closed before the statement was sent");
  }
  if (params.size() > INT_MAX) co_return makeError("too many statement parameters");
  std::vector<const char*> values;
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // libpq reads text parameters as C strings, so a NUL would cut the value short without a
    // word ("abc\0x" would name the row "abc"). Text cannot hold a NUL: refuse it as the server
    // refuses one. The connection stays usable, as nothing was sent.
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      co_return makeError(fmt::format("invalid byte sequence for encoding \"UTF8\": 0x00 in parameter ${}", i + 1));
    }
    values.push_back(params[i] ? params[i]->c_str() : nullptr);
  }

  // Text parameters and results, types inferred by the server; the lengths and formats arrays may
  // be null for all-text values.
  if (PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                        0) == 0) {
    broken_ = true;
    co_return connectionFailure(conn);
  }

  SocketWatch watch(co_await asio::this_coro::executor, PQsocket(conn));
  // The server may answer before it has read everything, so input is taken in while waiting to
  // send more, as libpq asks.
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) {
      broken_ = true;
      co_return connectionFailure(conn);
    }
    const auto readable = co_await watch.waitEither();
    if (!readable) {
      broken_ = true;
      co_return readable.error();
    }
    if (*readable && PQconsumeInput(conn) == 0) {
      broken_ = true;
      co_return connectionFailure(conn);
    }
  }

  Rows rows;
  bool haveRows = false;
  std::optional<Error> statementFailure;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (const auto error = co_await watch.wait(WaitType::wait_read)) {
        broken_ = true;
        co_return waitFailure(error);
      }
      if (PQconsumeInput(conn) == 0) {
        broken_ = true;
        co_return connectionFailure(conn);
      }
    }
    PGresult* next = PQgetResult(conn);
    if (next == nullptr) break;
    Rows result(next);
    switch (PQresultStatus(next)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!haveRows) {
          rows = std::move(result);
          haveRows = true;
        }
        break;
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
      case PGRES_FATAL_ERROR:
        if (!statementFailure) {
          const char* message = PQresultErrorMessage(next);
          statementFailure = failure(*message != '\0' ? message : PQerrorMessage(conn));
        }
        break;
      default:
        // COPY and other streaming modes would never hand back the connection.
        broken_ = true;
        co_return makeError(fmt::format("unsupported result status {}", PQresStatus(PQresultStatus(next))));
    }
  }
  if (PQstatus(conn) != CONNECTION_OK) broken_ = true;
  if (statementFailure) co_return *statementFailure;
  co_return rows;
}

bool Connection::reusable() const noexcept {
  const PGconn* conn = connection_.get();
  return !broken_ && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

bool Connection::aliveAfterIdling() const noexcept {
  if (!reusable()) return false;
  char byte = 0;
  const ssize_t received = ::recv(PQsocket(connection_.get()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace tavo::pg
