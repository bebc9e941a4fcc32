/*
 * Lends connections to statements: run() acquires a lease, executes on it, and the lease's
 * destructor returns the connection through giveBack(). The state they share is the idle list, the
 * waiter queue and open_, which counts places, not just live connections: a place is taken before
 * dialling starts and passes on uncounted when a connection changes hands. Methods ending in
 * Locked need mutex_ held by their caller. They put connections to be closed into a list that
 * outlives the lock, so no other statement waits on the mutex while libpq closes a socket.
 */
#include "pg/pool.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo::pg {
namespace asio = boost::asio;

Pool::Pool(std::string connectionString, PoolOptions options)
    : connectionString_(std::move(connectionString)), options_(options) {}

Pool::~Pool() = default;

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection, bool fromIdle,
                   asio::any_io_executor executor) noexcept
    : pool_(std::move(pool)), connection_(std::move(connection)), fromIdle_(fromIdle), executor_(std::move(executor)) {}

Pool::Lease::~Lease() {
  // A lease that was moved from holds null and returns nothing, so each connection is given back
  // once.
  if (connection_) pool_->giveBack(std::move(connection_), executor_);
}

asio::awaitable<Expected<Rows>> Pool::run(std::shared_ptr<Pool> pool, std::string sql, Parameters params) {
  const auto executor = co_await asio::this_coro::executor;
  // The second try only follows an idle connection found closed before anything was sent, and it
  // takes a fresh one: after a server restart every idle connection is likely dead alike.
  for (bool fresh = false;; fresh = true) {
    auto lease = co_await acquire(pool, fresh, executor);
    if (!lease) co_return lease.error();
    auto rows = co_await lease->connection().execute(sql, params, lease->fromIdle());
    // On a retry the lease is destroyed at the end of this pass, so the broken connection has
    // freed its place before the next acquire(). With a cap of 1 the second try would otherwise
    // wait for itself.
    if (rows || fresh || !lease->fromIdle() || !lease->connection().failedBeforeSending()) co_return rows;
  }
}

void Pool::expireLocked(Clock::time_point now, Closing& closing) {
  if (options_.maxIdleTime <= Clock::duration::zero()) return;
  // Connections are appended as they come back, so the oldest is in front and the scan can stop at
  // the first that is still young enough.
  while (!idle_.empty() && now - idle_.front().since >= options_.maxIdleTime) {
    closing.push_back(std::move(idle_.front().connection));
    idle_.pop_front();
    --open_;
  }
}

void Pool::noteUseLocked(Clock::time_point now) {
  if (!options_.idleFollowsUse) return;
  const Clock::duration window = options_.maxIdleTime > Clock::duration::zero() ? options_.maxIdleTime
                                                                                : std::chrono::minutes(1);
  if (now - windowStarted_ >= window) {
    // With a window of 60 s and a peak of 8, a call 70 s after the window started keeps 8 as the
    // previous peak; a call after 130 s finds it too old and records 0.
    peakBefore_ = now - windowStarted_ >= 2 * window ? 0 : peakNow_;
    peakNow_ = 0;
    windowStarted_ = now;
  }
  // Runs after the grant has updated open_ and idle_, so the difference includes the statement now
  // being served.
  peakNow_ = std::max(peakNow_, open_ - idle_.size());
}

std::size_t Pool::idleBoundLocked() const noexcept {
  if (!options_.idleFollowsUse) return options_.maxIdle;
  return std::max({options_.maxIdle, peakNow_, peakBefore_});
}

Pool::Grant Pool::takeLocked(bool fresh, Closing& closing) {
  const auto now = Clock::now();
  expireLocked(now, closing);
  Grant grant;
  if (!fresh && !idle_.empty()) {
    // Taking the most recently used one leaves the others to age at the front, where
    // expireLocked() finds them.
    grant.connection = std::move(idle_.back().connection);
    grant.fromIdle = true;
    idle_.pop_back();
  } else if (options_.maxOpen == 0 || open_ < options_.maxOpen) {
    // The place is counted before the connection exists, so statements dialling at the same time
    // cannot together exceed the cap.
    ++open_;
  } else if (!idle_.empty()) {
    // Capped and asked for a fresh one: the coldest idle connection gives up its place.
    closing.push_back(std::move(idle_.front().connection));
    // open_ stays unchanged: the closed connection's place goes to the one about to be opened.
    idle_.pop_front();
  } else {
    grant.mustWait = true;
  }
  if (!grant.mustWait) noteUseLocked(now);
  return grant;
}

asio::awaitable<Expected<Pool::Lease>> Pool::acquire(std::shared_ptr<Pool> pool, bool fresh,
                                                     asio::any_io_executor executor) {
  Grant grant;
  {
    Closing closing;  // closed after the lock is let go
    std::lock_guard lock(pool->mutex_);
    grant = pool->takeLocked(fresh, closing);
  }
  if (grant.mustWait) grant = co_await pool->waitForGrant(fresh);
  // A grant without a connection, whether immediate or after waiting, is a place already counted,
  // and the code below dials for it.
  if (grant.connection) co_return Lease(pool, std::move(grant.connection), grant.fromIdle, executor);

  auto made = co_await Connection::connect(pool->connectionString_);
  if (!made) {
    // Returning null releases the place taken for this attempt, or passes it to a waiter, which
    // then dials for itself.
    pool->giveBack(nullptr, executor);
    co_return made.error();
  }
  co_return Lease(pool, std::move(*made), false, executor);
}

asio::awaitable<Pool::Grant> Pool::waitForGrant(bool fresh) {
  // The initiation runs once the coroutine is suspended, and looks again under the lock: a
  // connection may have come back since the caller looked.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Grant)>(
      [this, fresh](auto handler) {
        Closing closing;
        std::unique_lock lock(mutex_);
        // This second look and the queueing below share one lock, so a connection returned in
        // between cannot be missed and leave the statement waiting.
        Grant grant = takeLocked(fresh, closing);
        auto executor = asio::get_associated_executor(handler);
        if (!grant.mustWait) {
          lock.unlock();
          // Posted, not called, so the coroutine does not resume inside its own initiation.
          asio::post(executor, [handler = std::move(handler), grant = std::move(grant)]() mutable {
            std::move(handler)(std::move(grant));
          });
          return;
        }
        waiters_.push_back(
            Waiter{asio::prefer(executor, asio::execution::outstanding_work.tracked), std::move(handler)});
      },
      asio::use_awaitable);
}

void Pool::giveBack(std::unique_ptr<Connection> connection, const asio::any_io_executor& executor) noexcept {
  const bool keep = connection && connection->reusable();
  Closing closing;  // closed after the lock is let go
  std::optional<Waiter> woken;
  Grant grant;
  bool startTimer = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    expireLocked(now, closing);
    if (!waiters_.empty()) {
      // The connection, or its place, passes straight to the longest waiter.
      woken.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
      if (keep) {
        // fromIdle stays false: the connection comes straight from another statement and is used
        // without the idle check.
        grant.connection = std::move(connection);
      } else {
        closing.push_back(std::move(connection));
      }
    } else if (keep && idle_.size() < idleBoundLocked()) {
      idle_.push_back(Idle{std::move(connection), now});
      // The flag is set under the lock, so of several threads returning connections only one
      // starts the timer.
      if (options_.maxIdleTime > Clock::duration::zero() && !timerRunning_) timerRunning_ = startTimer = true;
    } else {
      --open_;
      closing.push_back(std::move(connection));
    }
  }
  if (woken) {
    // The waiter may belong to another loop than the statement giving back, so it resumes on its
    // own executor.
    asio::post(woken->executor, [handler = std::move(woken->handler), grant = std::move(grant)]() mutable {
      std::move(handler)(std::move(grant));
    });
  }
  if (startTimer) asio::co_spawn(executor, closeExpired(weak_from_this()), asio::detached);
}

asio::awaitable<void> Pool::closeExpired(std::weak_ptr<Pool> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The strong reference lasts only for this block, so a sleeping timer does not keep the pool
      // alive. It is declared before the lock, so the mutex still exists when it is released.
      const auto pool = weak.lock();
      if (!pool) co_return;
      Closing closing;  // declared first: closed after the lock is let go
      std::lock_guard lock(pool->mutex_);
      pool->expireLocked(Clock::now(), closing);
      if (pool->idle_.empty()) {
        // Cleared under the same lock that saw the list empty, so the next connection to go idle
        // starts a new timer.
        pool->timerRunning_ = false;
        co_return;
      }
      // If the front connection is borrowed before then, the timer wakes, finds nothing due and
      // sets itself for the new front.
      timer.expires_at(pool->idle_.front().since + pool->options_.maxIdleTime);
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tavo::pg
