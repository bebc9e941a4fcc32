/*
 * Carries out one action on all the images selected in a form. The cross-site check and the check
 * of every field come before either action, so a refused form changes nothing. Deleting goes image
 * by image and reports a count, while adding is a single entry change on one album, made first if
 * the form names none.
 */
#include "service/page_batch.hpp"

#include <algorithm>

#include "http/cross_site.hpp"
#include "http/form.hpp"
#include "http/path.hpp"
#include "http/router.hpp"
#include "json/encoder.hpp"
#include "service/album_forms.hpp"
#include "service/catalogue.hpp"
#include "service/page_image_detail.hpp"
#include "service/util.hpp"

namespace tavo::service {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> serve(std::shared_ptr<const PageContext> context, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    (co_await http::redirect(w, r, "/me/images/", 303)).value();
    co_return;
  }
  const UserInfo user = parseUser(r, *context->TrustedProxies);
  if (http::isCrossSite(r)) {
    (co_await returnError(w, 403, "Forbidden")).value();
    co_return;
  }
  auto form = co_await http::readForm(r);
  const http::FormValues fields = form ? std::move(*form) : http::FormValues();
  const std::string_view action = fields.get("action");
  const std::vector<std::string> images = distinctValues(fields, "image");
  for (const auto& [name, values] : fields)
    for (const std::string& value : values)
      if (!storable(value)) {
        (co_await returnError(w, 400, "Bad Request")).value();
        co_return;
      }

  if (action == "delete") {
    // One after another, each as the image page deletes it; the first failure stops the rest.
    std::int64_t deleted = 0;
    // No identity is asked for first: the caller's id, even an empty one, goes along as the owner
    // to match. An image that is not the caller's adds 0 and does not stop the loop, so three
    // images with one of another owner report 2.
    for (const std::string& image : images) {
      auto one = co_await deleteImageAndFiles(*context, image, user.Id);
      if (!one) co_return co_await failureAnswer(w, one.error());
      deleted += *one;
    }
    json::Encoder out;
    out.beginObject();
    out.key("deleted");
    out.integer(deleted);
    out.endObject();
    co_return co_await answerDone(w, r, "/me/images/", std::move(out).finish());
  }

  // A body that could not be read has no action and ends here as well.
  if (action != "add") {
    (co_await returnError(w, 400, "Bad Request")).value();
    co_return;
  }
  // Albums belong to callers with an identity alone.
  if (user.Id.empty()) {
    w.writeHeader(404);
    (co_await w.send("Album not found")).value();
    co_return;
  }
  pg::Database& database = *context->Database;
  std::string albumId(fields.get("album"));
  if (albumId.empty()) {
    auto created = co_await createAlbum(database, user.Id, std::string(fields.get("title")), "");
    if (!created) co_return co_await failureAnswer(w, created.error());
    // From here on a new album and a named one take the same path.
    albumId = std::move(*created);
  }
  // A named plan: GCC 12 mishandles a temporary converted to a parameter inside co_await.
  EntryPlan plan = [images](const EditableAlbum& album) -> std::optional<EntryChange> {
    // Order repeats the entries as they stand and Added takes only what is missing: a, b in the
    // album and b, c selected gives Order a, b and Added c. If all are there already, nullopt asks
    // for no change.
    EntryChange change;
    if (album.Album.Images)
      for (const AlbumImage& entry : *album.Album.Images) change.Order.push_back(entry.Id);
    for (const std::string& id : images)
      if (std::find(change.Order.begin(), change.Order.end(), id) == change.Order.end()) change.Added.push_back(id);
    if (change.Added.empty()) return std::nullopt;
    return change;
  };
  auto changed = co_await changeEntries(database, albumId, user.Id, std::move(plan));
  if (!changed) co_return co_await failureAnswer(w, changed.error());
  // An album id from the form was not looked up beforehand, so one that yields no album for this
  // caller is first noticed here.
  if (!*changed) {
    w.writeHeader(404);
    (co_await w.send("Album not found")).value();
    co_return;
  }
  // The image page's "Add to album" comes back to the image; the list goes on to the album.
  std::string target = editorPath(albumId);
  // The plan took a copy of images, so the list is still whole here. Of several images the first
  // is the one returned to.
  if (fields.get("return") == "image" && !images.empty()) target = "/i/" + http::encodePath(images.front());
  co_await answerDone(w, r, std::move(target), albumJson(**changed));
}

}  // namespace

http::Handler pageBatch(PageContext context) { return makePage(std::move(context), serve); }

}  // namespace tavo::service
