/*
 * Reads what album forms post, answers as JSON or by redirect, and creates albums or changes their
 * entries. changeEntries() reads the album, lets the plan decide, and writes against the version
 * it read, starting over when that write is not applied. Database errors come back as Expected
 * values, and failureAnswer() turns such a failure into a response.
 */
#include "service/album_forms.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/image_id.hpp"
#include "http/path.hpp"
#include "http/router.hpp"
#include "json/encoder.hpp"
#include "service/util.hpp"

namespace tavo::service {
namespace asio = boost::asio;

namespace {

// Enough for any run of editors a person can make; a change still refused after that many fresh
// plans is reported as a failure rather than looping.
constexpr int kPlanAttempts = 16;
constexpr int kAlbumIdDraws = 8;

}  // namespace

bool wantsJson(const http::Request& r) {
  return r.headers.get("Accept").find("application/json") != std::string_view::npos;
}

// NUL is valid UTF-8, but a PostgreSQL text value cannot hold it, so it needs its own test.
bool storable(std::string_view text) { return text.find('\0') == std::string_view::npos && utf8::isValid(text); }

// Keeps the order of first appearance; a field that was not posted gives an empty list.
std::vector<std::string> distinctValues(const http::FormValues& fields, std::string_view name) {
  std::vector<std::string> values;
  if (const auto* all = fields.all(name))
    for (const std::string& value : *all)
      if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  return values;
}

// With last 12, "9999" grows to 9, then 99, stops growing and comes back as 12. Later characters
// are still checked, so "99x" is refused, as is a sign. The caller must keep last small enough
// that last * 10 + 9 fits in 64 bits.
std::optional<std::int64_t> parsePlace(std::string_view text, std::int64_t last) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the last place it can only clamp, so the digits after that need no room.
    if (value <= last) value = value * 10 + (c - '0');
  }
  return std::min(value, last);
}

std::string editorPath(std::string_view albumId) { return "/me/albums/" + http::encodePath(albumId); }

asio::awaitable<void> answerDone(http::ResponseWriter& w, const http::Request& r, std::string target,
                                 Expected<std::string> json) {
  if (wantsJson(r)) {
    (co_await writeJson(w, std::move(json))).value();
  } else {
    // 303: the browser follows with a GET, so a reload never posts the change again.
    (co_await http::redirect(w, r, std::move(target), 303)).value();
  }
}

asio::awaitable<void> failureAnswer(http::ResponseWriter& w, const Error& failure) {
  log::out(fmt::format("An error occured: {}", log::escape(failure.message)));
  (co_await returnError(w, 500, "Internal Server Error")).value();
}

asio::awaitable<Expected<std::string>> createAlbum(pg::Database& database, std::string owner, std::string title,
                                                   std::string description) {
  const Timestamp now = nowLocal();
  for (int draw = 0; draw < kAlbumIdDraws; ++draw) {
    std::string id = core::generateId();
    auto inserted = co_await insertAlbum(database, id, owner, title, description, now);
    if (!inserted) co_return inserted.error();
    // False means the row was not inserted because the id is taken, so another is drawn; a
    // database error has already returned above.
    if (*inserted) co_return id;
  }
  co_return Error{"no free album id after several draws"};
}

// The plan may run up to 16 times, each time on a freshly read album, so it must work from the
// album it is given and not count on running once.
asio::awaitable<Expected<std::optional<EditableAlbum>>> changeEntries(pg::Database& database, std::string albumId,
                                                                      std::string owner, EntryPlan plan) {
  for (int attempt = 0; attempt < kPlanAttempts; ++attempt) {
    auto album = co_await selectEditableAlbum(database, albumId, owner);
    if (!album || !*album) co_return album;
    std::optional<EntryChange> change = plan(**album);
    if (!change) co_return album;
    auto applied = co_await applyAlbumEntries(database, albumId, owner, (*album)->Version, std::move(*change));
    if (!applied) co_return applied.error();
    // Read again so that the caller gets the entries as stored, with the current version; the
    // album can be gone by then, which gives an empty optional.
    if (*applied) co_return co_await selectEditableAlbum(database, albumId, owner);
  }
  co_return Error{fmt::format("album {} kept changing while a change was planned", log::escape(albumId))};
}

Expected<std::string> albumJson(const EditableAlbum& album) {
  json::Encoder out;
  out.beginObject();
  out.key("id");
  out.string(album.Album.Id);
  out.key("title");
  out.string(album.Album.Title);
  out.key("description");
  out.string(album.Album.Description);
  out.key("entries");
  out.beginArray();
  // Images can be absent; entries is then an empty array, not a missing key.
  if (album.Album.Images) {
    for (const AlbumImage& entry : *album.Album.Images) {
      out.beginObject();
      out.key("image");
      out.string(entry.Id);
      out.key("title");
      out.string(entry.Title);
      out.key("description");
      out.string(entry.Description);
      out.endObject();
    }
  }
  out.endArray();
  out.endObject();
  return std::move(out).finish();
}

}  // namespace tavo::service
