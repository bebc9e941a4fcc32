// The configuration as the environment gives it, malformed values included.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/types.hpp"

namespace tavo::service {
namespace {

const char* const kVariables[] = {"TAVO_SIZES",         "TAVO_QUALITY",           "TAVO_SOURCE_FOLDER",
                                  "TAVO_TARGET_FOLDER", "TAVO_REDIS_ADDRESS",     "TAVO_REDIS_PASSWORD",
                                  "TAVO_REDIS_IMAGE_QUEUE", "TAVO_REDIS_RESULT_CHANNEL", "TAVO_DATABASE_TYPE",
                                  "TAVO_DATABASE_URL"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) ::unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, EmptyEnvironmentGivesAnEmptyConfig) {
  Config config = NewConfigFromEnv();
  EXPECT_TRUE(config.Sizes.empty());
  EXPECT_EQ(config.Quality.CompressionQuality, 0u);
  EXPECT_TRUE(config.Quality.SamplingFactors.empty());
  EXPECT_EQ(config.SourceFolder, "");
  EXPECT_EQ(config.Database.Format, "");
  EXPECT_EQ(config.Redis.Address, "");
}

TEST_F(ConfigTest, PlainValuesAreTakenByteForByte) {
  ::setenv("TAVO_DATABASE_TYPE", "postgres ", 1);
  ::setenv("TAVO_SOURCE_FOLDER", " src/ ", 1);
  ::setenv("TAVO_REDIS_IMAGE_QUEUE", "images", 1);
  ::setenv("TAVO_REDIS_PASSWORD", "p\xC3\xA4ss", 1);
  Config config = NewConfigFromEnv();
  EXPECT_EQ(config.Database.Format, "postgres ");
  EXPECT_EQ(config.SourceFolder, " src/ ");
  EXPECT_EQ(config.ImageQueue, "images");
  EXPECT_EQ(config.Redis.Password, "p\xC3\xA4ss");
}

struct SizesCase {
  std::string json;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, std::string>> expected;  // w, h, format, suffix
};

TEST_F(ConfigTest, SizesFollowTheDecodingRules) {
  const std::vector<SizesCase> cases = {
      {R"([{"size":{"width":200,"height":100,"format":"webp"},"suffix":"s"},{"size":{"width":1600,"height":1200,"format":"jpeg"},"suffix":"l"}])",
       {{200, 100, "webp", "s"}, {1600, 1200, "jpeg", "l"}}},
      {R"({"size":{"width":1},"suffix":"s"})", {}},                              // an object, not an array
      {R"([{"size":{"width":1},"suffix":"s"},{"size":)", {}},                    // cut off: nothing at all
      {"", {}},
      {"null", {}},
      {R"([{"size":{"width":-1,"height":5,"format":"png"},"suffix":"x"}])", {{0, 5, "png", "x"}}},
      {R"([{"size":{"width":1.0,"height":1e2,"format":"png"},"suffix":"x"}])", {{0, 0, "png", "x"}}},
      {R"([{"size":{"width":18446744073709551615,"height":18446744073709551616}}])",
       {{18446744073709551615ull, 0, "", ""}}},
      {R"([{"Size":{"WIDTH":7,"Format":"gif"},"SUFFIX":"t","extra":1}])", {{7, 0, "gif", "t"}}},
      {R"([{"size":{"width":"7"},"suffix":3}])", {{0, 0, "", ""}}},
      {R"([5, null, {"suffix":"z"}])", {{0, 0, "", ""}, {0, 0, "", ""}, {0, 0, "", "z"}}},
      {R"([{"suffix":null,"size":null}])", {{0, 0, "", ""}}},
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
  for (const auto& c : cases) {
    ::setenv("TAVO_SIZES", c.json.c_str(), 1);
    Config config = NewConfigFromEnv();
    ASSERT_EQ(config.Sizes.size(), c.expected.size()) << c.json;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& [w, h, format, suffix] = c.expected[i];
      EXPECT_EQ(config.Sizes[i].Size.Width, w) << c.json;
      EXPECT_EQ(config.Sizes[i].Size.Height, h) << c.json;
      EXPECT_EQ(config.Sizes[i].Size.Format, format) << c.json;
      EXPECT_EQ(config.Sizes[i].Suffix, suffix) << c.json;
    }
  }
}

TEST_F(ConfigTest, QualityFollowsTheDecodingRules) {
  const std::vector<std::tuple<std::string, std::uint64_t, std::vector<double>>> cases = {
      {R"({"compression_quality":85,"sampling_factors":[2,1.5,1]})", 85, {2, 1.5, 1}},
      {R"({"Compression_Quality":85,"unknown":true})", 85, {}},
      {R"({"compression_quality":-3,"sampling_factors":[1,"x",2]})", 0, {1, 0, 2}},
      {R"({"compression_quality":85,"sampling_factors":{"a":1}})", 85, {}},
      {R"({"compression_quality":85,)", 0, {}},
      {R"([1,2])", 0, {}},
      {R"({"compression_quality":85,"compression_quality":null})", 85, {}},
      {R"({"compression_quality":85,"COMPRESSION_QUALITY":null,"sampling_factors":[1],"Sampling_Factors":null})", 85, {1}},
      {R"({"sampling_factors":[1],"sampling_factors":[2,3]})", 0, {2, 3}},
      {R"({"sampling_factors":[1e400,2,-1e400]})", 0, {0, 2, 0}},
      {R"({"compression_quality":9,"x":)" + std::string(40, '[') + std::string(40, ']') + "}", 9, {}},
      {R"({"compression_quality":9,"\udfff":0})", 9, {}},
  };
  for (const auto& [json, quality, factors] : cases) {
    ::setenv("TAVO_QUALITY", json.c_str(), 1);
    Config config = NewConfigFromEnv();
    EXPECT_EQ(config.Quality.CompressionQuality, quality) << json;
    EXPECT_EQ(config.Quality.SamplingFactors, factors) << json;
  }
}

TEST_F(ConfigTest, CountsAreDigitsAloneWithinSixtyFourBits) {
  constexpr const char* kName = "TAVO_DATABASE_MAX_IDLE_CONNS";
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::optional<std::uint64_t> count;  // when it reads
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"ten", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"+5", std::nullopt, true},
      {"1e3", std::nullopt, true},
      {"1.5", std::nullopt, true},
      {"0x10", std::nullopt, true},
      {" 5", std::nullopt, true},
      {"5 ", std::nullopt, true},
      {"5\n", std::nullopt, true},
      {"18446744073709551616", std::nullopt, true},
      {"99999999999999999999", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    if (c.value)
      ::setenv(kName, c.value->c_str(), 1);
    else
      ::unsetenv(kName);
    auto count = countFromEnv(kName);
    if (c.fails) {
      ASSERT_FALSE(count) << label;
      EXPECT_THAT(count.error().message, ::testing::StartsWith(std::string(kName) + ": \""));
      EXPECT_THAT(count.error().message,
                  ::testing::EndsWith("\" is not an unsigned integer (0 to 18446744073709551615)"));
      continue;
    }
    ASSERT_TRUE(count) << label << ": " << count.error().message;
    EXPECT_EQ(*count, c.count) << label;
  }
  ::setenv(kName, "ten", 1);
  EXPECT_EQ(countFromEnv(kName).error().message,
            "TAVO_DATABASE_MAX_IDLE_CONNS: \"ten\" is not an unsigned integer (0 to 18446744073709551615)");
  ::setenv(kName, "5\n", 1);
  EXPECT_EQ(countFromEnv(kName).error().message,
            "TAVO_DATABASE_MAX_IDLE_CONNS: \"5\\n\" is not an unsigned integer (0 to 18446744073709551615)")
      << "control bytes are escaped, so the message stays one line";
  ::unsetenv(kName);
}

}  // namespace
}  // namespace tavo::service
