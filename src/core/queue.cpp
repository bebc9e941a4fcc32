#include "core/queue.hpp"

#include <boost/json/value.hpp>

#include "json/decode.hpp"
#include "json/encoder.hpp"

namespace tavo::core {
namespace {

namespace js = boost::json;

// The kind of a JSON value as the decoder's messages name it.
std::string_view kindOf(const js::value& value) {
  switch (value.kind()) {
    case js::kind::array: return "array";
    case js::kind::object: return "object";
    case js::kind::string: return "string";
    case js::kind::bool_: return "bool";
    case js::kind::null: return "null";
    default: return "number";
  }
}

Error typeError(const js::value& value, std::string_view target) {
  return Error{"json: cannot decode " + std::string(kindOf(value)) + " into " + std::string(target)};
}

}  // namespace

std::string queueKey(const Config& config) { return "queue:" + config.ImageQueue; }

Expected<std::string> encodeTask(const Image& image) { return json::toJson(image); }

Expected<std::string> decodeTaskId(std::string_view message) {
  auto parsed = json::parseStrict(message);
  if (!parsed) return makeError("task is not JSON: " + parsed.error().message);
  const js::object* task = parsed->if_object();
  if (!task) return makeError("task is not a JSON object");
  const js::value* id = json::findField(*task, "id");
  auto text = id ? json::asString(*id) : std::nullopt;
  if (!text) return makeError("task has no string \"id\"");
  return std::string(*text);
}

void encode(json::Encoder& encoder, const Result& result) {
  encoder.beginObject();
  json::member(encoder, "id", result.Id);
  json::member(encoder, "success", result.Success);
  json::member(encoder, "errors", result.Errors);
  encoder.endObject();
}

// Strings, a boolean and a list of strings: nothing here can fail to encode.
std::string encodeResult(const Result& result) { return json::toJson(result).value(); }

Expected<Result> decodeResult(std::string_view payload) {
  // A repeated key's null leaves the field as an earlier member set it, as a null does anywhere
  // here: {"id":"x","id":null} is the result for "x", not one for no upload at all.
  auto parsed = json::parseStrict(payload, json::RepeatedKeys::lastNonNullWins);
  if (!parsed) return Error{"json: " + parsed.error().message};
  const js::value& value = *parsed;
  Result result;
  if (value.is_null()) return result;
  const js::object* object = value.if_object();
  if (!object) return typeError(value, "the result object");

  // Member by member, so that of two spellings of one key the later one counts.
  for (const auto& member : *object) {
    const js::value& field = member.value();
    if (field.is_null()) continue;
    std::string_view key = member.key();
    if (json::keyNames(key, "id")) {
      auto text = json::asString(field);
      if (!text) return typeError(field, "field \"id\" of type string");
      result.Id.assign(*text);
    } else if (json::keyNames(key, "success")) {
      auto flag = json::asBool(field);
      if (!flag) return typeError(field, "field \"success\" of type bool");
      result.Success = *flag;
    } else if (json::keyNames(key, "errors")) {
      const js::array* list = field.if_array();
      if (!list) return typeError(field, "field \"errors\" of type list of strings");
      std::vector<std::string> errors;
      for (const js::value& entry : *list) {
        if (entry.is_null()) {
          errors.emplace_back();
          continue;
        }
        auto text = json::asString(entry);
        if (!text) return typeError(entry, "an element of field \"errors\" of type string");
        errors.emplace_back(*text);
      }
      result.Errors = std::move(errors);
    }
  }
  return result;
}

}  // namespace tavo::core
