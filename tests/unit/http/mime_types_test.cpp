/*
 * Checks typeByExtension against a fixed table of extensions and the exact media type expected for
 * each, charset included. One test walks the table, and an empty expected string stands for an
 * extension without a type, so a new case needs no more than a new row.
 */
#include "http/mime_types.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tavo::http {
namespace {

struct Case {
  std::string_view extension;
  std::string_view expected;
};

// The views point at string literals, which last for the whole run, so the table can be constexpr.
constexpr Case kCases[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".avif", "image/avif"},
    {".txt", "text/plain; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".map", "application/json"},
    {".mp4", "video/mp4"},
    // Upper and mixed case fall back to the lower-case entry.
    {".CSS", "text/css; charset=utf-8"},
    {".JPG", "image/jpeg"},
    {".Html", "text/html; charset=utf-8"},
    {".WOFF2", "font/woff2"},
    // Unknown: no dot, empty, near misses, compound and non-ASCII extensions.
    {"css", ""},
    {"", ""},
    {".", ""},
    {".cs", ""},
    {".csss", ""},
    {".css ", ""},
    {"..css", ""},
    {".tar.gz", ""},
    {".exe", ""},
    {".\xC3\x89PS", ""},
};

TEST(MimeTypes, TypeByExtension) {
  for (const Case& c : kCases) {
    // The quotes in the message make a trailing space, as in ".css ", visible when a row fails.
    EXPECT_EQ(typeByExtension(c.extension), c.expected) << "extension \"" << c.extension << "\"";
  }
}

}  // namespace
}  // namespace tavo::http
