#pragma once
// The configuration record and the records the catalogue, the pages and the queue exchange.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::json { class Encoder; }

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
  // Peers whose identity headers count (TAVO_TRUSTED_PROXIES, default "127.0.0.1/8,::1/128"),
  // as written; start-up parses it and stops on an entry that does not parse.
  std::string TrustedProxies;
};

// Reads the TAVO_ variables once; never fails (malformed values leave their fields empty).
Config NewConfigFromEnv();

// An optional count that start-up reads beside the Config (the database pool's limits,
// TAVO_DATABASE_MAX_IDLE_CONNS and TAVO_DATABASE_MAX_OPEN_CONNS): nullopt when the variable is
// unset or empty, else its value, which must be decimal digits alone, at most 2^64-1. Anything
// else ("ten", "-1", "1e3", " 5", a value past 64 bits) fails with a message naming the variable
// and the value, and start-up stops on it rather than guess.
tavo::Result<std::optional<std::uint64_t>> countFromEnv(const char* name);

// The caller, as the authenticating proxy names it in its headers.
struct UserInfo {
  std::string Id;
  std::string Name;
  std::string Email;
  std::vector<std::string> Roles;  // never empty: an absent header is one empty role

  // Whether a role equals `role` byte for byte.
  bool HasRole(std::string_view role) const;
};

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

// The records the four page templates are rendered with.
struct ImageListData {
  UserInfo User;
  std::optional<std::vector<Image>> Images;  // absent when the caller has no images
};

struct ImageDetailData {
  UserInfo User;
  service::Image Image;
  bool IsMine = false;
};

struct AlbumDetailData {
  UserInfo User;
  service::Album Album;
  bool IsMine = false;
};

struct UploadData {
  UserInfo User;
  std::vector<Result> Results;
};

// JSON forms: an Image is the task message's object, a Result what the upload answers with.
void encode(json::Encoder& encoder, const Image& image);
void encode(json::Encoder& encoder, const Result& result);

}  // namespace tavo::service
