// The client against real redis-server processes: one reached over a Unix-domain socket without a
// password, one over TCP that requires the password "secret", and throwaway ones where a test
// stops or kills its server. Set TAVO_TEST_REDIS_ADDRESS (and TAVO_TEST_REDIS_PASSWORD) to also
// push and subscribe against a server of your own.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis/client.hpp"
#include "redis/connection.hpp"
#include "redis/time_limit.hpp"
#include "support/redis.hpp"
#include "support/run_task.hpp"
#include "support/services.hpp"

namespace tavo::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using test::RedisServer;
using test::TempDir;

// ---- running coroutines -------------------------------------------------------------------------

// Runs the task on the context until it and everything it started have finished; the context is
// then ready for the next task. With more than one thread, completions land on any of them.
// The task runs on a strand, as a connection's coroutine does in the service.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, unsigned threads = 1) {
  // The strand keeps the task from running on two threads at once, even when several drive the
  // context.
  return test::runTask(io, asio::make_strand(io), std::move(task), threads);
}

// Suspends only the calling coroutine. The thread is free meanwhile, so other work on the context
// goes on.
asio::awaitable<void> sleepFor(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// The client outlives every coroutine here: each test runs its tasks to the end before the
// client goes out of scope. Probes are plain functions rather than capturing lambdas: GCC 12
// destroys a lambda's captures twice when the lambda is made inside a co_await expression.

// Polls the probe in small steps, for a few seconds at most, until it holds: the server applies a
// subscribe or a closed connection on its own schedule.
template <class... Args>
asio::awaitable<bool> eventually(asio::awaitable<bool> (*probe)(Client&, Args...), Client& client, Args... args) {
  // 500 attempts with 10 ms between them make about 5 seconds, plus the time the probes take.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // The arguments are copied for each attempt. Moving them would hand an empty channel name to
    // the second one.
    if (co_await probe(client, args...)) co_return true;
    co_await sleepFor(10ms);
  }
  co_return false;
}

// One look, without waiting. A failed command counts as no, so a polling caller simply tries
// again.
asio::awaitable<bool> subscribersAre(Client& client, std::string channel, long long count) {
  auto reply = co_await client.command("PUBSUB", "NUMSUB", channel);
  // The reply for one channel is a pair, the name and then its number of subscribers, hence the
  // size check before element 1 is read.
  co_return reply && reply->elements.size() == 2 && reply->elements[1].integer == count;
}

// Waits for exactly this count, so 0 can be used to wait until a subscriber has gone.
asio::awaitable<bool> subscribersBecome(Client& client, std::string channel, long long count) {
  co_return co_await eventually(&subscribersAre, client, std::move(channel), count);
}

// PUBLISH reaches only those subscribed at that moment and keeps nothing for later, which is why
// the tests first make sure of the subscriber. The callers here ignore the reply.
asio::awaitable<Expected<Reply>> publish(Client& client, std::string channel, std::string payload) {
  co_return co_await client.command("PUBLISH", std::move(channel), std::move(payload));
}

// Connected clients other than the one asking, as the server lists them.
asio::awaitable<std::vector<std::string>> otherClients(Client& client) {
  auto listed = co_await client.command("CLIENT", "LIST");
  std::vector<std::string> lines;
  if (!listed) co_return lines;
  // A view into the reply, which lives in this coroutine until it returns; the lines handed out
  // are copies.
  std::string_view text = listed->text;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // The connection that asks is listed with CLIENT LIST as its own command, and that is how it
    // is recognised and left out.
    if (line.find("cmd=client|list") == std::string_view::npos && !line.empty()) lines.emplace_back(line);
    // A last line without a line feed has been taken whole by the substr above, so there is
    // nothing left to cut off.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  co_return lines;
}

asio::awaitable<bool> openClientsAtMost(Client& client, std::size_t count) {
  // The asking connection is missing from the list and is added back here: two lines mean three
  // open clients.
  co_return (co_await otherClients(client)).size() + 1 <= count;
}

asio::awaitable<bool> noClientRuns(Client& client, std::string command) {
  for (const auto& line : co_await otherClients(client)) {
    // The server lists command names in lower case, so the caller must pass them that way. The
    // match is on the beginning of the name.
    if (line.find("cmd=" + command) != std::string::npos) co_return false;
  }
  co_return true;
}

// Joins prefix, test name and a clock reading. Several targets lead to the same server, so each
// round of a loop needs a key or channel of its own. Call it only while a test runs, as there is
// no current test otherwise.
std::string uniqueName(std::string_view prefix) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(prefix) + ":" + test->name() + ":" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Builds the reply LRANGE is expected to give, an array of bulk strings in list order, so that a
// whole reply can be compared at once.
Reply lrangeOf(std::vector<std::string> elements) {
  std::vector<Reply> replies;
  for (auto& element : elements) replies.push_back(stringReply(std::move(element)));
  return arrayReply(std::move(replies));
}

// ---- the servers ----------------------------------------------------------------------------------

class RedisTest : public ::testing::Test {
 protected:
  // One way to reach a server. The name serves only to label failures, and an empty password means
  // that none is sent.
  struct Target {
    std::string name;
    std::string address;
    std::string password;
  };

  // The shared servers are started once for the whole suite. A failed start is kept as text, and
  // SetUp then fails each test with that cause.
  static void SetUpTestSuite() {
    try {
      shared_ = std::make_unique<Shared>();
    } catch (const std::exception& e) {
      startFailure_ = e.what();
    }
  }

  // Destroys the shared servers after the last test of the suite instead of leaving them to static
  // destruction.
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use shared_
    // without checking it.
    if (!shared_) GTEST_FAIL() << "the test servers did not start: " << startFailure_;
  }

  static std::string socketAddress() { return shared_->plain.address(); }
  static std::string guardedAddress() { return shared_->guarded.address(); }
  static const std::string& folder() { return shared_->folder.path(); }

  // Every way of reaching a server that push and subscribe must work over.
  static std::vector<Target> targets() {
    const auto port = std::to_string(shared_->guarded.port());
    // The two TCP entries lead to the same guarded server and differ only in how the address is
    // written and resolved.
    std::vector<Target> all{
        {"unix socket", socketAddress(), ""},
        {"tcp by IPv4 address", "127.0.0.1:" + port, "secret"},
        {"tcp by name", "localhost:" + port, "secret"},
    };
    if (shared_->ipv6) all.push_back({"tcp by IPv6 address", "[::1]:" + port, "secret"});
    // A variable that is set but empty still adds a target; only an unset one is passed over.
    if (const char* own = std::getenv("TAVO_TEST_REDIS_ADDRESS")) {
      const char* password = std::getenv("TAVO_TEST_REDIS_PASSWORD");
      all.push_back({"TAVO_TEST_REDIS_ADDRESS", own, password ? password : ""});
    }
    return all;
  }

  // GoogleTest makes a new fixture for each test, so no test inherits work left on another's
  // context. As a member it also outlives the clients created in the test bodies.
  asio::io_context io_;

 private:
  // The order of the members matters. The folder and the IPv6 answer must exist before the servers
  // whose options use them, and on destruction the servers go before the folder.
  struct Shared {
    TempDir folder;
    bool ipv6 = test::hasIpv6Loopback();
    RedisServer plain{RedisServer::Options{
        .unixSocket = folder.file("redis.sock"), .arguments = {"--unixsocketperm", "700"}, .folder = folder.path()}};
    // Listens on both loopback addresses. On a host without IPv6 the second argument repeats the
    // first, as ::1 could not be bound there.
    RedisServer guarded{RedisServer::Options{.password = "secret",
                                             .arguments = {"--bind", "127.0.0.1", ipv6 ? "::1" : "127.0.0.1"},
                                             .folder = folder.path()}};
  };

  // Null until SetUpTestSuite has succeeded, and null again after TearDownTestSuite.
  static inline std::unique_ptr<Shared> shared_;
  static inline std::string startFailure_;
};

// A server of one test's own, on a fresh TCP port without a password, started when the test says.
RedisServer ownServer(const std::string& folder) {
  // The address is known before the start, so a test can create a client for a server that is
  // still down.
  return RedisServer(RedisServer::Options{.folder = folder, .startNow = false});
}

// ---- pushes and commands --------------------------------------------------------------------------

TEST_F(RedisTest, RpushAppendsAtTheTailOverEveryTransport) {
  for (const auto& target : targets()) {
    SCOPED_TRACE(target.name);
    Client client(io_.get_executor(), target.address, target.password);
    const auto key = uniqueName("queue");
    // Holds CR LF, a NUL and text that looks like an array header. If any step relied on
    // terminators instead of lengths, this payload would come back cut or split.
    const auto binary = "{\"id\":\"Qm3x_w\"}\r\n\0*1\r\n"s;
    // The coroutine reports the first mismatch as text, and an empty string when all went well.
    // ASSERT macros contain a plain return, which a coroutine does not allow.
    auto outcome = run(io_, [](Client& c, std::string k, std::string b) -> asio::awaitable<std::string> {
      auto first = co_await c.rpush(k, "first");
      if (!first || *first != 1) co_return "first push: " + (first ? std::to_string(*first) : first.error().message);
      auto second = co_await c.rpush(k, b);
      if (!second || *second != 2)
        co_return "second push: " + (second ? std::to_string(*second) : second.error().message);
      auto listed = co_await c.command("LRANGE", k, "0", "-1");
      if (!listed) co_return "LRANGE: " + listed.error().message;
      // The order proves the tail: pushed at the head, the second element would be listed first.
      if (*listed != lrangeOf({"first", b})) co_return "LRANGE gave something else";
      co_await c.command("DEL", k);
      co_return "";
    }(client, key, binary));
    EXPECT_EQ(outcome, "");
  }
}

TEST_F(RedisTest, ServerErrorRepliesAreFailuresAndTheClientGoesOn) {
  Client client(io_.get_executor(), socketAddress(), "");
  const auto key = uniqueName("text");
  // The three results are an RPUSH that the server refuses, the GET that follows it, and a script
  // reply with an error inside.
  auto [push, after, nested] = run(
      io_,
      [](Client& c,
         std::string k) -> asio::awaitable<std::tuple<Expected<long long>, Expected<Reply>, Expected<Reply>>> {
        // Makes the key hold a string, so the RPUSH below gets a real WRONGTYPE error from the
        // server.
        co_await c.command("SET", k, "not a list");
        auto pushed = co_await c.rpush(k, "x");
        // Shows two things at once: the client still works after an error reply, and the refused
        // push left the value alone.
        auto read = co_await c.command("GET", k);
        // An error inside an array is data, not a failure of the command.
        auto executed = co_await c.command("EVAL", "return {1, redis.error_reply('WRONGTYPE nested')}", "0");
        co_await c.command("DEL", k);
        co_return std::tuple{std::move(pushed), std::move(read), std::move(executed)};
      }(client, key));
  ASSERT_FALSE(push);
  EXPECT_THAT(push.error().message, HasSubstr("WRONGTYPE"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, stringReply("not a list"));
  // The script succeeds as a command although its second element is an error, so the caller gets
  // the array and has to look inside.
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_EQ(*nested, arrayReply({integerReply(1), errorReply("WRONGTYPE nested")}));
}

TEST_F(RedisTest, AuthenticationFailuresCarryTheServersMessage) {
  struct Case {
    std::string password;
    std::string message;
  };
  // The two cases fail at different points. A wrong password is turned down by AUTH itself; with
  // an empty one no AUTH is sent, and the server refuses the command that follows.
  const std::vector<Case> cases{
      {"wrong", "WRONGPASS"},
      {"", "NOAUTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("password \"" + c.password + "\"");
    Client client(io_.get_executor(), guardedAddress(), c.password);
    auto failures = run(io_, [](Client& cl) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> messages;
      auto pushed = co_await cl.rpush("queue:images", "x");
      messages.push_back(pushed ? "pushed" : pushed.error().message);
      auto pinged = co_await cl.command("PING");
      messages.push_back(pinged ? "pinged" : pinged.error().message);
      // Subscribing returns no error of its own; the failed login shows only in the receive below.
      auto subscription = co_await cl.subscribe("results");
      auto received = co_await subscription.receive();
      messages.push_back(received ? "received" : received.error().message);
      co_return messages;
    }(client));
    // One message each for the push, the plain command and the receive, as all three must carry
    // the server's text.
    ASSERT_EQ(failures.size(), 3u);
    for (const auto& message : failures) EXPECT_THAT(message, HasSubstr(c.message));
  }
}

// What MONITOR shows of a fresh client: every command each connection ran, in order. The unix
// socket server names all its clients alike, so there the commands are only counted.
TEST_F(RedisTest, NewConnectionsSendOnlyAuthBeforeTheirFirstCommand) {
  // A separate connection runs MONITOR while a fresh client works, and the recorded lines are then
  // sorted by the connection that sent them.
  struct Case {
    std::string address;
    std::string password;
  };
  const std::vector<Case> cases{{socketAddress(), ""}, {guardedAddress(), "secret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto lines = run(io_, [](std::string address, std::string password) -> asio::awaitable<std::vector<std::string>> {
      const auto executor = co_await asio::this_coro::executor;
      // MONITOR is refused on pooled connections, so the test opens a bare connection and has to
      // put the settings together itself.
      auto settings = std::make_shared<const Settings>(Settings{parseAddress(address), address, password, Options{}});
      // Opened before the client exists, so that the client's very first command is already
      // recorded.
      auto monitor = co_await Connection::open(executor, settings);
      std::vector<std::string> seen;
      if (!monitor) co_return std::vector<std::string>{"monitor: " + monitor.error().message};
      // Kept in a variable, because the buffer passed on below only refers to its bytes and they
      // must last until the round trip is over.
      const auto start = EncodedCommand::encode({"MONITOR"});
      auto started = co_await (*monitor)->roundTrip(start->buffer());
      if (!started || started->text != "OK") co_return std::vector<std::string>{"MONITOR refused"};

      {
        // The client and its subscription live in this inner block, so both are gone before the
        // recorded lines are read.
        Client client(executor, address, password);
        // Concurrent pushes make the pool open several connections.
        auto push = [](Client& cl, int n) -> asio::awaitable<void> {
          co_await cl.rpush("monitored", std::to_string(n));
        };
        using namespace asio::experimental::awaitable_operators;
        // Waits for all three pushes, which run side by side on the same strand.
        co_await (push(client, 1) && push(client, 2) && push(client, 3));
        auto subscription = co_await client.subscribe("monitored-channel");
        // Makes sure that SUBSCRIBE has reached the server before the closing ECHO; otherwise its
        // line could come after the reading has stopped. The number of PUBSUB polls varies, so it
        // is not counted below.
        co_await subscribersBecome(client, "monitored-channel", 1);
        co_await client.command("DEL", "monitored");
        // The client's last command. Its text in the recorded lines tells the loop below where to
        // stop.
        co_await client.command("ECHO", "end of the monitored commands");
      }

      for (;;) {
        // If the closing line does not come, the limit ends the wait and its error joins the
        // lines, where it shows up in the checks below instead of hanging the test.
        auto line = co_await withTimeLimit(5000ms, (*monitor)->read(), "reading MONITOR");
        if (!line) {
          seen.push_back(line.error().message);
          break;
        }
        seen.push_back(line->text);
        if (line->text.find("end of the monitored commands") != std::string::npos) break;
      }
      co_return seen;
    }(c.address, c.password));

    // "1700000000.000000 [0 127.0.0.1:50000] "RPUSH" "monitored" "1"" -> client, command
    std::map<std::string, std::vector<std::string>> byClient;
    // A multiset, because the number of times each command ran is checked as well as its name.
    std::multiset<std::string> names;
    for (const auto& line : lines) {
      const auto open = line.find(" [");
      const auto close = line.find("] ");
      ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
      const auto command = line.substr(close + 2);
      byClient[line.substr(open + 2, close - open - 2)].push_back(command);
      // Cuts the name out of its quotes. For "RPUSH" the closing quote is at 6, so 5 characters
      // are taken from position 1.
      auto name = command.substr(1, command.find('"', 1) - 1);
      // Names are compared in capitals, however they were sent. The parameter is an unsigned char
      // because toupper is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::toupper(ch); });
      names.insert(name);
    }
    // Three pushes, the subscription, the polls of its count, DEL and ECHO; nothing else.
    for (const auto& name : names) {
      EXPECT_TRUE(name == "AUTH" || name == "RPUSH" || name == "SUBSCRIBE" || name == "PUBSUB" || name == "DEL" ||
                  name == "ECHO")
          << name;
    }
    EXPECT_EQ(names.count("RPUSH"), 3u);
    EXPECT_EQ(names.count("SUBSCRIBE"), 1u);
    if (c.password.empty()) {
      // Without a password the client must not even try to log in.
      EXPECT_EQ(names.count("AUTH"), 0u);
    } else {
      EXPECT_GE(byClient.size(), 2u);  // at least one pool connection and the subscription
      for (const auto& [client, commands] : byClient) {
        SCOPED_TRACE(client);
        // Each connection must have gone on to a command after its AUTH. This also guards the
        // access to the first element below.
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[0], "\"AUTH\" \"(redacted)\"");  // the password alone, no user name
        // AUTH runs once for a connection, not again each time the pool hands it out.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), commands[0]), 1);
      }
    }
  }
}

// One task's pushes, each sent after the answer to the one before. A failed push is recorded as
// -1, which no real length can equal, so it spoils the comparison in the test.
asio::awaitable<std::vector<long long>> pushMany(Client& client, std::string key, int task, int count) {
  std::vector<long long> lengths;
  for (int i = 0; i < count; ++i) {
    auto length = co_await client.rpush(key, std::to_string(task) + "/" + std::to_string(i));
    lengths.push_back(length ? *length : -1);
  }
  co_return lengths;
}

// RPUSH answers with the length of the list after the push, so the answers of all tasks together
// must be the numbers from 1 to 48 * 25 = 1200, each once. A lost push leaves a gap.
TEST_F(RedisTest, ConcurrentPushesFromManyThreadsAllLand) {
  constexpr int tasks = 48;
  constexpr int pushesEach = 25;
  Client client(io_.get_executor(), guardedAddress(), "secret");
  const auto key = uniqueName("queue");

  // Half the tasks on strands of their own, half straight on the context; four threads run it.
  std::vector<std::future<std::vector<long long>>> running;
  for (int task = 0; task < tasks; ++task) {
    // Only creates the coroutine. It starts once it is spawned and the threads below run the
    // context.
    auto work = pushMany(client, key, task, pushesEach);
    if (task % 2 == 0) {
      running.push_back(asio::co_spawn(asio::make_strand(io_), std::move(work), asio::use_future));
    } else {
      running.push_back(asio::co_spawn(io_.get_executor(), std::move(work), asio::use_future));
    }
  }
  std::vector<std::thread> threads;
  // Each thread leaves run() when no work remains, so the joins below also wait for all the
  // pushes.
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io_.run(); });
  for (auto& thread : threads) thread.join();
  // A context that has run out of work counts as stopped, and the run() further down would return
  // at once without this.
  io_.restart();

  std::vector<long long> lengths;
  for (auto& done : running) {
    // Gives the task's result, or throws again what the task threw. Each future can be asked only
    // once.
    for (auto length : done.get()) lengths.push_back(length);
  }
  // The tasks finish in no fixed order, so only the sorted answers can be compared.
  std::sort(lengths.begin(), lengths.end());
  std::vector<long long> expected(tasks * pushesEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(lengths, expected);  // each push saw its own new length: none lost, none doubled

  auto [length, bounded] = run(io_, [](Client& c, std::string k) -> asio::awaitable<std::pair<long long, bool>> {
    auto listed = co_await c.command("LLEN", k);
    co_await c.command("DEL", k);
    // The burst opened many connections; only the idle bound's worth stay open.
    const bool fewOpen = co_await eventually(&openClientsAtMost, c, Options{}.maxIdleConnections);
    // A failed LLEN gives -1, which cannot match the expected 1200.
    co_return std::pair{listed ? listed->integer : -1, fewOpen};
  }(client, key));
  EXPECT_EQ(length, tasks * pushesEach);
  EXPECT_TRUE(bounded);
}

TEST_F(RedisTest, CommandTimeLimitDropsTheStuckConnection) {
  Options quick;
  // Short enough to keep the test quick. The same limit holds for the ordinary commands below.
  quick.commandTimeout = 200ms;
  Client client(io_.get_executor(), socketAddress(), "", quick);
  const auto key = uniqueName("never");
  auto [blocked, after, released] = run(
      io_, [](Client& c, std::string k) -> asio::awaitable<std::tuple<Expected<Reply>, Expected<long long>, bool>> {
        // A BLPOP with timeout 0 waits on the missing key without end, so only the client's own
        // limit can finish it.
        auto stuck = co_await c.command("BLPOP", k, "0");
        // Goes to another key on purpose: an element pushed to the first one could wake the
        // blocked command, if the server still had it.
        auto pushed = co_await c.rpush(k + ":other", "x");
        co_await c.command("DEL", k + ":other");
        // The explicit std::string matters. Both the probe's signature and this argument fix the
        // template's type, and a bare literal would make them disagree.
        const bool gone = co_await eventually(&noClientRuns, c, std::string("blpop"));
        co_return std::tuple{std::move(stuck), std::move(pushed), gone};
      }(client, key));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message, HasSubstr("no answer within 200 ms"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, 1);
  EXPECT_TRUE(released);  // the blocked connection was closed, not put back in the pool
}

TEST_F(RedisTest, ServerDownFailsEachOperationWithItsCause) {
  // Not started yet, so the first push meets a port on which nothing listens.
  RedisServer server = ownServer(folder());
  Client client(io_.get_executor(), server.address(), "");
  auto pushed = run(io_, [](Client& c) -> asio::awaitable<Expected<long long>> {
    co_return co_await c.rpush("queue:images", "x");
  }(client));
  ASSERT_FALSE(pushed);
  // The message must name both the address being dialled and the reason.
  EXPECT_THAT(pushed.error().message, HasSubstr("connecting to " + server.address()));
  EXPECT_THAT(pushed.error().message, HasSubstr("refused"));

  // Nothing was dialled at construction, and a server that comes up later is used.
  server.start();
  // The same client as before, so an earlier failure to connect must not stick to it.
  pushed = run(io_, [](Client& c) -> asio::awaitable<Expected<long long>> {
    co_return co_await c.rpush("queue:images", "x");
  }(client));
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(*pushed, 1);

  // A restart breaks the idle connection; the next push notices before writing and dials anew.
  server.stop();
  server.start();
  pushed = run(io_, [](Client& c) -> asio::awaitable<Expected<long long>> {
    co_return co_await c.rpush("queue:images", "y");
  }(client));
  ASSERT_TRUE(pushed) << pushed.error().message;
  // The length is 1 again and not 2, because the restarted server comes up without the key. The
  // push therefore reached the new process.
  EXPECT_EQ(*pushed, 1);
}

// Needs no server, so it stands outside the fixture and has a context of its own.
TEST(RedisClient, MalformedAddressFailsEveryOperation) {
  asio::io_context io;
  // The port is missing, yet the constructor reports nothing; the error waits for the first
  // operation.
  Client client(io.get_executor(), "localhost", "");
  auto messages = run(io, [](Client& c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto pushed = co_await c.rpush("queue:images", "x");
    seen.push_back(pushed ? "pushed" : pushed.error().message);
    auto subscription = co_await c.subscribe("results");
    auto received = co_await subscription.receive();
    seen.push_back(received ? "received" : received.error().message);
    co_return seen;
  }(client));
  // It is the parser's own reason, with the address quoted. Both operations must give the same
  // text.
  for (const auto& message : messages) EXPECT_EQ(message, "redis: address \"localhost\": missing port");
}

TEST(RedisClient, RefusesCommandsThatWouldLeaveStateOnAPooledConnection) {
  asio::io_context io;
  // Nothing listens there: a refused command must fail before any dialling.
  Client client(io.get_executor(), "127.0.0.1:" + std::to_string(test::unusedPort()), "");
  // The mixed case shows that names are matched without regard to case. For CLIENT the second word
  // decides: REPLY is refused here, while other tests use CLIENT LIST and CLIENT KILL on the same
  // kind of client.
  const std::vector<std::vector<std::string>> cases{
      {"SUBSCRIBE", "results"},
      {"psubscribe", "r*"},
      {"MONITOR"},
      {"multi"},
      {"WATCH", "key"},
      {"Select", "1"},
      {"HELLO", "3"},
      {"AUTH", "secret"},
      {"CLIENT", "reply", "off"},
      {"QUIT"},
      {"RESET"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    auto reply = run(io, [](Client& c, std::vector<std::string> a) -> asio::awaitable<Expected<Reply>> {
      co_return co_await c.command(std::move(a));
    }(client, args));
    ASSERT_FALSE(reply);
    // The name appears as the caller wrote it, and it is the first word alone: the CLIENT case
    // does not mention "reply".
    EXPECT_EQ(reply.error().message, "redis: " + args.front() + " is not allowed on pooled connections");
  }
}

// ---- subscriptions --------------------------------------------------------------------------------

TEST_F(RedisTest, ReceiveReturnsPublishedPayloadsInOrder) {
  for (const auto& target : targets()) {
    SCOPED_TRACE(target.name);
    Client client(io_.get_executor(), target.address, target.password);
    const auto channel = uniqueName("results");
    // An ordinary payload, an empty one, and one holding protocol bytes and a NUL. The empty one
    // must arrive as a message of its own and not be skipped.
    const std::vector<std::string> payloads{"{\"id\":\"Qm3x_w\",\"success\":true,\"errors\":[]}", "",
                                            "null\r\n*3\r\n\0"s};
    auto received = run(
        io_, [](Client& c, std::string ch, std::vector<std::string> sent) -> asio::awaitable<std::vector<std::string>> {
          auto subscription = co_await c.subscribe(ch);
          std::vector<std::string> got;
          // Anything published before the server has the subscriber would be lost, and the first
          // receive would then wait for nothing.
          if (!co_await subscribersBecome(c, ch, 1)) co_return std::vector<std::string>{"never subscribed"};
          // All payloads are sent before the first receive, so several may already lie in the
          // subscription's connection and must be handed out one at a time.
          for (const auto& payload : sent) co_await publish(c, ch, payload);
          // The first receive reads the confirmation, skips it and goes on to the first
          // message.
          for (std::size_t i = 0; i < sent.size(); ++i) {
            auto message = co_await subscription.receive();
            got.push_back(message ? *message : "failure: " + message.error().message);
          }
          co_return got;
        }(client, channel, payloads));
    EXPECT_EQ(received, payloads);
  }
}

// Once confirmed, the server has the subscriber: a message published next reaches it, with no
// polling of the server first.
TEST_F(RedisTest, ConfirmedSubscriptionIsOnTheServerAtOnce) {
  for (const auto& target : targets()) {
    SCOPED_TRACE(target.name);
    Client client(io_.get_executor(), target.address, target.password);
    const auto channel = uniqueName("results");
    auto [counted, received] = run(
        io_, [](Client& c, std::string ch) -> asio::awaitable<std::tuple<bool, std::string>> {
          auto subscription = co_await c.subscribe(ch);
          co_await subscription.confirm();
          // Looks once instead of polling. Polling would hide a confirm() that returns too early.
          const bool onServer = co_await subscribersAre(c, ch, 1);
          co_await publish(c, ch, "first");
          auto message = co_await subscription.receive();
          co_return std::tuple{onServer, message ? *message : "failure: " + message.error().message};
        }(client, channel));
    EXPECT_TRUE(counted);
    EXPECT_EQ(received, "first");
  }
}

// What goes wrong while confirming is reported by the receive that follows, as without it.
TEST_F(RedisTest, ConfirmLeavesFailuresToTheReceive) {
  // Two moments at which the server can be gone: before anything was dialled, or after SUBSCRIBE
  // was sent and before its confirmation was read.
  enum class Down { fromTheStart, afterSubscribing };
  for (auto down : {Down::fromTheStart, Down::afterSubscribing}) {
    SCOPED_TRACE(down == Down::fromTheStart ? "server down from the start" : "server killed after subscribing");
    RedisServer server = ownServer(folder());
    if (down == Down::afterSubscribing) server.start();
    Client client(io_.get_executor(), server.address(), "");
    // The subscription leaves the task that made it and is used by a second one, so the test can
    // stop the server between the two.
    auto subscription = run(
        io_, [](Client& c) -> asio::awaitable<Subscription> { co_return co_await c.subscribe("results"); }(client));
    if (down == Down::afterSubscribing) server.stop(SIGKILL);
    auto received = run(io_, [](Subscription& s) -> asio::awaitable<Expected<std::string>> {
      // Returns normally even with the server gone, and the receive after it has to name the
      // address in both cases.
      co_await s.confirm();
      co_return co_await s.receive();
    }(subscription));
    ASSERT_FALSE(received);
    EXPECT_THAT(received.error().message, HasSubstr(server.address()));
  }
}

// Covers a connection the server closes on purpose and one lost because the whole process died. In
// both the waiting side must get an error that names the server.
TEST_F(RedisTest, BrokenConnectionFailsTheReceive) {
  enum class Break { clientKill, serverKilled };
  struct Case {
    std::string name;
    Break how;
  };
  const std::vector<Case> cases{{"CLIENT KILL TYPE pubsub", Break::clientKill}, {"server killed", Break::serverKilled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server = ownServer(folder());
    server.start();
    Client client(io_.get_executor(), server.address(), "");
    // An empty optional means that the server did not list the subscriber in time.
    auto subscription = run(io_, [](Client& cl) -> asio::awaitable<std::optional<Subscription>> {
      auto made = co_await cl.subscribe("results");
      // The server must know the subscriber before the break; otherwise CLIENT KILL would find
      // nobody to close.
      if (!co_await subscribersBecome(cl, "results", 1)) co_return std::nullopt;
      co_return std::move(made);
    }(client));
    ASSERT_TRUE(subscription);

    if (c.how == Break::clientKill) {
      auto killed = run(io_, [](Client& cl) -> asio::awaitable<Expected<Reply>> {
        co_return co_await cl.command("CLIENT", "KILL", "TYPE", "pubsub");
      }(client));
      ASSERT_TRUE(killed) << killed.error().message;
      // The reply is the number of clients closed. The TYPE filter takes the subscriber alone and
      // spares the pooled connection that sends the command.
      EXPECT_EQ(killed->integer, 1);
    } else {
      server.stop(SIGKILL);
    }

    auto received = run(io_, [](Subscription& s) -> asio::awaitable<Expected<std::string>> {
      co_return co_await s.receive();
    }(*subscription));
    ASSERT_FALSE(received);
    EXPECT_THAT(received.error().message, HasSubstr(server.address()));

    // Asked only when the server is dead. After CLIENT KILL it still runs, so another receive
    // would subscribe again and wait for a message that nobody sends.
    if (c.how == Break::serverKilled) {
      // The next receive connects again, and says why it cannot.
      received = run(io_, [](Subscription& s) -> asio::awaitable<Expected<std::string>> {
        co_return co_await s.receive();
      }(*subscription));
      ASSERT_FALSE(received);
      EXPECT_THAT(received.error().message, HasSubstr("refused"));
    }
  }
}

// A message past the bound fails the receive and drops the connection; the next receive
// subscribes again and gets what is published from then on. The bound is the client's default.
TEST_F(RedisTest, MessageLongerThanTheBoundFailsTheReceiveAndTheNextSubscribesAgain) {
  const std::size_t bound = Options{}.maxMessageBytes;
  // Pins the default to 1048576 bytes, the number written out in the expected texts at the end.
  ASSERT_EQ(bound, std::size_t{1} << 20);
  for (const auto& target : targets()) {
    SCOPED_TRACE(target.name);
    Client client(io_.get_executor(), target.address, target.password);
    const auto channel = uniqueName("results");
    // Collects what each step gave, since the checks have to wait until the coroutine has
    // finished.
    struct Outcome {
      std::string atBound;
      std::string overBound;
      bool dropped = false;
      std::string next;
    };
    auto outcome = run(io_, [](Client& c, std::string ch, std::size_t limit) -> asio::awaitable<Outcome> {
      // Reports only the size of a payload. Comparing megabytes directly would flood the output
      // when the test fails.
      auto describe = [](const Expected<std::string>& received) {
        return received ? "payload of " + std::to_string(received->size()) + " bytes"
                        : "failure: " + received.error().message;
      };
      Outcome got;
      auto subscription = co_await c.subscribe(ch);
      co_await subscription.confirm();
      co_await publish(c, ch, std::string(limit, 'a'));
      got.atBound = describe(co_await subscription.receive());
      // 16 MiB, sixteen times the bound. The announced length alone is enough to refuse it.
      co_await publish(c, ch, std::string(std::size_t{16} << 20, 'b'));
      got.overBound = describe(co_await subscription.receive());
      // Waits until the server no longer counts a subscriber. Without that, the publisher below
      // could take the old connection for the new one and publish too early.
      got.dropped = co_await subscribersBecome(c, ch, 0);
      // Has to run beside the receive, because it is the receive that subscribes again. Publishing
      // first would reach nobody, and publishing afterwards would come too late to end the wait.
      auto publisher = [](Client& cl, std::string name) -> asio::awaitable<void> {
        if (co_await subscribersBecome(cl, name, 1)) co_await publish(cl, name, "next");
      };
      // Detached, yet run() returns only when this has finished too, so the reference to the
      // client stays valid.
      asio::co_spawn(co_await asio::this_coro::executor, publisher(c, ch), asio::detached);
      auto next = co_await subscription.receive();
      got.next = next ? *next : "failure: " + next.error().message;
      co_return got;
    }(client, channel, bound));
    EXPECT_EQ(outcome.atBound, "payload of 1048576 bytes");
    EXPECT_EQ(outcome.overBound, "failure: redis: unreadable reply: a string of more than 1048576 bytes");
    EXPECT_TRUE(outcome.dropped) << "the connection that read it is closed";
    EXPECT_EQ(outcome.next, "next");
  }
}

TEST_F(RedisTest, SubscribeWithTheServerDownFailsOnlyAtTheFirstReceive) {
  RedisServer server = ownServer(folder());
  Client client(io_.get_executor(), server.address(), "");
  auto received = run(io_, [](Client& c) -> asio::awaitable<Expected<std::string>> {
    // Succeeds with no server behind it; the refusal is reported by the receive on the next line.
    auto subscription = co_await c.subscribe("results");
    co_return co_await subscription.receive();
  }(client));
  ASSERT_FALSE(received);
  EXPECT_THAT(received.error().message, HasSubstr("connecting to " + server.address()));
  EXPECT_THAT(received.error().message, HasSubstr("refused"));
}

TEST_F(RedisTest, FirstReceiveSubscribesAgainOnceTheServerIsUp) {
  RedisServer server = ownServer(folder());
  Client client(io_.get_executor(), server.address(), "");
  // Made while the server is down, so this subscription starts without a working connection.
  auto subscription = run(
      io_, [](Client& c) -> asio::awaitable<Subscription> { co_return co_await c.subscribe("results"); }(client));
  server.start();

  auto received = run(io_, [](Client& c, Subscription& s) -> asio::awaitable<Expected<std::string>> {
    // Waits until the receive below has connected and subscribed, then sends the one message that
    // lets it finish.
    auto publisher = [](Client& cl) -> asio::awaitable<void> {
      if (co_await subscribersBecome(cl, "results", 1)) co_await publish(cl, "results", "late");
    };
    asio::co_spawn(co_await asio::this_coro::executor, publisher(c), asio::detached);
    co_return co_await s.receive();
  }(client, subscription));
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_EQ(*received, "late");
}

// Both ways of giving up a subscription must end it on the server, which is checked by waiting for
// its count to fall to 0.
TEST_F(RedisTest, ReleaseClosesTheSubscriptionsConnection) {
  enum class Release { close, destroy };
  for (auto how : {Release::close, Release::destroy}) {
    SCOPED_TRACE(how == Release::close ? "close()" : "destructor");
    Client client(io_.get_executor(), socketAddress(), "");
    const auto channel = uniqueName("results");
    auto [before, after, afterClose] = run(
        io_, [](Client& c, std::string ch, Release r) -> asio::awaitable<std::tuple<bool, bool, std::string>> {
          std::string receivedAfterClose;
          bool subscribed = false;
          {
            // Declared in an inner block, so that in the destroy case leaving the block is what
            // releases it.
            auto subscription = co_await c.subscribe(ch);
            subscribed = co_await subscribersBecome(c, ch, 1);
            if (r == Release::close) {
              subscription.close();
              // On a closed subscription this must fail at once and not connect again, unlike a
              // receive after a broken connection.
              auto received = co_await subscription.receive();
              receivedAfterClose = received ? *received : received.error().message;
            }
          }
          // Asked through a pooled connection, so the check does not depend on the subscription
          // that is gone.
          const bool released = co_await subscribersBecome(c, ch, 0);
          co_return std::tuple{subscribed, released, receivedAfterClose};
        }(client, channel, how));
    EXPECT_TRUE(before);
    EXPECT_TRUE(after);
    // In the destroy case nothing was received, and the text is simply empty.
    if (how == Release::close) {
      EXPECT_EQ(afterClose, "redis: the subscription is closed");
    }
  }
}

TEST_F(RedisTest, SubscriptionSocketLivesOnTheSubscribersExecutor) {
  Client client(io_.get_executor(), socketAddress(), "");
  const auto channel = uniqueName("results");
  // Received on the strand the subscriber runs on, even with four threads driving the context.
  auto onStrand = run(
      io_,
      [](Client& c, std::string ch) -> asio::awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        // run() starts the task on a strand of exactly this type. For any other executor target()
        // gives null, so the pointer relies on run() keeping that type.
        const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
        auto subscription = co_await c.subscribe(ch);
        if (!co_await subscribersBecome(c, ch, 1)) co_return false;
        bool everyTime = true;
        // With four threads a single resumption could land on the strand by luck, so the check is
        // repeated.
        for (int i = 0; i < 20; ++i) {
          co_await publish(c, ch, std::to_string(i));
          auto received = co_await subscription.receive();
          // One miss keeps the flag false for the rest of the loop. The strand is asked right
          // after the receive, on the thread that resumed the coroutine.
          everyTime = everyTime && received && *received == std::to_string(i) && strand->running_in_this_thread();
        }
        co_return everyTime;
      }(client, channel),
      4);
  EXPECT_TRUE(onStrand);
}

}  // namespace
}  // namespace tavo::redis
