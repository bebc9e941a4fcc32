#pragma once
// Where a browser goes when it follows a Location: the reference resolved against the page's URL
// the way a browser's URL parser does it (WHATWG URL), as far as that decides the origin.

#include <string>

namespace tavo::test {

// The origin ("scheme://host[:port]", lower case) that `location` resolves to against `base`, an
// absolute http URL (a request target as sent may follow it: bytes a URL may not hold are
// encoded, "\" read as "/"). Before resolving, the reference is treated as a browser treats it: C0
// control bytes and spaces at either end dropped, tabs and line breaks dropped everywhere, "\"
// read as "/", "http:" followed by a path read as relative, and another special scheme taking
// what follows its slashes as its host. A reference with any other scheme gives that scheme
// ("javascript:"), so it never equals the base's origin.
std::string resolvedOrigin(const std::string& base, const std::string& location);

// Whether every byte is printable ASCII other than "\" (0x21-0x7E): what a Location may hold.
bool plainLocationBytes(const std::string& location);

}  // namespace tavo::test
