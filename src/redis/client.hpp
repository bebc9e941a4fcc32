#pragma once
// The asynchronous client: a pool of command connections and a connection per subscription.
//
// Thread-safety: one Client serves the whole process; every member may be called concurrently
// from coroutines on any thread or strand. The client must outlive every operation started on
// it (a Subscription does not depend on it). Nothing is dialled until an operation needs it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/options.hpp"
#include "redis/reply.hpp"
#include "redis/subscription.hpp"
#include "redis/warm_supply.hpp"

namespace tavo::redis {

class Client {
 public:
  // `address`: "" for localhost:6379, "host:port", "[v6 address]:port", or a Unix socket path
  // beginning with "/". A non-empty `password` is sent with AUTH, as its only argument, first on
  // every new connection; nothing else is ever sent before the first command. Pool connections'
  // sockets live on `executor`, whose execution context must outlive the client.
  Client(boost::asio::any_io_executor executor, std::string address, std::string password, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // RPUSH key element: the list's new length.
  boost::asio::awaitable<Expected<long long>> rpush(std::string key, std::string element);

  // Any command that has exactly one reply, such as ["LRANGE", "key", "0", "-1"]. An error reply
  // is a failure carrying the server's message; error replies nested in arrays stay as they are.
  // Commands that would leave state on the pooled connection (SUBSCRIBE and its kin, MONITOR,
  // MULTI, WATCH, SELECT, HELLO, AUTH, RESET, QUIT, CLIENT REPLY, ...) are refused unsent.
  boost::asio::awaitable<Expected<Reply>> command(std::vector<std::string> args);

  // The same with the arguments spelled out: command("LRANGE", key, "0", "-1"). Handy inside
  // coroutines, where GCC 12 cannot compile a braced list in a co_await expression.
  template <class... Args>
  requires(sizeof...(Args) > 0 && (std::is_convertible_v<const Args&, std::string_view> &&
                                   ...)) boost::asio::awaitable<Expected<Reply>> command(const Args&... args) {
    return command(std::vector<std::string>{std::string(std::string_view(args))...});
  }

  // SUBSCRIBE channel on a new connection, written before this returns; the confirmation is not
  // awaited. The connection comes dialled already from the calling loop's supply when it has one
  // (warm_supply.hpp), and is never used for anything else. Reports no failure: when connecting or writing fails, the first receive() tries
  // again and reports the failure then. The subscription's socket lives on the executor of the
  // calling coroutine.
  boost::asio::awaitable<Subscription> subscribe(std::string channel);

 private:
  // The calling loop's supply of connections dialled ahead for subscriptions.
  WarmSupply& supplyFor(const boost::asio::any_io_executor& executor);

  // An idle connection that still looks alive, or a new one within the connect time limit.
  boost::asio::awaitable<Expected<std::unique_ptr<Connection>>> acquire();
  std::unique_ptr<Connection> takeIdle();
  // Keeps a connection whose last reply came back whole, while the idle bound allows.
  void release(std::unique_ptr<Connection> connection);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Settings> settings_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_; the warmest at the back
  // One per event loop that has subscribed, by its execution context; guarded by mutex_.
  std::vector<std::pair<const void*, std::unique_ptr<WarmSupply>>> supplies_;
};

}  // namespace tavo::redis
