// tavo-worker: the reference processing backend. Takes tasks from the Redis queue, writes the
// configured sizes of each image into the target folder and publishes the results. SIGTERM or
// SIGINT: no new tasks, the current ones finish, exit 0. Exit 2 when it cannot start.

#include <signal.h>

#include <string>

#include "base/log.hpp"
#include "core/queue.hpp"
#include "worker/libvips.hpp"
#include "worker/settings.hpp"
#include "worker/worker.hpp"

int main(int, char** argv) {
  using namespace tavo;
  // Blocked before any thread exists, libvips' included, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a Redis connection that the server closed is a failure to handle, not a reason
  // to die.
  signal(SIGPIPE, SIG_IGN);

  worker::Settings settings = worker::settingsFromEnvironment();
  auto endpoint = worker::endpointOf(settings.config.Redis.Address);
  if (!endpoint) {
    log::error("tavo-worker: " + endpoint.error().message);
    return 2;
  }
  auto libvips = worker::Libvips::start(argv[0]);
  if (!libvips) {
    log::error("tavo-worker: " + libvips.error().message);
    return 2;
  }
  if (settings.config.Sizes.empty()) log::error("tavo-worker: TAVO_SIZES names no size; tasks will write nothing");

  log::out("tavo-worker: " + std::to_string(settings.threads) + " threads, queue " + core::queueKey(settings.config) +
           " on redis " + worker::describe(*endpoint) + ", results on " + settings.config.ResultChannel + ", " +
           std::to_string(settings.config.Sizes.size()) + " sizes\n");
  worker::StopSignal stop;
  worker::Worker worker(std::move(settings), *endpoint, stop);
  worker.start();

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  log::out(std::string("tavo-worker: ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
           ", finishing the current tasks\n");
  stop.request();
  worker.join();
  log::out("tavo-worker: stopped\n");
  return 0;
}
