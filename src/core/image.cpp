/*
 * Writes one image as a JSON object through the caller's encoder; key spellings are literals, so
 * renaming a struct field leaves the message unchanged.
 */
#include "core/image.hpp"

#include "json/encoder.hpp"

namespace tavo::core {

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

}  // namespace tavo::core
