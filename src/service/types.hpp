#pragma once
// The configuration record and the records the catalogue, the pages and the queue exchange.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "core/config.hpp"
#include "core/image.hpp"
#include "core/queue.hpp"
#include "service/processed_files.hpp"

namespace tavo::service {

// What the service shares with the processing backend lives in the core; the service reads it
// under the system's names.
using core::Config;
using core::DatabaseConfig;
using core::Image;
using core::NewConfigFromEnv;
using core::Quality;
using core::RedisConfig;
using core::Result;
using core::Size;
using core::SizeDefinition;

// An optional count that start-up reads beside the Config (the database pool's limits,
// TAVO_DATABASE_MAX_IDLE_CONNS and TAVO_DATABASE_MAX_OPEN_CONNS): nullopt when the variable is
// unset or empty, else its value, which must be decimal digits alone, at most 2^64-1. Anything
// else ("ten", "-1", "1e3", " 5", a value past 64 bits) fails with a message naming the variable
// and the value, and start-up stops on it rather than guess.
Expected<std::optional<std::uint64_t>> countFromEnv(const char* name);

// The caller, as the authenticating proxy names it in its headers.
struct UserInfo {
  std::string Id;
  std::string Name;
  std::string Email;
  std::vector<std::string> Roles;  // never empty: an absent header is one empty role

  // Whether a role equals `role` byte for byte.
  bool HasRole(std::string_view role) const;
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

// An album as a list shows it: the entry count and the first entry's image ("" for none).
struct AlbumSummary {
  service::Album Album;  // Images left absent
  std::int64_t Count = 0;
  std::string Cover;
};

// The records the four page templates are rendered with. Processed, beside the records' own
// fields, is what the target folder holds of each image shown (processed_files.hpp); the
// templates see it in each image's own record.
struct ImageListData {
  UserInfo User;
  std::optional<std::vector<Image>> Images;  // absent when the caller has no images
  std::vector<ProcessedImage> Processed;     // one per image, in the order of Images
  std::vector<AlbumSummary> Albums;          // the caller's albums, for adding the selected images
};

struct ImageDetailData {
  UserInfo User;
  service::Image Image;
  bool IsMine = false;
  ProcessedImage Processed;
};

// What the image page shows of albums beside its ImageDetailData.
struct ImageAlbums {
  std::vector<AlbumSummary> Albums;        // the albums of the image's owner that hold it
  std::vector<AlbumSummary> AlbumChoices;  // for the owner: their albums that do not hold it yet
};

struct AlbumDetailData {
  UserInfo User;
  service::Album Album;
  bool IsMine = false;
  std::vector<ProcessedImage> Processed;  // one per entry, in the order of Album.Images
};

// The caller's albums ("/me/albums/"), with what the folder holds of each cover.
struct AlbumListData {
  UserInfo User;
  std::vector<AlbumSummary> Albums;
  std::vector<ProcessedImage> Covers;  // one per album, in the order of Albums
};

// The owner's editor of one album ("/me/albums/<id>"): the entries in order, and the owner's
// images that are not in it, to add.
struct AlbumEditData {
  UserInfo User;
  service::Album Album;
  std::vector<ProcessedImage> Processed;  // one per entry, in the order of Album.Images
  std::vector<Image> Images;
  std::vector<ProcessedImage> ImageFiles;  // one per image, in the order of Images
};

struct UploadData {
  UserInfo User;
  std::vector<Result> Results;
};

}  // namespace tavo::service
