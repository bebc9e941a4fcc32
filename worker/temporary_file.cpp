#include "worker/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavo::worker {
namespace {

Error systemError(std::string_view what, const std::string& path, int error) {
  return makeError(std::string(what) + " " + path + ": " + std::strerror(error));
}

}  // namespace

std::string joinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

Expected<TemporaryFile> TemporaryFile::create(const std::string& folder, std::string_view prefix) {
  std::string path = joinPath(folder, std::string(prefix) + "XXXXXX");
  const int descriptor = ::mkostemp(path.data(), O_CLOEXEC);
  if (descriptor < 0) return systemError("create", path, errno);
  TemporaryFile file(descriptor, std::move(path));
  // mkstemp makes it private to us; the frontend, maybe another user, serves it.
  if (::fchmod(descriptor, 0644) != 0) return systemError("chmod", file.path_, errno);
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : descriptor_(other.descriptor_), path_(std::move(other.path_)), committed_(other.committed_) {
  other.descriptor_ = -1;
  other.committed_ = true;  // nothing left for the moved-from object to remove
}

TemporaryFile::~TemporaryFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
  if (!committed_) ::unlink(path_.c_str());
}

Expected<void> TemporaryFile::commit(const std::string& finalPath) {
  const int descriptor = descriptor_;
  descriptor_ = -1;
  // A failed close can mean lost writes (NFS, a full disk): the file is not complete.
  if (::close(descriptor) != 0) return systemError("close", path_, errno);
  if (std::rename(path_.c_str(), finalPath.c_str()) != 0) return systemError("rename to", finalPath, errno);
  committed_ = true;
  return {};
}

}  // namespace tavo::worker
