#pragma once

#include "http/handler.hpp"
#include "service/page_context.hpp"

namespace tavo::service {

// "/me/batch/": what the image list's multi-select posts. "delete" removes each selected image
// exactly as the image page's delete does; "add" puts them into one of the caller's albums, or
// into a new one. Anything but a POST is sent on to the list.
http::Handler pageBatch(PageContext context);

}  // namespace tavo::service
