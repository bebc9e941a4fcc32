#include "service/readiness.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::service {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The operation's failure, or its running out of time, as one line; empty when it succeeded.
template <class T>
asio::awaitable<std::string> failureWithin(asio::awaitable<Expected<T>> operation, std::string_view what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, Readiness::kCheckTimeLimit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (auto* finished = std::get_if<0>(&outcome)) {
    if (*finished) co_return std::string();
    const std::string& message = finished->error().message;
    // The Redis client's messages already begin with "redis: ".
    if (message.starts_with(fmt::format("{}: ", what))) co_return message;
    co_return fmt::format("{}: {}", what, message);
  }
  co_return fmt::format("{}: no answer within {} ms", what, Readiness::kCheckTimeLimit.count());
}

}  // namespace

Readiness::Readiness(asio::any_io_executor home, pg::Database database, redis::Client& redis)
    : home_(std::move(home)), database_(std::move(database)), redis_(redis), checked_(home_) {}

asio::awaitable<Readiness::Verdict> Readiness::check() {
  // Both at once: a dependency that does not answer costs the time limit once, not twice. The
  // statement runs on to its end even when the limit gives up on it (statements are never cut
  // short), which ties up one connection at most once a second.
  auto [database, redis] = co_await (failureWithin(database_.query("SELECT 1"), "database") &&
                                     failureWithin(redis_.command("PING"), "redis"));
  Verdict verdict;
  verdict.failures = database;
  if (!redis.empty()) verdict.failures += (verdict.failures.empty() ? "" : "\n") + redis;
  co_return verdict;
}

asio::awaitable<Readiness::Verdict> Readiness::current() {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - lastStarted_ < kCheckInterval) co_return *last_;
    if (!checking_) break;
    // A check is under way: wait for it rather than start another.
    co_await checked_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  checking_ = true;
  lastStarted_ = std::chrono::steady_clock::now();
  checked_.expires_at(asio::steady_timer::time_point::max());
  Verdict verdict = co_await check();
  // One log entry per change, not one per check.
  if (!last_ || last_->failures != verdict.failures) {
    if (!verdict.failures.empty())
      log::error(fmt::format("readyz: not ready: {}", log::escape(verdict.failures)));
    else if (last_)
      log::error("readyz: ready again");
  }
  last_ = verdict;
  checking_ = false;
  checked_.cancel();
  co_return verdict;
}

http::Handler Readiness::handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { return serve(w, r); };
}

asio::awaitable<void> Readiness::serve(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  if (draining_.load(std::memory_order_relaxed)) {
    w.writeHeader(503);
    w.write("draining");
    co_return;
  }
  const Verdict verdict = co_await asio::co_spawn(home_, current(), asio::use_awaitable);
  if (draining_.load(std::memory_order_relaxed)) {
    w.writeHeader(503);
    w.write("draining");
  } else if (!verdict.failures.empty()) {
    w.writeHeader(503);
    w.write(verdict.failures);
  } else {
    w.write("OK");
  }
}

}  // namespace tavo::service
