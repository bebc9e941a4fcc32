/*
 * Clears a folder of abandoned temporary files in one pass over its entries. An entry must pass
 * the name test, then be a regular file, then be unlocked before it is unlinked. The name test
 * comes first because it needs no system call, so finished images cost little. An entry that fails
 * a step is skipped.
 */
#include "worker/stale_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "core/image_id.hpp"
#include "worker/temporary_file.hpp"

namespace tavo::worker {
namespace {

constexpr std::size_t idLength = 6;
constexpr std::size_t uniqueLength = 6;  // the XXXXXX of mkstemp

bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isTemporaryName(std::string_view name, const std::vector<core::SizeDefinition>& sizes) {
  // At least 14 characters, which keeps the subtractions and substr calls below in range; exactly
  // 14 leaves an empty suffix.
  if (name.size() < 1 + idLength + 1 + uniqueLength || name.front() != '.') return false;
  if (!core::isImageId(name.substr(1, idLength))) return false;
  const std::string_view unique = name.substr(name.size() - uniqueLength);
  for (char c : unique)
    if (!isAlphanumeric(c)) return false;
  if (name[name.size() - uniqueLength - 1] != '.') return false;
  // What lies between the id and the last dot: ".PoiAAA_s.jpg.a1B2c3" has 20 characters, so 20 -
  // 14 = 6 from index 7 give "_s.jpg".
  const std::string_view suffix = name.substr(1 + idLength, name.size() - (1 + idLength + 1 + uniqueLength));
  for (const core::SizeDefinition& size : sizes)
    if (size.Suffix == suffix) return true;
  return false;
}

std::vector<std::string> removeStaleTemporaryFiles(const core::Config& config) {
  std::vector<std::string> removed;
  // opendir fails on an empty path, so the working directory is spelled out.
  const std::string folder = config.TargetFolder.empty() ? "." : config.TargetFolder;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), &::closedir);
  if (!directory) return removed;
  // readdir, not a listing first: a target folder holds millions of files.
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name = entry->d_name;
    if (!isTemporaryName(name, config.Sizes)) continue;
    struct stat status {};
    if (::fstatat(::dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    const std::string path = joinPath(config.TargetFolder, name);
    if (lockedByWriter(path)) continue;
    if (::unlinkat(::dirfd(directory.get()), entry->d_name, 0) == 0) removed.emplace_back(name);
  }
  return removed;
}

}  // namespace tavo::worker
