#pragma once
// The scrape endpoint: a listener of its own, apart from the service's port, whose one resource
// is GET (or HEAD) /metrics. It shares the event loops and the connection loop with the service,
// so a scraper gets the same HTTP/1.1 handling (keep-alive, malformed requests refused, clients
// that stall cost their own connection only), but no route of the service is reachable here and
// nothing of this listener is reachable through the service's port.

#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/io_pool.hpp"
#include "metrics/registry.hpp"

namespace tavo::metrics {

// "127.0.0.1:9464" or "[::1]:9464": an IP address (IPv6 in brackets) and a port from 1 to 65535.
// Host names are refused, so binding never waits on a resolver; the message says what is wrong.
Expected<boost::asio::ip::tcp::endpoint> parseAddress(std::string_view text);

// The handler of the endpoint: /metrics answers the registry's exposition (HEAD without the
// body), any other method there 405 with "Allow: GET, HEAD", any other path 404. The registry
// outlives the handler.
http::Handler scrapeHandler(const Registry& registry);

class Endpoint {
 public:
  // Binds the address; fails with a message naming it and the reason. Connections are served on
  // the loops in turn. The registry outlives the endpoint.
  static Expected<std::unique_ptr<Endpoint>> listen(http::IoPool& loops, const boost::asio::ip::tcp::endpoint& at,
                                                    const Registry& registry);

  // Starts accepting on the first loop.
  void start();

  boost::asio::ip::tcp::endpoint address() const;

 private:
  Endpoint(http::IoPool& loops, boost::asio::ip::tcp::acceptor acceptor, const Registry& registry);

  http::IoPool& loops_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const http::Handler> handler_;
};

}  // namespace tavo::metrics
