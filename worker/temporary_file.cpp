#include "worker/temporary_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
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
  // The window between the creation and the lock is a few instructions; a sweep that falls into
  // it only makes this size fail at its rename.
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) return systemError("lock", file.path_, errno);
  file.lock_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (file.lock_ < 0) return systemError("dup", file.path_, errno);
  // mkstemp makes it private to us; the frontend, maybe another user, serves it.
  if (::fchmod(descriptor, 0644) != 0) return systemError("chmod", file.path_, errno);
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : descriptor_(other.descriptor_), lock_(other.lock_), path_(std::move(other.path_)), committed_(other.committed_) {
  other.descriptor_ = -1;
  other.lock_ = -1;
  other.committed_ = true;  // nothing left for the moved-from object to remove
}

TemporaryFile::~TemporaryFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
  if (!committed_) ::unlink(path_.c_str());
  if (lock_ >= 0) ::close(lock_);
}

Expected<void> TemporaryFile::commit(const std::string& finalPath) {
  const int descriptor = descriptor_;
  descriptor_ = -1;
  // A failed close can mean lost writes (NFS, a full disk): the file is not complete.
  if (::close(descriptor) != 0) return systemError("close", path_, errno);
  if (std::rename(path_.c_str(), finalPath.c_str()) != 0) return systemError("rename to", finalPath, errno);
  committed_ = true;
  ::close(lock_);
  lock_ = -1;
  return {};
}

bool lockedByWriter(const std::string& path) {
  // O_NONBLOCK: a FIFO of that name must not hang the sweep; O_NOFOLLOW: a link is not ours.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) return true;
  const bool locked = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
  ::close(descriptor);
  return locked;
}

}  // namespace tavo::worker
