#include "worker/lease_keeper.hpp"

#include <optional>

#include "base/log.hpp"
#include "worker/printable.hpp"

namespace tavo::worker {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds ioTimeout = 10s;
constexpr std::chrono::milliseconds retryPause = 1s;

// One line per task given up, as for a task that failed on its own.
void logGivenUp(const Reclaimed& reclaimed, std::uint64_t maxAttempts) {
  for (const std::string& id : reclaimed.givenUp)
    log::out("failed " + printable(id) + ": given up after " + std::to_string(maxAttempts) +
             " attempts that ended with their worker's death\n");
}

}  // namespace

LeaseKeeper::LeaseKeeper(const TaskLists& lists, RedisEndpoint endpoint, std::string password,
                         std::chrono::milliseconds duration)
    : lists_(lists), endpoint_(std::move(endpoint)), password_(std::move(password)), duration_(duration) {}

LeaseKeeper::~LeaseKeeper() { finish(); }

void LeaseKeeper::start() { thread_ = std::thread([this] { run(); }); }

bool LeaseKeeper::waitUntilReady(std::chrono::milliseconds wait) const { return ready_.waitFor(wait); }

bool LeaseKeeper::round(RedisConnection& connection, bool first) {
  auto renewed = lists_.renewLease(connection, duration_);
  if (!renewed) {
    log::out("redis: lease " + printable(lists_.leaseKey()) + ": " + printable(renewed.error().message) + "\n");
    return false;
  }
  if (first) {
    // Nothing of this life is in the list yet: whatever is there was taken by an earlier process
    // under the same name, whose lease may still be running.
    auto own = lists_.reclaim(connection, lists_.workerName(), Holder::earlierLife);
    if (!own) {
      log::out("redis: " + printable(lists_.processingKey()) + ": " + printable(own.error().message) + "\n");
      return false;
    }
    logGivenUp(*own, lists_.limit().maxAttempts);
    if (own->requeued > 0)
      log::out("requeued " + std::to_string(own->requeued) + " tasks left by an earlier " +
               printable(lists_.workerName()) + "\n");
    // reclaim() forgot the name along with the list.
    if (auto again = lists_.renewLease(connection, duration_); !again) return false;
  }
  auto swept = lists_.sweep(connection);
  if (!swept) {
    log::out("redis: sweep of " + printable(lists_.workersKey()) + ": " + printable(swept.error().message) + "\n");
    return false;
  }
  logGivenUp(*swept, lists_.limit().maxAttempts);
  if (swept->requeued > 0)
    log::out("requeued " + std::to_string(swept->requeued) + " tasks of workers whose lease ran out\n");
  return true;
}

void LeaseKeeper::run() {
  // Three rounds per lease: one late or failed round does not let the lease lapse.
  const std::chrono::milliseconds period = std::max<std::chrono::milliseconds>(duration_ / 3, 1ms);
  std::optional<RedisConnection> connection;
  bool first = true;
  bool reportedOutage = false;
  while (!finish_.requested()) {
    if (!connection) {
      auto opened = RedisConnection::open(endpoint_, password_, ioTimeout);
      if (!opened) {
        if (!reportedOutage) log::out("redis unavailable: " + printable(opened.error().message) + "\n");
        reportedOutage = true;
        finish_.waitFor(retryPause);
        continue;
      }
      connection.emplace(std::move(*opened));
      reportedOutage = false;
    }
    if (!round(*connection, first)) {
      connection.reset();
      finish_.waitFor(retryPause);
      continue;
    }
    if (first) ready_.request();
    first = false;
    finish_.waitFor(period);
  }
}

void LeaseKeeper::finish() {
  if (!thread_.joinable()) return;
  finish_.request();
  thread_.join();
  auto connection = RedisConnection::open(endpoint_, password_, ioTimeout);
  auto ended = connection ? lists_.endLease(*connection) : Expected<std::size_t>(connection.error());
  if (!ended) {
    // It runs out by itself; then another worker's sweep puts back anything left.
    log::out("redis: lease " + printable(lists_.leaseKey()) + " not ended: " + printable(ended.error().message) +
             "\n");
  } else if (*ended > 0) {
    log::out("requeued " + std::to_string(*ended) + " tasks whose results were not confirmed\n");
  }
}

}  // namespace tavo::worker
