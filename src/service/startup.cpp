#include "service/startup.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <sched.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "http/server.hpp"
#include "service/page_context.hpp"
#include "service/types.hpp"

namespace tavo::service {
namespace asio = boost::asio;

namespace {

constexpr unsigned short kPort = 8080;

int fatal(const std::string& message) {
  std::string text = fmt::format("tavo: fatal: {}\n", message);
  text += "tavo: the service did not start; nothing was served\n";
  log::error(text);
  return 2;
}

// As many threads as CPUs this process may run on, so taskset and container limits count.
unsigned threadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

asio::awaitable<void> healthCheck(http::ResponseWriter& w, http::Request&) {
  w.write("OK");
  co_return;
}

}  // namespace

int runService(const ExtraRoutes& extraRoutes) {
  const Config config = NewConfigFromEnv();

  if (config.Database.Format != "postgres")
    return fatal(fmt::format("unknown database driver \"{}\"", config.Database.Format));

  http::IoPool loops(threadCount());

  PageContext context;
  context.Config = &config;

  http::Router router;
  auto registered = router.handle("/healthz", healthCheck);
  if (registered && extraRoutes) extraRoutes(router);
  if (!registered) return fatal(registered.error().message);

  auto server = http::Server::listen(loops, kPort, [&router](http::ResponseWriter& w, http::Request& r) {
    return router.serve(w, r);
  });
  if (!server) return fatal(server.error().message);
  (*server)->start();

  loops.run();
  return 0;
}

}  // namespace tavo::service
