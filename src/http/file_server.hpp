#pragma once
// The static file server: answers a request with the file its path names under a root folder.
//
// - The path is cleaned as a rooted path before it is joined to the root, so no name leads above
//   the root. Names are opened as the operating system resolves them: a symbolic link inside the
//   root that points elsewhere is followed, since what lies in the root is the operator's own.
// - A path ending in "/index.html" is answered 301 "./"; a file asked with a trailing "/" 301
//   "../<name>". Folders as FileServerOptions::serveFolders says. These redirects are relative,
//   carry the query, and have no body.
// - Files: 200 with Content-Length, "Accept-Ranges: bytes" and Last-Modified (left out for an
//   unset or epoch time); conditional requests with the modification time, to the second, as the
//   only validator (304, 412); byte ranges with If-Range (206, multipart/byteranges, 416); the
//   media type by the name's extension, else sniffed from the first 512 bytes. The body goes
//   from the file to the socket with sendfile(2), never through user space.
// - Failures to open or inspect: 404 "404 page not found" (missing, not a folder, or a name
//   that is neither a regular file nor a folder), 403 "403 Forbidden", 500 "500 Internal Server
//   Error", as plain text; headers set before the file server ran stay.
//
// Regular files are kept open between requests (open_file_cache.hpp) and served only while their
// path still names them unchanged: a deleted file is answered 404 at once.

#include <string>

#include "http/handler.hpp"

namespace tavo::http {

struct FileServerOptions {
  // On: a folder asked without its trailing "/" is answered 301 "<name>/", one holding a regular
  // file "index.html" with that file, any other with an HTML listing sorted by name. Off: every
  // folder, the root included, is answered 404 like a missing file, so a store of files shows
  // nothing of how it is laid out.
  bool serveFolders = false;
  // On: regular files stay open between requests (open_file_cache.hpp), swept every second on the
  // loop that served them, so only for loops that run for the process's life. Off: each request
  // opens its file and closes it when done.
  bool keepFilesOpen = false;
};

// A handler serving files below `root`; an empty root is the working directory.
Handler fileServer(std::string root, FileServerOptions options = {});

}  // namespace tavo::http
