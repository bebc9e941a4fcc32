#pragma once
// The bytes the format readers look at: a buffer or an open file, read in small pieces at any
// offset through one window of kWindow bytes. A piece outside the window moves the window there
// (for a file, one pread); the number of windows and of pieces is bounded, so no header can make
// a reader work long or read much, whatever its lengths claim. A buffer is windowed the same
// way, so that both give the same answers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/dimensions.hpp"

namespace tavo::media::detail {

class ByteSource {
 public:
  explicit ByteSource(std::span<const std::uint8_t> bytes) noexcept;
  ByteSource(int fd, std::uint64_t size) noexcept;

  std::uint64_t size() const noexcept { return size_; }

  // Exactly `length` bytes (at most kWindow) from `offset`, valid until the next call. Fails
  // when they lie past the end, when the window would move once too often, when the pieces are
  // used up, or when the file cannot be read.
  Expected<std::span<const std::uint8_t>> read(std::uint64_t offset, std::size_t length);

  Expected<std::uint8_t> u8(std::uint64_t offset);
  Expected<std::uint16_t> be16(std::uint64_t offset);
  Expected<std::uint32_t> be32(std::uint64_t offset);
  Expected<std::uint64_t> be64(std::uint64_t offset);
  Expected<std::uint16_t> le16(std::uint64_t offset);
  Expected<std::uint32_t> le24(std::uint64_t offset);
  Expected<std::uint32_t> le32(std::uint64_t offset);

 private:
  Expected<void> moveWindow(std::uint64_t offset, std::size_t length);

  // The `length` bytes at `offset`, decoded by `decode`: every fixed-width read above.
  template <class Decode>
  auto decoded(std::uint64_t offset, std::size_t length, Decode decode) -> Expected<decltype(decode({}))> {
    auto b = read(offset, length);
    if (!b) return b.error();
    return decode(*b);
  }

  const std::uint8_t* memory_ = nullptr;  // the whole buffer; null for a file
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> window_;  // a file's bytes from windowStart_
  std::uint64_t windowStart_ = 0;
  std::size_t windowLength_ = 0;
  int windows_ = 0;
  int steps_ = 0;
};

// Decoding integers from bytes already read.
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at = 0) noexcept {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at = 0) noexcept {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at = 0) noexcept {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at = 0) noexcept {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16;
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at = 0) noexcept {
  return le24(b, at) | std::uint32_t{b[at + 3]} << 24;
}

// Whether the bytes spell `text` (ASCII) from `at`.
inline bool spells(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) noexcept {
  if (at > b.size() || text.size() > b.size() - at) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (b[at + i] != static_cast<unsigned char>(text[i])) return false;
  return true;
}

// "PNG: " and the text: the message of a reader's failure.
Error formatError(std::string_view format, std::string_view text);

}  // namespace tavo::media::detail
