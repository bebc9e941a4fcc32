#include "support/local_server.hpp"

#include <stdexcept>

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
  loops_.stop();
  runner_.join();
}

}  // namespace tavo::test
