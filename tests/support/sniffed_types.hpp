#pragma once
// Every type the content sniffer may answer, written out apart from the sniffer's own tables so
// that a type it starts to give by mistake shows up in the tests and the fuzz target alike.

#include <string_view>

namespace tavo::test {

// clang-format off
inline constexpr std::string_view kSniffedTypes[] = {
    "text/html; charset=utf-8",     "text/xml; charset=utf-8",      "text/plain; charset=utf-8",
    "application/octet-stream",     "application/pdf",              "application/postscript",
    "text/plain; charset=utf-16be", "text/plain; charset=utf-16le", "image/x-icon",
    "image/bmp",                    "image/gif",                    "image/webp",
    "image/png",                    "image/jpeg",                   "audio/aiff",
    "audio/mpeg",                   "application/ogg",              "audio/midi",
    "video/avi",                    "audio/wave",                   "video/mp4",
    "video/webm",                   "application/vnd.ms-fontobject", "font/ttf",
    "font/otf",                     "font/collection",              "font/woff",
    "font/woff2",                   "application/x-gzip",           "application/zip",
    "application/x-rar-compressed", "application/wasm",
};
// clang-format on

}  // namespace tavo::test
