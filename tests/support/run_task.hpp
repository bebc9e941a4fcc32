#pragma once
// Runs one coroutine to its end, for tests and fuzz targets of awaitable code. Header-only and
// free of GoogleTest, so the fuzz targets share it.

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tavo::test {

// Spawns the task on `executor` (the context's own, or a strand of it) and runs `io` on this
// thread and `threads - 1` more until the task and everything it started have finished. Returns
// the task's value, or throws what it threw; `io` is ready for another run afterwards.
template <class Executor, class T>
T runTask(boost::asio::io_context& io, const Executor& executor, boost::asio::awaitable<T> task, unsigned threads = 1) {
  auto done = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
    io.run();
  }
  io.restart();
  return done.get();
}

// The same on an io_context of its own.
template <class T>
T runTask(boost::asio::awaitable<T> task, unsigned threads = 1) {
  boost::asio::io_context io(static_cast<int>(threads));
  return runTask(io, io.get_executor(), std::move(task), threads);
}

}  // namespace tavo::test
