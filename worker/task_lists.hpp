#pragma once
// Where a task is while a worker holds it. A worker moves each task from the queue onto a list of
// its own (BLMOVE) and removes it from there only once the result is out, so a task is always in
// the queue or in some worker's processing list. Each worker keeps a lease, a key that expires
// unless it is renewed; whatever sits in the processing list of a worker without a lease goes
// back to the head of the queue, in one script run, so however many workers sweep at once each
// task is put back once.
//
// A task whose worker keeps dying on it (an image that crashes the decoder) would go round the
// fleet for ever. Each put-back after a death counts against the task's image id; once the count
// reaches the limit, the same script publishes a failure result for it instead, so its upload gets
// an answer, and drops it. Its count goes once the task is answered or given up.
//
// Keys, beside the queue key Q ("queue:<TAVO_REDIS_IMAGE_QUEUE>"), for a worker named W:
//   Q:processing:W   the tasks W holds
//   Q:lease:W        present while W is alive
//   Q:workers        a set of the names that may hold tasks, so that a sweep needs no SCAN
//   Q:attempts       a hash: image id -> how many of its attempts ended with their worker's death

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "worker/redis_connection.hpp"

namespace tavo::worker {

// When a task whose workers keep dying is given up, and where its failure result goes.
struct AttemptLimit {
  std::uint64_t maxAttempts = 3;  // deaths of a worker holding the task; at least 1
  std::string resultChannel;
};

// Whose processing list a put-back empties, which decides whether the lease is checked and whether
// the tasks' attempts count.
enum class Holder {
  // Another worker, only once its lease ran out: it died holding them.
  leaseLapsed,
  // This worker's name from before a restart: its earlier life died holding them, whatever its
  // lease says.
  earlierLife,
  // This worker stopping in order: tasks it answered and could not drop, no attempt cut short.
  stopped,
};

struct Reclaimed {
  std::size_t requeued = 0;
  // Image ids whose attempts ran out: answered with a failure result and dropped.
  std::vector<std::string> givenUp;
};

class TaskLists {
 public:
  TaskLists(std::string queueKey, std::string workerName, AttemptLimit limit);

  const std::string& queueKey() const { return queueKey_; }
  const std::string& workerName() const { return workerName_; }
  const std::string& processingKey() const { return processingKey_; }
  const std::string& leaseKey() const { return leaseKey_; }
  const std::string& workersKey() const { return workersKey_; }
  const std::string& attemptsKey() const { return attemptsKey_; }
  const AttemptLimit& limit() const { return limit_; }
  std::string processingKeyOf(std::string_view worker) const;
  std::string leaseKeyOf(std::string_view worker) const;

  // The next task off the head of the queue, now held in this worker's processing list; nullopt
  // when `wait` passed first.
  Expected<std::optional<std::string>> take(RedisConnection& connection, std::chrono::milliseconds wait) const;
  // Drops one copy of the task from this worker's processing list and forgets the attempts of
  // its image id, when it has one: the task was answered.
  Expected<void> release(RedisConnection& connection, std::string_view task,
                         const std::optional<std::string>& id) const;

  // Sets or extends the lease and names this worker in the set of workers.
  Expected<void> renewLease(RedisConnection& connection, std::chrono::milliseconds duration) const;
  // Ends the lease at once (a worker that stops in order), then puts back what it still holds.
  Expected<std::size_t> endLease(RedisConnection& connection) const;

  // Puts back every task in `worker`'s processing list, and forgets the worker; for a lapsed
  // holder only when it holds no lease. After a death (leaseLapsed, earlierLife) each task's
  // attempt counts, and a task whose count reaches the limit is answered with a failure on the
  // result channel and dropped instead; each task is put back or given up exactly once however
  // many workers reclaim at the same time.
  Expected<Reclaimed> reclaim(RedisConnection& connection, std::string_view worker, Holder holder) const;
  // reclaim() for every other worker named in the set whose lease ran out.
  Expected<Reclaimed> sweep(RedisConnection& connection) const;

 private:
  std::string queueKey_;
  std::string workerName_;
  std::string processingKey_;
  std::string leaseKey_;
  std::string workersKey_;
  std::string attemptsKey_;
  AttemptLimit limit_;
};

// The name a worker takes when TAVO_WORKER_NAME does not give one: "<host name>-<process id>".
std::string defaultWorkerName();

}  // namespace tavo::worker
