#pragma once
// One uploaded image as the catalogue holds it, and as the task message carries it to the
// processing backend. The owner is read beside it, never into it.

#include <string>

#include "base/time.hpp"

namespace tavo::json {
class Encoder;
}

namespace tavo::core {

struct Image {
  std::string Id;
  std::string Title;
  std::string Description;
  Timestamp CreatedAt;
  std::string OriginalName;
  std::string MimeType;
};

// The task message's object: "id", "Title", "Description", "CreatedAt", "OriginalName",
// "mime_type", in this order and always all of them.
void encode(json::Encoder& encoder, const Image& image);

}  // namespace tavo::core
