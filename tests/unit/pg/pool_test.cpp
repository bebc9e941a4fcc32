// The pool's handling of connections that went bad while idle, and of idle time: a statement is
// sent again only when it cannot have reached the server, and idle connections go after their
// time without any statement coming by.

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pg/database.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/run_task.hpp"
#include "support/services.hpp"

namespace tavo::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;
using test::testDatabaseUrl;
using test::uniqueName;
using test::withParameter;

Database openDatabase(const std::string& connectionString, PoolOptions options = {}) {
  auto database = open("postgres", connectionString, options);
  if (!database) throw std::runtime_error(database.error().message);
  return *database;
}

// The backends of `count` statements that overlap in time, on an io_context of their own: the
// pool opens that many connections and keeps them idle afterwards, as far as its bound allows.
std::set<std::string> overlappingBackends(const Database& database, std::size_t count) {
  asio::io_context io;
  std::vector<std::future<Expected<Rows>>> futures;
  for (std::size_t i = 0; i < count; ++i)
    futures.push_back(asio::co_spawn(io, database.query("SELECT pg_backend_pid(), pg_sleep(0.2)"), asio::use_future));
  io.run();
  std::set<std::string> pids;
  for (auto& future : futures) {
    auto rows = future.get();
    if (!rows) throw std::runtime_error(rows.error().message);
    pids.insert(std::string(rows->text(0, 0)));
  }
  return pids;
}

int connectionsOf(test::SqlSession& session, const std::string& application) {
  return std::stoi(
      session.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application + "'"));
}

// Every idle connection closed by the server (its backends terminated, as a restart does): each
// next statement finds its connection closed before sending and runs on a fresh one.
TEST(Pool, IdleConnectionsClosedByTheServerAreReplacedUnseen) {
  const std::string application = uniqueName("pg_dead_idle");
  const std::string url = withParameter(testDatabaseUrl(), "application_name", application);
  const auto database = openDatabase(url, PoolOptions{.maxIdle = 4});
  const auto before = overlappingBackends(database, 4);
  ASSERT_EQ(before.size(), 4u);

  test::SqlSession session(testDatabaseUrl());
  session.run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + application + "'");
  ASSERT_TRUE(eventually([&] { return connectionsOf(session, application) == 0; }));

  // One after another, so that each takes a dead idle connection first.
  for (int i = 0; i < 4; ++i) {
    const auto rows = test::runTask(database.query("SELECT pg_backend_pid()"));
    ASSERT_TRUE(rows) << "statement " << i << ": " << rows.error().message;
    EXPECT_EQ(before.count(std::string(rows->text(0, 0))), 0u) << "statement " << i << " ran on a dead backend";
  }
}

// The same with a real restart: the whole pool is dead at once, and each statement still needs
// only its one fresh connection.
TEST(Pool, AServerRestartCostsNoStatement) {
  test::PrivateServer server;
  const auto database = openDatabase(server.connectionString(), PoolOptions{.maxIdle = 8});
  ASSERT_EQ(overlappingBackends(database, 8).size(), 8u);
  server.stop();
  server.start();
  for (int i = 0; i < 8; ++i) {
    const auto rows = test::runTask(database.query("SELECT 'after'"));
    ASSERT_TRUE(rows) << "statement " << i << ": " << rows.error().message;
    EXPECT_EQ(rows->text(0, 0), "after");
  }
  // With a cap the retry still finds a place: the dead connection gives its own up.
  const auto capped = openDatabase(server.connectionString(), PoolOptions{.maxIdle = 2, .maxOpen = 2});
  ASSERT_EQ(overlappingBackends(capped, 2).size(), 2u);
  server.stop();
  server.start();
  const auto rows = test::runTask(capped.query("SELECT 'capped'"));
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->text(0, 0), "capped");
}

// A statement whose connection breaks while it runs may have had its effect: it fails and is not
// sent again. The sequence is not transactional, so a second run would show.
TEST(Pool, AStatementThatMayHaveRunIsNeverSentAgain) {
  const std::string application = uniqueName("pg_once");
  const std::string sequence = uniqueName("once_seq");
  test::SqlSession session(testDatabaseUrl());
  session.run("CREATE SEQUENCE " + sequence);
  const auto database = openDatabase(withParameter(testDatabaseUrl(), "application_name", application),
                                     PoolOptions{.maxIdle = 2});
  ASSERT_TRUE(test::runTask(database.query("SELECT 1")));  // the connection is now idle in the pool

  asio::io_context io;
  // The text only has to outlive the coroutine's start, which comes after this statement.
  const std::string statement = "SELECT nextval('" + sequence + "'), pg_sleep(30)";
  auto future = asio::co_spawn(io, database.query(statement), asio::use_future);
  std::jthread runner([&io] { io.run(); });
  const bool running = eventually([&] {
    return session.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application +
                          "' AND state = 'active' AND query LIKE '%nextval%'") == "1";
  });
  if (!running) {
    const auto early = future.get();
    FAIL() << "the statement never ran: " << (early ? std::string("it succeeded") : early.error().message);
  }
  session.run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + application + "'");
  const auto rows = future.get();
  EXPECT_FALSE(rows);
  EXPECT_EQ(session.scalar("SELECT last_value FROM " + sequence), "1") << "the statement ran twice";
  session.run("DROP SEQUENCE " + sequence);
}

// Following use, the pool keeps idle as many as a burst kept busy, beyond its floor, and the next
// burst of the same size runs on the very same connections.
TEST(Pool, IdleBoundFollowsTheConnectionsInUse) {
  const std::string application = uniqueName("pg_follow");
  const auto database = openDatabase(withParameter(testDatabaseUrl(), "application_name", application),
                                     PoolOptions{.maxIdle = 2, .idleFollowsUse = true});
  const auto first = overlappingBackends(database, 12);
  ASSERT_EQ(first.size(), 12u);
  test::SqlSession session(testDatabaseUrl());
  EXPECT_EQ(connectionsOf(session, application), 12);
  EXPECT_EQ(overlappingBackends(database, 12), first) << "a connection was closed and opened again";
}

// Idle connections close once their idle time is over, with no statement coming by to notice.
TEST(Pool, IdleConnectionsCloseAfterTheirTime) {
  const std::string application = uniqueName("pg_idle_time");
  const auto database = openDatabase(withParameter(testDatabaseUrl(), "application_name", application),
                                     PoolOptions{.maxIdle = 8, .maxIdleTime = 300ms});
  test::SqlSession session(testDatabaseUrl());
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::jthread loop([&io] { io.run(); });
  // The statements' loop keeps running: the timer lives there.
  std::vector<std::future<Expected<Rows>>> futures;
  for (int i = 0; i < 5; ++i)
    futures.push_back(asio::co_spawn(io, database.query("SELECT pg_sleep(0.2)"), asio::use_future));
  for (auto& future : futures) ASSERT_TRUE(future.get());
  EXPECT_TRUE(eventually([&] { return connectionsOf(session, application) == 0; }))
      << connectionsOf(session, application) << " still open";
  // And the pool serves on, and lets the next ones go too.
  ASSERT_TRUE(asio::co_spawn(io, database.query("SELECT 1"), asio::use_future).get());
  EXPECT_TRUE(eventually([&] { return connectionsOf(session, application) == 0; }));
  guard.reset();
}

}  // namespace
}  // namespace tavo::pg
