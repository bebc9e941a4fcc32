/*
 * Answers the caller's album list and the form that creates an album, and passes every longer path
 * to the album editor. Viewing needs no identity, creating does. A new album is made in two steps,
 * the album first and then its images through changeEntries, so the form is checked in full before
 * the first of them. A POST with another action, or with a body that cannot be read, just shows
 * the list.
 */
#include "service/page_album_list.hpp"

#include "http/cross_site.hpp"
#include "http/form.hpp"
#include "http/path.hpp"
#include "json/encoder.hpp"
#include "service/album_forms.hpp"
#include "service/catalogue.hpp"
#include "service/page_album_editor.hpp"
#include "service/processed_files.hpp"
#include "service/template_data.hpp"
#include "service/util.hpp"

namespace tavo::service {
namespace {

namespace asio = boost::asio;

// The context is the one the calling frame holds through its shared pointer for the whole request.
asio::awaitable<void> showList(const PageContext& context, http::ResponseWriter& w, UserInfo user) {
  AlbumListData data;
  data.User = std::move(user);
  auto albums = co_await selectOwnerAlbums(*context.Database, data.User.Id);
  if (!albums) co_return co_await failureAnswer(w, albums.error());
  data.Albums = std::move(*albums);
  const Config& config = *context.Config;
  const Timestamp now = nowLocal();
  // Covers runs parallel to Albums: an album without a cover still gets an empty record, or every
  // later cover would slip to the wrong album.
  for (const AlbumSummary& album : data.Albums)
    data.Covers.push_back(album.Cover.empty() ? ProcessedImage{}
                                              : findProcessedFiles(config, *context.ImageFiles, album.Cover,
                                                                   sourceFileTime(config, album.Cover), now));
  (co_await formatTemplate(w, context, "album_list.html", toValue(std::move(data)))).value();
}

asio::awaitable<void> serve(std::shared_ptr<const PageContext> context, http::ResponseWriter& w, http::Request& r) {
  const UserInfo user = parseUser(r, *context->TrustedProxies);
  if (r.method != "POST") co_return co_await showList(*context, w, user);
  if (http::isCrossSite(r) || user.Id.empty()) {
    (co_await returnError(w, 403, "Forbidden")).value();
    co_return;
  }
  auto form = co_await http::readForm(r);
  const http::FormValues fields = form ? std::move(*form) : http::FormValues();
  if (fields.get("action") != "create") co_return co_await showList(*context, w, user);
  const std::string_view title = fields.get("title");
  const std::string_view description = fields.get("description");
  const std::vector<std::string> images = distinctValues(fields, "image");
  bool plain = storable(title) && storable(description);
  // The images are checked along with the texts, before createAlbum runs, so a bad id cannot leave
  // an album behind.
  for (const std::string& image : images) plain = plain && storable(image);
  if (!plain) {
    (co_await returnError(w, 400, "Bad Request")).value();
    co_return;
  }

  pg::Database& database = *context->Database;
  auto created = co_await createAlbum(database, user.Id, std::string(title), std::string(description));
  if (!created) co_return co_await failureAnswer(w, created.error());
  const std::string id = std::move(*created);
  if (!images.empty()) {
    // Made a moment ago and not yet linked anywhere, but planned like any change all the same.
    // A named plan: GCC 12 mishandles a temporary converted to a parameter inside co_await.
    EntryPlan plan = [images](const EditableAlbum&) {
      // The album is new, so there is no order to keep and the argument goes unread: the images
      // all go in as added, in the form's order. The plan holds its own copy because the first
      // image is read again below for the target.
      return std::optional<EntryChange>(EntryChange{{}, {}, images});
    };
    auto added = co_await changeEntries(database, id, user.Id, std::move(plan));
    if (!added) co_return co_await failureAnswer(w, added.error());
  }
  std::string target = editorPath(id);
  // Only the first image can be returned to. Without images the editor stays the target, and the
  // JSON names the editor in both cases.
  if (fields.get("return") == "image" && !images.empty()) target = "/i/" + http::encodePath(images.front());
  json::Encoder out;
  out.beginObject();
  out.key("id");
  out.string(id);
  out.key("editor");
  out.string(editorPath(id));
  out.endObject();
  co_await answerDone(w, r, std::move(target), std::move(out).finish());
}

}  // namespace

http::Handler pageAlbumList(PageContext context) {
  // The context is copied here and moved on the next line; in the other order the list would be
  // built from a context already moved from.
  http::Handler list = makePage(context, serve);
  http::Handler editor = pageAlbumEditor(std::move(context));
  return [list = std::move(list), editor = std::move(editor)](http::ResponseWriter& w, http::Request& r) {
    // The path is what follows the prefix: "" is the list, "abc" the editor of album abc, whatever
    // the method.
    return r.path.empty() ? list(w, r) : editor(w, r);
  };
}

}  // namespace tavo::service
