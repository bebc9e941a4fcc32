#pragma once
// The configuration record and the records the catalogue, the pages and the queue exchange.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace tavo::service {

struct Size {
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::string Format;
};

struct SizeDefinition {
  service::Size Size;
  std::string Suffix;
};

struct Quality {
  std::uint64_t CompressionQuality = 0;
  std::vector<double> SamplingFactors;
};

struct RedisConfig {
  std::string Address;
  std::string Password;
};

struct DatabaseConfig {
  std::string Format;
  std::string Url;
};

struct Config {
  std::vector<SizeDefinition> Sizes;
  service::Quality Quality;
  std::string SourceFolder;
  std::string TargetFolder;
  RedisConfig Redis;
  DatabaseConfig Database;
  std::string ImageQueue;
  std::string ResultChannel;
};

// Reads the TAVO_ variables once; never fails (malformed values leave their fields empty).
Config NewConfigFromEnv();

// One uploaded image as the catalogue holds it. The owner is read beside it, never into it.
struct Image {
  std::string Id;
  std::string Title;
  std::string Description;
  Timestamp CreatedAt;
  std::string OriginalName;
  std::string MimeType;
};

struct AlbumImage {
  std::string Id;
  std::string Title;
  std::string Description;
  std::int64_t Position = 0;
};

struct Album {
  std::string Id;
  std::string Title;
  std::string Description;
  Timestamp CreatedAt;
  std::optional<std::vector<AlbumImage>> Images;  // absent when the album has no entries
};

// The outcome of processing one image, as the backend publishes it. Inside this namespace the
// name hides the tavo::Result<T> alias of failures-as-values; spell that one out in full.
struct Result {
  std::string Id;
  bool Success = false;
  std::optional<std::vector<std::string>> Errors;  // absent is written as null
};

}  // namespace tavo::service
