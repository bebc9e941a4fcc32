#pragma once
// Open regular files kept between requests, so that a file asked for again costs one stat(2)
// instead of open(2), fstat(2), a read of its first bytes to sniff its type, and close(2).
//
// A kept file is only ever given out for the file its path names at the moment of the look-up:
// every look-up stats the path, and the kept descriptor counts only while it is the very same
// file, unchanged (device, inode, size, modification and change time). A deleted path answers
// its stat's error at once; a file replaced by a rename, truncated or rewritten is opened anew.
// The inode number cannot pass to another file meanwhile: the open descriptor keeps it in use.
//
// One cache per thread, so no look-up waits on another thread. It holds a bounded number of
// descriptors (a share of the process's descriptor limit), drops the least recently used one
// first, and closes files nobody has asked for in two seconds, so a deleted file's space is not
// held for long and a quiet service holds none. A request keeps its file open until it is done
// with it, whatever the cache drops meanwhile.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>

#include "base/file_descriptor.hpp"

namespace tavo::http {

struct KeptFile {
  FileDescriptor fd;
  struct stat info {};          // as the descriptor's fstat found it when opened
  // The type its first bytes show, for the user that sniffs it first to fill in: the bytes are
  // those of the unchanged file.
  bool sniffed = false;
  std::string_view type;
  std::string lastModified;     // the HTTP-date of info's modification time, or empty for none
};

struct OpenFileResult {
  // The open regular file, or null: then `error` holds the errno of the failed stat, open or
  // read, or 0 for a name that is not a regular file (a folder, say), whose stat is in `info`.
  std::shared_ptr<KeptFile> file;
  struct stat info {};
  int error = 0;
};

// Stats `path` and answers with the open file it names now, from the cache or opened with
// `flags` (read-only ones). `executor` is the calling loop's: the sweep of idle files runs there,
// and keeps that loop busy while the cache holds files. Without `keepOpen` the file is opened for
// this request alone and nothing is kept: for loops that are run until their work is done.
OpenFileResult openRegularFile(const std::string& path, int flags, const boost::asio::any_io_executor& executor,
                               bool keepOpen);

// How many descriptors this thread's cache holds now.
std::size_t openFilesKept() noexcept;

}  // namespace tavo::http
