/*
 * Serves small reads at arbitrary offsets from one movable window, over a caller's buffer or a
 * file. The fixed-width reads pass through decoded() to read(), which counts the piece, checks its
 * range and calls moveWindow() when the window does not hold all of it. A buffer's window is only
 * a start and a length, while a file's is filled into window_.
 */
#include "media/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <unistd.h>

#include "base/file_descriptor.hpp"
#include "base/system_call.hpp"

namespace tavo::media::detail {

using Bytes = std::span<const std::uint8_t>;

Error formatError(std::string_view format, std::string_view text) {
  std::string message(format);
  message.append(": ").append(text);
  return Error{std::move(message)};
}

// The buffer is viewed, not copied, so it must outlive the source.
ByteSource::ByteSource(std::span<const std::uint8_t> bytes) noexcept : memory_(bytes.data()), size_(bytes.size()) {}

ByteSource::ByteSource(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}

Expected<void> ByteSource::moveWindow(std::uint64_t offset, std::size_t length) {
  // The ninth move fails, and as the count never goes back, so does every later one.
  if (++windows_ > kMaxWindows) return Error{"the header lies too far into the file"};
  // offset < size_ here, so what remains fits the window's size_t when it is smaller.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - offset));
  windowStart_ = offset;
  if (memory_ != nullptr) {
    windowLength_ = want;
    return {};
  }
  window_.resize(kWindow);
  std::size_t have = 0;
  // pread may return fewer bytes than asked, so it is repeated from where it stopped.
  while (have < want) {
    const ssize_t n = retryOnInterrupt(
        [&] { return ::pread(fd_, window_.data() + have, want - have, static_cast<off_t>(offset + have)); });
    if (n < 0) return Error{"read: " + systemMessage(errno)};
    if (n == 0) break;  // the file shrank since its size was taken
    have += static_cast<std::size_t>(n);
  }
  // A short window is kept, and the call fails only if the requested piece is not covered: 100
  // bytes suffice for a piece of 12.
  windowLength_ = have;
  if (have < length) return Error{"the data ends early"};
  return {};
}

Expected<std::span<const std::uint8_t>> ByteSource::read(std::uint64_t offset, std::size_t length) {
  if (++steps_ > kMaxSteps) return Error{"the header takes too many steps to read"};
  // Testing offset first keeps size_ - offset from wrapping, and offset + length, which could
  // overflow, is never formed. With size 100, 4 bytes at 96 pass and 5 fail.
  if (length == 0 || length > kWindow || offset >= size_ || length > size_ - offset)
    return Error{"the data ends early"};
  const bool inWindow = windows_ > 0 && offset >= windowStart_ && offset - windowStart_ <= windowLength_ &&
                        length <= windowLength_ - (offset - windowStart_);
  // A piece straddling the window's end moves it too: 4 bytes at 65534 of a first full window find
  // only 2 there, so the next window starts at 65534.
  if (!inWindow) {
    if (auto moved = moveWindow(offset, length); !moved) return moved.error();
  }
  const auto at = static_cast<std::size_t>(offset - windowStart_);
  const std::uint8_t* base = memory_ != nullptr ? memory_ + windowStart_ : window_.data();
  return std::span<const std::uint8_t>(base + at, length);
}

Expected<std::uint8_t> ByteSource::u8(std::uint64_t offset) {
  return decoded(offset, 1, [](Bytes b) { return b[0]; });
}
Expected<std::uint16_t> ByteSource::be16(std::uint64_t offset) {
  return decoded(offset, 2, [](Bytes b) { return detail::be16(b); });
}
Expected<std::uint32_t> ByteSource::be32(std::uint64_t offset) {
  return decoded(offset, 4, [](Bytes b) { return detail::be32(b); });
}
Expected<std::uint64_t> ByteSource::be64(std::uint64_t offset) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return decoded(offset, 8, [](Bytes b) { return std::uint64_t{detail::be32(b)} << 32 | detail::be32(b, 4); });
}
Expected<std::uint16_t> ByteSource::le16(std::uint64_t offset) {
  return decoded(offset, 2, [](Bytes b) { return detail::le16(b); });
}
Expected<std::uint32_t> ByteSource::le24(std::uint64_t offset) {
  return decoded(offset, 3, [](Bytes b) { return detail::le24(b); });
}
Expected<std::uint32_t> ByteSource::le32(std::uint64_t offset) {
  return decoded(offset, 4, [](Bytes b) { return detail::le32(b); });
}

}  // namespace tavo::media::detail
