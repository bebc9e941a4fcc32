#include "pg/pool.hpp"

#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo::pg {
namespace asio = boost::asio;

Pool::Pool(std::string connectionString, PoolOptions options)
    : connectionString_(std::move(connectionString)), options_(options) {}

Pool::~Pool() = default;

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection) noexcept
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Pool::Lease::~Lease() {
  if (connection_) pool_->giveBack(std::move(connection_));
}

asio::awaitable<Expected<Rows>> Pool::run(std::shared_ptr<Pool> pool, std::string sql, Parameters params) {
  auto lease = co_await acquire(pool);
  if (!lease) co_return lease.error();
  co_return co_await lease->connection().execute(sql, params);
}

PoolStats Pool::stats() {
  std::lock_guard lock(mutex_);
  return PoolStats{open_, idle_.size(), waits_, connects_};
}

Pool::Grant Pool::takeLocked() {
  Grant grant;
  if (!idle_.empty()) {
    grant.connection = std::move(idle_.back());
    grant.fromIdle = true;
    idle_.pop_back();
  } else if (options_.maxOpen == 0 || open_ < options_.maxOpen) {
    ++open_;
    ++connects_;
  } else {
    grant.mustWait = true;
  }
  return grant;
}

asio::awaitable<Expected<Pool::Lease>> Pool::acquire(std::shared_ptr<Pool> pool) {
  for (;;) {
    Grant grant;
    {
      std::lock_guard lock(pool->mutex_);
      grant = pool->takeLocked();
    }
    if (grant.mustWait) grant = co_await pool->waitForGrant();

    if (grant.connection) {
      if (grant.fromIdle && !grant.connection->aliveAfterIdling()) {
        // Closed by the server while it rested (a restart, an idle timeout): never reused.
        pool->giveBack(nullptr);
        continue;
      }
      co_return Lease(pool, std::move(grant.connection));
    }

    auto made = co_await Connection::connect(pool->connectionString_);
    if (!made) {
      pool->giveBack(nullptr);
      co_return made.error();
    }
    co_return Lease(pool, std::move(*made));
  }
}

asio::awaitable<Pool::Grant> Pool::waitForGrant() {
  // The initiation runs once the coroutine is suspended, and looks again under the lock: a
  // connection may have come back since the caller looked.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Grant)>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        Grant grant = takeLocked();
        auto executor = asio::get_associated_executor(handler);
        if (!grant.mustWait) {
          lock.unlock();
          asio::post(executor, [handler = std::move(handler), grant = std::move(grant)]() mutable {
            std::move(handler)(std::move(grant));
          });
          return;
        }
        ++waits_;
        waiters_.push_back(
            Waiter{asio::prefer(executor, asio::execution::outstanding_work.tracked), std::move(handler)});
      },
      asio::use_awaitable);
}

void Pool::giveBack(std::unique_ptr<Connection> connection) noexcept {
  const bool keep = connection && connection->reusable();
  std::unique_ptr<Connection> closing;  // closed after the lock is let go
  std::optional<Waiter> woken;
  Grant grant;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      // The connection, or its place, passes straight to the longest waiter.
      woken.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
      if (keep) {
        grant.connection = std::move(connection);
      } else {
        closing = std::move(connection);
      }
    } else if (keep && idle_.size() < options_.maxIdle) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
      closing = std::move(connection);
    }
  }
  if (woken) {
    asio::post(woken->executor, [handler = std::move(woken->handler), grant = std::move(grant)]() mutable {
      std::move(handler)(std::move(grant));
    });
  }
}

}  // namespace tavo::pg
