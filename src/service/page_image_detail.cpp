#include "service/page_image_detail.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "base/file_descriptor.hpp"
#include "base/log.hpp"
#include "http/cross_site.hpp"
#include "http/form.hpp"
#include "http/path.hpp"
#include "http/router.hpp"
#include "service/catalogue.hpp"
#include "service/processed_files.hpp"
#include "service/template_data.hpp"
#include "service/util.hpp"

namespace tavo::service {
namespace {

namespace asio = boost::asio;

// Logs the failure (without a line break, as the operators' tools expect) and answers 500. The
// message may quote what the request sent, so its control bytes go out escaped.
asio::awaitable<void> errorAnswer(http::ResponseWriter& w, const Error& failure) {
  log::out(fmt::format("An error occured: {}", log::escape(failure.message)));
  (co_await returnError(w, 500, "Internal Server Error")).value();
}

// Removes the processed file of every configured size, in order. Missing files are passed
// over; the first other failure stops the removal.
Expected<void> removeProcessedFiles(const Config& config, const std::string& id) {
  for (const SizeDefinition& size : config.Sizes) {
    std::string path = http::joinPath(config.TargetFolder, id + size.Suffix);
    // remove(3), not unlink(2): an empty folder in a file's place goes as well.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
      return Error{fmt::format("remove {}: {}", path, systemMessage(errno))};
  }
  return {};
}

asio::awaitable<void> serve(std::shared_ptr<const PageContext> context, http::ResponseWriter& w, http::Request& r) {
  const UserInfo user = parseUser(r, *context->TrustedProxies);
  const std::string id = lastPathElement(r.path);

  auto found = co_await selectImage(*context->Database, id);
  if (!found) co_return co_await errorAnswer(w, found.error());
  if (!*found) {
    (co_await returnError(w, 404, "Image Not Found")).value();
    co_return;
  }
  const Image& image = (*found)->Image;
  const bool isMine = (*found)->Owner == user.Id;

  // The fields come from the body alone; one that cannot be read counts as no fields.
  auto form = co_await http::readForm(r);
  const http::FormValues fields = form ? std::move(*form) : http::FormValues();
  const std::string_view action = fields.get("action");

  if (action == "delete" || action == "update") {
    if (http::isCrossSite(r)) {
      (co_await returnError(w, 403, "Forbidden")).value();
      co_return;
    }
  }

  if (action == "delete") {
    auto deleted = co_await deleteImageAndFiles(*context, image.Id, user.Id);
    if (!deleted) co_return co_await errorAnswer(w, deleted.error());
    (co_await http::redirect(w, r, "/me/images", 302)).value();
    co_return;
  }

  if (action == "update") {
    auto updated = co_await updateImage(*context->Database, std::string(fields.get("title")),
                                        std::string(fields.get("description")), image.Id, user.Id);
    if (!updated) co_return co_await errorAnswer(w, updated.error());
    if (fields.get("from_js") == "true") {
      (co_await returnJson(w, true)).value();
    } else {
      // Relative to the page itself: "/i/abc" comes back to "abc", the same page. The path is
      // the client's text, so it goes in as a reference that cannot name a scheme or a host.
      (co_await http::redirect(w, r, http::relativeReference(r.path), 302)).value();
    }
    co_return;
  }

  ImageDetailData data{
      user, image, isMine,
      findProcessedFiles(*context->Config, *context->ImageFiles, image.Id, image.CreatedAt, nowLocal())};
  ImageAlbums shown;
  // The albums holding it are the owner's: an image is only ever added by its owner.
  auto albums = co_await selectImageAlbums(*context->Database, image.Id, (*found)->Owner);
  if (!albums) co_return co_await errorAnswer(w, albums.error());
  shown.Albums = std::move(*albums);
  if (isMine && !user.Id.empty()) {
    auto mine = co_await selectOwnerAlbums(*context->Database, user.Id);
    if (!mine) co_return co_await errorAnswer(w, mine.error());
    for (AlbumSummary& album : *mine) {
      const bool holds = std::any_of(shown.Albums.begin(), shown.Albums.end(),
                                     [&](const AlbumSummary& a) { return a.Album.Id == album.Album.Id; });
      if (!holds) shown.AlbumChoices.push_back(std::move(album));
    }
  }
  (co_await formatTemplate(w, *context, "image_detail.html", toValue(data, std::move(shown)))).value();
}

}  // namespace

http::Handler pageImageDetail(PageContext context) { return makePage(std::move(context), serve); }

asio::awaitable<Expected<std::int64_t>> deleteImageAndFiles(const PageContext& context, std::string id,
                                                            std::string owner) {
  auto deleted = co_await deleteImage(*context.Database, id, std::move(owner));
  if (!deleted) co_return deleted.error();
  if (*deleted > 0) {
    if (auto removed = removeProcessedFiles(*context.Config, id); !removed) co_return removed.error();
  }
  co_return *deleted;
}

}  // namespace tavo::service
