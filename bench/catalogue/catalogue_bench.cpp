// Load for the catalogue: selectOwnerImages from many coroutines at once for a fixed time, over an
// io_context run by several threads, as the service runs it. Prints one line:
//   statements=N seconds=S rate=R
// Usage: catalogue_bench CONNECTION-STRING OWNER EXPECTED-ROWS SECONDS COROUTINES THREADS MAX-IDLE
//        catalogue_bench --statement    (prints the statement's text, for the peer to run)
// It fails (exit 1) only when a statement fails or returns the wrong number of rows.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pg/database.hpp"
#include "service/catalogue.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Load {
  tavo::pg::Database database;
  std::string owner;
  std::size_t expectedRows;
  Clock::time_point end;
  std::atomic<long> statements{0};
  std::atomic<bool> failed{false};
};

// `load` outlives the io_context's run, which outlives every worker.
asio::awaitable<void> worker(Load& load) {
  while (Clock::now() < load.end && !load.failed) {
    auto images = co_await tavo::service::selectOwnerImages(load.database, load.owner);
    if (!images || !images->has_value() || (*images)->size() != load.expectedRows) {
      if (!load.failed.exchange(true)) {
        std::fprintf(stderr, "catalogue_bench: %s\n", images ? "wrong number of rows" : images.error().message.c_str());
      }
      co_return;
    }
    load.statements.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--statement") {
    std::printf("%.*s\n", static_cast<int>(tavo::service::statements::selectOwnerImages.size()),
                tavo::service::statements::selectOwnerImages.data());
    return 0;
  }
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s CONNECTION-STRING OWNER EXPECTED-ROWS SECONDS COROUTINES THREADS MAX-IDLE\n",
                 argv[0]);
    return 64;
  }
  const double seconds = std::atof(argv[4]);
  const int coroutines = std::atoi(argv[5]);
  const int threads = std::atoi(argv[6]);
  tavo::pg::PoolOptions options;
  options.maxIdle = static_cast<std::size_t>(std::atol(argv[7]));
  auto database = tavo::pg::open("postgres", argv[1], options);
  if (!database) {
    std::fprintf(stderr, "catalogue_bench: %s\n", database.error().message.c_str());
    return 1;
  }

  Load load{*database, argv[2], static_cast<std::size_t>(std::atol(argv[3])), {}};
  asio::io_context io(threads);
  const auto start = Clock::now();
  load.end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < coroutines; ++i) asio::co_spawn(io, worker(load), asio::detached);
  {
    std::vector<std::jthread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (load.failed) return 1;
  std::printf("statements=%ld seconds=%.3f rate=%.1f\n", load.statements.load(), elapsed,
              static_cast<double>(load.statements.load()) / elapsed);
  return 0;
}
