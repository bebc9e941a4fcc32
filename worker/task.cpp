/*
 * Turns a queue message into an image id and a task's outcome into JSON. Decoding stops at the
 * first step that fails (parse, object, field), and the error says which.
 */
#include "worker/task.hpp"

#include <algorithm>

#include "json/decode.hpp"
#include "json/encoder.hpp"

namespace tavo::worker {

bool isImageId(std::string_view id) {
  auto inAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // "../../" has the right length but fails on its first dot. The size test also rejects an empty
  // id, for which all_of alone is true.
  return id.size() == 6 && std::all_of(id.begin(), id.end(), inAlphabet);
}

Result<std::string> decodeTaskId(std::string_view message) {
  auto parsed = json::parseStrict(message);
  if (!parsed) return makeError("task is not JSON: " + parsed.error().message);
  const boost::json::object* task = parsed->if_object();
  if (!task) return makeError("task is not a JSON object");
  const boost::json::value* id = json::findField(*task, "id");
  auto text = id ? json::asString(*id) : std::nullopt;
  // A missing field and an id that is not a string both end here.
  if (!text) return makeError("task has no string \"id\"");
  return std::string(*text);
}

std::string encodeResult(const TaskResult& result) {
  json::Encoder encoder;
  encoder.beginObject();
  json::member(encoder, "id", result.id);
  json::member(encoder, "success", result.success);
  json::member(encoder, "errors", result.errors);
  encoder.endObject();
  // Strings, a boolean and a list of strings: nothing here can fail to encode.
  return std::move(encoder).finish().value();
}

}  // namespace tavo::worker
