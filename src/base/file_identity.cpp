/*
 * Copies the identifying fields out of a stat result, compares them, and judges by the change time
 * whether a read can be kept. A caller takes now() first, then reads the file, then passes that
 * time to settled().
 */
#include "base/file_identity.hpp"

namespace tavo {
namespace {

bool before(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) noexcept {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& other) const noexcept {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

bool FileIdentity::settled(const timespec& readAt) const noexcept {
  constexpr auto settleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettleTime).count();
  // Seconds and nanoseconds are subtracted apart, so the nanoseconds can go negative and borrow a
  // second: 10 s + 50,000,000 ns less 100 ms gives -50,000,000 ns, then 9 s + 950,000,000 ns.
  timespec settledBefore{readAt.tv_sec - settleNs / 1'000'000'000, readAt.tv_nsec - settleNs % 1'000'000'000};
  if (settledBefore.tv_nsec < 0) {
    settledBefore.tv_nsec += 1'000'000'000;
    settledBefore.tv_sec -= 1;
  }
  return before(changed, settledBefore);
}

timespec FileIdentity::now() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

}  // namespace tavo
