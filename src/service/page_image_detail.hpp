#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "service/page_context.hpp"

namespace tavo::service {

// "/i/<id>" (prefix removed): the image's page, and for its owner the "update" and "delete"
// actions posted from it.
http::Handler pageImageDetail(PageContext context);

// The image page's delete: the owner's row, then the processed file of every configured size in
// order (missing files passed over, the first other failure stops there with the row already
// gone); nothing is touched when no row of this owner was deleted. The rows deleted (0 or 1).
// The context outlives the request (the handler holds it).
boost::asio::awaitable<Expected<std::int64_t>> deleteImageAndFiles(const PageContext& context, std::string id,
                                                                   std::string owner);

}  // namespace tavo::service
