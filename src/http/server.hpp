#pragma once
// The HTTP/1.x server: an acceptor on one port of every local interface and one coroutine per
// connection, serving its requests one after another with keep-alive. No time-outs, no TLS.
//
// A handler aborts its request by throwing. The connection loop then logs one entry on standard
// error (the client's address, the failure's text and the stack where it was made, at most
// 64 KiB), discards what it still holds of the response and closes the connection.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/connection.hpp"
#include "http/handler.hpp"
#include "http/io_pool.hpp"

namespace tavo::http {

class Server {
 public:
  // Binds the port on every interface: IPv6 dual-stack, or IPv4 where IPv6 is not available.
  // Fails with a message naming the port and the reason when the port cannot be bound. Port 0
  // takes any free port (tests).
  static Expected<std::unique_ptr<Server>> listen(IoPool& loops, unsigned short port, Handler handler);

  // Starts accepting on the first loop; each connection goes to the next loop in turn.
  void start();

  // Tells the observer of every connection accepted from now on; set before start(). The
  // observer outlives the server's connections.
  void observe(ConnectionObserver& observer) noexcept { observer_ = &observer; }

  unsigned short port() const;

 private:
  Server(IoPool& loops, boost::asio::ip::tcp::acceptor acceptor, Handler handler);

  IoPool& loops_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> handler_;
  ConnectionObserver* observer_ = nullptr;
};

}  // namespace tavo::http
