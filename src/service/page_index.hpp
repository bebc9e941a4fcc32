#pragma once
// The handler for every path no other route takes: the site root, the favicons and the processed
// images by id, whatever extension the request puts on the name.

#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "service/page_context.hpp"

namespace tavo::service {

// "/" is answered 302 to "/me/images". "/favicon.ico", "/favicon.png" and "/favicon.svg" (this
// letter case only) go unchanged to the asset server; every other path is cut at its first "."
// and goes to the image server. Both get "Vary: Accept-Encoding" on whatever the file server
// answers, and "Cache-Control: public, max-age=31536000" on its successes, 304s and redirects;
// its error answers (4xx, 5xx) get "Cache-Control: no-store". Uses `Images` and `AssetServer`
// only.
http::Handler pageIndex(PageContext context);

// The part of `path` before its first ".", the whole path when it holds none: "/x.y/z" gives "/x".
std::string removeFileExtensions(std::string_view path);

}  // namespace tavo::service
