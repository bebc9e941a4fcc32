#pragma once
// The event loops: one io_context per thread. Each thread waits on its own epoll set and runs
// its own queue, so a completion never crosses threads and nothing contends on one scheduler
// lock; a connection lives on the loop it was given and needs no strand.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavo::http {

class IoPool {
 public:
  // `threads` loops; at least one.
  explicit IoPool(unsigned threads);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t size() const noexcept { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t index) noexcept { return *contexts_[index]; }
  // The loops in turn, for spreading connections. Safe from any thread.
  boost::asio::io_context& next() noexcept;
  // The same turn as an index into context(), for callers that keep state per loop.
  std::size_t nextIndex() noexcept;

  // Runs every loop on a thread of its own, the calling thread taking the first, until stop().
  void run();
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tavo::http
