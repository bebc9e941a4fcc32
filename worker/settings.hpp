#pragma once
// What the worker reads from the environment: the same TAVO_ variables as the service, by the
// same rules (malformed JSON leaves its field empty, a value of the wrong kind reads as zero),
// plus two of its own: TAVO_WORKER_THREADS and TAVO_WORKER_MAX_MEGAPIXELS.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::worker {

// One configured output: fit inside Width x Height (0 leaves that side free), in Format, written
// as "<id><Suffix>" in the target folder.
struct OutputSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string format;
  std::string suffix;
};

struct Quality {
  std::uint64_t compressionQuality = 0;  // 0: the encoder's default
  std::vector<double> samplingFactors;   // empty: the encoder decides
};

struct Settings {
  std::vector<OutputSize> sizes;
  worker::Quality quality;
  std::string sourceFolder;  // empty: the working directory
  std::string targetFolder;
  std::string redisAddress;  // "" localhost:6379, "host:port", "[v6]:port" or "/unix/socket"
  std::string redisPassword;
  std::string queueKey;       // "queue:" + TAVO_REDIS_IMAGE_QUEUE
  std::string resultChannel;  // TAVO_REDIS_RESULT_CHANNEL as it stands
  unsigned threads = 1;       // tasks processed at once
  std::uint64_t maxPixels = 100'000'000;  // larger images are refused before decoding
};

// The variable's value, or "" when it is not set.
using EnvironmentLookup = std::function<std::string(const char* name)>;

Settings settingsFrom(const EnvironmentLookup& lookup);
Settings settingsFromEnvironment();

// The TAVO_SIZES and TAVO_QUALITY readers on their own.
std::vector<OutputSize> parseSizes(std::string_view json);
Quality parseQuality(std::string_view json);

// CPUs this process may run on (its affinity mask), at least 1.
unsigned availableCpus();

}  // namespace tavo::worker
