#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "worker/redis_connection.hpp"
#include "worker/settings.hpp"

namespace tavo::worker {
namespace {

TEST(ParseSizes, FollowsTheConfigurationRules) {
  struct Case {
    std::string json;
    std::vector<OutputSize> expected;
  };
  const std::vector<Case> cases = {
      {R"([{"size":{"width":320,"height":200,"format":"webp"},"suffix":"_s"},
           {"size":{"width":1024,"height":0,"format":"jpeg"},"suffix":"_l"}])",
       {{320, 200, "webp", "_s"}, {1024, 0, "jpeg", "_l"}}},
      // Keys without regard to letter case; unknown keys ignored.
      {R"([{"SIZE":{"Width":10,"HEIGHT":20,"Format":"png"},"Suffix":"_x","extra":1}])", {{10, 20, "png", "_x"}}},
      // A wrong kind reads as zero, the rest is still filled.
      {R"([{"size":{"width":-1,"height":2.0,"format":7},"suffix":"_w"}])", {{0, 0, "", "_w"}}},
      {R"([{"size":{"width":1e2,"height":"5","format":"png"},"suffix":null}])", {{0, 0, "png", ""}}},
      // An element of the wrong kind still counts.
      {R"([3, {"size":{"width":1,"height":1,"format":"png"},"suffix":"_a"}])", {{}, {1, 1, "png", "_a"}}},
      {R"([{"size":"big","suffix":"_b"}])", {{0, 0, "", "_b"}}},
      // Not an array, not well-formed, or empty: no sizes at all.
      {R"({"size":{"width":1,"height":1,"format":"png"},"suffix":"_s"})", {}},
      {R"([{"size":{"width":1,"height":1,"format":"png"},"suffix":"_s"},{"size":)", {}},
      {"", {}},
      {"null", {}},
      // Well-formed however deep, and whatever its strings hold: the parser's own bound and
      // replacements apply, not a stricter reader's.
      {R"([{"suffix":"_s","x":)" + std::string(40, '[') + std::string(40, ']') + "}]", {{0, 0, "", "_s"}}},
      {R"([{"suffix":"_s","x":)" + std::string(9990, '[') + std::string(9990, ']') + "}]", {{0, 0, "", "_s"}}},
      {R"([{"suffix":"_s","x":)" + std::string(10001, '[') + std::string(10001, ']') + "}]", {}},
      {R"([{"suffix":"_l","\ud800":1}])", {{0, 0, "", "_l"}}},
      {R"([{"suffix":"_\ud800"}])", {{0, 0, "", "_\xEF\xBF\xBD"}}},
      {"[{\"suffix\":\"_\xFF\"}]", {{0, 0, "", "_\xEF\xBF\xBD"}}},
      // A key written twice: the later value that is not null; of two spellings the later.
      {R"([{"suffix":"_l","suffix":null}])", {{0, 0, "", "_l"}}},
      {R"([{"suffix":"_l","Suffix":null}])", {{0, 0, "", "_l"}}},
      {R"([{"suffix":"_l","Suffix":"_m","suffix":null}])", {{0, 0, "", "_m"}}},
      {R"([{"suffix":"_l","Suffix":"_m","suffix":"_n"}])", {{0, 0, "", "_n"}}},
      {R"([{"Suffix":"_m","suffix":"_l"}])", {{0, 0, "", "_l"}}},
      {R"([{"suffix":"_l","SUFFIX":5}])", {{0, 0, "", ""}}},
      {R"([{"size":{"width":1,"width":null,"height":2,"HEIGHT":null}}])", {{1, 2, "", ""}}},
      {R"([{"size":{"width":1,"format":"png"},"size":null}])", {{1, 0, "png", ""}}},
      {R"([{"size":{"width":1},"size":{"height":2}}])", {{0, 2, "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto sizes = parseSizes(c.json);
    ASSERT_EQ(sizes.size(), c.expected.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(sizes[i].width, c.expected[i].width);
      EXPECT_EQ(sizes[i].height, c.expected[i].height);
      EXPECT_EQ(sizes[i].format, c.expected[i].format);
      EXPECT_EQ(sizes[i].suffix, c.expected[i].suffix);
    }
  }
}

TEST(ParseQuality, FollowsTheConfigurationRules) {
  struct Case {
    std::string json;
    std::uint64_t quality;
    std::vector<double> factors;
  };
  const std::vector<Case> cases = {
      {R"({"compression_quality":82,"sampling_factors":[2,1,1]})", 82, {2, 1, 1}},
      {R"({"Compression_Quality":90,"other":true,"SAMPLING_FACTORS":[1.5,"x",1]})", 90, {1.5, 0, 1}},
      {R"({"compression_quality":-3,"sampling_factors":{}})", 0, {}},
      {R"({"compression_quality":80.0})", 0, {}},
      {R"({"compression_quality":80)", 0, {}},
      {R"([80])", 0, {}},
      {"", 0, {}},
      {R"({"compression_quality":85,"compression_quality":null})", 85, {}},
      {R"({"compression_quality":85,"COMPRESSION_QUALITY":null,"sampling_factors":[1],"Sampling_Factors":null})", 85, {1}},
      {R"({"sampling_factors":[1],"sampling_factors":[2,3]})", 0, {2, 3}},
      {R"({"sampling_factors":[1e400,2,-1e400]})", 0, {0, 2, 0}},
      {R"({"compression_quality":9,"x":)" + std::string(40, '[') + std::string(40, ']') + "}", 9, {}},
      {R"({"compression_quality":9,"\udfff":0})", 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Quality quality = parseQuality(c.json);
    EXPECT_EQ(quality.compressionQuality, c.quality);
    EXPECT_EQ(quality.samplingFactors, c.factors);
  }
}

TEST(SettingsFrom, ReadsTheSharedVariablesAndItsOwn) {
  const std::map<std::string, std::string> environment{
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
  };
  const Settings settings = settingsFrom([&](const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  });
  ASSERT_EQ(settings.sizes.size(), 1u);
  EXPECT_EQ(settings.sizes[0].suffix, "_t");
  EXPECT_EQ(settings.quality.compressionQuality, 70u);
  EXPECT_EQ(settings.sourceFolder, " src ");  // taken byte for byte
  EXPECT_EQ(settings.targetFolder, "/srv/out/");
  EXPECT_EQ(settings.redisAddress, "/run/redis.sock");
  EXPECT_EQ(settings.redisPassword, "secret");
  EXPECT_EQ(settings.queueKey, "queue:images");
  EXPECT_EQ(settings.resultChannel, "results");
  EXPECT_EQ(settings.threads, 3u);
  EXPECT_EQ(settings.maxPixels, 25'000'000u);
}

TEST(SettingsFrom, DefaultsWhenNothingIsSet) {
  struct Case {
    const char* threads;
    unsigned expected;
  };
  const Case cases[] = {{"", availableCpus()}, {"0", availableCpus()}, {"-2", availableCpus()},
                        {"4x", availableCpus()}, {"100000", 256}, {"7", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    const Settings settings = settingsFrom([&](const char* name) {
      return std::string(name) == "TAVO_WORKER_THREADS" ? std::string(c.threads) : std::string();
    });
    EXPECT_EQ(settings.threads, c.expected);
    EXPECT_TRUE(settings.sizes.empty());
    EXPECT_EQ(settings.queueKey, "queue:");
    EXPECT_EQ(settings.resultChannel, "");
    EXPECT_EQ(settings.maxPixels, 100'000'000u);
  }
}

TEST(ParseRedisAddress, Forms) {
  struct Case {
    const char* address;
    std::optional<RedisEndpoint> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {"", RedisEndpoint{"localhost", 6379, {}}},
      {"/run/redis/redis.sock", RedisEndpoint{{}, 0, "/run/redis/redis.sock"}},
      {"127.0.0.1:6380", RedisEndpoint{"127.0.0.1", 6380, {}}},
      {"redis.internal:1", RedisEndpoint{"redis.internal", 1, {}}},
      {":7000", RedisEndpoint{"localhost", 7000, {}}},
      {"[::1]:6379", RedisEndpoint{"::1", 6379, {}}},
      {"localhost", std::nullopt},
      {"localhost:", std::nullopt},
      {"localhost:0", std::nullopt},
      {"localhost:65536", std::nullopt},
      {"localhost:12ab", std::nullopt},
      {"::1:6379", std::nullopt},
      {"[::1]6379", std::nullopt},
      {"[::1:6379", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto endpoint = parseRedisAddress(c.address);
    if (c.expected) {
      ASSERT_TRUE(endpoint) << endpoint.error().message;
      EXPECT_EQ(*endpoint, *c.expected);
    } else {
      EXPECT_FALSE(endpoint);
    }
  }
}

}  // namespace
}  // namespace tavo::worker
