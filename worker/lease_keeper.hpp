#pragma once
// The worker's lease and the sweep for dead workers' tasks, on a thread and a Redis connection of
// their own. The first round, before any task is taken, puts back what this worker's name still
// holds from an earlier life (killed, so it never removed them) and whatever dead workers left;
// later rounds renew the lease and sweep again, three times per lease duration.

#include <chrono>
#include <string>
#include <thread>

#include "worker/redis_connection.hpp"
#include "worker/stop_signal.hpp"
#include "worker/task_lists.hpp"

namespace tavo::worker {

class LeaseKeeper {
 public:
  // `lists` must outlive the keeper.
  LeaseKeeper(const TaskLists& lists, RedisEndpoint endpoint, std::string password,
              std::chrono::milliseconds duration);
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;
  ~LeaseKeeper();  // finish()

  void start();
  // Waits at most `wait` for the first round to be done; true once it is. Any thread.
  bool waitUntilReady(std::chrono::milliseconds wait) const;
  // Ends the thread, then the lease, putting back whatever is still held. Call once no task is
  // in progress any more.
  void finish();

 private:
  void run();
  bool round(RedisConnection& connection, bool first);

  const TaskLists& lists_;
  const RedisEndpoint endpoint_;
  const std::string password_;
  const std::chrono::milliseconds duration_;
  StopSignal ready_;
  StopSignal finish_;
  std::thread thread_;
};

}  // namespace tavo::worker
