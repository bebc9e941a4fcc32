#include "pg/database.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pg/pool.hpp"

namespace tavo::pg {
namespace asio = boost::asio;

Database::Database(std::shared_ptr<Pool> pool) noexcept : pool_(std::move(pool)) {}

asio::awaitable<Expected<Rows>> Database::query(std::string_view sql, Parameters params) const {
  auto pool = pool_;
  std::string text(sql);
  const auto executor = co_await asio::this_coro::executor;
  // A coroutine of its own, awaited through an empty cancellation slot: cancelling the caller
  // cannot cut the protocol exchange short and leave the connection half-way through it.
  co_return co_await asio::co_spawn(executor, Pool::run(std::move(pool), std::move(text), std::move(params)),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

PoolStats Database::poolStats() const { return pool_->stats(); }

Expected<Database> open(std::string_view driver, std::string connectionString, PoolOptions options) {
  if (driver != "postgres") return makeError(fmt::format("unknown database driver \"{}\"", driver));
  return Database(std::make_shared<Pool>(std::move(connectionString), options));
}

}  // namespace tavo::pg
