#pragma once
// Content sniffing after the WHATWG MIME Sniffing standard: the rules for identifying an unknown
// MIME type with scriptable types (HTML, XML, PDF) sniffed, extended by fonts, archives and
// WebAssembly. Pure functions over bytes; safe to call from any thread.

#include <cstddef>
#include <span>
#include <string_view>

namespace tavo::http {

// Only this many leading bytes are ever looked at; later bytes change nothing.
inline constexpr std::size_t kSniffLength = 512;

// The media type of `data` as a static text, such as "image/png" or "text/plain; charset=utf-8";
// "application/octet-stream" when no signature matches and the bytes hold a binary data byte.
// Sniffs exactly the bytes given: a caller that pads a short file with zeros gets the type of the
// padded buffer (zeros are binary, so short text becomes "application/octet-stream").
std::string_view sniffContentType(std::span<const unsigned char> data) noexcept;
std::string_view sniffContentType(std::string_view data) noexcept;

}  // namespace tavo::http
