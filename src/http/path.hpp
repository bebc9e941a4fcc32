#pragma once
// Lexical path handling shared by the router, redirects and the file servers. Nothing here
// touches the file system.

#include <string>
#include <string_view>

namespace tavo::http {

// The shortest path equal to `path` by purely lexical processing: runs of "/" become one, "."
// elements go, ".." removes the element before it (and is dropped at the root of an absolute
// path). The empty path becomes ".". No trailing "/" is kept.
std::string cleanPath(std::string_view path);

// Request paths: empty becomes "/", a leading "/" is added, then cleanPath, keeping a trailing
// "/" when the input had one.
std::string cleanRequestPath(std::string_view path);

// Joins a folder and a name with one "/" and cleans the result; an empty folder gives the cleaned
// name alone.
std::string joinPath(std::string_view folder, std::string_view name);

// The folder part of a path up to and including its last "/" (empty when it holds none).
std::string_view pathFolder(std::string_view path) noexcept;

// Percent-encodes a decoded path the plain way: letters, digits, "-._~" and "$&+,/:;=@" stay,
// every other byte becomes %XX.
std::string encodePath(std::string_view path);

// Percent-encodes every byte outside printable ASCII, as Location headers carry targets.
std::string escapeNonAscii(std::string_view text);

// The five characters that matter in HTML text and attributes: & < > " '.
std::string escapeHtml(std::string_view text);

}  // namespace tavo::http
