/*
 * Runs the catalogue's statements and turns their rows into the service's records. The functions
 * share one path: values are bound in the order of the statement's $ numbers, the query is
 * awaited, a failure is handed back as it came, and rows are read by column index, so a SELECT
 * list and the indexes used here must change together. A lookup that matches nothing is an answer
 * (nullopt or an empty list), not an error. selectEditableAlbum and applyAlbumEntries work as a
 * pair: the first hands out a row version, the second writes only while that version still stands.
 */
#include "service/catalogue.hpp"

#include <algorithm>
#include <utility>

#include "pg/time.hpp"

namespace tavo::service {
namespace {

using pg::Rows;

// The columns that every image statement selects after its id (and owner): title, description,
// created_at, original_name, type. The statements substitute for their nulls.
Expected<Image> readImage(const Rows& rows, int row, int idColumn, int titleColumn) {
  // The id is selected without a coalesce, so a null one fails the row instead of yielding an
  // image that nothing can refer to.
  auto id = rows.requiredText(row, idColumn);
  if (!id) return id.error();
  // Counted from the title: selectImage has it in column 2, so created_at is 4 and the type 6;
  // selectOwnerImages selects no owner, so the same reads run from 1 to 5.
  auto createdAt = rows.timestamp(row, titleColumn + 2);
  if (!createdAt) return createdAt.error();
  Image image;
  image.Id = *id;
  image.Title = rows.text(row, titleColumn);
  image.Description = rows.text(row, titleColumn + 1);
  image.CreatedAt = *createdAt;
  image.OriginalName = rows.text(row, titleColumn + 3);
  image.MimeType = rows.text(row, titleColumn + 4);
  return image;
}

// The id, title, description and created_at that the album statements select first.
Expected<Album> readAlbum(const Rows& rows, int row, int first) {
  auto id = rows.requiredText(row, first);
  if (!id) return id.error();
  // `first` is 0 for the summaries and 1 for selectEditableAlbum, where the row version stands
  // before the id and created_at is therefore column 4.
  auto createdAt = rows.timestamp(row, first + 3);
  if (!createdAt) return createdAt.error();
  Album album;
  album.Id = *id;
  album.Title = rows.text(row, first + 1);
  album.Description = rows.text(row, first + 2);
  album.CreatedAt = *createdAt;
  return album;
}

// Serves both summary lists, whose rows begin with the same four columns. The statement text is
// only viewed, so it must outlive the query, as the constants in the header do. One unreadable row
// fails the whole list; no partial list is returned.
boost::asio::awaitable<Expected<std::vector<AlbumSummary>>> readSummaries(pg::Database& database,
                                                                          std::string_view sql,
                                                                          pg::Parameters params, bool counted) {
  auto rows = co_await database.query(sql, std::move(params));
  if (!rows) co_return rows.error();
  std::vector<AlbumSummary> albums;
  albums.reserve(static_cast<std::size_t>(rows->rowCount()));
  for (int row = 0; row < rows->rowCount(); ++row) {
    auto album = readAlbum(*rows, row, 0);
    if (!album) co_return album.error();
    AlbumSummary summary{std::move(*album), 0, {}};
    // Only selectOwnerAlbums selects columns 4 and 5. The rows of selectImageAlbums end at column
    // 3, so reading on would leave the row; its summaries keep a count of 0 and an empty cover.
    if (counted) {
      auto count = rows->int64(row, 4);
      if (!count) co_return count.error();
      summary.Count = *count;
      // The subselect is null for an album without entries, so this must not become a required
      // text: one empty album would then fail the list.
      summary.Cover = rows->text(row, 5);
    }
    albums.push_back(std::move(summary));
  }
  co_return albums;
}

}  // namespace

// Finds the image by id alone, whoever owns it, and returns the owner beside it for the caller to
// compare.
boost::asio::awaitable<Expected<std::optional<OwnedImage>>> selectImage(pg::Database& database, std::string id) {
  pg::Parameters params{std::move(id)};
  auto rows = co_await database.query(statements::selectImage, std::move(params));
  if (!rows) co_return rows.error();
  if (rows->rowCount() == 0) co_return std::nullopt;
  auto owner = rows->requiredText(0, 1);
  if (!owner) co_return owner.error();
  auto image = readImage(*rows, 0, 0, 2);
  if (!image) co_return image.error();
  co_return OwnedImage{std::move(*image), std::string(*owner)};
}

boost::asio::awaitable<Expected<std::optional<std::vector<Image>>>> selectOwnerImages(pg::Database& database,
                                                                                      std::string owner) {
  pg::Parameters params{std::move(owner)};
  auto rows = co_await database.query(statements::selectOwnerImages, std::move(params));
  if (!rows) co_return rows.error();
  // No rows give nullopt here, where the album lists give an empty vector; a caller that receives
  // a vector can count on at least one image.
  if (rows->rowCount() == 0) co_return std::nullopt;
  std::vector<Image> images;
  images.reserve(static_cast<std::size_t>(rows->rowCount()));
  for (int row = 0; row < rows->rowCount(); ++row) {
    auto image = readImage(*rows, row, 0, 1);
    if (!image) co_return image.error();
    images.push_back(std::move(*image));
  }
  co_return std::move(images);
}

boost::asio::awaitable<Expected<std::optional<OwnedAlbum>>> selectAlbum(pg::Database& database, std::string id) {
  pg::Parameters params{std::move(id)};
  auto rows = co_await database.query(statements::selectAlbum, std::move(params));
  if (!rows) co_return rows.error();
  if (rows->rowCount() == 0) co_return std::nullopt;
  // Read column by column because readAlbum expects id, title, description and created_at side by
  // side, and here the owner sits between id and title.
  auto albumId = rows->requiredText(0, 0);
  if (!albumId) co_return albumId.error();
  auto owner = rows->requiredText(0, 1);
  if (!owner) co_return owner.error();
  auto createdAt = rows->timestamp(0, 4);
  if (!createdAt) co_return createdAt.error();
  OwnedAlbum album;
  album.Album.Id = *albumId;
  album.Album.Title = rows->text(0, 2);
  album.Album.Description = rows->text(0, 3);
  album.Album.CreatedAt = *createdAt;
  album.Owner = *owner;
  co_return std::move(album);
}

boost::asio::awaitable<Expected<std::optional<std::vector<AlbumImage>>>> selectAlbumImages(pg::Database& database,
                                                                                           std::string albumId) {
  pg::Parameters params{std::move(albumId)};
  auto rows = co_await database.query(statements::selectAlbumImages, std::move(params));
  if (!rows) co_return rows.error();
  if (rows->rowCount() == 0) co_return std::nullopt;
  std::vector<AlbumImage> entries;
  entries.reserve(static_cast<std::size_t>(rows->rowCount()));
  for (int row = 0; row < rows->rowCount(); ++row) {
    auto id = rows->requiredText(row, 0);
    if (!id) co_return id.error();
    // Unlike the other reads, this statement does not substitute for nulls, so title and
    // description are checked like the id.
    auto title = rows->requiredText(row, 1);
    if (!title) co_return title.error();
    auto description = rows->requiredText(row, 2);
    if (!description) co_return description.error();
    // The stored position as it is, gaps and repeats included; selectEditableAlbum numbers the
    // entries afresh instead.
    auto position = rows->int64(row, 3);
    if (!position) co_return position.error();
    entries.push_back(AlbumImage{std::string(*id), std::string(*title), std::string(*description), *position});
  }
  co_return std::move(entries);
}

boost::asio::awaitable<Expected<void>> insertImage(pg::Database& database, Image image, std::string owner) {
  // Formatted before the query, so a time that cannot be written as text fails without anything
  // being sent to the database.
  auto createdAt = pg::formatTimestamptz(image.CreatedAt);
  if (!createdAt) co_return createdAt.error();
  // The one time is bound twice, as $3 (created_at) and $4 (updated_at), so a new image starts
  // with both equal.
  pg::Parameters params{std::move(image.Id),           std::move(owner),         *createdAt, *createdAt,
                        std::move(image.OriginalName), std::move(image.MimeType)};
  auto rows = co_await database.query(statements::insertImage, std::move(params));
  if (!rows) co_return rows.error();
  co_return Expected<void>();
}

boost::asio::awaitable<Expected<void>> updateImage(pg::Database& database, std::string title, std::string description,
                                                   std::string id, std::string owner) {
  // Title and description come first here and the id and owner last, while updateAlbum binds id
  // and owner first. All are strings, so a mixed-up order still compiles.
  pg::Parameters params{std::move(title), std::move(description), std::move(id), std::move(owner)};
  auto rows = co_await database.query(statements::updateImage, std::move(params));
  if (!rows) co_return rows.error();
  // Success means that the statement ran, not that a row matched: the row count is not passed on.
  co_return Expected<void>();
}

boost::asio::awaitable<Expected<std::int64_t>> deleteImage(pg::Database& database, std::string id, std::string owner) {
  pg::Parameters params{std::move(id), std::move(owner)};
  auto rows = co_await database.query(statements::deleteImage, std::move(params));
  if (!rows) co_return rows.error();
  // 0 stands for a missing image and for another owner's alike.
  co_return rows->affectedRows();
}

boost::asio::awaitable<Expected<std::vector<AlbumSummary>>> selectOwnerAlbums(pg::Database& database,
                                                                              std::string owner) {
  // Hands on the awaitable of readSummaries without being a coroutine itself. The parameters are
  // moved into that call by value, so nothing refers to this function's own variables after it
  // returns.
  return readSummaries(database, statements::selectOwnerAlbums, pg::Parameters{std::move(owner)}, true);
}

boost::asio::awaitable<Expected<std::vector<AlbumSummary>>> selectImageAlbums(pg::Database& database,
                                                                              std::string image, std::string owner) {
  return readSummaries(database, statements::selectImageAlbums, pg::Parameters{std::move(image), std::move(owner)},
                       false);
}

// Takes album and entries from one joined result: column 0 is the version, 1 to 4 the album, 5 to
// 7 the entry. The join repeats the album's columns on each row, so row 0 is enough for them.
boost::asio::awaitable<Expected<std::optional<EditableAlbum>>> selectEditableAlbum(pg::Database& database,
                                                                                   std::string id, std::string owner) {
  pg::Parameters params{std::move(id), std::move(owner)};
  auto rows = co_await database.query(statements::selectEditableAlbum, std::move(params));
  if (!rows) co_return rows.error();
  if (rows->rowCount() == 0) co_return std::nullopt;
  auto version = rows->requiredText(0, 0);
  if (!version) co_return version.error();
  auto album = readAlbum(*rows, 0, 1);
  if (!album) co_return album.error();
  EditableAlbum editable{std::move(*album), std::string(*version)};
  std::vector<AlbumImage> entries;
  for (int row = 0; row < rows->rowCount(); ++row) {
    if (rows->isNull(row, 5)) continue;  // the one row of an album without entries
    std::string image(rows->text(row, 5));
    // An image is in an album once; a second row of it (only a foreign writer leaves one) is
    // shown and moved as the first.
    if (std::any_of(entries.begin(), entries.end(), [&](const AlbumImage& e) { return e.Id == image; })) continue;
    // Numbered by the entries kept so far, not by the row: rows A, B, A, C give A 0, B 1 and C 2,
    // because the second A was skipped above.
    const auto position = static_cast<std::int64_t>(entries.size());
    entries.push_back(AlbumImage{std::move(image), std::string(rows->text(row, 6)), std::string(rows->text(row, 7)),
                                 position});
  }
  // An album without entries leaves Images unset rather than holding an empty vector, the same
  // distinction that selectAlbumImages makes.
  if (!entries.empty()) editable.Album.Images = std::move(entries);
  co_return editable;
}

boost::asio::awaitable<Expected<bool>> insertAlbum(pg::Database& database, std::string id, std::string owner,
                                                   std::string title, std::string description, Timestamp createdAt) {
  auto created = pg::formatTimestamptz(createdAt);
  if (!created) co_return created.error();
  pg::Parameters params{std::move(id), std::move(owner), std::move(title), std::move(description), *created};
  auto rows = co_await database.query(statements::insertAlbum, std::move(params));
  if (!rows) co_return rows.error();
  // No row is inserted when the id is taken, but also when the owner is empty. Drawing another id
  // helps only in the first case, so a caller that retries must rule out the empty owner
  // beforehand.
  co_return rows->affectedRows() == 1;
}

boost::asio::awaitable<Expected<std::int64_t>> updateAlbum(pg::Database& database, std::string id, std::string owner,
                                                           std::string title, std::string description) {
  pg::Parameters params{std::move(id), std::move(owner), std::move(title), std::move(description)};
  // Rewriting the album row gives it a new xmin, so an entry change computed before this update no
  // longer finds its version and has to be planned again.
  auto rows = co_await database.query(statements::updateAlbum, std::move(params));
  if (!rows) co_return rows.error();
  co_return rows->affectedRows();
}

boost::asio::awaitable<Expected<std::int64_t>> deleteAlbum(pg::Database& database, std::string id, std::string owner) {
  pg::Parameters params{std::move(id), std::move(owner)};
  auto rows = co_await database.query(statements::deleteAlbum, std::move(params));
  if (!rows) co_return rows.error();
  // The statement ends in a SELECT that yields one row whether or not an album went, so the result
  // is the count inside that row; the number of affected rows would not tell.
  co_return rows->int64(0, 0);
}

boost::asio::awaitable<Expected<std::int64_t>> captionAlbumEntry(pg::Database& database, std::string id,
                                                                 std::string owner, std::string image,
                                                                 std::string title, std::string description) {
  pg::Parameters params{std::move(id), std::move(owner), std::move(image), std::move(title), std::move(description)};
  // Writes the entry but not the album row, so the album's version stays and a pending entry
  // change still applies. That change sets only the positions of kept entries, so it does not undo
  // the caption.
  auto rows = co_await database.query(statements::captionAlbumEntry, std::move(params));
  if (!rows) co_return rows.error();
  co_return rows->affectedRows();
}

boost::asio::awaitable<Expected<std::optional<std::int64_t>>> applyAlbumEntries(pg::Database& database,
                                                                                std::string id, std::string owner,
                                                                                std::string version,
                                                                                EntryChange change) {
  // With Order {a, c}, Removed {b} and Added {d}, a gets position 0, c gets 1 and d gets 2 + 1 - 1
  // = 2: additions continue after the kept entries.
  pg::Parameters params{std::move(id),       std::move(owner),          std::move(version),
                        textArray(change.Order), textArray(change.Removed), textArray(change.Added)};
  auto rows = co_await database.query(statements::applyAlbumEntries, std::move(params));
  if (!rows) co_return rows.error();
  auto albums = rows->int64(0, 0);
  if (!albums) co_return albums.error();
  // The first column counts the album rows that matched id, owner and version. 0 means nothing was
  // written, which must stay distinct from an applied change that added no images.
  if (*albums == 0) co_return std::nullopt;
  auto added = rows->int64(0, 1);
  if (!added) co_return added.error();
  // Can be smaller than the number of images asked for: the statement's join drops those that do
  // not exist or belong to someone else.
  co_return *added;
}

// Quoting keeps commas, braces and blanks inside an element. The items a"b and c become
// {"a\"b","c"}, no items become {}, and one empty item becomes {""}.
std::string textArray(const std::vector<std::string>& items) {
  std::string text = "{";
  for (const std::string& item : items) {
    // Only the opening brace makes a size of 1. An empty first item has already added its two
    // quotes, so the comma before the second is not lost.
    if (text.size() > 1) text += ',';
    text += '"';
    for (char c : item) {
      // Within quotes these two characters alone have a meaning: a bare quote would end the
      // element, and a bare backslash would swallow the character after it.
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text + "}";
}

}  // namespace tavo::service
