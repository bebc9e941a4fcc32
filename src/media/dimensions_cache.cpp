/*
 * Answers from memory while a file's identity is unchanged, and otherwise reads its header. find()
 * stats the path and tries lookup(); on a miss it opens the file, reads it without the lock and
 * hands a settled result to store(). Two threads may therefore read the same file at once, and the
 * later store wins.
 */
#include "media/dimensions_cache.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_descriptor.hpp"

namespace tavo::media {

std::optional<Expected<Dimensions>> DimensionsCache::lookup(const std::string& path, const FileIdentity& identity) {
  Map dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  if (auto found = newer_.find(path); found != newer_.end()) {
    // No need to search older_ after a mismatch: a path is in one map at most.
    if (found->second.identity == identity) return found->second.dimensions;
    return std::nullopt;
  }
  auto found = older_.find(path);
  if (found == older_.end() || !(found->second.identity == identity)) return std::nullopt;
  Expected<Dimensions> dimensions = found->second.dimensions;
  Entry entry = std::move(found->second);
  older_.erase(found);
  // With generation_ 2, newer {a, b} and older {c}, adding d drops c and leaves older {a, b},
  // newer {d}.
  if (newer_.size() >= generation_) dropped = std::exchange(older_, std::exchange(newer_, {}));
  newer_.insert_or_assign(path, std::move(entry));
  return dimensions;
}

void DimensionsCache::store(const std::string& path, Entry entry) {
  Map dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  older_.erase(path);
  // Replacing an entry already in newer_ adds none, so it does not turn the generations over.
  if (newer_.size() >= generation_ && !newer_.contains(path))
    dropped = std::exchange(older_, std::exchange(newer_, {}));
  newer_.insert_or_assign(path, std::move(entry));
}

std::size_t DimensionsCache::size() {
  std::lock_guard lock(mutex_);
  return newer_.size() + older_.size();
}

FileDimensions DimensionsCache::find(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (auto known = lookup(path, FileIdentity::of(st))) return {true, std::move(*known)};

  const timespec readAt = FileIdentity::now();
  // O_NONBLOCK: should a FIFO take the file's place after the stat, opening it must not hang.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {true, Error{"open: " + systemMessage(errno)}};
  }
  // The path may name another file by now, so the identity is taken again from the descriptor that
  // is read.
  if (::fstat(fd.get(), &st) != 0) return {true, Error{"stat: " + systemMessage(errno)}};
  if (!S_ISREG(st.st_mode)) return {};
  Entry entry{FileIdentity::of(st), readDimensions(fd.get(), static_cast<std::uint64_t>(st.st_size))};
  // Copied before the entry is moved into the cache.
  FileDimensions answer{true, entry.dimensions};
  if (entry.identity.settled(readAt)) store(path, std::move(entry));
  return answer;
}

}  // namespace tavo::media
