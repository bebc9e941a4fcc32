#include "worker/worker.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <vips/vips8>

#include "base/log.hpp"
#include "core/queue.hpp"
#include "worker/printable.hpp"
#include "worker/processor.hpp"

namespace tavo::worker {
namespace {

using namespace std::chrono_literals;

// BLMOVE returns at least this often, so a stop request is noticed within it.
constexpr std::chrono::milliseconds popWait = 500ms;
// Above popWait: a silent server is a broken connection, not an empty queue.
constexpr std::chrono::milliseconds ioTimeout = 10s;
// Between attempts while Redis is unreachable or refuses us.
constexpr std::chrono::milliseconds retryPause = 1s;

std::string joinMessages(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text;
}

}  // namespace

Worker::Worker(Settings settings, RedisEndpoint endpoint, const StopSignal& stop)
    : settings_(std::move(settings)),
      lists_(core::queueKey(settings_.config), settings_.name, {settings_.maxAttempts, settings_.config.ResultChannel}),
      endpoint_(std::move(endpoint)),
      stop_(stop),
      keeper_(lists_, endpoint_, settings_.config.Redis.Password, settings_.lease) {}

Worker::~Worker() { join(); }

void Worker::start() {
  keeper_.start();
  for (unsigned i = 0; i < settings_.threads; ++i) threads_.emplace_back([this] { serve(); });
}

void Worker::join() {
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  keeper_.finish();
}

void Worker::serve() {
  std::optional<RedisConnection> connection;
  bool reportedOutage = false;  // one log line per outage, not one per retry
  // Tasks answered whose removal from the processing list failed: removed once Redis is back,
  // lest a later restart process them again.
  std::vector<Answered> unreleased;
  while (!stop_.requested() && !keeper_.waitUntilReady(popWait)) {
  }
  while (!stop_.requested()) {
    if (!connection) {
      auto opened = RedisConnection::open(endpoint_, settings_.config.Redis.Password, ioTimeout);
      if (!opened) {
        if (!reportedOutage) log::out("redis unavailable: " + printable(opened.error().message) + "\n");
        reportedOutage = true;
        stop_.waitFor(retryPause);
        continue;
      }
      connection.emplace(std::move(*opened));
      reportedOutage = false;
    }
    while (!unreleased.empty() && lists_.release(*connection, unreleased.back().task, unreleased.back().id))
      unreleased.pop_back();
    if (!unreleased.empty()) {
      connection.reset();
      stop_.waitFor(retryPause);
      continue;
    }
    auto taken = lists_.take(*connection, popWait);
    if (!taken) {
      log::out("redis: BLMOVE " + printable(lists_.queueKey()) + ": " + printable(taken.error().message) + "\n");
      connection.reset();
      stop_.waitFor(retryPause);
      continue;
    }
    if (*taken) handle(*connection, **taken, unreleased);
  }
  // Stopping while Redis is away: the keeper's end of the lease puts these back.
  if (!unreleased.empty())
    log::out("redis: " + std::to_string(unreleased.size()) + " answered tasks still in " +
             printable(lists_.processingKey()) + "\n");
  // Frees libvips' per-thread buffers.
  vips_thread_shutdown();
}

void Worker::handle(RedisConnection& connection, const std::string& message, std::vector<Answered>& unreleased) {
  const auto started = std::chrono::steady_clock::now();
  auto id = core::decodeTaskId(message);
  // Whatever happened to the result, the task is done with: kept in the processing list it would
  // be processed again after the next restart, and its attempts kept it would be given up sooner
  // should the same task come again.
  auto release = [&] {
    Answered answered{message, id ? std::optional<std::string>(*id) : std::nullopt};
    if (!lists_.release(connection, answered.task, answered.id)) unreleased.push_back(std::move(answered));
  };
  if (!id) {
    // Without an id nobody could match a result: log it and go on.
    log::out("rejected task: " + printable(id.error().message) + "\n");
    release();
    return;
  }
  const ProcessingOutcome outcome = processImage(settings_, *id);
  const std::string result = core::encodeResult({*id, outcome.succeeded(), outcome.errors});

  auto published = connection.publish(settings_.config.ResultChannel, result);
  if (!published) {
    // The upload waits for this message without a time limit: one more try on a new connection.
    auto fresh = RedisConnection::open(endpoint_, settings_.config.Redis.Password, ioTimeout);
    if (fresh) {
      published = fresh->publish(settings_.config.ResultChannel, result);
      if (published) connection = std::move(*fresh);
    }
  }
  release();

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             started);
  std::string line = outcome.succeeded() ? "processed " + printable(*id) + " in " + std::to_string(elapsed.count()) +
                                               " ms (" + std::to_string(outcome.sizesWritten) + " sizes)"
                                         : "failed " + printable(*id) + " in " + std::to_string(elapsed.count()) +
                                               " ms: " + printable(joinMessages(outcome.details));
  if (!published) line += "; the result was not published: " + printable(published.error().message);
  log::out(line + "\n");
}

}  // namespace tavo::worker
