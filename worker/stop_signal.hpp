#pragma once
// A one-way "stop now" flag that sleeping threads wake up for. Safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavo::worker {

class StopSignal {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }

  bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  // Sleeps for `duration` or until stop is requested; true when it was.
  bool waitFor(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return requested_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
};

}  // namespace tavo::worker
