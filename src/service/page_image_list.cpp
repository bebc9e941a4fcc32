#include "service/page_image_list.hpp"

#include "service/catalogue.hpp"
#include "service/processed_files.hpp"
#include "service/template_data.hpp"
#include "service/util.hpp"

namespace tavo::service {
namespace {

boost::asio::awaitable<void> serve(std::shared_ptr<const PageContext> context, http::ResponseWriter& w,
                                   http::Request& r) {
  ImageListData data;
  data.User = parseUser(r, *context->TrustedProxies);
  // Any failure here aborts the request: value() throws.
  data.Images = (co_await selectOwnerImages(*context->Database, data.User.Id)).value();
  if (data.Images) {
    const Timestamp now = nowLocal();
    data.Processed.reserve(data.Images->size());
    for (const Image& image : *data.Images)
      data.Processed.push_back(
          findProcessedFiles(*context->Config, *context->ImageFiles, image.Id, image.CreatedAt, now));
  }
  // For adding the selected images to an album; the empty owner has none.
  data.Albums = (co_await selectOwnerAlbums(*context->Database, data.User.Id)).value();
  (co_await formatTemplate(w, *context, "image_list.html", toValue(std::move(data)))).value();
}

}  // namespace

http::Handler pageImageList(PageContext context) { return makePage(std::move(context), serve); }

}  // namespace tavo::service
