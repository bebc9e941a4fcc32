/*
 * Keeps one channel subscribed over a connection of its own and hands out the published payloads.
 * connect() only writes AUTH and SUBSCRIBE; their replies are read later, by awaitConfirmation()
 * or by receive(), in the order the server sends them. Both readers pass AUTH's reply to
 * takeAuthReply() and sort the rest with the help of classifyPush(). What awaitConfirmation() has
 * to keep waits in early_, and receive() returns that before it touches the connection. A failed
 * read or an error reply drops the connection, so a later call can start again with connect().
 */
#include "redis/subscription.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "redis/connection.hpp"
#include "redis/protocol.hpp"
#include "redis/push.hpp"
#include "redis/time_limit.hpp"

namespace tavo::redis {

namespace asio = boost::asio;

namespace {

// AUTH (with a password) and SUBSCRIBE go out in one write: the server answers both in order,
// and the AUTH reply is checked before anything else read on the connection.
asio::awaitable<Expected<std::unique_ptr<Connection>>> openSubscribed(asio::any_io_executor executor,
                                                                      std::shared_ptr<const Settings> settings,
                                                                      std::string channel,
                                                                      std::unique_ptr<Connection> warm) {
  auto subscribe = EncodedCommand::encode({"SUBSCRIBE", std::move(channel)});
  if (!subscribe) co_return subscribe.error();
  std::string bytes;
  if (!settings->password.empty()) {
    auto auth = EncodedCommand::encode({"AUTH", settings->password});
    if (!auth) co_return auth.error();
    bytes.append(static_cast<const char*>(auth->buffer().data()), auth->buffer().size());
  }
  bytes.append(static_cast<const char*>(subscribe->buffer().data()), subscribe->buffer().size());
  // Two tests on one variable: *connection is the pointer, null when no warm connection was given,
  // while connection itself tells whether dialling succeeded.
  Expected<std::unique_ptr<Connection>> connection = std::move(warm);
  if (!*connection) {
    // Read first because settings is moved from in the same call, and the order in which arguments
    // are evaluated is not fixed.
    const std::size_t maxMessageBytes = settings->options.maxMessageBytes;
    connection = co_await Connection::dial(std::move(executor), std::move(settings), maxMessageBytes);
    if (!connection) co_return connection.error();
  }
  // bytes lives in this coroutine's frame, so the buffer stays valid until the write has finished.
  auto written = co_await (*connection)->write(asio::buffer(bytes));
  if (!written) co_return written.error();
  co_return connection;
}

bool isSubscribeConfirmation(const Reply& reply) {
  return reply.kind == Reply::Kind::array && !reply.elements.empty() && reply.elements.front().isString("subscribe");
}

}  // namespace

Subscription::Subscription(asio::any_io_executor executor, std::shared_ptr<const Settings> settings,
                           std::string channel)
    : executor_(std::move(executor)), settings_(std::move(settings)), channel_(std::move(channel)), closed_(false) {}

// The source ends up closed, so its receive() fails. A moved-from optional still holds a value,
// hence the exchange for early_: otherwise the source would keep an emptied result.
Subscription::Subscription(Subscription&& other) noexcept
    : executor_(std::move(other.executor_)),
      settings_(std::move(other.settings_)),
      channel_(std::move(other.channel_)),
      connection_(std::move(other.connection_)),
      early_(std::exchange(other.early_, std::nullopt)),
      confirming_(other.confirming_),
      authPending_(other.authPending_),
      closed_(std::exchange(other.closed_, true)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    close();
    executor_ = std::move(other.executor_);
    settings_ = std::move(other.settings_);
    channel_ = std::move(other.channel_);
    connection_ = std::move(other.connection_);
    early_ = std::exchange(other.early_, std::nullopt);
    confirming_ = other.confirming_;
    authPending_ = other.authPending_;
    closed_ = std::exchange(other.closed_, true);
  }
  return *this;
}

Subscription::~Subscription() { close(); }

void Subscription::close() noexcept {
  // This flag is what stops receive() and confirmOrFail() from connecting again; without it a
  // missing connection would simply be dialled anew.
  closed_ = true;
  connection_.reset();
  early_.reset();
}

asio::awaitable<Expected<void>> Subscription::connect(std::unique_ptr<Connection> warm) {
  auto opened = co_await withTimeLimit(settings_->options.connectTimeout,
                                       openSubscribed(executor_, settings_, channel_, std::move(warm)),
                                       fmt::format("subscribing on {}", settings_->peer));
  if (!opened) co_return opened.error();
  connection_ = std::move(*opened);
  // Set for each new connection, because authentication does not carry over from the last one.
  authPending_ = !settings_->password.empty();
  co_return Expected<void>();
}

bool Subscription::takeAuthReply(const Reply& reply, Error& failure) {
  authPending_ = false;
  auto refused = authReplyError(reply);
  if (!refused) return true;
  connection_.reset();
  failure = std::move(*refused);
  return false;
}

asio::awaitable<void> Subscription::confirm() { (void)co_await awaitConfirmation(); }

asio::awaitable<Expected<void>> Subscription::confirmOrFail() {
  if (closed_) co_return makeError("redis: the subscription is closed");
  // A kept result means confirmation was already tried, so it is settled below before any new
  // connection is made.
  if (!connection_ && !early_) {
    auto connected = co_await connect();
    if (!connected) co_return connected.error();
    // An earlier confirm() or receive() may have cleared this; left false, awaitConfirmation()
    // would return at once without reading the new connection.
    confirming_ = true;
  }
  switch (co_await awaitConfirmation()) {
    case Confirmation::confirmed: co_return Expected<void>();
    case Confirmation::failed: {
      auto failure = std::move(*early_);
      early_.reset();
      co_return failure.error();
    }
    case Confirmation::slow:
      connection_.reset();
      co_return makeError(fmt::format("redis: subscribing on {}: no answer within {} ms", settings_->peer,
                                      settings_->options.connectTimeout.count()));
    case Confirmation::none: break;
  }
  // Testing *early_ asks whether it holds a value: a kept message passes as success and stays for
  // receive().
  if (early_ && !*early_) {  // a failure that receive() would have reported
    auto failure = std::move(*early_);
    early_.reset();
    co_return failure.error();
  }
  co_return Expected<void>();
}

asio::awaitable<Subscription::Confirmation> Subscription::awaitConfirmation() {
  using namespace asio::experimental::awaitable_operators;
  if (closed_ || !connection_ || !confirming_) co_return Confirmation::none;
  // Cleared before the first read, so a second call does not wait again, even when this one ends
  // in a time-out.
  confirming_ = false;
  // One timer covers the whole loop: with a limit of 500 ms, an AUTH reply after 300 ms leaves 200
  // ms for the confirmation.
  asio::steady_timer timer(executor_, settings_->options.connectTimeout);
  for (;;) {
    // Cancelling the read loses nothing: bytes reach the reply parser only once read.
    auto outcome = co_await (connection_->read() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return Confirmation::slow;  // not failed: receive() skips it when it comes
    auto reply = std::get<0>(std::move(outcome));
    if (!reply) {
      connection_.reset();
      early_.emplace(reply.error());
      co_return Confirmation::failed;
    }
    // The OK that answers AUTH is a status, which classifyPush() would report as unexpected, so it
    // must be taken out here.
    if (authPending_) {
      Error refused;
      if (!takeAuthReply(*reply, refused)) {
        early_.emplace(std::move(refused));
        co_return Confirmation::failed;
      }
      continue;
    }
    // Tested before classifyPush(), which would turn the confirmation into a plain skip and leave
    // the loop waiting for another.
    if (isSubscribeConfirmation(*reply)) co_return Confirmation::confirmed;
    auto push = classifyPush(std::move(*reply));
    switch (push.kind) {
      case Push::Kind::message:  // never before the confirmation, but not to be lost either
        early_.emplace(boost::system::in_place_value, std::move(push.text));
        co_return Confirmation::confirmed;
      case Push::Kind::skip: continue;
      case Push::Kind::failure:
        connection_.reset();
        early_.emplace(makeError(std::move(push.text)));
        co_return Confirmation::failed;
    }
  }
}

asio::awaitable<Expected<std::string>> Subscription::receive() {
  if (closed_) co_return makeError("redis: the subscription is closed");
  // The loop below may consume the confirmation, so a later confirm() must not wait for it.
  confirming_ = false;
  if (early_) {
    auto taken = std::move(*early_);
    early_.reset();
    co_return taken;
  }
  if (!connection_) {
    auto connected = co_await connect();
    if (!connected) co_return connected.error();
  }
  for (;;) {
    auto reply = co_await connection_->read();
    if (!reply) {
      connection_.reset();
      co_return reply.error();
    }
    if (authPending_) {
      Error refused;
      if (!takeAuthReply(*reply, refused)) co_return refused;
      continue;
    }
    auto push = classifyPush(std::move(*reply));
    switch (push.kind) {
      case Push::Kind::message:
        // Spelled out: Error is constructible from a string too.
        co_return Expected<std::string>(boost::system::in_place_value, std::move(push.text));
      case Push::Kind::skip: continue;
      // An error reply to SUBSCRIBE can leave the connection open but unsubscribed; dropping it
      // makes the next call subscribe again instead of waiting for messages that cannot come.
      case Push::Kind::failure: connection_.reset(); co_return makeError(std::move(push.text));
    }
  }
}

}  // namespace tavo::redis
