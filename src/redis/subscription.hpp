#pragma once
// One subscription to one channel, on a connection of its own.
//
// Thread-safety: a Subscription belongs to the coroutine that made it; only that coroutine calls
// receive() and close(), one call at a time. Its socket lives on that coroutine's executor.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tavo::redis {

struct Settings;
class Connection;
class Client;

class Subscription {
 public:
  // Subscribed to nothing, like a closed one (co_spawn needs default-constructible results).
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();  // closes the connection, which ends the subscription on the server

  // The payload of the next published message. Confirmations and PING replies are skipped.
  // Waits without a time limit and sends nothing while it waits. Fails on an error reply, any
  // other unexpected reply, or a broken connection; the connection is then dropped and a later
  // receive() connects and subscribes again. When the subscription has no connection (because
  // subscribing failed, or after a failure) it first connects and subscribes, and reports that
  // failure if it fails again.
  boost::asio::awaitable<Result<std::string>> receive();

  // Ends the subscription now and closes its connection; receive() then fails. Idempotent.
  void close() noexcept;

 private:
  friend class Client;

  Subscription(boost::asio::any_io_executor executor, std::shared_ptr<const Settings> settings,
               std::string channel);

  // Dials, authenticates and writes SUBSCRIBE, within the connect time limit. The confirmation
  // is left for receive() to skip.
  boost::asio::awaitable<Result<void>> connect();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Settings> settings_;
  std::string channel_;
  std::unique_ptr<Connection> connection_;  // absent until connected, and after a failure
  bool closed_ = true;
};

}  // namespace tavo::redis
