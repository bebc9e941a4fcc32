/*
 * Serves one album's editor and applies the changes posted from it. Each request is gated in the
 * same order: a cross-site check for a POST, then the caller's identity, then a look-up by album
 * and caller, and a caller or album that does not pass the last two gets the same 404. After that
 * a plain request renders the page, while a POST is steered by its "action" field. Changes to the
 * entries are written as plans, functions from the album's present state to an EntryChange, which
 * changeEntries runs; changes of text call the catalogue directly and read the album again for
 * their answer.
 */
#include "service/page_album_editor.hpp"

#include <algorithm>

#include "http/cross_site.hpp"
#include "http/form.hpp"
#include "http/path.hpp"
#include "json/encoder.hpp"
#include "service/album_forms.hpp"
#include "service/catalogue.hpp"
#include "service/processed_files.hpp"
#include "service/template_data.hpp"
#include "service/util.hpp"

namespace tavo::service {
namespace {

namespace asio = boost::asio;

std::vector<std::string> entryIds(const EditableAlbum& album) {
  std::vector<std::string> ids;
  // Images may be null, which gives an empty list here, so callers need no check of their own.
  if (album.Album.Images)
    for (const AlbumImage& entry : *album.Album.Images) ids.push_back(entry.Id);
  return ids;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

asio::awaitable<void> notFound(http::ResponseWriter& w) {
  w.writeHeader(404);
  (co_await w.send("Album not found")).value();
}

asio::awaitable<void> badRequest(http::ResponseWriter& w) { (co_await returnError(w, 400, "Bad Request")).value(); }

// The context is the one the calling frame holds through its shared pointer for the whole request.
asio::awaitable<void> showEditor(const PageContext& context, http::ResponseWriter& w, UserInfo user,
                                 EditableAlbum album) {
  AlbumEditData data;
  data.User = std::move(user);
  const Config& config = *context.Config;
  const Timestamp now = nowLocal();
  // Taken while the album is still whole, since it is moved into the page's data further down. It
  // keeps images the album already holds out of the choice offered.
  const std::vector<std::string> inAlbum = entryIds(album);
  auto images = co_await selectOwnerImages(*context.Database, data.User.Id);
  if (!images) co_return co_await failureAnswer(w, images.error());
  if (*images)
    for (Image& image : **images)
      if (!contains(inAlbum, image.Id)) {
        // The files are looked up before the image is moved, because its Id and CreatedAt are read
        // here. Both lists grow together, so one index serves both.
        data.ImageFiles.push_back(findProcessedFiles(config, *context.ImageFiles, image.Id, image.CreatedAt, now));
        data.Images.push_back(std::move(image));
      }
  data.Album = std::move(album.Album);
  // Processed gets one record per entry, in the entries' order. An entry's time comes from
  // sourceFileTime by its id, where the images above bring their own CreatedAt.
  if (data.Album.Images)
    for (const AlbumImage& entry : *data.Album.Images)
      data.Processed.push_back(
          findProcessedFiles(config, *context.ImageFiles, entry.Id, sourceFileTime(config, entry.Id), now));
  (co_await formatTemplate(w, context, "album_edit.html", toValue(std::move(data)))).value();
}

// Where a change from another page goes back to: the image it was made from, the image list, or
// by default the editor. Only these names are taken, never a target the form spells.
std::string returnTarget(const http::FormValues& fields, const std::string& albumId) {
  const std::string_view back = fields.get("return");
  // With return=image and image=abc this gives "/i/abc". An empty image falls through to the
  // editor, as there would be no page to name.
  if (back == "image" && !fields.get("image").empty()) return "/i/" + http::encodePath(fields.get("image"));
  if (back == "images") return "/me/images/";
  return editorPath(albumId);
}

// A new order: the listed entries first, in the order listed, then the rest in their old order,
// so an entry another tab added meanwhile is kept rather than lost.
std::vector<std::string> reordered(const std::vector<std::string>& current, const std::vector<std::string>& listed) {
  // With current a, b, c, d and listed c, a, x, c the first loop gives c, a: x is not in the album
  // and the second c is a repeat. The second loop then appends b and d, for c, a, b, d. So a form
  // can neither add nor drop an entry here.
  std::vector<std::string> order;
  for (const std::string& id : listed)
    if (contains(current, id) && !contains(order, id)) order.push_back(id);
  for (const std::string& id : current)
    if (!contains(order, id)) order.push_back(id);
  return order;
}

asio::awaitable<void> serve(std::shared_ptr<const PageContext> context, http::ResponseWriter& w, http::Request& r) {
  const UserInfo user = parseUser(r, *context->TrustedProxies);
  const std::string albumId = lastPathElement(r.path);
  const bool posted = r.method == "POST";
  if (posted && http::isCrossSite(r)) {
    (co_await returnError(w, 403, "Forbidden")).value();
    co_return;
  }
  // The empty identity is every caller without headers: it owns nothing here.
  if (user.Id.empty()) co_return co_await notFound(w);

  http::FormValues fields;
  if (posted) {
    // A body that cannot be read leaves the fields empty. The post then matches no action and ends
    // in the 400 of the last branch, though only after the album look-up.
    auto form = co_await http::readForm(r);
    if (form) fields = std::move(*form);
  }
  pg::Database& database = *context->Database;
  auto found = co_await selectEditableAlbum(database, albumId, user.Id);
  if (!found) co_return co_await failureAnswer(w, found.error());
  if (!*found) co_return co_await notFound(w);
  if (!posted) co_return co_await showEditor(*context, w, user, std::move(**found));

  const std::string_view action = fields.get("action");
  // Every value is checked, used by the action or not, and before the first write, so a refused
  // form has changed nothing.
  for (const auto& [name, values] : fields)
    for (const std::string& value : values)
      if (!storable(value)) co_return co_await badRequest(w);

  if (action == "delete") {
    auto deleted = co_await deleteAlbum(database, albumId, user.Id);
    if (!deleted) co_return co_await failureAnswer(w, deleted.error());
    json::Encoder out;
    out.beginObject();
    out.key("deleted");
    // Zero rows is no failure: the album may have gone since the look-up above, and the answer
    // then says false. The way back is the album list, as this album's editor would now give 404.
    out.boolean(*deleted > 0);
    out.endObject();
    co_return co_await answerDone(w, r, "/me/albums/", std::move(out).finish());
  }

  if (action == "update") {
    auto updated = co_await updateAlbum(database, albumId, user.Id, std::string(fields.get("title")),
                                        std::string(fields.get("description")));
    // Only a failure is told apart here. An album that vanished in the meantime is noticed by the
    // second look-up at the end.
    if (!updated) co_return co_await failureAnswer(w, updated.error());
  } else if (action == "caption") {
    if (!fields.has("image")) co_return co_await badRequest(w);
    auto captioned = co_await captionAlbumEntry(database, albumId, user.Id, std::string(fields.get("image")),
                                                std::string(fields.get("title")), std::string(fields.get("description")));
    if (!captioned) co_return co_await failureAnswer(w, captioned.error());
  } else {
    // A plan works from the album it is handed, not from the one found above, which may be out of
    // date by then. Returning nullopt asks for no change. Each plan owns copies of the form values
    // it needs.
    EntryPlan plan;
    if (action == "add") {
      // With a, b in the album and b, c wanted, Order stays a, b and Added becomes c.
      plan = [wanted = distinctValues(fields, "image")](const EditableAlbum& album) -> std::optional<EntryChange> {
        EntryChange change{entryIds(album), {}, {}};
        for (const std::string& id : wanted)
          if (!contains(change.Order, id)) change.Added.push_back(id);
        if (change.Added.empty()) return std::nullopt;  // adding one twice changes nothing
        return change;
      };
    } else if (action == "remove") {
      if (!fields.has("image")) co_return co_await badRequest(w);
      plan = [image = std::string(fields.get("image"))](const EditableAlbum& album) -> std::optional<EntryChange> {
        std::vector<std::string> order = entryIds(album);
        if (!contains(order, image)) return std::nullopt;
        std::erase(order, image);
        // The order left over and the removed id travel together: the second member names what
        // goes, the third, empty here, what is added.
        return EntryChange{std::move(order), {image}, {}};
      };
    } else if (action == "move") {
      // Checked against the largest place there can be; the plan clamps it to the album's own.
      const auto place = parsePlace(fields.get("position"), std::numeric_limits<std::int64_t>::max() / 10);
      if (!fields.has("image") || !place) co_return co_await badRequest(w);
      plan = [image = std::string(fields.get("image")), place = *place](
                 const EditableAlbum& album) -> std::optional<EntryChange> {
        std::vector<std::string> order = entryIds(album);
        if (!contains(order, image)) return std::nullopt;
        std::erase(order, image);
        // The place counts in the list without the moved image. Moving a to place 2 in a, b, c, d
        // leaves b, c, d and gives b, c, a, d; place 9 is cut to 3, the end, and gives b, c, d, a.
        // The comparison is made in 64 signed bits, before the cast.
        const auto at = static_cast<std::size_t>(std::min<std::int64_t>(place, static_cast<std::int64_t>(order.size())));
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), image);
        return EntryChange{std::move(order), {}, {}};
      };
    } else if (action == "order") {
      // With no image listed the old order comes back unchanged.
      plan = [listed = distinctValues(fields, "image")](const EditableAlbum& album) -> std::optional<EntryChange> {
        return EntryChange{reordered(entryIds(album), listed), {}, {}};
      };
    } else {
      co_return co_await badRequest(w);
    }
    auto changed = co_await changeEntries(database, albumId, user.Id, std::move(plan));
    if (!changed) co_return co_await failureAnswer(w, changed.error());
    if (!*changed) co_return co_await notFound(w);  // deleted meanwhile
    // changeEntries hands back the album as it now stands, so the entry actions need no second
    // look-up.
    co_return co_await answerDone(w, r, returnTarget(fields, albumId), albumJson(**changed));
  }

  // Reached by "update" and "caption" alone. Their calls are checked only for failure, so the
  // album for the answer is read afresh, and one deleted meanwhile gives 404.
  auto after = co_await selectEditableAlbum(database, albumId, user.Id);
  if (!after) co_return co_await failureAnswer(w, after.error());
  if (!*after) co_return co_await notFound(w);
  co_await answerDone(w, r, returnTarget(fields, albumId), albumJson(**after));
}

}  // namespace

http::Handler pageAlbumEditor(PageContext context) { return makePage(std::move(context), serve); }

}  // namespace tavo::service
