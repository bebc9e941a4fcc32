#pragma once

#include "http/request.hpp"

namespace tavo::http {

// Whether a browser sent this request from another site: "Sec-Fetch-Site: cross-site", or an
// Origin whose host (and port) differs from the request's Host. Requests without either header
// (non-browser clients) are not cross-site. An Origin of "null" names no host and so differs.
bool isCrossSite(const Request& request);

}  // namespace tavo::http
