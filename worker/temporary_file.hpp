#pragma once
// A file created under a fresh name beside its final place and renamed over it once complete, so
// a reader of the final name sees either nothing or the whole file. Removed when not committed.
// While it is being written the file holds an exclusive flock, so that a worker starting beside
// this one can tell a file in progress from one that a killed worker left behind.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::worker {

class TemporaryFile {
 public:
  // A new file "<folder>/<prefix>XXXXXX" with mode 0644, opened for writing and locked.
  static Expected<TemporaryFile> create(const std::string& folder, std::string_view prefix);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int descriptor() const noexcept { return descriptor_; }
  const std::string& path() const noexcept { return path_; }

  // Closes the file and renames it to `finalPath`, replacing what is there. After a failure the
  // temporary file is still removed by the destructor.
  Expected<void> commit(const std::string& finalPath);

 private:
  TemporaryFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

  int descriptor_ = -1;
  // A second descriptor of the same open file, holding the lock past the close of the first,
  // which commit() needs to see fail, until the rename is done.
  int lock_ = -1;
  std::string path_;
  bool committed_ = false;
};

// Whether the file at `path` is locked as a TemporaryFile in progress locks it. A file that cannot
// be opened counts as locked: it is not to be touched.
bool lockedByWriter(const std::string& path);

// "<folder>/<name>", or the name alone for the empty folder (the working directory).
std::string joinPath(const std::string& folder, std::string_view name);

}  // namespace tavo::worker
