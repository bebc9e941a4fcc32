#include "service/types.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "json/decode.hpp"
#include "json/encoder.hpp"

namespace tavo::service {
namespace {

namespace js = boost::json;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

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
    if (json::keyNames(key, "width")) size.Width = toUnsigned(v);
    else if (json::keyNames(key, "height")) size.Height = toUnsigned(v);
    else if (json::keyNames(key, "format")) size.Format = toString(v);
  });
  return size;
}

std::vector<SizeDefinition> decodeSizes(const js::value& value) {
  std::vector<SizeDefinition> sizes;
  const js::array* array = value.if_array();
  if (!array) return sizes;
  for (const js::value& element : *array) {
    SizeDefinition definition;
    json::forEachSetMember(element, [&](std::string_view key, const js::value& v) {
      if (json::keyNames(key, "size")) definition.Size = decodeSize(v);
      else if (json::keyNames(key, "suffix")) definition.Suffix = toString(v);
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

tavo::Result<std::optional<std::uint64_t>> countFromEnv(const char* name) {
  const std::string text = env(name);
  if (text.empty()) return std::optional<std::uint64_t>();
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // For an unsigned type from_chars takes no sign, no blank and no prefix; a value past 64 bits
  // is out of range.
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end)
    return Error{fmt::format("{}: {:?} is not an unsigned integer (0 to {})", name, text,
                             std::numeric_limits<std::uint64_t>::max())};
  return std::optional<std::uint64_t>(value);
}

Config NewConfigFromEnv() {
  Config config;
  config.Sizes = decodeJson<std::vector<SizeDefinition>>(env("TAVO_SIZES"), decodeSizes);
  config.Quality = decodeJson<Quality>(env("TAVO_QUALITY"), decodeQuality);
  config.SourceFolder = env("TAVO_SOURCE_FOLDER");
  config.TargetFolder = env("TAVO_TARGET_FOLDER");
  config.Redis.Address = env("TAVO_REDIS_ADDRESS");
  config.Redis.Password = env("TAVO_REDIS_PASSWORD");
  config.ImageQueue = env("TAVO_REDIS_IMAGE_QUEUE");
  config.ResultChannel = env("TAVO_REDIS_RESULT_CHANNEL");
  config.Database.Format = env("TAVO_DATABASE_TYPE");
  config.Database.Url = env("TAVO_DATABASE_URL");
  const char* proxies = std::getenv("TAVO_TRUSTED_PROXIES");
  config.TrustedProxies = proxies ? proxies : "127.0.0.1/8,::1/128";
  return config;
}

}  // namespace tavo::service

namespace tavo::service {

void encode(json::Encoder& encoder, const Image& image) {
  encoder.beginObject();
  json::member(encoder, "id", image.Id);
  json::member(encoder, "Title", image.Title);
  json::member(encoder, "Description", image.Description);
  json::member(encoder, "CreatedAt", image.CreatedAt);
  json::member(encoder, "OriginalName", image.OriginalName);
  json::member(encoder, "mime_type", image.MimeType);
  encoder.endObject();
}

void encode(json::Encoder& encoder, const Result& result) {
  encoder.beginObject();
  json::member(encoder, "id", result.Id);
  json::member(encoder, "success", result.Success);
  json::member(encoder, "errors", result.Errors);
  encoder.endObject();
}

bool UserInfo::HasRole(std::string_view role) const {
  for (const std::string& candidate : Roles)
    if (candidate == role) return true;
  return false;
}

}  // namespace tavo::service
