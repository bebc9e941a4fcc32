#pragma once
// Where a task is while a worker holds it. A worker moves each task from the queue onto a list of
// its own (BLMOVE) and removes it from there only once the result is out, so a task is always in
// the queue or in some worker's processing list. Each worker keeps a lease, a key that expires
// unless it is renewed; whatever sits in the processing list of a worker without a lease goes
// back to the head of the queue, in one script run, so however many workers sweep at once each
// task is put back once.
//
// Keys, beside the queue key Q ("queue:<TAVO_REDIS_IMAGE_QUEUE>"), for a worker named W:
//   Q:processing:W   the tasks W holds
//   Q:lease:W        present while W is alive
//   Q:workers        a set of the names that may hold tasks, so that a sweep needs no SCAN

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "worker/redis_connection.hpp"

namespace tavo::worker {

class TaskLists {
 public:
  TaskLists(std::string queueKey, std::string workerName);

  const std::string& queueKey() const { return queueKey_; }
  const std::string& workerName() const { return workerName_; }
  const std::string& processingKey() const { return processingKey_; }
  const std::string& leaseKey() const { return leaseKey_; }
  const std::string& workersKey() const { return workersKey_; }
  std::string processingKeyOf(std::string_view worker) const;
  std::string leaseKeyOf(std::string_view worker) const;

  // The next task off the head of the queue, now held in this worker's processing list; nullopt
  // when `wait` passed first.
  Expected<std::optional<std::string>> take(RedisConnection& connection, std::chrono::milliseconds wait) const;
  // Drops one copy of the task from this worker's processing list.
  Expected<void> release(RedisConnection& connection, std::string_view task) const;

  // Sets or extends the lease and names this worker in the set of workers.
  Expected<void> renewLease(RedisConnection& connection, std::chrono::milliseconds duration) const;
  // Ends the lease at once (a worker that stops in order), then puts back what it still holds.
  Expected<std::size_t> endLease(RedisConnection& connection) const;

  // Puts back every task in `worker`'s processing list, and forgets the worker, unless it holds
  // a lease. `ignoreLease`: put them back all the same (a worker starting under its own name,
  // whose earlier life's lease may not have run out yet). Returns how many went back.
  Expected<std::size_t> reclaim(RedisConnection& connection, std::string_view worker, bool ignoreLease) const;
  // reclaim() for every other worker named in the set. Returns how many tasks went back.
  Expected<std::size_t> sweep(RedisConnection& connection) const;

 private:
  std::string queueKey_;
  std::string workerName_;
  std::string processingKey_;
  std::string leaseKey_;
  std::string workersKey_;
};

// The name a worker takes when TAVO_WORKER_NAME does not give one: "<host name>-<process id>".
std::string defaultWorkerName();

}  // namespace tavo::worker
