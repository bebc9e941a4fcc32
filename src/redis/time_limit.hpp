#pragma once
// Bounds an operation in time: whichever finishes first, the operation or the timer, wins and the
// other is cancelled. The loser is awaited to its end, so whatever the operation uses must stay
// alive until this returns.

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"

namespace tavo::redis {

// `what` names the operation in the failure: "connecting to localhost:6379".
template <class T>
boost::asio::awaitable<Expected<T>> withTimeLimit(std::chrono::milliseconds limit,
                                                  boost::asio::awaitable<Expected<T>> operation, std::string what) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (auto* finished = std::get_if<0>(&outcome)) co_return std::move(*finished);
  co_return makeError(fmt::format("redis: {}: no answer within {} ms", what, limit.count()));
}

}  // namespace tavo::redis
