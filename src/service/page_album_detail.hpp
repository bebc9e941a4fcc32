#pragma once

#include "http/handler.hpp"
#include "service/page_context.hpp"

namespace tavo::service {

// "/a/<id>" (prefix removed): one album with its images in position order.
http::Handler pageAlbumDetail(PageContext context);

}  // namespace tavo::service
