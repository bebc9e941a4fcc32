#pragma once

#include "http/handler.hpp"
#include "service/page_context.hpp"

namespace tavo::service {

// "/me/images/": the caller's own images, newest first, whatever the method, path below or query.
http::Handler pageImageList(PageContext context);

}  // namespace tavo::service
