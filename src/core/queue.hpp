#pragma once
// What passes between the service and the processing backend through Redis: the task list's key,
// the task message, and the results that come back on the result channel, which is
// Config::ResultChannel as configured, with no prefix.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/config.hpp"
#include "core/image.hpp"

namespace tavo::json {
class Encoder;
}

namespace tavo::core {

// "queue:" followed by the configured queue name, unchanged.
std::string queueKey(const Config& config);

// The task message: the image's record as one compact JSON object. Fails only for a CreatedAt
// outside the years 0 to 9999.
Expected<std::string> encodeTask(const Image& image);

// The "id" of a task message, a JSON object (the key matched exactly, else ignoring case), which
// is all the backend needs of it. Fails for text that is not a JSON object or has no string "id";
// the id's shape is not checked here (isImageId).
Expected<std::string> decodeTaskId(std::string_view message);

// The outcome of processing one image, as the backend publishes it.
struct Result {
  std::string Id;
  bool Success = false;
  std::optional<std::vector<std::string>> Errors;  // absent is written as null
};

// {"id":...,"success":...,"errors":...}: every key always, in this order.
void encode(json::Encoder& encoder, const Result& result);
std::string encodeResult(const Result& result);

// A result message. Keys match their field ignoring letter case; unknown keys are ignored and
// null leaves a field as it was; the payload null is the empty result. Anything else that is not
// an object, or a field of the wrong type, fails with the decoder's message.
Expected<Result> decodeResult(std::string_view payload);

}  // namespace tavo::core
