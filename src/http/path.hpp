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

// A relative reference that names `path` (decoded text) from the folder it is resolved against:
// encodePath, and "./" in front when the result would otherwise read as an absolute path, a
// network path or a scheme (a leading "/", or a ":" before the first "/").
std::string relativeReference(std::string_view path);

// Percent-encodes every byte outside printable ASCII, as Location headers carry targets.
std::string escapeNonAscii(std::string_view text);

// Percent-encodes control bytes (0x00-0x1F, 0x7F), space and "\" in a target, leaving "%" and
// everything else as it is: a target is already a URL. A line break would end the header that
// carries it; URL parsers drop tabs and line breaks and read "\" as "/", so "\t/\t/x" or
// "\\x" would otherwise name the host "x".
std::string escapeTargetBytes(std::string_view target);

// The Location value of a target: escapeTargetBytes, and every byte outside ASCII percent-encoded.
// The result holds no byte below 0x21 and none above 0x7E.
std::string escapeLocation(std::string_view target);

}  // namespace tavo::http
