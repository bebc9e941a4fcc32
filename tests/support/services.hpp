#pragma once
// The outside parties of the service as tests play them: PostgreSQL (support/postgres.hpp) with a
// schema of the catalogue tables of a test's own, Redis (support/redis.hpp), the processing
// backend as a thread, and the descriptors a process holds open.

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

#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/redis.hpp"

namespace tavo::test {

// Polls the condition every few milliseconds until it holds; false when it never did in time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback port that nothing listened on a moment ago.
int unusedPort();

// Whether this machine can bind ::1.
bool hasIpv6Loopback();

// What a process holds open, sorted by what a leak would show as. The event loops' own epoll,
// eventfd and timerfd descriptors are left out: each loop makes them when it is first used, so
// their number only grows to a bound as load spreads over the loops.
struct DescriptorCensus {
  int clients = 0;      // accepted connections still open (on port 8080, apart from the listener)
  int outgoing = 0;     // connections it opened: database and Redis pools, subscriptions
  int database = 0;     // of those, the ones to the test database's TCP port
  int files = 0;        // files and pipes
  std::string listing;  // one line per descriptor, sockets with their addresses
};
DescriptorCensus takeCensus(pid_t pid);

// Where the process's descriptors point into the folder.
std::vector<std::string> descriptorsInto(pid_t pid, const std::string& folder);

// The most connections other than the database's that the service keeps with nothing in flight:
// the Redis client's idle bound (8), and 2 to spare.
inline constexpr int kIdleConnections = 10;

// Nothing held beyond the steady state: no client connection, no more connections of its own
// than its pools keep idle, and no more files than before. Connections to the test database are
// not bounded here: the pool keeps idle as many as the load kept busy within the last minute (its
// own tests pin that).
bool nothingHeld(const DescriptorCensus& now, const DescriptorCensus& before);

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

}  // namespace tavo::test
