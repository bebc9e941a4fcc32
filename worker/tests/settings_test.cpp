// What is the worker's own in its settings: its variables and the Redis endpoint it dials.
// The variables it shares with the service are read by the core decoder, whose table
// (tests/unit/core/config_test.cpp) runs through the worker's settings too.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "worker/redis_connection.hpp"
#include "worker/settings.hpp"

namespace tavo::worker {
namespace {

// The lambda keeps its own copy of the map, so the returned environment stays usable after the
// temporary map passed in has been destroyed. A name not in the map gives nullopt, while a name
// mapped to "" gives an empty string; the tests below exercise both as separate inputs.
core::Environment tableOf(const std::map<std::string, std::string>& variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(SettingsFrom, ReadsTheSharedVariablesAndItsOwn) {
  const core::Environment environment = tableOf({
      {"TAVO_SIZES", R"([{"size":{"width":8,"height":9,"format":"png"},"suffix":"_t"}])"},
      {"TAVO_QUALITY", R"({"compression_quality":70})"},
      {"TAVO_SOURCE_FOLDER", " src "},
      {"TAVO_TARGET_FOLDER", "/srv/out/"},
      {"TAVO_REDIS_ADDRESS", "/run/redis.sock"},
      {"TAVO_REDIS_PASSWORD", "secret"},
      {"TAVO_REDIS_IMAGE_QUEUE", "images"},
      {"TAVO_REDIS_RESULT_CHANNEL", "results"},
      {"TAVO_WORKER_THREADS", "3"},
      {"TAVO_WORKER_MAX_MEGAPIXELS", "25"},
  });
  const Settings settings = settingsFrom(environment);
  // Ties the shared part to the core decoder on the same environment. Equality alone would also
  // hold if both sides had decoded nothing, so the fields checked next pin real values.
  EXPECT_EQ(settings.config, core::configFrom(environment));
  ASSERT_EQ(settings.config.Sizes.size(), 1u);
  EXPECT_EQ(settings.config.Sizes[0].Suffix, "_t");
  EXPECT_EQ(settings.config.Quality.CompressionQuality, 70u);
  EXPECT_EQ(settings.config.SourceFolder, " src ");  // taken byte for byte
  EXPECT_EQ(settings.config.Redis.Address, "/run/redis.sock");
  EXPECT_EQ(settings.threads, 3u);
  // The variable counts megapixels and the setting counts pixels: 25 becomes 25 * 1,000,000.
  EXPECT_EQ(settings.maxPixels, 25'000'000u);
}

TEST(SettingsFrom, ThreadsAndPixelsOutsideTheirRangeTakeTheDefaults) {
  struct Case {
    const char* threads;
    const char* megapixels;
    unsigned expectedThreads;
    std::uint64_t expectedPixels;
  };
  // Two different outcomes for a bad value. Text that is not a plain positive number (empty, zero,
  // signed, with a space or trailing letter, or too large for 64 bits) takes the default. A number
  // that parses but is too high is cut to the bound: 100000 threads become 256, and 2000000
  // megapixels become 1,000,000, which is 10^12 pixels.
  const Case cases[] = {
      {"", "", availableCpus(), 100'000'000},
      {"0", "0", availableCpus(), 100'000'000},
      {"-2", "-2", availableCpus(), 100'000'000},
      {"4x", "4x", availableCpus(), 100'000'000},
      {" 4", "+4", availableCpus(), 100'000'000},
      {"99999999999999999999", "99999999999999999999", availableCpus(), 100'000'000},
      {"100000", "2000000", 256, 1'000'000'000'000},
      {"7", "1", 7, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " / " + c.megapixels);
    const Settings settings = settingsFrom(
        tableOf({{"TAVO_WORKER_THREADS", c.threads}, {"TAVO_WORKER_MAX_MEGAPIXELS", c.megapixels}}));
    EXPECT_EQ(settings.threads, c.expectedThreads);
    EXPECT_EQ(settings.maxPixels, c.expectedPixels);
  }
  // An unset variable gives the same defaults as an empty one, and an environment with nothing in
  // it still yields settings, with no sizes.
  const Settings unset = settingsFrom(tableOf({}));
  EXPECT_EQ(unset.threads, availableCpus());
  EXPECT_EQ(unset.maxPixels, 100'000'000u);
  EXPECT_TRUE(unset.config.Sizes.empty());
}

TEST(SettingsFrom, AttemptsOutsideTheirRangeTakeTheDefaultOrTheBound) {
  struct Case {
    const char* attempts;
    std::uint64_t expected;
  };
  // The same split as for threads: unparsable text, zero and numbers beyond 64 bits give 3, while
  // 1001 is lowered to the bound of 1000. The bound itself passes unchanged.
  const Case cases[] = {
      {"", 3},  {"0", 3}, {"-1", 3},      {"2x", 3},      {" 2", 3}, {"99999999999999999999", 3},
      {"1", 1}, {"5", 5}, {"1000", 1000}, {"1001", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    EXPECT_EQ(settingsFrom(tableOf({{"TAVO_WORKER_MAX_ATTEMPTS", c.attempts}})).maxAttempts, c.expected);
  }
  EXPECT_EQ(settingsFrom(tableOf({})).maxAttempts, 3u);
}

TEST(EndpointOf, TheServiceAddressFormsAsHiredisDialsThem) {
  struct Case {
    const char* address;
    std::optional<RedisEndpoint> expected;  // nullopt: refused
  };
  // A leading slash selects the socket path and leaves host and port empty. Otherwise a port from
  // 1 to 65535 is required, in at most five digits, so 06379 is read as 6379 but 006379 is
  // refused. An empty host before the colon means localhost. An IPv6 host needs its brackets,
  // which are stripped from the result.
  const Case cases[] = {
      {"", RedisEndpoint{"localhost", 6379, {}}},
      {"/run/redis/redis.sock", RedisEndpoint{{}, 0, "/run/redis/redis.sock"}},
      {"127.0.0.1:6380", RedisEndpoint{"127.0.0.1", 6380, {}}},
      {"redis.internal:1", RedisEndpoint{"redis.internal", 1, {}}},
      {"redis.internal:65535", RedisEndpoint{"redis.internal", 65535, {}}},
      {"redis.internal:06379", RedisEndpoint{"redis.internal", 6379, {}}},
      {":7000", RedisEndpoint{"localhost", 7000, {}}},
      {"[::1]:6379", RedisEndpoint{"::1", 6379, {}}},
      {"localhost", std::nullopt},
      {"localhost:", std::nullopt},
      {"localhost:0", std::nullopt},
      {"localhost:65536", std::nullopt},
      {"localhost:12ab", std::nullopt},
      {"localhost:+1", std::nullopt},
      {"localhost:006379", std::nullopt},
      {"::1:6379", std::nullopt},
      {"[::1]6379", std::nullopt},
      {"[::1:6379", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto endpoint = endpointOf(c.address);
    if (c.expected) {
      // The assertion has to stop the test here on an error, because the next line dereferences
      // the endpoint.
      ASSERT_TRUE(endpoint) << endpoint.error().message;
      EXPECT_EQ(*endpoint, *c.expected);
    } else {
      EXPECT_FALSE(endpoint);
    }
  }
  EXPECT_EQ(endpointOf("localhost").error().message, "redis: address \"localhost\": missing port");
}

// Goes the opposite way to endpointOf: an IPv6 host gets its brackets back, so that its own colons
// cannot be confused with the one before the port, and a socket is named by its path alone,
// without the port 0.
TEST(Describe, NamesTheEndpointAsTheServiceNamesItsAddress) {
  EXPECT_EQ(describe(RedisEndpoint{"localhost", 6379, {}}), "localhost:6379");
  EXPECT_EQ(describe(RedisEndpoint{"::1", 6380, {}}), "[::1]:6380");
  EXPECT_EQ(describe(RedisEndpoint{{}, 0, "/run/redis.sock"}), "/run/redis.sock");
}

}  // namespace
}  // namespace tavo::worker
