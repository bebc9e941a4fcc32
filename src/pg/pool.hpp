#pragma once
// The connections behind one Database handle. Safe from every thread: a mutex guards the idle
// list, the count of open connections and the queue of waiting statements; it is never held
// across a suspension or around a call into libpq that touches the network.
//
// With a maximum idle time, a timer on the loop of the statement that last left a connection idle
// closes idle connections as they pass it, so a quiet service lets them go without any statement
// coming by; the timer holds the pool weakly.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "pg/connection.hpp"
#include "pg/database.hpp"

namespace tavo::pg {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string connectionString, PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Borrows a connection (reusing an idle one, opening one, or waiting for one when the pool is
  // capped), runs the statement on it and gives it back. The pool is held by the coroutine, so
  // it outlives every statement in flight.
  static boost::asio::awaitable<Expected<Rows>> run(std::shared_ptr<Pool> pool, std::string sql, Parameters params);

 private:
  // What the pool hands a statement: a connection, or the right to open one.
  struct Grant {
    std::unique_ptr<Connection> connection;
    bool fromIdle = false;  // sat in the pool, so check it before use
    bool mustWait = false;  // neither: the statement queues
  };

  struct Waiter {
    boost::asio::any_io_executor executor;  // tracks work, so the io_context waits with us
    boost::asio::any_completion_handler<void(Grant)> handler;
  };

  using Clock = std::chrono::steady_clock;

  // Gives the connection back when the statement is done with it, on every path.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection, bool fromIdle,
          boost::asio::any_io_executor executor) noexcept;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection& connection() const noexcept { return *connection_; }
    bool fromIdle() const noexcept { return fromIdle_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
    bool fromIdle_;
    boost::asio::any_io_executor executor_;
  };

  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  using Closing = std::vector<std::unique_ptr<Connection>>;

  // `fresh`: never an idle connection; one is closed to make room when the cap leaves none.
  static boost::asio::awaitable<Expected<Lease>> acquire(std::shared_ptr<Pool> pool, bool fresh,
                                                         boost::asio::any_io_executor executor);
  Grant takeLocked(bool fresh, Closing& closing);
  boost::asio::awaitable<Grant> waitForGrant(bool fresh);
  // Takes back a connection; a null or unusable one is closed and frees its place. `executor` is
  // where the idle timer runs, should one be needed.
  void giveBack(std::unique_ptr<Connection> connection, const boost::asio::any_io_executor& executor) noexcept;
  // Moves the idle connections past the maximum idle time to `closing`.
  void expireLocked(Clock::time_point now, Closing& closing);
  // Notes the connections in use now; the idle bound that follows from what was in use lately.
  void noteUseLocked(Clock::time_point now);
  std::size_t idleBoundLocked() const noexcept;
  static boost::asio::awaitable<void> closeExpired(std::weak_ptr<Pool> pool);

  const std::string connectionString_;
  const PoolOptions options_;

  std::mutex mutex_;
  std::deque<Idle> idle_;       // most recently used last
  std::size_t open_ = 0;        // connections in use, idle or being opened
  std::deque<Waiter> waiters_;  // only while the cap is reached and none idle
  bool timerRunning_ = false;   // closeExpired() is under way
  // The most connections in use at once in the window under way and in the one before it.
  std::size_t peakNow_ = 0;
  std::size_t peakBefore_ = 0;
  Clock::time_point windowStarted_ = Clock::now();
};

}  // namespace tavo::pg
