#pragma once
// What the worker reads from the environment: the service's own Config, decoded by the same core
// code, so both name the same processed files; plus two variables of its own,
// TAVO_WORKER_THREADS and TAVO_WORKER_MAX_MEGAPIXELS.

#include <cstdint>

#include "core/config.hpp"

namespace tavo::worker {

struct Settings {
  core::Config config;
  unsigned threads = 1;                   // tasks processed at once
  std::uint64_t maxPixels = 100'000'000;  // larger images are refused before decoding
};

Settings settingsFrom(const core::Environment& environment);
Settings settingsFromEnvironment();

// CPUs this process may run on (its affinity mask), at least 1.
unsigned availableCpus();

}  // namespace tavo::worker
