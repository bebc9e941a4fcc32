// tavo-worker: the reference processing backend. Takes tasks from the Redis queue, writes the
// configured sizes of each image into the target folder and publishes the results. SIGTERM or
// SIGINT: no new tasks, the current ones finish, exit 0. Exit 2 when it cannot start.
//
// tavo-worker requeue --older-than <age> [--dry-run]: pushes the tasks that never reached the
// queue (worker/requeue.hpp). Exit 0 when done, 1 when the database or Redis failed, 2 for
// arguments it does not take.

#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "core/queue.hpp"
#include "worker/libvips.hpp"
#include "worker/requeue.hpp"
#include "worker/settings.hpp"
#include "worker/stale_files.hpp"
#include "worker/worker.hpp"

namespace {

int runRequeue(const std::vector<std::string_view>& arguments) {
  using namespace tavo;
  auto options = worker::parseRequeueArguments(arguments);
  if (!options) {
    log::error("tavo-worker requeue: " + options.error().message);
    return 2;
  }
  const worker::Settings settings = worker::settingsFromEnvironment();
  auto endpoint = worker::endpointOf(settings.config.Redis.Address);
  if (!endpoint) {
    log::error("tavo-worker requeue: " + endpoint.error().message);
    return 2;
  }
  auto report = worker::requeue(settings, *endpoint, *options);
  if (!report) {
    log::error("tavo-worker requeue: " + report.error().message);
    return 1;
  }
  std::string summary = "tavo-worker requeue: " + std::to_string(report->rows) + " rows older than " +
                        std::to_string(options->olderThan.count()) + " s, " + std::to_string(report->queued.size()) +
                        (options->dryRun ? " tasks to queue" : " tasks queued") + ", " +
                        std::to_string(report->skipped.size()) + " already waiting";
  if (!report->unreadable.empty()) {
    summary += ", " + std::to_string(report->unreadable.size()) + " rows without a task message:";
    for (const std::string& id : report->unreadable) summary += " " + id;
  }
  log::out(summary + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavo;
  if (argc > 1) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.front() == "requeue") return runRequeue({arguments.begin() + 1, arguments.end()});
    log::error("usage: tavo-worker [requeue --older-than <age> [--dry-run]]");
    return 2;
  }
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
  // Before any task: this worker's own files in progress hold a lock, so only the dead are taken.
  const auto stale = worker::removeStaleTemporaryFiles(settings.config);
  if (!stale.empty()) log::out("tavo-worker: removed " + std::to_string(stale.size()) + " stale temporary files\n");

  log::out("tavo-worker: " + settings.name + ", " + std::to_string(settings.threads) + " threads, queue " + core::queueKey(settings.config) +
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
