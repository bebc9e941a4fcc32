#pragma once
// Image ids: six characters of the URL-safe base64 alphabet over 32 random bits. The id is the
// image's only name (its row, its source file, its processed files), so a task whose id has any
// other shape could point the backend at another path.

#include <string>
#include <string_view>

namespace tavo::core {

// Six characters of unpadded base64url over 4 bytes from the system's secure random source; the
// sixth is always one of A, Q, g or w. When the source fails, aborts the request (no id may come
// from bytes the source did not fill). Safe to call from several threads at once.
std::string generateId();

// Whether `id` has the shape of an image id: exactly six characters of A-Z, a-z, 0-9, "-", "_".
bool isImageId(std::string_view id);

}  // namespace tavo::core
