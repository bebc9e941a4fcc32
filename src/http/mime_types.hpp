#pragma once
// Media types of file name extensions, from a fixed table built into the program.

#include <string_view>

namespace tavo::http {

// The media type for `extension`, dot included (".css"), matched exactly and then in ASCII lower
// case; the empty text for an extension the table does not hold.
std::string_view typeByExtension(std::string_view extension) noexcept;

}  // namespace tavo::http
