#include "http/io_pool.hpp"

#include <thread>

namespace tavo::http {

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    // Hint 1: one thread runs this loop, so the scheduler can skip most of its locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

boost::asio::io_context& IoPool::next() noexcept { return *contexts_[nextIndex()]; }

std::size_t IoPool::nextIndex() noexcept { return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size(); }

void IoPool::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { contexts_[i]->run(); });
  contexts_[0]->run();
  for (auto& t : threads) t.join();
}

void IoPool::stop() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
}

}  // namespace tavo::http
