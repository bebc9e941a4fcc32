// The configuration as the environment gives it, malformed values included, read the three ways
// the system reads it: the core decoder from a table, the service's NewConfigFromEnv from the
// process's environment, and the worker's settings. All three must agree on every text: when
// they did not, the worker wrote files under names the pages never link.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "service/types.hpp"
#include "worker/settings.hpp"

namespace tavo::core {

// Failures name the records' fields rather than print their bytes.
void PrintTo(const SizeDefinition& definition, std::ostream* out) {
  *out << "{" << definition.Size.Width << "x" << definition.Size.Height << " \"" << definition.Size.Format << "\" \""
       << definition.Suffix << "\"}";
}

void PrintTo(const Quality& quality, std::ostream* out) {
  *out << "{" << quality.CompressionQuality << " " << ::testing::PrintToString(quality.SamplingFactors) << "}";
}

void PrintTo(const Config& config, std::ostream* out) {
  *out << "{Sizes " << ::testing::PrintToString(config.Sizes) << ", Quality "
       << ::testing::PrintToString(config.Quality) << ", SourceFolder \"" << config.SourceFolder
       << "\", TargetFolder \"" << config.TargetFolder << "\", Redis \"" << config.Redis.Address << "\" \""
       << config.Redis.Password << "\", Database \"" << config.Database.Format << "\" \"" << config.Database.Url
       << "\", ImageQueue \"" << config.ImageQueue << "\", ResultChannel \"" << config.ResultChannel
       << "\", TrustedProxies \"" << config.TrustedProxies << "\"}";
}

namespace {

using Variables = std::map<std::string, std::string>;

constexpr const char* kDefaultProxies = "127.0.0.1/8,::1/128";

const char* const kNames[] = {
    "TAVO_SIZES",         "TAVO_QUALITY",        "TAVO_SOURCE_FOLDER",     "TAVO_TARGET_FOLDER",
    "TAVO_REDIS_ADDRESS", "TAVO_REDIS_PASSWORD", "TAVO_REDIS_IMAGE_QUEUE", "TAVO_REDIS_RESULT_CHANNEL",
    "TAVO_DATABASE_TYPE", "TAVO_DATABASE_URL",   "TAVO_TRUSTED_PROXIES"};

// A text short enough to name a case by.
std::string label(const std::string& text) { return text.size() > 120 ? text.substr(0, 120) + "..." : text; }

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override { SetUp(); }

  // What the core, the service and the worker read from exactly these variables; a disagreement
  // fails the test.
  static Config read(const Variables& variables) {
    const Environment table = [&](const char* name) -> std::optional<std::string> {
      auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    };
    const Config decoded = configFrom(table);

    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    const service::Config service = service::NewConfigFromEnv();
    for (const char* name : kNames) ::unsetenv(name);
    EXPECT_EQ(service, decoded) << "the service reads it otherwise";

    const worker::Settings worker = worker::settingsFrom(table);
    EXPECT_EQ(worker.config, decoded) << "the worker reads it otherwise";
    return decoded;
  }
};

SizeDefinition sized(std::uint64_t width, std::uint64_t height, std::string format, std::string suffix) {
  return SizeDefinition{Size{width, height, std::move(format)}, std::move(suffix)};
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST_F(ConfigTest, PlainValuesAreTakenByteForByte) {
  struct Case {
    Variables variables;
    Config expected;
  };
  Config defaults;
  defaults.TrustedProxies = kDefaultProxies;
  Config plain = defaults;
  plain.SourceFolder = " src/ ";
  plain.TargetFolder = "/srv/out/";
  plain.Redis = {"/run/redis.sock", "p\xC3\xA4ss"};
  plain.Database = {"postgres ", "postgres://tavo@localhost/tavo"};
  plain.ImageQueue = "images";
  plain.ResultChannel = "results";
  Config proxies = defaults;
  proxies.TrustedProxies = "192.0.2.0/24, ::1";
  Config noProxies = defaults;
  noProxies.TrustedProxies = "";
  Config emptyValues = defaults;
  emptyValues.TrustedProxies = "";
  const Case cases[] = {
      {{}, defaults},
      {{{"TAVO_SOURCE_FOLDER", " src/ "},
        {"TAVO_TARGET_FOLDER", "/srv/out/"},
        {"TAVO_REDIS_ADDRESS", "/run/redis.sock"},
        {"TAVO_REDIS_PASSWORD", "p\xC3\xA4ss"},
        {"TAVO_REDIS_IMAGE_QUEUE", "images"},
        {"TAVO_REDIS_RESULT_CHANNEL", "results"},
        {"TAVO_DATABASE_TYPE", "postgres "},
        {"TAVO_DATABASE_URL", "postgres://tavo@localhost/tavo"}},
       plain},
      {{{"TAVO_TRUSTED_PROXIES", "192.0.2.0/24, ::1"}}, proxies},
      // Set but empty is not unset for the proxies alone: it trusts nobody.
      {{{"TAVO_TRUSTED_PROXIES", ""}}, noProxies},
      {{{"TAVO_SIZES", ""},
        {"TAVO_QUALITY", ""},
        {"TAVO_SOURCE_FOLDER", ""},
        {"TAVO_REDIS_ADDRESS", ""},
        {"TAVO_DATABASE_TYPE", ""},
        {"TAVO_TRUSTED_PROXIES", ""}},
       emptyValues},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.variables));
    EXPECT_EQ(read(c.variables), c.expected);
  }
}

TEST_F(ConfigTest, SizesFollowTheDecodingRules) {
  struct Case {
    std::string json;
    std::vector<SizeDefinition> expected;
  };
  const std::vector<Case> cases = {
      {R"([{"size":{"width":200,"height":100,"format":"webp"},"suffix":"s"},{"size":{"width":1600,"height":1200,"format":"jpeg"},"suffix":"l"}])",
       {sized(200, 100, "webp", "s"), sized(1600, 1200, "jpeg", "l")}},
      {R"([{"size":{"width":320,"height":200,"format":"webp"},"suffix":"_s"},
           {"size":{"width":1024,"height":0,"format":"jpeg"},"suffix":"_l"}])",
       {sized(320, 200, "webp", "_s"), sized(1024, 0, "jpeg", "_l")}},
      {"[]", {}},
      {"[{}]", {sized(0, 0, "", "")}},

      // Not an array, not well-formed, or empty: no sizes at all, not even those before a fault.
      {R"({"size":{"width":1},"suffix":"s"})", {}},
      {R"({"size":{"width":1,"height":1,"format":"png"},"suffix":"_s"})", {}},
      {R"("[{\"suffix\":\"_s\"}]")", {}},
      {"42", {}},
      {"true", {}},
      {R"([{"size":{"width":1},"suffix":"s"},{"size":)", {}},
      {R"([{"size":{"width":1,"height":1,"format":"png"},"suffix":"_s"},{"size":)", {}},
      {R"([{"suffix":"_s"},])", {}},
      {R"([{"suffix":"_s",}])", {}},
      {R"([{'suffix':'_s'}])", {}},
      {R"([{suffix:"_s"}])", {}},
      {R"([{"suffix":"_s"}] x)", {}},
      {R"([{"suffix":"_s"}][])", {}},
      {R"([{"suffix":"_s"}] // sizes)", {}},
      {"[{\"suffix\":\"_s\n\"}]", {}},
      {"", {}},
      {"   ", {}},
      {"null", {}},
      // White space around the value is JSON.
      {" \n\t[{\"suffix\":\"_s\"}]\r\n", {sized(0, 0, "", "_s")}},

      // A value of the wrong kind reads as zero; the other fields are still filled.
      {R"([{"size":{"width":-1,"height":5,"format":"png"},"suffix":"x"}])", {sized(0, 5, "png", "x")}},
      {R"([{"size":{"width":-1,"height":2.0,"format":7},"suffix":"_w"}])", {sized(0, 0, "", "_w")}},
      {R"([{"size":{"width":1.0,"height":1e2,"format":"png"},"suffix":"x"}])", {sized(0, 0, "png", "x")}},
      {R"([{"size":{"width":1e2,"height":"5","format":"png"},"suffix":null}])", {sized(0, 0, "png", "")}},
      {R"([{"size":{"width":"7"},"suffix":3}])", {sized(0, 0, "", "")}},
      {R"([{"size":"big","suffix":"_b"}])", {sized(0, 0, "", "_b")}},
      {R"([{"size":[1,2,"png"],"suffix":["_s"]}])", {sized(0, 0, "", "")}},
      {R"([{"size":{"width":true,"height":false,"format":{"png":1}},"suffix":{"_s":1}}])", {sized(0, 0, "", "")}},

      // Numbers at and past the 64-bit edge.
      {R"([{"size":{"width":18446744073709551615,"height":18446744073709551616}}])", {sized(kMax, 0, "", "")}},
      {R"([{"size":{"width":99999999999999999999999,"height":1e400}}])", {sized(0, 0, "", "")}},
      {R"([{"size":{"width":-9223372036854775808,"height":9223372036854775807}}])",
       {sized(0, 9223372036854775807ull, "", "")}},
      {R"([{"size":{"width":0,"height":-0,"format":"png"}}])", {sized(0, 0, "png", "")}},

      // Keys by their name exactly or in any letter case; unknown keys ignored.
      {R"([{"Size":{"WIDTH":7,"Format":"gif"},"SUFFIX":"t","extra":1}])", {sized(7, 0, "gif", "t")}},
      {R"([{"SIZE":{"Width":10,"HEIGHT":20,"Format":"png"},"Suffix":"_x","extra":1}])", {sized(10, 20, "png", "_x")}},
      {R"([{"suffix ":"_s","sufix":"_t","size_":{"width":1}}])", {sized(0, 0, "", "")}},

      // An element of the wrong kind still counts, with every field empty; so does null.
      {R"([5, null, {"suffix":"z"}])", {sized(0, 0, "", ""), sized(0, 0, "", ""), sized(0, 0, "", "z")}},
      {R"([3, {"size":{"width":1,"height":1,"format":"png"},"suffix":"_a"}])",
       {sized(0, 0, "", ""), sized(1, 1, "png", "_a")}},
      {R"([[{"suffix":"_s"}], "_s"])", {sized(0, 0, "", ""), sized(0, 0, "", "")}},

      // A null leaves its field as it was.
      {R"([{"suffix":null,"size":null}])", {sized(0, 0, "", "")}},
      {R"([{"size":{"width":null,"height":null,"format":null}}])", {sized(0, 0, "", "")}},

      // Well-formed however deep, and whatever its strings hold: the parser's own bound and
      // replacements apply, not a stricter reader's.
      {R"([{"suffix":"_s","x":)" + std::string(40, '[') + std::string(40, ']') + "}]", {sized(0, 0, "", "_s")}},
      {R"([{"suffix":"_s","x":)" + std::string(9990, '[') + std::string(9990, ']') + "}]", {sized(0, 0, "", "_s")}},
      {R"([{"suffix":"_s","x":)" + std::string(10001, '[') + std::string(10001, ']') + "}]", {}},
      {R"([{"suffix":"_l","\ud800":1}])", {sized(0, 0, "", "_l")}},
      {R"([{"suffix":"_\ud800"}])", {sized(0, 0, "", "_\xEF\xBF\xBD")}},
      {"[{\"suffix\":\"_\xFF\"}]", {sized(0, 0, "", "_\xEF\xBF\xBD")}},

      // A key written twice: the later value that is not null; of two spellings the later.
      {R"([{"suffix":"_l","suffix":null}])", {sized(0, 0, "", "_l")}},
      {R"([{"suffix":"_l","Suffix":null}])", {sized(0, 0, "", "_l")}},
      {R"([{"Suffix":"_m","suffix":null}])", {sized(0, 0, "", "_m")}},
      {R"([{"suffix":"_l","Suffix":"_m"}])", {sized(0, 0, "", "_m")}},
      {R"([{"Suffix":"_m","suffix":"_l"}])", {sized(0, 0, "", "_l")}},
      {R"([{"suffix":"_l","Suffix":"_m","suffix":null}])", {sized(0, 0, "", "_m")}},
      {R"([{"suffix":"_l","Suffix":"_m","suffix":"_n"}])", {sized(0, 0, "", "_n")}},
      {R"([{"suffix":"_l","SUFFIX":5}])", {sized(0, 0, "", "")}},
      {R"([{"SUFFIX":5,"suffix":"_l"}])", {sized(0, 0, "", "_l")}},
      {R"([{"size":{"width":1,"width":null,"height":2,"HEIGHT":null}}])", {sized(1, 2, "", "")}},
      {R"([{"size":{"width":1,"Width":2}}])", {sized(2, 0, "", "")}},
      {R"([{"size":{"Width":2,"width":1}}])", {sized(1, 0, "", "")}},
      // A later "size" replaces the whole size, not the fields it names.
      {R"([{"size":{"width":1,"format":"png"},"size":null}])", {sized(1, 0, "png", "")}},
      {R"([{"size":{"width":1},"size":{"height":2}}])", {sized(0, 2, "", "")}},
      {R"([{"size":{"width":1},"Size":{"height":2}}])", {sized(0, 2, "", "")}},
      {R"([{"Size":{"height":2},"size":{"width":1}}])", {sized(1, 0, "", "")}},
      {R"([{"size":{"width":1},"size":{"height":2},"size":null}])", {sized(0, 2, "", "")}},
      {R"([{"size":{"width":1},"Size":"big"}])", {sized(0, 0, "", "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(label(c.json));
    EXPECT_EQ(read({{"TAVO_SIZES", c.json}}).Sizes, c.expected);
  }
}

TEST_F(ConfigTest, QualityFollowsTheDecodingRules) {
  struct Case {
    std::string json;
    Quality expected;
  };
  const std::vector<Case> cases = {
      {R"({"compression_quality":85,"sampling_factors":[2,1.5,1]})", {85, {2, 1.5, 1}}},
      {R"({"compression_quality":82,"sampling_factors":[2,1,1]})", {82, {2, 1, 1}}},
      {"{}", {0, {}}},

      // Not an object, not well-formed, or empty: a zero Quality.
      {R"({"compression_quality":85,)", {0, {}}},
      {R"({"compression_quality":80)", {0, {}}},
      {R"({"compression_quality":85}})", {0, {}}},
      {R"([1,2])", {0, {}}},
      {R"([80])", {0, {}}},
      {R"("85")", {0, {}}},
      {"", {0, {}}},
      {"  ", {0, {}}},
      {"null", {0, {}}},

      // Keys by their name exactly or in any letter case; unknown keys ignored.
      {R"({"Compression_Quality":85,"unknown":true})", {85, {}}},
      {R"({"Compression_Quality":90,"other":true,"SAMPLING_FACTORS":[1.5,"x",1]})", {90, {1.5, 0, 1}}},

      // A value of the wrong kind reads as zero, a factor of the wrong kind too.
      {R"({"compression_quality":-3,"sampling_factors":[1,"x",2]})", {0, {1, 0, 2}}},
      {R"({"compression_quality":-3,"sampling_factors":{}})", {0, {}}},
      {R"({"compression_quality":85,"sampling_factors":{"a":1}})", {85, {}}},
      {R"({"compression_quality":80.0})", {0, {}}},
      {R"({"compression_quality":"85","sampling_factors":"2,1,1"})", {0, {}}},
      {R"({"sampling_factors":[null,true,"2",[1],{"a":1}]})", {0, {0, 0, 0, 0, 0}}},

      // Numbers at and past the edges.
      {R"({"compression_quality":18446744073709551615})", {kMax, {}}},
      {R"({"compression_quality":18446744073709551616})", {0, {}}},
      {R"({"compression_quality":1e400})", {0, {}}},
      {R"({"sampling_factors":[1e400,2,-1e400]})", {0, {0, 2, 0}}},
      {R"({"sampling_factors":[1.7976931348623157e308,-1.7976931348623157e308,5e-324,-0]})",
       {0, {1.7976931348623157e308, -1.7976931348623157e308, 5e-324, 0}}},
      {R"({"sampling_factors":[18446744073709551615,-9223372036854775808]})",
       {0, {18446744073709551615.0, -9223372036854775808.0}}},

      // A key written twice: the later value that is not null; of two spellings the later.
      {R"({"compression_quality":85,"compression_quality":null})", {85, {}}},
      {R"({"compression_quality":85,"COMPRESSION_QUALITY":null,"sampling_factors":[1],"Sampling_Factors":null})",
       {85, {1}}},
      {R"({"compression_quality":1,"Compression_Quality":2})", {2, {}}},
      {R"({"Compression_Quality":2,"compression_quality":1})", {1, {}}},
      {R"({"compression_quality":1,"Compression_Quality":-2})", {0, {}}},
      {R"({"sampling_factors":[1],"sampling_factors":[2,3]})", {0, {2, 3}}},
      {R"({"sampling_factors":[1],"Sampling_Factors":[2]})", {0, {2}}},
      {R"({"Sampling_Factors":[2],"sampling_factors":[1]})", {0, {1}}},
      {R"({"sampling_factors":[1],"Sampling_Factors":"x"})", {0, {}}},

      // Well-formed however deep, and whatever its strings hold.
      {R"({"compression_quality":9,"x":)" + std::string(40, '[') + std::string(40, ']') + "}", {9, {}}},
      {R"({"compression_quality":9,"x":)" + std::string(10001, '[') + std::string(10001, ']') + "}", {0, {}}},
      {R"({"compression_quality":9,"\udfff":0})", {9, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(label(c.json));
    EXPECT_EQ(read({{"TAVO_QUALITY", c.json}}).Quality, c.expected);
  }
}

}  // namespace
}  // namespace tavo::core
