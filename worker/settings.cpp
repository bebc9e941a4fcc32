#include "worker/settings.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>

#include "json/decode.hpp"

namespace tavo::worker {
namespace {

namespace js = boost::json;

std::uint64_t toUnsigned(const js::value& value) { return json::asUnsigned(value).value_or(0); }

std::string toString(const js::value& value) { return std::string(json::asString(value).value_or("")); }

// A positive decimal number, or `fallback` for anything else.
std::uint64_t positiveOr(const std::string& text, std::uint64_t fallback) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  return (ec == std::errc() && stop == end && value > 0) ? value : fallback;
}

}  // namespace

// Read as the service reads them: member by member in the order written, a key naming its field
// exactly or without regard to letter case, so of two spellings the later one counts, and of a key
// written twice the later value that is not null. A null leaves a field unchanged, a value of the
// wrong kind sets it to zero, and text that is not well-formed JSON gives nothing at all.
std::vector<OutputSize> parseSizes(std::string_view json) {
  std::vector<OutputSize> sizes;
  auto parsed = json::parseStrict(json, json::RepeatedKeys::lastNonNullWins);
  if (!parsed) return sizes;
  const js::array* array = parsed->if_array();
  if (!array) return sizes;
  for (const js::value& element : *array) {
    // An element of the wrong kind still counts, with every field empty.
    OutputSize size;
    json::forEachSetMember(element, [&](std::string_view key, const js::value& value) {
      if (json::keyNames(key, "suffix")) {
        size.suffix = toString(value);
      } else if (json::keyNames(key, "size")) {
        size.width = 0;
        size.height = 0;
        size.format.clear();
        json::forEachSetMember(value, [&](std::string_view field, const js::value& v) {
          if (json::keyNames(field, "width")) size.width = toUnsigned(v);
          else if (json::keyNames(field, "height")) size.height = toUnsigned(v);
          else if (json::keyNames(field, "format")) size.format = toString(v);
        });
      }
    });
    sizes.push_back(std::move(size));
  }
  return sizes;
}

Quality parseQuality(std::string_view json) {
  Quality quality;
  auto parsed = json::parseStrict(json, json::RepeatedKeys::lastNonNullWins);
  if (!parsed) return quality;
  json::forEachSetMember(*parsed, [&](std::string_view key, const js::value& value) {
    if (json::keyNames(key, "compression_quality")) {
      quality.compressionQuality = toUnsigned(value);
    } else if (json::keyNames(key, "sampling_factors")) {
      quality.samplingFactors.clear();
      if (const js::array* array = value.if_array())
        for (const js::value& factor : *array) quality.samplingFactors.push_back(json::asDouble(factor).value_or(0));
    }
  });
  return quality;
}

unsigned availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

Settings settingsFrom(const EnvironmentLookup& lookup) {
  Settings settings;
  settings.sizes = parseSizes(lookup("TAVO_SIZES"));
  settings.quality = parseQuality(lookup("TAVO_QUALITY"));
  settings.sourceFolder = lookup("TAVO_SOURCE_FOLDER");
  settings.targetFolder = lookup("TAVO_TARGET_FOLDER");
  settings.redisAddress = lookup("TAVO_REDIS_ADDRESS");
  settings.redisPassword = lookup("TAVO_REDIS_PASSWORD");
  settings.queueKey = "queue:" + lookup("TAVO_REDIS_IMAGE_QUEUE");
  settings.resultChannel = lookup("TAVO_REDIS_RESULT_CHANNEL");
  // More threads than this are not useful, and a typo must not start a million of them.
  constexpr std::uint64_t maxThreads = 256;
  const std::uint64_t threads = positiveOr(lookup("TAVO_WORKER_THREADS"), availableCpus());
  settings.threads = static_cast<unsigned>(threads < maxThreads ? threads : maxThreads);
  constexpr std::uint64_t maxMegapixels = 1'000'000;
  const std::uint64_t megapixels = positiveOr(lookup("TAVO_WORKER_MAX_MEGAPIXELS"), 100);
  settings.maxPixels = (megapixels < maxMegapixels ? megapixels : maxMegapixels) * 1'000'000;
  return settings;
}

Settings settingsFromEnvironment() {
  return settingsFrom([](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  });
}

}  // namespace tavo::worker
