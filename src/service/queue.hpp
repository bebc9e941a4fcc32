#pragma once
// What passes between this service and the processing backend through Redis: the task list's
// key, the task message, and the results that come back on the channel.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/types.hpp"

namespace tavo::service {

// "queue:" followed by the configured queue name, unchanged.
std::string queueKey(const Config& config);

// The task message: the image's record as one compact JSON object.
tavo::Result<std::string> encodeTask(const Image& image);

// A result message. Keys match their field ignoring letter case; unknown keys are ignored and
// null leaves a field as it was; the payload null is the empty result. Anything else that is not
// an object, or a field of the wrong type, fails with the decoder's message.
tavo::Result<Result> decodeResult(std::string_view payload);

}  // namespace tavo::service
