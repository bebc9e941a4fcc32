#pragma once

#include "http/handler.hpp"
#include "service/page_context.hpp"

namespace tavo::service {

// "/me/albums/" and below (prefix removed): the caller's albums and the "create" form posted from
// them for the empty rest; any other rest goes to the album's editor (page_album_editor.hpp).
http::Handler pageAlbumList(PageContext context);

}  // namespace tavo::service
