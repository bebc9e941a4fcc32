/*
 * Runs each command on a connection borrowed from a shared pool, and gives each subscription a
 * connection of its own. A command is encoded and checked before a connection is taken, and the
 * connection goes back to the pool only after a whole reply was read. The mutex guards the idle
 * list and the supplies; the functions that lock it are not coroutines, so it is never held across
 * a suspension.
 */
#include "redis/client.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "redis/connection.hpp"
#include "redis/protocol.hpp"
#include "redis/time_limit.hpp"

namespace tavo::redis {

namespace asio = boost::asio;

namespace {

std::shared_ptr<const Settings> makeSettings(const std::string& address, std::string password, Options options) {
  auto parsed = parseAddress(address);
  // Has to run before `parsed` is moved from below. A malformed address has no parsed form to
  // describe, so messages quote the caller's text.
  std::string peer = parsed ? describe(*parsed) : address;
  return std::make_shared<const Settings>(Settings{std::move(parsed), std::move(peer), std::move(password), options});
}

// Commands whose effect outlasts their reply. On a pooled connection that effect would reach the
// next borrower (a MULTI queueing someone else's push, a SELECT moving it to another database).
bool changesConnectionState(const std::vector<std::string>& args) {
  constexpr std::array<std::string_view, 16> names{
      "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR", "MULTI",
      "WATCH",     "SELECT",     "HELLO",      "AUTH",        "RESET",        "QUIT",         "SYNC",    "PSYNC"};
  // Reads args.front() without a check, so the caller must have ruled out an empty list.
  for (auto name : names) {
    if (ascii::iequals(args.front(), name)) return true;
  }
  // CLIENT is refused only with REPLY as its second word; ["CLIENT", "ID"] goes through. After
  // CLIENT REPLY OFF the server would stop answering and the next borrower would wait in vain.
  return args.size() >= 2 && ascii::iequals(args[0], "CLIENT") && ascii::iequals(args[1], "REPLY");
}

}  // namespace

Client::Client(asio::any_io_executor executor, std::string address, std::string password, Options options)
    : executor_(std::move(executor)), settings_(makeSettings(address, std::move(password), options)) {}

Client::~Client() = default;

asio::awaitable<Expected<long long>> Client::rpush(std::string key, std::string element) {
  std::vector<std::string> args{"RPUSH", std::move(key), std::move(element)};
  auto reply = co_await command(std::move(args));
  if (!reply) co_return reply.error();
  // command() has already turned an error reply into a failure, so this catches only other kinds,
  // such as a status.
  if (reply->kind != Reply::Kind::integer) {
    co_return makeError(fmt::format("redis: unexpected {} reply to RPUSH", kindName(reply->kind)));
  }
  co_return reply->integer;
}

asio::awaitable<Expected<Reply>> Client::command(std::vector<std::string> args) {
  // Encoding comes first because it rejects an empty list, which the check after it relies on.
  auto encoded = EncodedCommand::encode(args);
  if (!encoded) co_return encoded.error();
  if (changesConnectionState(args)) {
    co_return makeError(fmt::format("redis: {} is not allowed on pooled connections", args.front()));
  }
  // Getting a connection has its own time limit, apart from the exchange below: with the default
  // options the two add up to 15 seconds.
  auto connection = co_await acquire();
  if (!connection) co_return connection.error();

  // `encoded` and the connection live in this frame until the bounded exchange has ended.
  auto reply = co_await withTimeLimit(settings_->options.commandTimeout, (*connection)->roundTrip(encoded->buffer()),
                                      fmt::format("{} on {}", args.front(), settings_->peer));
  if (!reply) co_return reply.error();  // the connection's state is unknown: it closes here
  // Released before the reply is judged: an error reply is still a complete one, so the connection
  // is in step and fit for the next command.
  release(std::move(*connection));
  if (reply->kind == Reply::Kind::error) co_return makeError(std::move(reply->text));
  co_return std::move(*reply);
}

asio::awaitable<Subscription> Client::subscribe(std::string channel) {
  const auto executor = co_await asio::this_coro::executor;
  Subscription subscription(executor, settings_, std::move(channel));
  // A failure here is not reported: the first receive() connects again and reports its own.
  (void)co_await subscription.connect(supplyFor(executor).take());
  co_return subscription;
}

WarmSupply& Client::supplyFor(const asio::any_io_executor& executor) {
  // Keyed by execution context rather than by executor, so two strands of one io_context share a
  // supply.
  const void* context = &asio::query(executor, asio::execution::context);
  std::lock_guard lock(mutex_);
  for (auto& [key, supply] : supplies_)
    if (key == context) return *supply;
  // The vector may move its elements as it grows, but the supply itself stays put behind its
  // pointer. The reference returned therefore remains valid after the lock is released.
  supplies_.emplace_back(context, std::make_unique<WarmSupply>(executor, settings_,
                                                               settings_->options.warmSubscriptionConnections));
  return *supplies_.back().second;
}

asio::awaitable<Expected<std::unique_ptr<Connection>>> Client::acquire() {
  if (auto idle = takeIdle()) co_return idle;
  // Nobody queues for a busy connection: when none is idle, each caller dials its own. The pool
  // limits how many are kept, not how many are open.
  co_return co_await withTimeLimit(settings_->options.connectTimeout, Connection::open(executor_, settings_),
                                   fmt::format("connecting to {}", settings_->peer));
}

std::unique_ptr<Connection> Client::takeIdle() {
  // Declared before the lock, so it is destroyed after it. Otherwise the sockets would be closed,
  // and connectionsChanged called, with the mutex held.
  std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock is let go
  std::lock_guard lock(mutex_);
  while (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection->isQuietAndOpen()) return connection;
    stale.push_back(std::move(connection));
  }
  return nullptr;
}

void Client::release(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  // With the limit at 8 and 8 already idle, the connection is not stored and closes when the
  // parameter is destroyed, after the lock has gone.
  if (idle_.size() < settings_->options.maxIdleConnections) idle_.push_back(std::move(connection));
}

}  // namespace tavo::redis
