#pragma once
// The client's own settings. The defaults suit a server on the same network; the service keeps
// them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavo::redis {

struct Options {
  // Dialling and authenticating one new connection (pool and subscriptions alike). Name
  // resolution runs inside this span but can only be bounded by the system resolver itself.
  std::chrono::milliseconds connectTimeout{5000};
  // Writing one command on a pool connection and reading its reply. Receiving on a subscription
  // has no time limit.
  std::chrono::milliseconds commandTimeout{10000};
  // Idle pool connections kept open for reuse; more may be open while busy.
  std::size_t maxIdleConnections = 8;
  // Connections each event loop keeps dialled ahead for new subscriptions (nothing sent on them
  // yet), once it has subscribed at all; 0 dials each subscription's connection when it is made.
  // Off by default: measured at 64 concurrent uploads it saved nothing (the dial on loopback is
  // a small part of an upload's time in the loop), and it holds descriptors while idle.
  std::size_t warmSubscriptionConnections = 0;
  // The longest message a subscription receives (and the longest string or line of anything
  // else read on its connection). A longer one fails the receive as soon as its length is read,
  // before its bytes are: every waiting upload reads every message, so without a bound one large
  // PUBLISH costs its size once per subscription.
  std::size_t maxMessageBytes = std::size_t{1} << 20;
  // Told +1 when a connection (pool or subscription) is established and -1 when it closes, on
  // the thread doing either; for instrumentation. Must be safe from any thread and not throw.
  std::function<void(std::int64_t change)> connectionsChanged;
};

}  // namespace tavo::redis
