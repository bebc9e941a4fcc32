#pragma once
// An http::Server on an ephemeral loopback port inside the test process, run by a background
// thread, for tests of the HTTP platform through a real socket.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

#include "http/handler.hpp"
#include "http/io_pool.hpp"
#include "http/server.hpp"

namespace tavo::test {

class LocalServer {
 public:
  explicit LocalServer(http::Handler handler, unsigned threads = 2);
  ~LocalServer();
  int port() const { return port_; }

 private:
  http::IoPool loops_;
  std::unique_ptr<http::Server> server_;
  std::thread runner_;
  int port_ = 0;
};

// What a handler read of the request's body: the bytes up to the end or to the read that failed,
// and that read's failure.
struct BodyRead {
  std::string bytes;
  std::optional<Error> failure;
};
boost::asio::awaitable<BodyRead> readBody(http::Request& request);

}  // namespace tavo::test
