#include "service/page_index.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "http/router.hpp"

namespace tavo::service {
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 3> kFavicons = {"/favicon.ico", "/favicon.png", "/favicon.svg"};

// A file, its range, its revalidation or a redirect stays what it is for a year. An error does
// not: a missing image may be written a moment later, and a cached 404 would hide it.
void cacheControlFor(unsigned status, http::Headers& header) {
  header.set("Cache-Control", status >= 400 ? "no-store" : "public, max-age=31536000");
}

// The writer and the request belong to the connection loop and outlive the call; the context is
// held by this coroutine's own reference.
asio::awaitable<void> serveIndex(std::shared_ptr<const PageContext> context, http::ResponseWriter& w,
                                 http::Request& r) {
  if (r.path == "/") {
    (void)co_await http::redirect(w, r, "/me/images", 302);
    co_return;
  }
  w.header().set("Vary", "Accept-Encoding");
  // The file server picks the status, so the lifetime is chosen once it is known.
  w.beforeHeaders(cacheControlFor);
  if (std::find(kFavicons.begin(), kFavicons.end(), r.path) != kFavicons.end()) {
    co_await context->AssetServer(w, r);
    co_return;
  }
  r.path = removeFileExtensions(r.path);
  r.rawPath.clear();  // the spelling described the path before the cut
  co_await context->Images(w, r);
}

}  // namespace

std::string removeFileExtensions(std::string_view path) { return std::string(path.substr(0, path.find('.'))); }

http::Handler pageIndex(PageContext context) {
  auto shared = std::make_shared<const PageContext>(std::move(context));
  return [shared](http::ResponseWriter& w, http::Request& r) { return serveIndex(shared, w, r); };
}

}  // namespace tavo::service
