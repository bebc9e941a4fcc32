#pragma once
// One blocking Redis connection (hiredis), for the worker's own threads: each serving thread owns
// one and waits in BLPOP on it. Never use it inside an event loop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "base/error.hpp"

namespace tavo::worker {

// Where the server listens: a Unix socket when socketPath is set, else host and port.
struct RedisEndpoint {
  std::string host;
  int port = 0;
  std::string socketPath;

  friend bool operator==(const RedisEndpoint&, const RedisEndpoint&) = default;
};

// The endpoint of a TAVO_REDIS_ADDRESS value, read by the service's own rules
// (redis::parseAddress), so that both programs reach the same server or refuse the same text.
Expected<RedisEndpoint> endpointOf(std::string_view address);
std::string describe(const RedisEndpoint& endpoint);

struct ReplyDeleter {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Not safe for concurrent use. A connection whose call failed is broken: drop it and open anew.
class RedisConnection {
 public:
  // Connects and, when the password is not empty, authenticates with AUTH <password>.
  // `ioTimeout` bounds the connect and every later read or write.
  static Expected<RedisConnection> open(const RedisEndpoint& endpoint, const std::string& password,
                                        std::chrono::milliseconds ioTimeout);

  // Sends one command and reads its reply. An error reply is a failure with the server's text.
  Expected<Reply> command(const std::vector<std::string_view>& arguments);
  // The next reply without sending anything: the messages of a subscription.
  Expected<Reply> nextReply();

  // BLPOP on one key: the element, or nullopt when `wait` (under the I/O timeout) passed first.
  // A wait under a second needs Redis 6 or later.
  Expected<std::optional<std::string>> popFront(std::string_view key, std::chrono::milliseconds wait);
  Expected<void> publish(std::string_view channel, std::string_view message);

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const noexcept { redisFree(context); }
  };

  explicit RedisConnection(redisContext* context) : context_(context) {}
  Expected<Reply> checked(void* reply);

  std::unique_ptr<redisContext, ContextDeleter> context_;
};

}  // namespace tavo::worker
