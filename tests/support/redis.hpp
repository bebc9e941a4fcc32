#pragma once
// Redis as tests meet it: a blocking session for the test's own side of queues and channels, and
// a redis-server of a test's own that it may stop and start again.

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "support/process.hpp"

namespace tavo::test {

// A blocking hiredis session for the test's side of the queue and the channel.
class RedisSession {
 public:
  using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

  // "host:port", or the path of a Unix socket; authenticated when a password is given. Throws
  // std::runtime_error when it cannot connect.
  explicit RedisSession(const std::string& address, const std::string& password = {});

  // One command; throws when the connection fails, returns error replies as they are.
  Reply command(const std::vector<std::string>& args);
  void publish(const std::string& channel, const std::string& payload);
  long long listLength(const std::string& key);
  long long subscribers(const std::string& channel);

 private:
  std::unique_ptr<redisContext, decltype(&redisFree)> context_{nullptr, &redisFree};
};

// A redis-server of the test's own with persistence off: on a loopback TCP port nothing else
// listened on, or on a Unix socket only. stop() and start() keep the port or the socket, so
// clients that knew the server find it again. It dies with the test binary.
class RedisServer {
 public:
  struct Options {
    std::string password = {};                // required of clients when not empty
    std::string unixSocket = {};              // listen on this socket and on no TCP port; empty: TCP
    std::vector<std::string> arguments = {};  // more for redis-server ("--bind", "127.0.0.1", "::1")
    std::string folder = {};                  // its folder and log; empty: a temporary folder of its own
    bool startNow = true;                     // start in the constructor; else at the first start()
  };

  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(std::string password) : RedisServer(Options{.password = std::move(password)}) {}
  explicit RedisServer(Options options);
  ~RedisServer();  // stop(SIGKILL)
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // "127.0.0.1:<port>", or the socket's path.
  std::string address() const;
  int port() const { return port_; }  // 0 on a Unix socket
  const std::string& socketPath() const { return options_.unixSocket; }
  // Starts it and waits until it answers PING; throws std::runtime_error with its log when it
  // does not come up.
  void start();
  // Ends it with the signal (SIGTERM: it closes its clients; SIGKILL: it vanishes) and reaps it.
  void stop(int signal = SIGTERM);

 private:
  std::optional<TempDir> ownFolder_;
  Options options_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavo::test
