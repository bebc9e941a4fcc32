#include "worker/settings.hpp"

#include <sched.h>

#include <charconv>
#include <string>

#include "worker/task_lists.hpp"

namespace tavo::worker {
namespace {

// A positive decimal number, or `fallback` for anything else.
std::uint64_t positiveOr(const std::string& text, std::uint64_t fallback) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  return (ec == std::errc() && stop == end && value > 0) ? value : fallback;
}

}  // namespace

unsigned availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

Settings settingsFrom(const core::Environment& environment) {
  Settings settings;
  settings.config = core::configFrom(environment);
  // More threads than this are not useful, and a typo must not start a million of them.
  constexpr std::uint64_t maxThreads = 256;
  const std::uint64_t threads = positiveOr(environment("TAVO_WORKER_THREADS").value_or(""), availableCpus());
  settings.threads = static_cast<unsigned>(threads < maxThreads ? threads : maxThreads);
  constexpr std::uint64_t maxMegapixels = 1'000'000;
  const std::uint64_t megapixels = positiveOr(environment("TAVO_WORKER_MAX_MEGAPIXELS").value_or(""), 100);
  settings.maxPixels = (megapixels < maxMegapixels ? megapixels : maxMegapixels) * 1'000'000;
  settings.name = environment("TAVO_WORKER_NAME").value_or("");
  if (settings.name.empty()) settings.name = defaultWorkerName();
  // A day: beyond that a dead worker's tasks would wait too long to be worth a lease at all.
  constexpr std::uint64_t maxLeaseSeconds = 86'400;
  const std::uint64_t lease = positiveOr(environment("TAVO_WORKER_LEASE_SECONDS").value_or(""), 30);
  settings.lease = std::chrono::seconds(lease < maxLeaseSeconds ? lease : maxLeaseSeconds);
  // Beyond this a task that kills its worker is as good as retried for ever.
  constexpr std::uint64_t maxAttempts = 1000;
  const std::uint64_t attempts = positiveOr(environment("TAVO_WORKER_MAX_ATTEMPTS").value_or(""), 3);
  settings.maxAttempts = attempts < maxAttempts ? attempts : maxAttempts;
  return settings;
}

Settings settingsFromEnvironment() { return settingsFrom(core::processEnvironment); }

}  // namespace tavo::worker
