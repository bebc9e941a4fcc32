/*
 * Serves a handler through a real socket from a background thread, and drains a request body into
 * a string.
 */
#include "support/local_server.hpp"

#include <stdexcept>

#include <boost/asio/buffer.hpp>

namespace tavo::test {

LocalServer::LocalServer(http::Handler handler, unsigned threads) : loops_(threads) {
  auto server = http::Server::listen(loops_, 0, std::move(handler));
  if (!server) throw std::runtime_error(server.error().message);
  server_ = std::move(*server);
  port_ = server_->port();
  server_->start();
  runner_ = std::thread([this] { loops_.run(); });
}

LocalServer::~LocalServer() {
  // stop() comes first because the join waits for run() to return.
  loops_.stop();
  runner_.join();
}

boost::asio::awaitable<BodyRead> readBody(http::Request& request) {
  BodyRead read;
  char buffer[4096];
  for (;;) {
    auto got = co_await request.body->read(boost::asio::buffer(buffer));
    if (!got) {
      // The bytes read before the failure stay in the result beside it.
      read.failure = got.error();
      break;
    }
    if (*got == 0) break;
    read.bytes.append(buffer, *got);
  }
  co_return read;
}

}  // namespace tavo::test
