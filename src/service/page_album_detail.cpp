/*
 * Answers the page of one album. The last path element is the id; the album row decides between a
 * 404 and the page, and a second statement brings the entries, whose processed files are looked up
 * before the template is filled. Ownership only sets a flag for the template.
 */
#include "service/page_album_detail.hpp"

#include "service/catalogue.hpp"
#include "service/processed_files.hpp"
#include "service/template_data.hpp"
#include "service/util.hpp"

namespace tavo::service {
namespace {

boost::asio::awaitable<void> serve(std::shared_ptr<const PageContext> context, http::ResponseWriter& w,
                                   http::Request& r) {
  AlbumDetailData data;
  data.User = parseUser(r, *context->TrustedProxies);
  const std::string albumId = lastPathElement(r.path);

  auto album = (co_await selectAlbum(*context->Database, albumId)).value();
  if (!album) {
    w.writeHeader(404);
    (co_await w.send("Album not found")).value();
    co_return;
  }
  data.Album = std::move(album->Album);
  data.IsMine = album->Owner == data.User.Id;
  // Must follow the move above, which replaces the whole album, Images included.
  data.Album.Images = (co_await selectAlbumImages(*context->Database, albumId)).value();
  if (data.Album.Images) {
    // Taken once, so all entries are looked up against the same moment.
    const Timestamp now = nowLocal();
    const Config& config = *context->Config;
    // Processed runs parallel to Images: one element per entry, in the same order.
    data.Processed.reserve(data.Album.Images->size());
    // Entries carry no upload time: the source file's stands for it.
    for (const AlbumImage& entry : *data.Album.Images)
      data.Processed.push_back(
          findProcessedFiles(config, *context->ImageFiles, entry.Id, sourceFileTime(config, entry.Id), now));
  }
  (co_await formatTemplate(w, *context, "album_detail.html", toValue(std::move(data)))).value();
}

}  // namespace

http::Handler pageAlbumDetail(PageContext context) { return makePage(std::move(context), serve); }

}  // namespace tavo::service
