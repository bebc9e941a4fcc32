#include "service/catalogue.hpp"

#include <utility>

#include "pg/time.hpp"

namespace tavo::service {
namespace {

using pg::Rows;

// The columns that every image statement selects after its id (and owner): title, description,
// created_at, original_name, type. The statements substitute for their nulls.
Expected<Image> readImage(const Rows& rows, int row, int idColumn, int titleColumn) {
  auto id = rows.requiredText(row, idColumn);
  if (!id) return id.error();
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

}  // namespace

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
    auto title = rows->requiredText(row, 1);
    if (!title) co_return title.error();
    auto description = rows->requiredText(row, 2);
    if (!description) co_return description.error();
    auto position = rows->int64(row, 3);
    if (!position) co_return position.error();
    entries.push_back(AlbumImage{std::string(*id), std::string(*title), std::string(*description), *position});
  }
  co_return std::move(entries);
}

boost::asio::awaitable<Expected<void>> insertImage(pg::Database& database, Image image, std::string owner) {
  auto createdAt = pg::formatTimestamptz(image.CreatedAt);
  if (!createdAt) co_return createdAt.error();
  pg::Parameters params{std::move(image.Id),           std::move(owner),         *createdAt, *createdAt,
                        std::move(image.OriginalName), std::move(image.MimeType)};
  auto rows = co_await database.query(statements::insertImage, std::move(params));
  if (!rows) co_return rows.error();
  co_return Expected<void>();
}

boost::asio::awaitable<Expected<void>> updateImage(pg::Database& database, std::string title, std::string description,
                                                   std::string id, std::string owner) {
  pg::Parameters params{std::move(title), std::move(description), std::move(id), std::move(owner)};
  auto rows = co_await database.query(statements::updateImage, std::move(params));
  if (!rows) co_return rows.error();
  co_return Expected<void>();
}

boost::asio::awaitable<Expected<std::int64_t>> deleteImage(pg::Database& database, std::string id, std::string owner) {
  pg::Parameters params{std::move(id), std::move(owner)};
  auto rows = co_await database.query(statements::deleteImage, std::move(params));
  if (!rows) co_return rows.error();
  co_return rows->affectedRows();
}

}  // namespace tavo::service
