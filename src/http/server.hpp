#pragma once
// The HTTP/1.x server: an acceptor on one port of every local interface and one coroutine per
// connection, serving its requests one after another with keep-alive. No time-outs, no TLS.
//
// drain() ends it in order: no new connections, idle keep-alive connections closed, every request
// already under way served to its end with "Connection: close", and a call once the last
// connection is gone. What a client stalls is not bounded here; the caller's grace period is.
//
// A handler aborts its request by throwing. The connection loop then logs one entry on standard
// error (the client's address, the failure's text and the stack where it was made, at most
// 64 KiB), discards what it still holds of the response and closes the connection.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/io_pool.hpp"

namespace tavo::http {

class ConnectionTracker;

class Server {
 public:
  // Binds the port on every interface: IPv6 dual-stack, or IPv4 where IPv6 is not available.
  // Fails with a message naming the port and the reason when the port cannot be bound. Port 0
  // takes any free port (tests).
  static Expected<std::unique_ptr<Server>> listen(IoPool& loops, unsigned short port, Handler handler);

  // Starts accepting on the first loop; each connection goes to the next loop in turn.
  void start();

  // Closes the listener, closes every connection that waits for its next request with nothing of
  // it received, and has every other one close once its current response is done (a response
  // whose head has not gone out yet says "Connection: close"). A connection whose first request
  // has not arrived yet is served that one request. `done` runs once, on one of the loops, when
  // the listener and the last connection are gone; at once if there is none. Call at most once,
  // from any thread, after start().
  void drain(std::function<void()> done);

  // Accepted connections not yet ended. Safe from any thread.
  std::size_t connections() const noexcept;

  unsigned short port() const;

 private:
  Server(IoPool& loops, boost::asio::ip::tcp::acceptor acceptor, Handler handler);

  IoPool& loops_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<ConnectionTracker> tracker_;  // shared with every connection, which may outlive the server
};

}  // namespace tavo::http
