#pragma once
// What the image files at given paths are, kept for as long as each file stays the same.
//
// Every find() stats the path. A regular file whose identity (device, inode, size, modification
// and change time) matches the one its entry was read from is answered from memory; any other is
// opened and its header read (readDimensions), so a replaced, edited or chmod-ed file is read
// again by the next find(). A file changed less than FileIdentity::kSettleTime before it was read
// is not kept, as file times tick coarsely. A failed read is kept like a size, by identity.
//
// Memory is bounded: entries live in two generations of at most kGeneration each (by default). A find that
// hits the older one moves the entry into the newer; when the newer fills, it becomes the older
// and the oldest entries go. So the entries in use stay, whatever number of paths is ever asked.
//
// Thread-safe: one cache serves every request thread. The lock is held only to look up or store
// an entry, never while a file is opened or read.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/file_identity.hpp"
#include "media/dimensions.hpp"

namespace tavo::media {

// What a path holds: no regular file (exists false), or one and what its header says.
struct FileDimensions {
  bool exists = false;
  Expected<Dimensions> dimensions = Error{"no file"};
};

class DimensionsCache {
 public:
  static constexpr std::size_t kGeneration = 16 * 1024;

  // `generation`: the entries of each generation (at least 1); a smaller one is for tests.
  explicit DimensionsCache(std::size_t generation = kGeneration) : generation_(generation > 0 ? generation : 1) {}

  FileDimensions find(const std::string& path);

  // Entries held now, for tests.
  std::size_t size();

 private:
  struct Entry {
    FileIdentity identity;
    Expected<Dimensions> dimensions;
  };

  std::optional<Expected<Dimensions>> lookup(const std::string& path, const FileIdentity& identity);
  void store(const std::string& path, Entry entry);

  using Map = std::unordered_map<std::string, Entry>;

  const std::size_t generation_;
  std::mutex mutex_;
  Map newer_;
  Map older_;
};

}  // namespace tavo::media
