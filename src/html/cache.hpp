#pragma once
// Prepared template sets kept between renders for as long as their files stay the same.
//
// Every load() stats each file of the set. When device, inode, size, modification time and
// change time (to the nanosecond) all match what was read last time, the prepared set is reused;
// otherwise the files are read, parsed and prepared anew, in order, and the first one that cannot
// be read or parsed ends the call with its failure. So an edit, a replacement by rename, a chmod
// (which moves the change time) and a deletion are all seen by the very next load().
//
// File times advance in coarse ticks, so a second same-size edit within one tick could leave
// every field equal. A set is therefore only served from memory once it has been read again,
// with every identity unchanged, kSettleTime or more after the read that first saw those
// identities ended: any edit that could share their times was made before that second read
// began. Until then each call reads the files anew. The window is measured on this process's
// monotonic clock, never by comparing file times with the wall clock: a file server whose clock
// runs ahead of this machine's would otherwise keep every set from being cached, and one whose
// clock runs behind would let a set be kept that a same-tick edit has already changed.
//
// Thread-safe: one cache serves every request thread. The lock is held only to look up or store
// an entry, never while a file is read or parsed.

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/file_identity.hpp"
#include "html/template_set.hpp"

namespace tavo::html {

class TemplateCache {
 public:
  static constexpr std::chrono::milliseconds kSettleTime = FileIdentity::kSettleTime;

  // With `enabled` false, every load() reads, parses and prepares the files anew.
  explicit TemplateCache(bool enabled = true) : enabled_(enabled) {}

  // The set made of the files at `paths`, in order, prepared for `root`. Each file is the
  // template named by its file name (what follows the last "/"); messages name the path as
  // given: "open templates/_footer.html: no such file or directory".
  Expected<std::shared_ptr<const TemplateSet>> load(std::span<const std::string> paths, std::string_view root);

 private:
  struct Entry;

  // Reads and prepares the set; `entry` gets what was read, and whether it may be served from
  // memory from now on, judged against `previous` (the entry the cache held, or null).
  Expected<std::shared_ptr<const TemplateSet>> read(std::span<const std::string> paths, std::string_view root,
                                                    const Entry* previous, std::shared_ptr<const Entry>& entry) const;

  const bool enabled_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace tavo::html
