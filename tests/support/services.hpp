#pragma once
// The outside parties of the service as tests play them: a blocking PostgreSQL session, a schema
// of the catalogue tables of a test's own, a blocking Redis session, the processing backend as a
// thread, a Redis server of a test's own that it may stop and start again, and the descriptors a
// process holds open.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include "support/process.hpp"

namespace tavo::test {

// Polls the condition every few milliseconds until it holds; false when it never did in time.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback port that nothing listened on a moment ago.
int unusedPort();

// A name no other test process uses at the same time: prefix, process id, a random number.
std::string uniqueName(const std::string& prefix);

// The connection string with "-c search_path=<schema>" added, in either form libpq reads, and
// any further session settings ("-c TimeZone=UTC") after it.
std::string withSearchPath(const std::string& url, const std::string& schema, const std::string& more = {});

// What a process holds open, sorted by what a leak would show as. The event loops' own epoll,
// eventfd and timerfd descriptors are left out: each loop makes them when it is first used, so
// their number only grows to a bound as load spreads over the loops.
struct DescriptorCensus {
  int clients = 0;   // accepted connections still open (on port 8080, apart from the listener)
  int outgoing = 0;  // connections it opened: database and Redis pools, subscriptions
  int files = 0;     // files and pipes
  std::string listing;  // one line per descriptor, sockets with their addresses
};
DescriptorCensus takeCensus(pid_t pid);

// Where the process's descriptors point into the folder.
std::vector<std::string> descriptorsInto(pid_t pid, const std::string& folder);

// The most connections the service keeps with nothing in flight: the database pool's idle bound
// (2 unless configured) and the Redis client's (8).
inline constexpr int kIdleConnections = 10;

// Nothing held beyond the steady state: no client connection, no more connections of its own
// than its pools keep idle, and no more files than before.
bool nothingHeld(const DescriptorCensus& now, const DescriptorCensus& before);

// A blocking libpq session of the test's own, apart from the service's connections.
class SqlSession {
 public:
  explicit SqlSession(const std::string& url);

  // Runs the statements; the first cell of the last one's first row, nullopt for none or null.
  // Throws std::runtime_error, with the server's message, when a statement fails.
  std::optional<std::string> run(const std::string& sql);

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

// The catalogue tables (db/schema.sql) in a schema of their own in the test database, dropped
// with everything in it when the object goes away. The session it holds stays in the schema.
class CatalogueSchema {
 public:
  explicit CatalogueSchema(const std::string& url, const std::string& prefix = "t");
  ~CatalogueSchema();
  CatalogueSchema(const CatalogueSchema&) = delete;
  CatalogueSchema& operator=(const CatalogueSchema&) = delete;

  const std::string& name() const { return name_; }
  // The service's connection string: the test database with this schema as the search path.
  std::string url() const { return withSearchPath(url_, name_); }
  SqlSession& sql() { return sql_; }
  std::optional<std::string> run(const std::string& statement) { return sql_.run(statement); }
  int imageRows();

 private:
  std::string url_;
  std::string name_;
  SqlSession sql_;
};

// A blocking hiredis session for the test's side of the queue and the channel.
class RedisSession {
 public:
  using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

  // "host:port", authenticated when a password is given; throws std::runtime_error when it
  // cannot connect.
  explicit RedisSession(const std::string& address, const std::string& password = {});

  // One command; throws when the connection fails, returns error replies as they are.
  Reply command(const std::vector<std::string>& args);
  void publish(const std::string& channel, const std::string& payload);
  long long listLength(const std::string& key);
  long long subscribers(const std::string& channel);

 private:
  std::unique_ptr<redisContext, decltype(&redisFree)> context_{nullptr, &redisFree};
};

// The processing backend: a thread that takes each task off the queue and publishes whatever the
// rule makes of it. A rule that returns nothing leaves the answer to the test. A failure of its
// Redis session (the server went away) ends the thread quietly; failed() tells.
class ProcessingBackend {
 public:
  using Rule = std::function<std::vector<std::string>(const std::string& task)>;

  ProcessingBackend(std::string address, std::string queueKey, std::string channel, Rule rule,
                    std::string password = {});
  ~ProcessingBackend();
  ProcessingBackend(const ProcessingBackend&) = delete;
  ProcessingBackend& operator=(const ProcessingBackend&) = delete;

  std::vector<std::string> tasks();
  bool waitForTasks(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool failed();

  // Answers every task at once with success for its own id.
  static Rule succeed();
  static std::vector<std::string> silent(const std::string&) { return {}; }

 private:
  std::mutex mutex_;
  std::vector<std::string> tasks_;
  bool failed_ = false;
  std::jthread thread_;  // last: started once everything it uses exists
};

// The "id" of a task message.
std::string taskId(const std::string& task);

// A redis-server of the test's own on a loopback port, with persistence off, wanting the password
// when one is given. stop() and start() keep the port, so clients that knew the server find it
// again.
class RedisServer {
 public:
  explicit RedisServer(std::string password = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Starts it and waits until it answers; fails the test when it does not come up.
  void start();
  // Ends it with the signal (SIGTERM: it closes its clients; SIGKILL: it vanishes) and reaps it.
  void stop(int signal);

 private:
  TempDir dir_;
  std::string password_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavo::test
