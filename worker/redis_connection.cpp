/*
 * Turns hiredis's blocking calls into replies that free themselves and errors that carry text. An
 * address is parsed into an endpoint, open connects and authenticates, and commands then go
 * through command to checked, which takes over the raw reply and makes a failure of a missing one
 * or a server error. popFront and publish build on command; nextReply shares the check but sends
 * nothing.
 */
#include "worker/redis_connection.hpp"

#include <sys/time.h>

#include <algorithm>
#include <variant>

#include "redis/address.hpp"

namespace tavo::worker {
namespace {

timeval toTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  // The remainder goes over in microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

// The length is passed because a Redis string may hold zero bytes, which would cut short a copy
// made from the pointer alone.
std::string replyText(const redisReply& reply) { return std::string(reply.str, reply.len); }

}  // namespace

Expected<RedisEndpoint> endpointOf(std::string_view address) {
  auto parsed = redis::parseAddress(address);
  if (!parsed) return parsed.error();
  if (const auto* local = std::get_if<redis::UnixAddress>(&*parsed)) return RedisEndpoint{{}, 0, local->path};
  const auto& tcp = std::get<redis::TcpAddress>(*parsed);
  // The parser let through decimal digits alone, 1 to 65535.
  return RedisEndpoint{tcp.host, std::stoi(tcp.port), {}};
}

std::string describe(const RedisEndpoint& endpoint) {
  if (!endpoint.socketPath.empty()) return redis::describe(redis::UnixAddress{endpoint.socketPath});
  return redis::describe(redis::TcpAddress{endpoint.host, std::to_string(endpoint.port)});
}

Expected<RedisConnection> RedisConnection::open(const RedisEndpoint& endpoint, const std::string& password,
                                                std::chrono::milliseconds ioTimeout) {
  const timeval timeout = toTimeval(ioTimeout);
  redisContext* context = endpoint.socketPath.empty()
                              ? redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, timeout)
                              : redisConnectUnixWithTimeout(endpoint.socketPath.c_str(), timeout);
  if (context == nullptr) return makeError("redis " + describe(endpoint) + ": out of memory");
  // Owned before the checks below, so that each early return frees the context. hiredis hands back
  // a context even when the connect failed, with the reason in err.
  RedisConnection connection(context);
  if (context->err != 0) return makeError("redis " + describe(endpoint) + ": " + context->errstr);
  // The timeout given to the connect call covers connecting alone; this one covers the reads and
  // writes, AUTH included.
  if (redisSetTimeout(context, timeout) != REDIS_OK) {
    return makeError("redis " + describe(endpoint) + ": cannot set the I/O timeout");
  }
  if (!password.empty()) {
    auto auth = connection.command({"AUTH", password});
    if (!auth) return makeError("redis " + describe(endpoint) + ": AUTH: " + auth.error().message);
  }
  return connection;
}

// Owns raw from the first line, so an error reply is freed too once its text is copied. Null means
// that no reply came, and the reason is then in the context.
Expected<Reply> RedisConnection::checked(void* raw) {
  Reply reply(static_cast<redisReply*>(raw));
  if (!reply) return makeError(context_->err != 0 ? std::string(context_->errstr) : "connection lost");
  if (reply->type == REDIS_REPLY_ERROR) return makeError(replyText(*reply));
  return reply;
}

Expected<Reply> RedisConnection::command(const std::vector<std::string_view>& arguments) {
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  for (std::string_view argument : arguments) {
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  // Lengths go along with the pointers, since a string_view need not end in a zero byte and may
  // contain some.
  return checked(redisCommandArgv(context_.get(), static_cast<int>(arguments.size()), pointers.data(), lengths.data()));
}

Expected<Reply> RedisConnection::nextReply() {
  void* raw = nullptr;
  if (redisGetReply(context_.get(), &raw) != REDIS_OK) raw = nullptr;
  return checked(raw);
}

Expected<std::optional<std::string>> RedisConnection::popFront(std::string_view key, std::chrono::milliseconds wait) {
  // 0 would wait for ever.
  const auto milliseconds = std::max<std::int64_t>(wait.count(), 1);
  // Adding 1000 and dropping the first digit keeps the leading zeros of the fraction: 1050 ms
  // gives "1" and "2050" without its 1... no: 50 added to 1000 is "1050", cut to "050", so the
  // text is "1.050".
  const std::string seconds = std::to_string(milliseconds / 1000) + "." +
                              std::to_string(1000 + milliseconds % 1000).substr(1);
  auto reply = command({"BLPOP", key, seconds});
  if (!reply) return reply.error();
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_NIL) return std::optional<std::string>();
  // BLPOP answers with the key and then the element, so the value is the second of two.
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 2 || r.element[1]->type != REDIS_REPLY_STRING) {
    return makeError("BLPOP: unexpected reply");
  }
  return std::optional<std::string>(replyText(*r.element[1]));
}

Expected<void> RedisConnection::publish(std::string_view channel, std::string_view message) {
  auto reply = command({"PUBLISH", channel, message});
  if (!reply) return reply.error();
  return {};
}

}  // namespace tavo::worker
