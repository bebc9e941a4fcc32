#pragma once
// Which file a path named when it was looked at, so that a cache can tell when to read it again.
//
// Device and inode tell a replacement by rename; size, modification and change time (to the
// nanosecond) tell an edit in place, and a chmod moves the change time. File times advance in
// coarse ticks, though, so a second same-size edit within one tick could leave every field
// equal: what a cache read from a file that changed less than kSettleTime before the read must
// not be kept (settled() says when it may).

#include <chrono>
#include <ctime>

#include <sys/stat.h>
#include <sys/types.h>

namespace tavo {

struct FileIdentity {
  // A generous bound on the tick of file times.
  static constexpr std::chrono::milliseconds kSettleTime{100};

  dev_t device{};
  ino_t inode{};
  off_t size{};
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& st) noexcept;

  bool operator==(const FileIdentity& other) const noexcept;

  // Whether the file's last change lies kSettleTime or more before `readAt` (a CLOCK_REALTIME
  // time taken before the file was read), so that any later change gets another change time.
  bool settled(const timespec& readAt) const noexcept;

  // The CLOCK_REALTIME time to pass to settled(): take it before reading the file.
  static timespec now() noexcept;
};

}  // namespace tavo
