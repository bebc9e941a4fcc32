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

// The album statements of the album pages and editor. Each names the owner in its WHERE and
// never matches the empty owner: an album is changed only by a caller with an identity.
inline constexpr std::string_view selectOwnerAlbums =
    "SELECT a.id, coalesce(a.title, ''), coalesce(a.description, ''), coalesce(a.created_at, to_timestamp(0)), "
    "(SELECT count(*) FROM album_images e WHERE e.album = a.id), "
    "(SELECT e.image FROM album_images e WHERE e.album = a.id ORDER BY e.position ASC NULLS LAST, e.image LIMIT 1) "
    "FROM albums a WHERE a.owner = $1 AND a.owner <> '' ORDER BY a.created_at DESC NULLS LAST, a.id";
// The albums of the image's owner that hold the image: an image page lists them for anyone.
inline constexpr std::string_view selectImageAlbums =
    "SELECT a.id, coalesce(a.title, ''), coalesce(a.description, ''), coalesce(a.created_at, to_timestamp(0)) "
    "FROM albums a WHERE a.owner = $2 AND EXISTS "
    "(SELECT 1 FROM album_images e WHERE e.album = a.id AND e.image = $1) ORDER BY a.created_at DESC NULLS LAST, a.id";
// The album as its owner edits it, with its entries in order and its row version (xmin), which a
// later applyAlbumEntries must find unchanged. One statement, so album and entries are of one
// moment. An album without entries yields one row whose entry columns are null.
inline constexpr std::string_view selectEditableAlbum =
    "SELECT a.xmin::text, a.id, coalesce(a.title, ''), coalesce(a.description, ''), "
    "coalesce(a.created_at, to_timestamp(0)), e.image, coalesce(e.title, ''), coalesce(e.description, '') "
    "FROM albums a LEFT JOIN album_images e ON e.album = a.id "
    "WHERE a.id = $1 AND a.owner = $2 AND a.owner <> '' ORDER BY e.position ASC NULLS LAST, e.image";
inline constexpr std::string_view insertAlbum =
    "INSERT INTO albums (id, owner, title, description, created_at) "
    "SELECT $1, $2, $3, $4, $5 WHERE $2 <> '' ON CONFLICT DO NOTHING";
inline constexpr std::string_view updateAlbum =
    "UPDATE albums SET title = $3, description = $4 WHERE id = $1 AND owner = $2 AND owner <> ''";
// The entries go first and explicitly, so a catalogue whose reference does not cascade works too.
inline constexpr std::string_view deleteAlbum =
    "WITH album AS (DELETE FROM albums WHERE id = $1 AND owner = $2 AND owner <> '' RETURNING id), "
    "entries AS (DELETE FROM album_images e USING album WHERE e.album = album.id RETURNING 1) "
    "SELECT count(*) FROM album";
inline constexpr std::string_view captionAlbumEntry =
    "UPDATE album_images e SET title = $4, description = $5 FROM albums a "
    "WHERE a.id = $1 AND a.owner = $2 AND a.owner <> '' AND e.album = a.id AND e.image = $3";
// Every change to an album's entries in one statement, so in one transaction: $4 the entries
// kept, in their new order (renumbered from 0); $5 the images whose entries go; $6 images to add
// after them, of those the owner owns. The album row is rewritten first and only when its
// version ($3) is the one the change was computed from: a concurrent change made it differ, and
// the statement then touches nothing and yields 0, so the caller reads again and recomputes.
// The row lock it takes holds off every other change until this one commits.
inline constexpr std::string_view applyAlbumEntries =
    "WITH album AS (UPDATE albums SET title = title WHERE id = $1 AND owner = $2 AND owner <> '' "
    "AND xmin::text = $3 RETURNING id), "
    "removed AS (DELETE FROM album_images e USING album WHERE e.album = album.id AND e.image = ANY ($5::text[]) "
    "RETURNING 1), "
    "renumbered AS (UPDATE album_images e SET position = o.n - 1 "
    "FROM album, unnest($4::text[]) WITH ORDINALITY AS o (image, n) "
    "WHERE e.album = album.id AND e.image = o.image AND e.position IS DISTINCT FROM o.n - 1 RETURNING 1), "
    "added AS (INSERT INTO album_images (album, image, title, description, position) "
    "SELECT album.id, i.id, '', '', cardinality($4::text[]) + row_number() OVER (ORDER BY o.n) - 1 "
    "FROM album, unnest($6::text[]) WITH ORDINALITY AS o (image, n) JOIN images i ON i.id = o.image AND i.owner = $2 "
    "RETURNING 1) "
    "SELECT (SELECT count(*) FROM album), (SELECT count(*) FROM added)";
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

// An album as its owner's editor reads it: the entries in order (Position is the index, from 0,
// whatever the stored positions are) and the row version that applyAlbumEntries checks.
struct EditableAlbum {
  service::Album Album;
  std::string Version;
};

// What applyAlbumEntries is asked to do; the images are named once each.
struct EntryChange {
  std::vector<std::string> Order;    // the entries kept, in their new order
  std::vector<std::string> Removed;  // entries that go
  std::vector<std::string> Added;    // images to append, in this order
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

// The owner's albums, newest first; empty for the empty owner.
boost::asio::awaitable<Expected<std::vector<AlbumSummary>>> selectOwnerAlbums(pg::Database& database,
                                                                              std::string owner);

// The albums of `owner` that hold the image, newest first (Count and Cover left empty).
boost::asio::awaitable<Expected<std::vector<AlbumSummary>>> selectImageAlbums(pg::Database& database,
                                                                              std::string image, std::string owner);

// The owner's album with its entries, or nullopt when there is no such album of this owner (or
// the owner is empty). An image placed in it more than once counts once, at its first place.
boost::asio::awaitable<Expected<std::optional<EditableAlbum>>> selectEditableAlbum(pg::Database& database,
                                                                                   std::string id, std::string owner);

// Records a new album; false when the id is taken (the caller draws another).
boost::asio::awaitable<Expected<bool>> insertAlbum(pg::Database& database, std::string id, std::string owner,
                                                   std::string title, std::string description, Timestamp createdAt);

// The number of albums changed or deleted (0 or 1).
boost::asio::awaitable<Expected<std::int64_t>> updateAlbum(pg::Database& database, std::string id, std::string owner,
                                                           std::string title, std::string description);
boost::asio::awaitable<Expected<std::int64_t>> deleteAlbum(pg::Database& database, std::string id, std::string owner);

// Sets an entry's own title and description; the number of entries changed.
boost::asio::awaitable<Expected<std::int64_t>> captionAlbumEntry(pg::Database& database, std::string id,
                                                                 std::string owner, std::string image,
                                                                 std::string title, std::string description);

// Applies the change if the album is still at `version`: the number of entries added, or nullopt
// when the album changed meanwhile (or is gone) and nothing was written.
boost::asio::awaitable<Expected<std::optional<std::int64_t>>> applyAlbumEntries(pg::Database& database,
                                                                                std::string id, std::string owner,
                                                                                std::string version,
                                                                                EntryChange change);

// A PostgreSQL array literal of texts: every element quoted, so no element can add elements.
std::string textArray(const std::vector<std::string>& items);

}  // namespace tavo::service
