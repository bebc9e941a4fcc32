#pragma once
// The connection loop the server runs for every accepted socket, on its own so that code bringing
// its own connected socket (the connection fuzz target, over a socket pair) runs the very same
// loop.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"

namespace tavo::http {

// Told when each connection the loop serves begins and ends, for instrumentation. Both calls
// are made on the connection's own thread; they must neither block nor throw.
class ConnectionObserver {
 public:
  virtual void opened() noexcept = 0;
  virtual void closed() noexcept = 0;

 protected:
  ~ConnectionObserver() = default;
};

// Serves the socket's requests one after another, keep-alive permitting, and returns once the
// connection is done; the socket is closed by then. Handler failures are caught, logged and end
// the connection; malformed requests get their error answer and end it too. The handler is
// shared so that it outlives every connection still using it; so must the observer, if any.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Handler> handler,
                                             ConnectionObserver* observer = nullptr);

}  // namespace tavo::http
