#pragma once
// One libpq connection driven without blocking: its socket is awaited through Asio on the
// executor of the coroutine that uses it. Private to the pool.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "pg/database.hpp"
#include "pg/rows.hpp"

struct pg_conn;  // libpq's PGconn

namespace tavo::pg {

// Used by one coroutine at a time (the pool hands it out exclusively).
class Connection {
 public:
  // Connects with PQconnectStartParams/PQconnectPoll. The string goes in as an expanded "dbname",
  // so both connection string forms work; the client encoding is forced to UTF-8 after it.
  static boost::asio::awaitable<Expected<std::unique_ptr<Connection>>> connect(std::string connectionString);

  // Runs one statement and reads all of its results. Any failure of the exchange itself (not of
  // the statement) marks the connection broken. The arguments belong to the awaiting frame.
  // `checkFirst`, for a connection that sat idle: it is first looked at (aliveAfterIdling), and
  // a connection the server has left fails without sending anything.
  boost::asio::awaitable<Expected<Rows>> execute(const std::string& sql, const Parameters& params,
                                                 bool checkFirst = false);

  // Whether the last execute() failed because the connection was broken before any byte of its
  // statement was handed to the socket: the server cannot have seen it, so it may be sent again
  // elsewhere.
  bool failedBeforeSending() const noexcept { return failedBeforeSending_; }

  // Whether the pool may keep it: nothing broke and no transaction was left open.
  bool reusable() const noexcept;

  // For a connection that sat idle: reusable, and the server has neither closed it nor sent
  // anything unasked (as it does when it shuts down). Costs one non-blocking recv(2).
  bool aliveAfterIdling() const noexcept;

 private:
  struct Finish {
    void operator()(pg_conn* connection) const noexcept;
  };

  explicit Connection(pg_conn* connection) noexcept;

  std::unique_ptr<pg_conn, Finish> connection_;
  bool broken_ = false;
  bool failedBeforeSending_ = false;
};

}  // namespace tavo::pg
