/*
 * Runs statements against a real PostgreSQL server to pin down how pooled connections, result rows
 * and time conversions behave. Single statements go through run(), batches through
 * runConcurrently(), which gives each statement a coroutine and drives them all to the end before
 * it returns the results in order. The tests recognise connections by their backend pid or
 * application name, so that reuse, limits and closing are judged by what the server reports.
 * Failed statements come back as values with a message, which the tests compare with the server's
 * or the client library's wording.
 */
#include "pg/database.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pg/time.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/run_task.hpp"

namespace tavo::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::testDatabaseUrl;
using test::runTask;
using test::uniqueName;
using test::withParameter;

// Opening does not connect, so a bad connection string passes here and shows up at the first
// statement. What makes this throw is an error from open() itself, such as an unknown driver.
Database openDatabase(const std::string& connectionString, PoolOptions options = {}) {
  auto database = open("postgres", connectionString, options);
  if (!database) throw std::runtime_error(database.error().message);
  return *database;
}

// One statement on an io_context of its own. Successive calls use different io_contexts with the
// same pool, as a process with several would.
Expected<Rows> run(const Database& database, std::string_view sql, Parameters params = {}) {
  return runTask(database.query(sql, std::move(params)));
}

// The parameters are given by position: the first fills $1, the second $2, and std::nullopt stands
// for NULL.
struct Statement {
  std::string sql;
  Parameters params;
};

// All statements at once, each on a coroutine of its own, over an io_context run by `threads`.
std::vector<Expected<Rows>> runConcurrently(const Database& database, const std::vector<Statement>& statements,
                                            unsigned threads) {
  asio::io_context io(static_cast<int>(threads));
  std::vector<std::future<Expected<Rows>>> futures;
  for (const auto& statement : statements) {
    // co_spawn only queues the coroutine here, as no thread runs the io_context yet. With
    // everything queued first, run() cannot return early for lack of work. The statements belong
    // to the caller and outlive the coroutines.
    futures.push_back(asio::co_spawn(io, database.query(statement.sql, statement.params), asio::use_future));
  }
  {
    std::vector<std::jthread> workers;
    // Counting starts at 1 because the calling thread runs the io_context too: four threads means
    // three workers and this one.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
  }
  std::vector<Expected<Rows>> results;
  // The workers have been joined by now, so each future is ready. Reading them in order keeps
  // result i matched to statement i, whichever finished first.
  for (auto& future : futures) results.push_back(future.get());
  return results;
}

// The backend pids of `count` overlapping statements: the pool must open that many connections.
std::set<std::string> overlappingBackends(const Database& database, std::size_t count) {
  // The sleep keeps each connection busy while the other statements start, so none can be served
  // by a connection that has just become free.
  const std::vector<Statement> statements(count, Statement{"SELECT pg_backend_pid(), pg_sleep(0.2)", {}});
  std::set<std::string> pids;
  for (const auto& rows : runConcurrently(database, statements, 4)) {
    // A failed statement has no pid to report, and leaving it out would look like a reused
    // connection, so it stops the test instead.
    if (!rows) throw std::runtime_error(rows.error().message);
    pids.insert(std::string(rows->text(0, 0)));
  }
  return pids;
}

// Connections of this application that the server still has, once closed ones have gone (a
// backend leaves pg_stat_activity shortly after its client hung up).
int settledConnectionCount(const std::string& applicationName, int expected) {
  // This session connects without the application name being counted, so it does not count itself.
  test::SqlSession session(testDatabaseUrl());
  int count = -1;
  // Waits up to about ten seconds, 100 tries with 100 ms between them. If the number never
  // settles, the last count is returned, so the failed expectation shows how many connections
  // remained.
  for (int attempt = 0; attempt < 100; ++attempt) {
    count = std::stoi(
        session.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + applicationName + "'"));
    if (count == expected) break;
    std::this_thread::sleep_for(100ms);
  }
  return count;
}

TEST(Open, KnowsOnlyThePostgresDriver) {
  // The driver name must match exactly: neither another case nor the longer "postgresql" is
  // accepted.
  const struct {
    std::string driver;
    bool known;
  } cases[] = {{"postgres", true}, {"", false}, {"postgresql", false}, {"Postgres", false}, {"mysql", false}};
  for (const auto& c : cases) {
    // The string is not even looked at.
    const auto database = open(c.driver, "this = is not ' a connection string", {});
    EXPECT_EQ(static_cast<bool>(database), c.known) << c.driver;
    // The second condition keeps error() from being read on a database that opened against
    // expectation, which the line above has already reported.
    if (!c.known && !database) {
      EXPECT_EQ(database.error().message, "unknown database driver \"" + c.driver + "\"");
    }
  }
}

TEST(Query, ReadsTextIntegersNullsAndTimes) {
  // With the session in UTC, the server prints 14:02:07.5+01 as 13:02:07.5+00, the instant
  // expected further down.
  const auto database = openDatabase(withParameter(testDatabaseUrl(), "options", "-c TimeZone=UTC"));
  const auto rows = run(database,
                        "SELECT $1::text AS word, $2::int8 AS number, NULL::text AS nothing, "
                        "'2021-03-05 14:02:07.5+01'::timestamptz AS at, 'x' AS letter",
                        {"hello", "-9223372036854775808"});
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->rowCount(), 1);
  ASSERT_EQ(rows->columnCount(), 5);
  EXPECT_EQ(rows->columnName(0), "word");
  EXPECT_EQ(rows->text(0, 0), "hello");
  // The smallest 64-bit value has no positive counterpart, so a reader that parsed the digits
  // first and negated afterwards would overflow.
  EXPECT_EQ(rows->int64(0, 1).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(rows->isNull(0, 2));
  // text() gives an empty string for NULL as well as for an empty value. Callers that must tell
  // them apart need isNull() or requiredText().
  EXPECT_EQ(rows->text(0, 2), "");
  EXPECT_EQ(rows->requiredText(0, 2).error().message, "column \"nothing\" of row 0 is null");
  EXPECT_EQ(rows->int64(0, 2).error().message, "column \"nothing\" of row 0 is null");
  EXPECT_EQ(rows->timestamp(0, 2).error().message, "column \"nothing\" of row 0 is null");

  const auto at = rows->timestamp(0, 3);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(*at,
            Timestamp::fromInstant(std::chrono::sys_days{std::chrono::year{2021} / 3 / 5} + 13h + 2min + 7s + 500ms));

  // The message names the column and the row, so that a wrong value can be found without knowing
  // the query.
  EXPECT_NE(rows->int64(0, 4).error().message.find("column \"letter\" of row 0 is not a 64-bit integer"),
            std::string::npos);
  EXPECT_NE(rows->timestamp(0, 4).error().message.find("column \"letter\" of row 0: malformed point in time"),
            std::string::npos);
  // The result has one row and five columns, so row 1 and column 5 are the first past the end. The
  // readers that can fail return an error there, and isNull() answers true.
  EXPECT_FALSE(rows->requiredText(1, 0));
  EXPECT_FALSE(rows->int64(0, 5));
  EXPECT_TRUE(rows->isNull(1, 0));
}

TEST(Query, TakesEitherFormOfConnectionStringAndAlwaysSpeaksUtf8) {
  const std::string uri = testDatabaseUrl();
  // keywordForm() is given a URI to convert, so the test needs the configured string to be one;
  // otherwise both rounds would try the same form.
  ASSERT_TRUE(uri.starts_with("postgres://") || uri.starts_with("postgresql://")) << uri;
  const std::string application = uniqueName("pg_forms");
  for (const auto& connectionString : {uri, test::keywordForm(uri)}) {
    // Each form is tried as it is and with LATIN1 requested. The session must report UTF8 both
    // times, so the pool's encoding wins over the caller's, while application_name gets through
    // untouched.
    for (const auto& variant : {connectionString, withParameter(connectionString, "client_encoding", "LATIN1")}) {
      const auto database = openDatabase(withParameter(variant, "application_name", application));
      const auto rows = run(database, "SELECT current_setting('client_encoding'), current_setting('application_name')");
      ASSERT_TRUE(rows) << variant << ": " << rows.error().message;
      EXPECT_EQ(rows->text(0, 0), "UTF8") << variant;
      EXPECT_EQ(rows->text(0, 1), application) << variant;
    }
  }
}

TEST(Query, CountsTheRowsAStatementTouched) {
  const auto database = openDatabase(testDatabaseUrl());
  const std::string table = uniqueName("pg_counts");
  ASSERT_TRUE(run(database, "CREATE TABLE " + table + " (n int)"));
  const struct {
    std::string sql;
    Parameters params;
    std::int64_t affected;
  } cases[] = {
      {"INSERT INTO " + table + " SELECT generate_series(1, $1::int)", {"5"}, 5},
      {"UPDATE " + table + " SET n = n * 10 WHERE n > $1::int", {"2"}, 3},
      {"DELETE FROM " + table + " WHERE n = $1::int", {"30"}, 1},
      {"DELETE FROM " + table + " WHERE n = $1::int", {"30"}, 0},
      {"SELECT n FROM " + table, {}, 4},
      {"CREATE INDEX ON " + table + " (n)", {}, 0},
  };
  // The inserted rows are 1 to 5. The update turns 3, 4 and 5 into 30, 40 and 50, the first delete
  // removes 30 and the second finds nothing, so the select returns the remaining 1, 2, 40 and 50.
  // A statement that handles no rows, such as CREATE INDEX, reports 0.
  for (const auto& c : cases) {
    const auto rows = run(database, c.sql, c.params);
    ASSERT_TRUE(rows) << c.sql << ": " << rows.error().message;
    EXPECT_EQ(rows->affectedRows(), c.affected) << c.sql;
  }
  ASSERT_TRUE(run(database, "DROP TABLE " + table));
}

TEST(Query, ParametersTravelApartFromTheText) {
  const auto database = openDatabase(testDatabaseUrl());
  // Quotes, dollar signs and backslashes would change the statement if the values were pasted into
  // its text. Sent as parameters, they must come back byte for byte.
  const std::string values[] = {
      "O'Reilly",
      "'; DROP TABLE images; --",
      "$1 $2 $$ $",
      "\\ back\\slash \\'",
      "ünïcødé ✓ 😀 中文",
      "",
      "tab\tline\nbreak\r\n",
      "%s %d {} \"quoted\"",
      std::string(100'000, 'x') + "end",
      // Large enough that the socket buffer fills and sending takes several rounds.
      std::string(8 << 20, 'y'),
  };
  for (const auto& value : values) {
    const auto rows = run(database, "SELECT $1::text, octet_length($1::text), $2::text IS NULL", {value, std::nullopt});
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->text(0, 0), value);
    // octet_length counts bytes as the server received them, so a value cut short or converted on
    // the way out shows up even if the echoed text were wrong in the same way.
    EXPECT_EQ(rows->int64(0, 1).value(), static_cast<std::int64_t>(value.size()));
    EXPECT_EQ(rows->text(0, 2), "t");
  }
}

TEST(Query, FailuresCarryTheServersMessage) {
  const auto database = openDatabase(testDatabaseUrl());
  // The failures arise at different stages: while the statement is parsed, while its parameters
  // are bound and while it runs. A text with two commands is refused because a statement with
  // parameters is prepared as a single command.
  const struct {
    std::string sql;
    Parameters params;
    std::string message;
  } cases[] = {
      {"SELECT * FROM nothing_here_at_all", {}, "relation \"nothing_here_at_all\" does not exist"},
      {"SELECT 1/0", {}, "division by zero"},
      {"SELEC 1", {}, "syntax error at or near \"SELEC\""},
      {"SELECT $1::int", {"abc"}, "invalid input syntax for type integer: \"abc\""},
      {"SELECT $1::int", {}, "bind message supplies 0 parameters, but prepared statement \"\" requires 1"},
      {"SELECT 1; SELECT 2", {}, "cannot insert multiple commands into a prepared statement"},
      {"SELECT $1::text", {"broken \xff utf-8"}, "invalid byte sequence for encoding \"UTF8\""},
  };
  for (const auto& c : cases) {
    const auto rows = run(database, c.sql, c.params);
    ASSERT_FALSE(rows) << c.sql;
    EXPECT_NE(rows.error().message.find(c.message), std::string::npos) << rows.error().message;
    // libpq ends its messages with a line feed, which must be gone by the time a caller sees them.
    EXPECT_FALSE(rows.error().message.ends_with('\n'));
    // A failed statement leaves its connection fit for the next one.
    const auto next = run(database, "SELECT 'still fine'");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->text(0, 0), "still fine");
  }
}

TEST(Query, NeverReusesAConnectionLeftInATransaction) {
  // With one idle connection kept and statements run one after another, each is expected to reuse
  // the same connection, which is what puts BEGIN on the one whose pid was just read.
  const auto database = openDatabase(testDatabaseUrl(), PoolOptions{.maxIdle = 1});
  const auto before = run(database, "SELECT pg_backend_pid()");
  ASSERT_TRUE(before) << before.error().message;
  ASSERT_TRUE(run(database, "BEGIN"));  // runs on the same, only idle connection
  const auto after = run(database, "SELECT pg_backend_pid(), now() = statement_timestamp()");
  ASSERT_TRUE(after) << after.error().message;
  // A different pid shows that the connection with the open transaction was not handed out again.
  // Reusing it would have put this statement inside a transaction that its caller never began.
  EXPECT_NE(after->text(0, 0), before->text(0, 0));
}

TEST(Query, ABadConnectionStringFailsEveryStatement) {
  // The cases fail at successive points: reading the string, reaching the server, and logging in.
  const struct {
    std::string connectionString;
    std::string message;
  } cases[] = {
      {"postgresql://[::1", "URI"},
      {"no_such_keyword=1", "invalid connection option \"no_such_keyword\""},
      {"host=127.0.0.1 port=notanumber", "invalid integer value \"notanumber\" for connection option \"port\""},
      {"host=127.0.0.1 port=1 user=postgres", "Connection refused"},
      {"host=/nonexistent/socket/folder user=postgres", "No such file or directory"},
      {withParameter(testDatabaseUrl(), "user", "no_such_role"), "role \"no_such_role\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectionString);
    // With maxOpen at 1, the four statements compete for a single place, and each can only fail in
    // turn if the one before it has released that place.
    for (const PoolOptions options : {PoolOptions{}, PoolOptions{.maxOpen = 1}}) {
      // A failed connect gives its place back, so statements queued behind it never hang.
      const auto database = openDatabase(c.connectionString, options);
      const auto results = runConcurrently(database, std::vector<Statement>(4, Statement{"SELECT 1", {}}), 2);
      for (const auto& rows : results) {
        ASSERT_FALSE(rows);
        EXPECT_NE(rows.error().message.find(c.message), std::string::npos) << rows.error().message;
        EXPECT_FALSE(rows.error().message.ends_with('\n'));
      }
      const auto again = run(database, "SELECT 1");
      ASSERT_FALSE(again);
      // The same text as before shows that a later statement meets the original cause, not a
      // follow-on error from a pool damaged by the failures.
      EXPECT_EQ(again.error().message, results.front().error().message);
    }
  }
}

TEST(Query, RecoversWhenTheServerRestarts) {
  // A server of its own can be stopped without disturbing other tests that use the shared
  // database.
  test::PrivateServer server;
  const auto database = openDatabase(server.connectionString());
  const auto before = overlappingBackends(database, 2);
  ASSERT_EQ(before.size(), 2u);

  // Both idle connections were closed by the shutdown; neither may be handed out again.
  server.stop();
  server.start();
  // Three overlapping statements are more than the two connections left from before the restart,
  // so this covers replacing dead connections as well as opening a further one. A statement that
  // met a dead connection would fail and make the helper throw.
  const auto after = overlappingBackends(database, 3);
  EXPECT_EQ(after.size(), 3u);

  server.stop();
  const auto down = run(database, "SELECT 1");
  ASSERT_FALSE(down);
  // The wording is that of a Unix socket whose file is gone while the server is down.
  EXPECT_NE(down.error().message.find("No such file or directory"), std::string::npos) << down.error().message;

  server.start();
  const auto up = run(database, "SELECT 'up again'");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->text(0, 0), "up again");
}

TEST(Query, ServesManyCoroutinesOnManyThreads) {
  // Without a limit, 200 statements may use up to 200 connections. With maxOpen at 5 the rest have
  // to wait for a place, and all of them must still be served.
  const struct {
    PoolOptions options;
    std::size_t mostConnections;
  } cases[] = {{PoolOptions{}, 200}, {PoolOptions{.maxIdle = 2, .maxOpen = 5}, 5}};
  for (const auto& c : cases) {
    const auto database = openDatabase(testDatabaseUrl(), c.options);
    std::vector<Statement> statements;
    for (int i = 0; i < 200; ++i) statements.push_back({"SELECT $1::int8 * 2, pg_backend_pid()", {std::to_string(i)}});
    const auto results = runConcurrently(database, statements, 8);
    std::set<std::string> backends;
    for (int i = 0; i < 200; ++i) {
      const auto& rows = results[static_cast<std::size_t>(i)];
      ASSERT_TRUE(rows) << rows.error().message;
      // The doubled index shows that each coroutine received its own answer and not that of a
      // statement running beside it.
      EXPECT_EQ(rows->int64(0, 0).value(), 2 * i);
      backends.insert(std::string(rows->text(0, 1)));
    }
    // The set collects pids over the whole run, not just those open at one moment. Closing a
    // connection and opening another in its place would add a pid, so the limit of 5 also requires
    // that connections are passed on to waiting statements.
    EXPECT_LE(backends.size(), c.mostConnections);
  }
}

TEST(Query, KeepsNoMoreIdleConnectionsThanAllowed) {
  // Zero means that no connection is kept once its statement is done.
  for (const std::size_t maxIdle : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
    const std::string application = uniqueName("pg_idle");
    const auto database = openDatabase(withParameter(testDatabaseUrl(), "application_name", application),
                                       PoolOptions{.maxIdle = maxIdle});
    // Twelve connections are open at once, more than any of the limits, so with maxIdle at 2 the
    // pool has to close ten of them.
    ASSERT_EQ(overlappingBackends(database, 12).size(), 12u);
    // The database is still in scope here, so the connections being counted are those that the
    // pool chose to keep.
    EXPECT_EQ(settledConnectionCount(application, static_cast<int>(maxIdle)), static_cast<int>(maxIdle));
  }
}

TEST(Query, RunsToItsEndWhenTheCallerIsCancelled) {
  const auto database = openDatabase(testDatabaseUrl());
  asio::io_context io;
  asio::cancellation_signal signal;
  // The slot is attached to the completion token, which is how the signal reaches the coroutine
  // started here.
  auto future = asio::co_spawn(io, database.query("SELECT pg_sleep(0.3), 'done'"),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Fires after 50 ms, well within the 300 ms that the statement sleeps, so the cancellation
  // arrives while the answer is still awaited.
  asio::steady_timer timer(io, 50ms);
  timer.async_wait([&signal](boost::system::error_code) { signal.emit(asio::cancellation_type::all); });
  // A single thread runs both the timer and the coroutine, so the signal is never emitted while
  // the coroutine is running. run() returns once both have finished.
  io.run();
  const auto rows = future.get();
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->text(0, 1), "done");
}

TEST(Query, ReadsTimesInTheOffsetTheServerPrints) {
  using namespace std::chrono;
  // std::chrono counts years with a year 0, which the server writes as 1 BC, so the year -43 below
  // is 44 BC.
  const struct {
    // The seconds are those of the instant in UTC, and the offset says only how it is written. The
    // two entries for the year 10000 differ by an offset of -3600 and still expect the same UTC
    // text.
    Timestamp sent;
    std::string utc;  // as the server prints the instant it read
  } cases[] = {
      {Timestamp::fromInstant(sys_days{year{2021} / 3 / 5} + 14h + 2min + 7s + 500ms), "2021-03-05 14:02:07.5"},
      // Local mean time in most zones.
      {Timestamp::fromInstant(sys_days{year{1890} / 6 / 1} + 12h), "1890-06-01 12:00:00"},
      {Timestamp::fromInstant(sys_days{year{1970} / 1 / 1}), "1970-01-01 00:00:00"},
      {Timestamp::fromInstant(sys_days{year{2200} / 12 / 31} + 23h + 59min + 59s + 999999us),
       "2200-12-31 23:59:59.999999"},
      // Beyond the nanosecond clock: RFC 3339's last year and past it, and years BC.
      {Timestamp{sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s, 999'999'000, 0}, "9999-12-31 23:59:59.999999"},
      {Timestamp{sys_days{year{10000} / 1 / 1}, 0, 0}, "10000-01-01 00:00:00"},
      {Timestamp{sys_days{year{10000} / 1 / 1}, 0, -3600}, "10000-01-01 00:00:00"},
      {Timestamp{sys_days{year{-43} / 3 / 15} + 12h, 250'000'000, 0}, "0044-03-15 12:00:00.25 BC"},
      {Timestamp{sys_days{year{0} / 12 / 31} + 23h, 0, 3600}, "0001-12-31 23:00:00 BC"},
      {Timestamp{sys_days{year{1} / 1 / 1}, 0, -3600}, "0001-01-01 00:00:00"},
      // The ends of the server's range.
      {Timestamp{sys_seconds{9'224'318'015'999s}, 999'999'000, 0}, "294276-12-31 23:59:59.999999"},
      {Timestamp{sys_seconds{-210'866'803'200s}, 0, 0}, "4714-11-24 00:00:00 BC"},
  };
  // Several of these zones are not whole hours from UTC; Kolkata is 5:30 ahead, or 19800 seconds.
  // For the date in 1890 even seconds matter: Paris was then 0:09:21 ahead, or 561 seconds.
  const std::string settings[] = {
      "-c TimeZone=UTC",
      "-c TimeZone=Asia/Kolkata",
      "-c TimeZone=America/St_Johns",
      "-c TimeZone=Pacific/Chatham",
      "-c TimeZone=Europe/Paris",
      "-c TimeZone=America/Sao_Paulo",
      // A session that asks for another style gets ISO all the same.
      "-c TimeZone=Asia/Kathmandu -c DateStyle=German",
      "-c TimeZone=Europe/Dublin -c DateStyle=SQL,DMY",
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting);
    const auto database = openDatabase(withParameter(testDatabaseUrl(), "options", setting));
    for (const auto& c : cases) {
      const auto parameter = formatTimestamptz(c.sent);
      ASSERT_TRUE(parameter);
      SCOPED_TRACE(*parameter);
      // The server answers three ways: the time in the session's zone, the same instant as UTC
      // text, and the offset it applied. The expected offset thus comes from the server's own zone
      // data and needs no table here.
      const auto rows = run(database,
                            "SELECT $1::timestamptz, ($1::timestamptz AT TIME ZONE 'UTC')::text, "
                            "extract(timezone FROM $1::timestamptz)::int4",
                            {*parameter});
      ASSERT_TRUE(rows) << rows.error().message;
      // Checks the sending side alone: the server understood the parameter as the intended
      // instant, whatever the session's zone.
      EXPECT_EQ(rows->text(0, 1), c.utc);
      const auto read = rows->timestamp(0, 0);
      ASSERT_TRUE(read) << read.error().message;
      // Seconds must match what was sent although the printed text is local. In Kolkata,
      // 14:02:07.5 UTC is printed as 19:32:07.5+05:30, which must read back as the same seconds
      // with an offset of 19800.
      EXPECT_EQ(read->seconds, c.sent.seconds) << rows->text(0, 0);
      EXPECT_EQ(read->nanoseconds, c.sent.nanoseconds) << rows->text(0, 0);
      EXPECT_EQ(read->offsetSeconds, rows->int64(0, 2).value()) << rows->text(0, 0);

      // And what was read goes back as the same instant.
      const auto again = run(database, "SELECT $1::timestamptz = $2::timestamptz",
                             {*formatTimestamptz(*read), *parameter});
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(again->text(0, 0), "t") << rows->text(0, 0);
    }
  }
}

TEST(Query, SendsTheMicrosecondTheServerRoundsTo) {
  using namespace std::chrono;
  // Not halves: the server rounds those through a binary double, either way.
  const std::int32_t nanoseconds[] = {0, 499, 501, 123'456'789, 999'999'499, 999'999'501};
  const sys_seconds seconds[] = {sys_days{year{2021} / 3 / 5}, sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s,
                                 sys_days{year{1} / 1 / 1}};
  // A fixed zone keeps the printed texts comparable and free of historical offsets for the year 1.
  const auto database = openDatabase(withParameter(testDatabaseUrl(), "options", "-c TimeZone=UTC"));
  for (const auto second : seconds) {
    for (const auto nanosecond : nanoseconds) {
      const Timestamp time{second, nanosecond, 0};
      // All nine digits for the server to round, against the microseconds written for it.
      auto nineDigits = formatRfc3339(time);
      ASSERT_TRUE(nineDigits);
      // Index 10 is the T after the ten characters of the date, which holds because the years used
      // here are all written with four digits. A space takes its place.
      nineDigits->at(10) = ' ';
      const auto rows = run(database, "SELECT $1::timestamptz, $2::timestamptz",
                            {*nineDigits, *formatTimestamptz(time)});
      ASSERT_TRUE(rows) << rows.error().message;
      // Both values are printed by the same session, so equal texts mean that formatTimestamptz()
      // rounded to the microsecond the server chose for the nine digits.
      EXPECT_EQ(rows->text(0, 1), rows->text(0, 0)) << *nineDigits;
    }
  }
}

}  // namespace
}  // namespace tavo::pg
