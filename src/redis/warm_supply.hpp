#pragma once
// Connections for subscriptions, dialled before anyone asks, so that an upload that subscribes
// pays for one write (AUTH, when a password is set, and SUBSCRIBE together) and not for a connect
// and an AUTH round trip first. A waiting connection has sent nothing at all.
//
// Each connection is handed out once, for one subscription, and never comes back: a subscription
// keeps a connection of its own, and one that has carried a subscription is never reused. The
// supply dials nothing until the first connection is asked of it; after each one handed out it
// dials in the background up to its target, one connection at a time. A connection that the
// server closes (or writes to) while it waits is closed at once; one that waited longer than a
// minute is dropped instead of handed out. A failed dial stops the refill until the next
// connection is asked for.
//
// One supply per event loop: the sockets live on its executor. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "redis/connection.hpp"

namespace tavo::redis {

class WarmSupply {
 public:
  WarmSupply(boost::asio::any_io_executor executor, std::shared_ptr<const Settings> settings, std::size_t target);
  WarmSupply(const WarmSupply&) = delete;
  WarmSupply& operator=(const WarmSupply&) = delete;
  // Closes what waits; a refill under way stops with its dial.
  ~WarmSupply();

  // A warm connection, or null when there is none (the caller dials its own); either way the
  // refill starts when the supply is below its target.
  std::unique_ptr<Connection> take();

  // How many wait now (tests).
  std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Warm {
    std::unique_ptr<Connection> connection;
    Clock::time_point dialled;
    std::uint64_t serial = 0;  // names it to its watch, which outlives it
  };
  struct State {
    boost::asio::any_io_executor executor;
    std::shared_ptr<const Settings> settings;
    std::size_t target;
    mutable std::mutex mutex;
    std::vector<Warm> warm;  // guarded by mutex; the freshest at the back
    bool refilling = false;  // guarded by mutex
    std::uint64_t serials = 0;  // guarded by mutex
    bool closed = false;        // guarded by mutex: the supply is gone
  };

  // Under the state's lock: a warm connection joins the supply and is watched from then on.
  static void keep(const std::shared_ptr<State>& state, std::unique_ptr<Connection> connection);

  // Holds the state by its own reference: a refill under way outlives the supply.
  static boost::asio::awaitable<void> refill(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace tavo::redis
