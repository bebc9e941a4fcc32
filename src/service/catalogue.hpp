#pragma once
// The seven catalogue statements and the reading of their rows into the service's records.
// Each function borrows one pooled connection for its statement and gives it back before it
// returns; nothing is cached and nothing runs inside a transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "pg/database.hpp"
#include "service/types.hpp"

namespace tavo::service {

// The statement texts, fixed; values only ever travel as parameters.
namespace statements {
inline constexpr std::string_view selectImage =
    "SELECT id, owner, coalesce(title,  ''), coalesce(description, ''), coalesce(created_at, to_timestamp(0)), "
    "coalesce(original_name, ''), coalesce(type, '') FROM images WHERE id = $1";
inline constexpr std::string_view selectOwnerImages =
    "SELECT id, coalesce(title,  ''), coalesce(description, ''), coalesce(created_at, to_timestamp(0)), "
    "coalesce(original_name, ''), coalesce(type, '') FROM images WHERE owner = $1 ORDER BY created_at DESC";
inline constexpr std::string_view selectAlbum =
    "SELECT id, owner, coalesce(title,  ''), coalesce(description, ''), coalesce(created_at, to_timestamp(0)) "
    "FROM albums WHERE id = $1";
inline constexpr std::string_view selectAlbumImages =
    "SELECT image, title, description, position FROM album_images WHERE album = $1 ORDER BY position ASC";
inline constexpr std::string_view insertImage =
    "INSERT INTO images (id, owner, created_at, updated_at, original_name, type) VALUES ($1, $2, $3, $4, $5, $6)";
inline constexpr std::string_view updateImage =
    "UPDATE images SET title = $1, description = $2 WHERE id = $3 AND owner = $4";
inline constexpr std::string_view deleteImage = "DELETE FROM images WHERE id = $1 AND owner = $2";
}  // namespace statements

// An image and, beside it, the owner that the record itself does not carry.
struct OwnedImage {
  service::Image Image;
  std::string Owner;
};

struct OwnedAlbum {
  service::Album Album;  // Images left absent: selectAlbumImages fills them
  std::string Owner;
};

// The database handle is the process-wide one (it outlives every request); it is only touched
// before the first suspension of each function.

// The image with the id, or nullopt when there is none. Fails when the statement fails or the row
// cannot be read (a null id or owner).
boost::asio::awaitable<Expected<std::optional<OwnedImage>>> selectImage(pg::Database& database, std::string id);

// The owner's images newest first (null times first, read as the Unix epoch); nullopt for none.
boost::asio::awaitable<Expected<std::optional<std::vector<Image>>>> selectOwnerImages(pg::Database& database,
                                                                                      std::string owner);

// The album with the id, or nullopt when there is none.
boost::asio::awaitable<Expected<std::optional<OwnedAlbum>>> selectAlbum(pg::Database& database, std::string id);

// The album's entries by ascending position; nullopt when it has none. A null image, title,
// description or position fails the read.
boost::asio::awaitable<Expected<std::optional<std::vector<AlbumImage>>>> selectAlbumImages(pg::Database& database,
                                                                                           std::string albumId);

// Records a new upload: title and description stay null, updated_at gets CreatedAt.
boost::asio::awaitable<Expected<void>> insertImage(pg::Database& database, Image image, std::string owner);

// Sets the title and description of the owner's image; changes nothing for anyone else's.
boost::asio::awaitable<Expected<void>> updateImage(pg::Database& database, std::string title, std::string description,
                                                   std::string id, std::string owner);

// Deletes the owner's image; the number of rows deleted (0 or 1).
boost::asio::awaitable<Expected<std::int64_t>> deleteImage(pg::Database& database, std::string id, std::string owner);

}  // namespace tavo::service
