/*
 * Serves a prepared template set from memory or builds it from its files. load() looks the entry
 * up under the mutex, compares the current stat of each path with the identities stored in it, and
 * returns the held set only when the entry is settled. Otherwise read() builds a new set without
 * the lock, and load() then stores the new entry or drops the old one. An entry is not changed
 * once stored, so threads can share it.
 */
#include "html/cache.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_descriptor.hpp"
#include "base/system_call.hpp"

namespace tavo::html {

// `files` runs parallel to the paths in the key, so load() can compare them index by index.
struct TemplateCache::Entry {
  std::vector<FileIdentity> files;
  std::shared_ptr<const TemplateSet> set;
  // When the first read that saw these identities had ended.
  std::chrono::steady_clock::time_point firstSeen;
  bool settled = false;  // served from memory while the identities stay the same
};

namespace {

std::string keyOf(std::span<const std::string> paths, std::string_view root) {
  std::string key(root);
  // The NUL keeps neighbouring names apart: root "a" with path "bc" and root "ab" with path "c"
  // get different keys, and no path that open() can name contains one.
  for (const std::string& path : paths) key.append(1, '\0').append(path);
  return key;
}

std::string_view fileName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Expected<std::shared_ptr<const TemplateSet>> TemplateCache::load(std::span<const std::string> paths,
                                                                 std::string_view root) {
  std::shared_ptr<const Entry> entry;
  if (!enabled_) return read(paths, root, nullptr, entry);
  std::string key = keyOf(paths, root);
  {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) entry = found->second;
  }
  if (entry && entry->files.size() == paths.size()) {
    bool same = true;
    for (std::size_t i = 0; i < paths.size() && same; ++i) {
      struct stat st {};
      same = ::stat(paths[i].c_str(), &st) == 0 && FileIdentity::of(st) == entry->files[i];
    }
    if (same && entry->settled) return entry->set;
  }
  // The move leaves `entry` null, so after a failed read it is still null and the old entry is
  // erased below; `previous` keeps the old one alive while the lock is not held.
  const std::shared_ptr<const Entry> previous = std::move(entry);
  Expected<std::shared_ptr<const TemplateSet>> set = read(paths, root, previous.get(), entry);
  std::lock_guard lock(mutex_);
  if (entry) {
    entries_.insert_or_assign(std::move(key), std::move(entry));
  } else {
    entries_.erase(key);
  }
  return set;
}

Expected<std::shared_ptr<const TemplateSet>> TemplateCache::read(std::span<const std::string> paths,
                                                                 std::string_view root, const Entry* previous,
                                                                 std::shared_ptr<const Entry>& entry) const {
  const auto readStarted = std::chrono::steady_clock::now();

  auto fresh = std::make_shared<Entry>();
  auto set = std::make_shared<TemplateSet>();
  std::string text;
  for (const std::string& path : paths) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return makeError("open " + path + ": " + systemMessage(errno));
    struct stat st {};
    // Asked of the open descriptor, not the path, so the identity belongs to the very file being
    // read even when the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return makeError("stat " + path + ": " + systemMessage(errno));
    text.clear();
    // Only a hint: the loop reads until end of file whatever the size said.
    if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
      ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
      if (n < 0) return makeError("read " + path + ": " + systemMessage(errno));
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    Expected<void> added = set->add(std::string(fileName(path)), text, path);
    if (!added) return added.error();
    fresh->files.push_back(FileIdentity::of(st));
  }
  Expected<void> prepared = set->prepare(root);
  if (!prepared) return prepared.error();
  fresh->set = set;
  if (previous != nullptr && previous->files == fresh->files) {
    // The same identities as before: settled once this read began a whole window after the
    // first one that saw them had ended.
    fresh->firstSeen = previous->firstSeen;
    fresh->settled = readStarted - previous->firstSeen >= kSettleTime;
  } else {
    fresh->firstSeen = std::chrono::steady_clock::now();
  }
  entry = std::move(fresh);
  return std::shared_ptr<const TemplateSet>(std::move(set));
}

}  // namespace tavo::html
