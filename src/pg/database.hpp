#pragma once
// An asynchronous PostgreSQL client: a handle over a pool of libpq connections, awaited through
// Asio. Opening checks only the driver name; connections are made when a statement needs one,
// from the connection string parsed afresh by libpq each time (URI or keyword=value form, the PG*
// environment variables and libpq's defaults all apply; the client encoding is always UTF-8).
// Sessions print times in the ISO style: a connection whose server or role says otherwise sets it
// for its session. libpq resolves host names itself, blocking while it does; a connection string
// that names an address or a Unix socket folder never waits on a resolver.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "pg/rows.hpp"

namespace tavo::pg {

// Positional text parameters $1, $2, ...; an empty optional is SQL null.
using Parameters = std::vector<std::optional<std::string>>;

struct PoolOptions {
  std::size_t maxIdle = 2;  // connections kept for reuse once their statement is done
  std::size_t maxOpen = 0;  // 0: no cap; otherwise statements wait for a connection to come free
  // An idle connection unused for this long is closed; zero: kept for as long as it stays open.
  std::chrono::steady_clock::duration maxIdleTime{};
  // Keep idle, beyond maxIdle, as many connections as were in use at once within the last
  // maxIdleTime (a minute when that is zero): a load that keeps that many busy finds them warm
  // instead of closing and reopening one for most statements.
  bool idleFollowsUse = false;
};

class Pool;

// A cheap, copyable handle; copies share one pool, which lives while any copy or any statement
// still running uses it. Safe to use from every thread at once.
class Database {
 public:
  explicit Database(std::shared_ptr<Pool> pool) noexcept;

  // Runs one statement through the extended protocol as an unnamed prepared statement: the server
  // infers the parameter types, values and results travel as text, and no value is ever spliced
  // into the text. The result is read in full and the connection goes back to the pool before
  // this returns. Failures (no connection, a broken one, a statement the server rejects) come
  // back as values with libpq's or the server's message.
  //
  // An idle connection is looked at just before the statement goes out on it: one the server has
  // closed meanwhile (a restart, an idle timeout) fails with nothing sent, and the statement is
  // tried once more on a fresh connection. A statement is never sent twice: once any of it may
  // have reached the server, its failure is the caller's, as it may have run.
  //
  // The statement runs to its end even if the awaiting coroutine is cancelled: it runs on a
  // coroutine of its own, which the caller's cancellation does not reach. The text is copied
  // before the first suspension; it only has to outlive the start of the co_await.
  boost::asio::awaitable<Expected<Rows>> query(std::string_view sql, Parameters params = {}) const;

 private:
  std::shared_ptr<Pool> pool_;
};

// Only the driver "postgres" is known; nothing is dialled and the string is not looked at here.
Expected<Database> open(std::string_view driver, std::string connectionString, PoolOptions options = {});

}  // namespace tavo::pg
