#include "worker/worker.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <vips/vips8>

#include "base/log.hpp"
#include "core/queue.hpp"
#include "worker/processor.hpp"

namespace tavo::worker {
namespace {

using namespace std::chrono_literals;

// BLPOP returns at least this often, so a stop request is noticed within it.
constexpr std::chrono::milliseconds popWait = 500ms;
// Above popWait: a silent server is a broken connection, not an empty queue.
constexpr std::chrono::milliseconds ioTimeout = 10s;
// Between attempts while Redis is unreachable or refuses us.
constexpr std::chrono::milliseconds retryPause = 1s;

// Ids and messages come from outside: control bytes would split or forge log lines.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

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
      queueKey_(core::queueKey(settings_.config)),
      endpoint_(std::move(endpoint)),
      stop_(stop) {}

Worker::~Worker() { join(); }

void Worker::start() {
  for (unsigned i = 0; i < settings_.threads; ++i) threads_.emplace_back([this] { serve(); });
}

void Worker::join() {
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

void Worker::serve() {
  std::optional<RedisConnection> connection;
  bool reportedOutage = false;  // one log line per outage, not one per retry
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
    auto popped = connection->popFront(queueKey_, popWait);
    if (!popped) {
      log::out("redis: BLPOP " + printable(queueKey_) + ": " + printable(popped.error().message) + "\n");
      connection.reset();
      stop_.waitFor(retryPause);
      continue;
    }
    if (*popped) handle(*connection, **popped);
  }
  // Frees libvips' per-thread buffers.
  vips_thread_shutdown();
}

void Worker::handle(RedisConnection& connection, const std::string& message) {
  const auto started = std::chrono::steady_clock::now();
  auto id = core::decodeTaskId(message);
  if (!id) {
    // Without an id nobody could match a result: log it and go on.
    log::out("rejected task: " + printable(id.error().message) + "\n");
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
