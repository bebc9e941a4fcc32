#pragma once
// The two messages the worker exchanges with the frontend: the task it takes from the queue (of
// which only the image id matters here) and the result it publishes.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::worker {

// Six characters of the URL-safe base64 alphabet: the only names the worker opens or writes, so
// a task cannot point it at another path.
bool isImageId(std::string_view id);

// The "id" of a task message (a JSON object; the key matched exactly, else ignoring case). Fails
// for text that is not a JSON object or has no string "id"; the id itself is not checked here.
Result<std::string> decodeTaskId(std::string_view message);

struct TaskResult {
  std::string id;
  bool success = false;
  std::vector<std::string> errors;  // written as [] when empty
};

// {"id":...,"success":...,"errors":[...]} by the system's JSON rules.
std::string encodeResult(const TaskResult& result);

}  // namespace tavo::worker
