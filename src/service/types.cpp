#include "service/types.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "http/headers.hpp"
#include "json/encoder.hpp"

namespace tavo::service {
namespace {

namespace js = boost::json;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Members are matched to fields by key without regard to letter case, member by member, so a
// later spelling of the same key overwrites an earlier one. A null leaves the field unchanged;
// a value of the wrong kind leaves it at zero.
template <class Assign>
void forEachField(const js::value& value, Assign assign) {
  if (const js::object* object = value.if_object())
    for (const auto& member : *object)
      if (!member.value().is_null()) assign(std::string_view(member.key()), member.value());
}

bool keyIs(std::string_view key, std::string_view field) { return http::equalsIgnoreCase(key, field); }

std::uint64_t toUnsigned(const js::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return 0;  // negative, fractional or exponent forms, or not a number
}

std::string toString(const js::value& value) {
  if (const js::string* s = value.if_string()) return std::string(s->data(), s->size());
  return {};
}

double toDouble(const js::value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return 0;
}

Size decodeSize(const js::value& value) {
  Size size;
  forEachField(value, [&](std::string_view key, const js::value& v) {
    if (keyIs(key, "width")) size.Width = toUnsigned(v);
    else if (keyIs(key, "height")) size.Height = toUnsigned(v);
    else if (keyIs(key, "format")) size.Format = toString(v);
  });
  return size;
}

std::vector<SizeDefinition> decodeSizes(const js::value& value) {
  std::vector<SizeDefinition> sizes;
  const js::array* array = value.if_array();
  if (!array) return sizes;
  for (const js::value& element : *array) {
    SizeDefinition definition;
    forEachField(element, [&](std::string_view key, const js::value& v) {
      if (keyIs(key, "size")) definition.Size = decodeSize(v);
      else if (keyIs(key, "suffix")) definition.Suffix = toString(v);
    });
    sizes.push_back(std::move(definition));
  }
  return sizes;
}

Quality decodeQuality(const js::value& value) {
  Quality quality;
  forEachField(value, [&](std::string_view key, const js::value& v) {
    if (keyIs(key, "compression_quality")) {
      quality.CompressionQuality = toUnsigned(v);
    } else if (keyIs(key, "sampling_factors")) {
      if (const js::array* array = v.if_array()) {
        quality.SamplingFactors.clear();
        for (const js::value& factor : *array) quality.SamplingFactors.push_back(toDouble(factor));
      }
    }
  });
  return quality;
}

// Text that is not well-formed JSON, the empty text included, decodes to nothing at all.
template <class T, class Decode>
T decodeJson(const std::string& text, Decode decode) {
  boost::system::error_code ec;
  js::value value = js::parse(text, ec);
  if (ec) return T{};
  return decode(value);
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
