#pragma once
// What the album pages share: how a posted change is answered (a 303 back to a page, or JSON for
// the pages' scripts), which texts the catalogue can store, how an album is made, and the
// read-compute-write cycle by which every change to an album's entries is applied.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/form.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pg/database.hpp"
#include "service/catalogue.hpp"

namespace tavo::service {

// Whether the client asked for JSON ("Accept" naming application/json).
bool wantsJson(const http::Request& r);

// Whether the catalogue can hold the text as it is: UTF-8 without NUL bytes.
bool storable(std::string_view text);

// Every value sent for the name, each once, in the order first sent.
std::vector<std::string> distinctValues(const http::FormValues& fields, std::string_view name);

// A place counted from 0: decimal digits alone, a value past the end clamped to `last`; nullopt
// for anything else (empty, a sign, a blank, other characters).
std::optional<std::int64_t> parsePlace(std::string_view text, std::int64_t last);

// "/me/albums/<id>", the owner's editor of the album.
std::string editorPath(std::string_view albumId);

// A posted change is done: JSON `json` when the client asked for it, else a 303 to `target`.
boost::asio::awaitable<void> answerDone(http::ResponseWriter& w, const http::Request& r, std::string target,
                                        Expected<std::string> json);

// Logs the failure and answers 500 "Internal Server Error", as the image page does.
boost::asio::awaitable<void> failureAnswer(http::ResponseWriter& w, const Error& failure);

// A new album of the owner (who must not be empty), under a freshly drawn id: drawn again when
// the id is taken, a few times.
boost::asio::awaitable<Expected<std::string>> createAlbum(pg::Database& database, std::string owner,
                                                          std::string title, std::string description);

// Computes a change from the album as it is; nullopt for nothing to write.
using EntryPlan = std::function<std::optional<EntryChange>(const EditableAlbum&)>;

// Reads the owner's album, plans the change from it and writes it in one statement that only
// applies to the album as read. When another request changed the album in between, the change is
// planned again from the new state, so two editors never interleave. The album after the change,
// or nullopt when the owner has no such album.
boost::asio::awaitable<Expected<std::optional<EditableAlbum>>> changeEntries(pg::Database& database,
                                                                             std::string albumId, std::string owner,
                                                                             EntryPlan plan);

// The album as the editor's script reads it back after a change.
Expected<std::string> albumJson(const EditableAlbum& album);

}  // namespace tavo::service
