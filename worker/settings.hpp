#pragma once
// What the worker reads from the environment: the service's own Config, decoded by the same core
// code, so both name the same processed files; plus variables of its own: TAVO_WORKER_THREADS,
// TAVO_WORKER_MAX_MEGAPIXELS, TAVO_WORKER_NAME, TAVO_WORKER_LEASE_SECONDS and
// TAVO_WORKER_MAX_ATTEMPTS.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/config.hpp"

namespace tavo::worker {

struct Settings {
  core::Config config;
  unsigned threads = 1;                   // tasks processed at once
  std::uint64_t maxPixels = 100'000'000;  // larger images are refused before decoding
  // Names this worker's processing list and lease; unique among the workers of one queue.
  std::string name;
  // How long the worker's lease lasts unless renewed: how soon the tasks of a dead worker go back.
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  // How many times a task may be cut short by its worker's death before it is answered with a
  // failure and dropped.
  std::uint64_t maxAttempts = 3;
};

Settings settingsFrom(const core::Environment& environment);
Settings settingsFromEnvironment();

// CPUs this process may run on (its affinity mask), at least 1.
unsigned availableCpus();

}  // namespace tavo::worker
