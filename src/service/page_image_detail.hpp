#pragma once

#include "http/handler.hpp"
#include "service/page_context.hpp"

namespace tavo::service {

// "/i/<id>" (prefix removed): the image's page, and for its owner the "update" and "delete"
// actions posted from it.
http::Handler pageImageDetail(PageContext context);

}  // namespace tavo::service
