#pragma once
// One subscription to one channel, on a connection of its own.
//
// Thread-safety: a Subscription belongs to the coroutine that made it; only that coroutine calls
// receive() and close(), one call at a time. Its socket lives on that coroutine's executor.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/reply.hpp"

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
  // other unexpected reply, a message longer than Options::maxMessageBytes (refused once its
  // length is read, before its bytes are), or a broken connection; the connection is then
  // dropped, with whatever of that reply the server still sends, and a later receive() connects
  // and subscribes again (what is published in between does not reach it). When the subscription has no connection
  // (because subscribing failed, or after a failure) it first connects and subscribes, and reports that failure if it
  // fails again.
  boost::asio::awaitable<Expected<std::string>> receive();

  // Waits until the server has confirmed the subscription, so that whatever is published from
  // then on reaches it; receive() then has no confirmation left to skip. Needed before anything
  // that makes someone publish: a subscribe that was only written can still miss a message,
  // because the server may read a new connection's first command after commands that other
  // connections sent later. Reports no failure: an error reply or a broken connection is kept
  // for the next receive() to report, and a confirmation slower than the connect time limit is
  // left for receive() to skip. Does nothing without a connection, or once called or received.
  boost::asio::awaitable<void> confirm();

  // confirm() for a holder that must know the outcome before it relies on the subscription:
  // connects first when subscribing had failed, and reports that failure, an error reply, a
  // broken connection, or no confirmation within the connect time limit (the connection is then
  // dropped). A message that arrives first counts as confirmed and is kept for receive().
  boost::asio::awaitable<Expected<void>> confirmOrFail();

  // Ends the subscription now and closes its connection; receive() then fails. Idempotent.
  void close() noexcept;

 private:
  friend class Client;

  Subscription(boost::asio::any_io_executor executor, std::shared_ptr<const Settings> settings, std::string channel);

  // Dials (unless `warm` is a connection dialled already) and writes AUTH, when a password is
  // set, and SUBSCRIBE in one write, within the connect time limit. The replies are left for
  // confirm() and receive(): AUTH's is checked first, the confirmation skipped.
  boost::asio::awaitable<Expected<void>> connect(std::unique_ptr<Connection> warm = nullptr);
  // Checks the reply to the AUTH sent with SUBSCRIBE; false (and the connection dropped) when it
  // refused us, with the failure in `failure`.
  bool takeAuthReply(const Reply& reply, Error& failure);

  // How confirm() ended: confirmed (or a message came first), a failure kept in early_, the
  // time limit, or nothing to confirm.
  enum class Confirmation { confirmed, failed, slow, none };
  boost::asio::awaitable<Confirmation> awaitConfirmation();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Settings> settings_;
  std::string channel_;
  std::unique_ptr<Connection> connection_;      // absent until connected, and after a failure
  std::optional<Expected<std::string>> early_;  // what confirm() read for receive() to return
  bool confirming_ = true;                      // until confirm() or receive() has read
  bool authPending_ = false;                    // AUTH's reply comes before anything else
  bool closed_ = true;
};

}  // namespace tavo::redis
