#pragma once
// A file created under a fresh name beside its final place and renamed over it once complete, so
// a reader of the final name sees either nothing or the whole file. Removed when not committed.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::worker {

class TemporaryFile {
 public:
  // A new file "<folder>/<prefix>XXXXXX" with mode 0644, opened for writing.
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
  std::string path_;
  bool committed_ = false;
};

// "<folder>/<name>", or the name alone for the empty folder (the working directory).
std::string joinPath(const std::string& folder, std::string_view name);

}  // namespace tavo::worker
