#include "core/config.hpp"

#include <cstdlib>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/decode.hpp"

namespace tavo::core {
namespace {

namespace js = boost::json;

// Members fill fields member by member in the order written, a key naming its field exactly or
// without regard to letter case, so of two spellings of a key the later one counts, and of a key
// written twice the later value that is not null (RepeatedKeys::lastNonNullWins). A null leaves
// the field unchanged; a value of the wrong kind sets it to zero.
std::uint64_t toUnsigned(const js::value& value) { return json::asUnsigned(value).value_or(0); }

std::string toString(const js::value& value) { return std::string(json::asString(value).value_or("")); }

// A number beyond every double (1e400) is of the wrong kind too.
double toDouble(const js::value& value) { return json::asDouble(value).value_or(0); }

Size decodeSize(const js::value& value) {
  Size size;
  json::forEachSetMember(value, [&](std::string_view key, const js::value& v) {
    if (json::keyNames(key, "width"))
      size.Width = toUnsigned(v);
    else if (json::keyNames(key, "height"))
      size.Height = toUnsigned(v);
    else if (json::keyNames(key, "format"))
      size.Format = toString(v);
  });
  return size;
}

std::vector<SizeDefinition> decodeSizes(const js::value& value) {
  std::vector<SizeDefinition> sizes;
  const js::array* array = value.if_array();
  if (!array) return sizes;
  for (const js::value& element : *array) {
    // An element of the wrong kind still counts, with every field empty.
    SizeDefinition definition;
    json::forEachSetMember(element, [&](std::string_view key, const js::value& v) {
      if (json::keyNames(key, "size"))
        definition.Size = decodeSize(v);
      else if (json::keyNames(key, "suffix"))
        definition.Suffix = toString(v);
    });
    sizes.push_back(std::move(definition));
  }
  return sizes;
}

Quality decodeQuality(const js::value& value) {
  Quality quality;
  json::forEachSetMember(value, [&](std::string_view key, const js::value& v) {
    if (json::keyNames(key, "compression_quality")) {
      quality.CompressionQuality = toUnsigned(v);
    } else if (json::keyNames(key, "sampling_factors")) {
      quality.SamplingFactors.clear();
      if (const js::array* array = v.if_array())
        for (const js::value& factor : *array) quality.SamplingFactors.push_back(toDouble(factor));
    }
  });
  return quality;
}

// Text that is not well-formed JSON, the empty text included, decodes to nothing at all. The
// project's strict parser reads all that is: deep nesting (to its bound of 10000 levels) and
// strings with stray bytes or lone UTF-16 halves, which no field read here needs to refuse.
template <class T, class Decode>
T decodeJson(const std::string& text, Decode decode) {
  auto parsed = json::parseStrict(text, json::RepeatedKeys::lastNonNullWins);
  if (!parsed) return T{};
  return decode(*parsed);
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Config configFrom(const Environment& environment) {
  auto text = [&](const char* name) { return environment(name).value_or(""); };
  Config config;
  config.Sizes = decodeJson<std::vector<SizeDefinition>>(text("TAVO_SIZES"), decodeSizes);
  config.Quality = decodeJson<Quality>(text("TAVO_QUALITY"), decodeQuality);
  config.SourceFolder = text("TAVO_SOURCE_FOLDER");
  config.TargetFolder = text("TAVO_TARGET_FOLDER");
  config.Redis.Address = text("TAVO_REDIS_ADDRESS");
  config.Redis.Password = text("TAVO_REDIS_PASSWORD");
  config.ImageQueue = text("TAVO_REDIS_IMAGE_QUEUE");
  config.ResultChannel = text("TAVO_REDIS_RESULT_CHANNEL");
  config.Database.Format = text("TAVO_DATABASE_TYPE");
  config.Database.Url = text("TAVO_DATABASE_URL");
  config.TrustedProxies = environment("TAVO_TRUSTED_PROXIES").value_or("127.0.0.1/8,::1/128");
  return config;
}

Config NewConfigFromEnv() { return configFrom(processEnvironment); }

}  // namespace tavo::core
