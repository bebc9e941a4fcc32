#pragma once
// The serving threads: each holds its own Redis connection, moves the next task from the queue
// into this worker's processing list (BLMOVE), processes it, publishes the result on the result
// channel and only then removes the task from the processing list. A lease keeper beside them
// keeps the worker's lease and puts back the tasks of workers that died (worker/task_lists.hpp).
// One log line per task on standard output.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worker/lease_keeper.hpp"
#include "worker/redis_connection.hpp"
#include "worker/settings.hpp"
#include "worker/stop_signal.hpp"
#include "worker/task_lists.hpp"

namespace tavo::worker {

class Worker {
 public:
  // `stop` must outlive the worker: once it is requested, each thread finishes the task it holds,
  // takes no new one, and ends.
  Worker(Settings settings, RedisEndpoint endpoint, const StopSignal& stop);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();  // join()

  // Starts the lease keeper and settings.threads threads, which take tasks once the keeper has
  // put back what an earlier life of this worker left.
  void start();
  // Waits until every thread has ended, then ends the lease.
  void join();

 private:
  // A task answered, to be dropped from the processing list with its attempts.
  struct Answered {
    std::string task;
    std::optional<std::string> id;
  };

  void serve();
  void handle(RedisConnection& connection, const std::string& message, std::vector<Answered>& unreleased);

  const Settings settings_;
  const TaskLists lists_;
  const RedisEndpoint endpoint_;
  const StopSignal& stop_;
  LeaseKeeper keeper_;
  std::vector<std::thread> threads_;
};

}  // namespace tavo::worker
