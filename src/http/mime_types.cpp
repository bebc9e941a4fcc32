/*
 * Looks up a media type by scanning a constant table for the file name extension, ignoring ASCII
 * case.
 */
#include "http/mime_types.hpp"

#include <algorithm>
#include <iterator>

#include "base/ascii.hpp"

namespace tavo::http {
namespace {

struct Entry {
  // Both views point at string literals, so a type handed out by typeByExtension stays valid for
  // the whole run of the program.
  std::string_view extension;
  std::string_view type;
};

// Keys are lower case, so a case-insensitive match is the same as trying the extension as given
// and then lowered.
constexpr Entry kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

}  // namespace

// The dot is part of the key: ".CSS" finds the entry for ".css", while "css" finds nothing. An
// empty extension equals no key, so it gets the empty text as well.
std::string_view typeByExtension(std::string_view extension) noexcept {
  const auto entry = std::find_if(std::begin(kTypes), std::end(kTypes),
                                  [extension](const Entry& e) { return ascii::iequals(e.extension, extension); });
  return entry == std::end(kTypes) ? std::string_view{} : entry->type;
}

}  // namespace tavo::http
