#pragma once
// The serving threads: each holds its own Redis connection, waits in BLPOP on the queue key,
// processes the task it gets and publishes the result on the result channel. One log line per
// task on standard output.

#include <string>
#include <thread>
#include <vector>

#include "worker/redis_connection.hpp"
#include "worker/settings.hpp"
#include "worker/stop_signal.hpp"

namespace tavo::worker {

class Worker {
 public:
  // `stop` must outlive the worker: once it is requested, each thread finishes the task it holds,
  // takes no new one, and ends.
  Worker(Settings settings, RedisEndpoint endpoint, const StopSignal& stop);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();  // join()

  // Starts settings.threads threads.
  void start();
  // Waits until every thread has ended.
  void join();

 private:
  void serve();
  void handle(RedisConnection& connection, const std::string& message);

  const Settings settings_;
  const std::string queueKey_;
  const RedisEndpoint endpoint_;
  const StopSignal& stop_;
  std::vector<std::thread> threads_;
};

}  // namespace tavo::worker
