// Subscriptions over connections dialled ahead: each is handed out once, carries AUTH and
// SUBSCRIBE in its first write, and none the server closed while it waited is handed out.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "redis/client.hpp"
#include "support/redis.hpp"

namespace tavo::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RedisServer;

// Runs the task to its end. The waiting connections keep the context busy for as long as the
// client lives (their watches), so the context runs until the task is done, not until idle; the
// client then goes, and the context is left to finish what that ended.
template <class T>
T runWith(asio::io_context& io, std::unique_ptr<Client>& client, asio::awaitable<T> task) {
  auto done = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
  while (done.wait_for(0s) != std::future_status::ready) io.run_one();
  client.reset();
  io.restart();
  io.run();
  return done.get();
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// The clients the server lists, the one asking left out.
asio::awaitable<std::size_t> otherClients(Client& client) {
  auto listed = co_await client.command("CLIENT", "LIST");
  if (!listed) co_return 0;
  std::size_t lines = 0;
  for (char c : listed->text) lines += c == '\n';
  co_return lines == 0 ? 0 : lines - 1;
}

asio::awaitable<bool> clientsBecome(Client& client, std::size_t count) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (co_await otherClients(client) == count) co_return true;
    co_await sleepFor(10ms);
  }
  co_return false;
}

struct Outcome {
  bool filled = false;         // one subscription and the two waiting connections
  std::vector<std::string> received;
  bool closedAtOnce = false;   // the server has dropped the waiting ones
  std::string afterwards;      // what a subscription made after that receives
};

asio::awaitable<Outcome> subscribeTwiceThenKill(Client& client) {
  Outcome outcome;
  auto first = co_await client.subscribe("warm-channel");
  co_await first.confirm();
  outcome.filled = co_await clientsBecome(client, 3);
  auto second = co_await client.subscribe("warm-channel");  // from the supply
  co_await second.confirm();
  (void)co_await client.command("PUBLISH", "warm-channel", "one");
  for (auto* subscription : {&first, &second}) {
    auto message = co_await subscription->receive();
    outcome.received.push_back(message ? *message : message.error().message);
  }
  // The supply refills to two; then the server drops every connection that subscribed to
  // nothing, the waiting ones among them (the pool's own reconnects).
  (void)co_await clientsBecome(client, 4);
  (void)co_await client.command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes");
  outcome.closedAtOnce = co_await clientsBecome(client, 2);
  auto third = co_await client.subscribe("warm-channel");
  co_await third.confirm();
  (void)co_await client.command("PUBLISH", "warm-channel", "two");
  auto message = co_await third.receive();
  outcome.afterwards = message ? *message : message.error().message;
  co_return outcome;
}

TEST(WarmSupply, EachConnectionServesOneSubscriptionAndNoneTheServerClosedIsHandedOut) {
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE("password \"" + password + "\"");
    RedisServer server(password);
    asio::io_context io;
    Options options;
    options.warmSubscriptionConnections = 2;
    options.maxIdleConnections = 1;
    auto client = std::make_unique<Client>(io.get_executor(), server.address(), password, options);
    const Outcome outcome = runWith(io, client, subscribeTwiceThenKill(*client));
    EXPECT_TRUE(outcome.filled);
    EXPECT_EQ(outcome.received, (std::vector<std::string>{"one", "one"}));
    EXPECT_TRUE(outcome.closedAtOnce);
    EXPECT_EQ(outcome.afterwards, "two");
  }
}

TEST(WarmSupply, AWrongPasswordIsReportedByTheSubscriptionThatSentIt) {
  RedisServer server(std::string("secret"));
  asio::io_context io;
  Options options;
  options.warmSubscriptionConnections = 2;
  auto client = std::make_unique<Client>(io.get_executor(), server.address(), "wrong", options);
  auto messages = runWith(
      io, client,
      [](Client& c) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (int i = 0; i < 3; ++i) {
          auto subscription = co_await c.subscribe("warm-channel");
          auto received = co_await subscription.receive();
          seen.push_back(received ? "received" : received.error().message);
        }
        co_return seen;
      }(*client));
  ASSERT_EQ(messages.size(), 3u);
  for (const auto& message : messages) EXPECT_NE(message.find("WRONGPASS"), std::string::npos) << message;
}

}  // namespace
}  // namespace tavo::redis
