#pragma once

#include "http/handler.hpp"
#include "service/page_context.hpp"

namespace tavo::service {

// "/me/albums/<id>" (prefix "/me/albums/" removed): the owner's editor of one album, and the
// changes posted from it. Anyone but the owner (the empty identity included) gets 404.
http::Handler pageAlbumEditor(PageContext context);

}  // namespace tavo::service
