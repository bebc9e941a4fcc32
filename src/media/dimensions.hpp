#pragma once
// The pixel size of an image file, read from its header alone: PNG, JPEG, WebP, GIF, and AVIF
// or HEIF (ISO base media files). Nothing is decoded.
//
// The size is the one a browser lays the image out at: a JPEG's Exif orientation and a HEIF
// item's rotation (irot) that turn it a quarter swap width and height. A HEIF clean aperture
// (clap) crop is not applied.
//
// The bytes are untrusted: every length and offset is checked against the data and the box or
// segment it lies in, and the work is bounded. At most kMaxWindows windows of kWindow bytes are
// read (from anywhere in the file: a JPEG's metadata segments are skipped, not read) and at most
// kMaxSteps pieces looked at; a header that needs more fails. Failures are values with a message
// ("JPEG: a segment runs past the end of the data").

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace tavo::media {

enum class Format : std::uint8_t { png, jpeg, webp, gif, avif, heif };

// "PNG", "JPEG", "WebP", "GIF", "AVIF", "HEIF": the names people know the formats by.
std::string_view formatName(Format format) noexcept;

struct Dimensions {
  std::uint32_t width = 0;  // both at least 1
  std::uint32_t height = 0;
  Format format = Format::png;

  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

inline constexpr std::size_t kWindow = 64 * 1024;
inline constexpr int kMaxWindows = 8;
inline constexpr int kMaxSteps = 100'000;

// The dimensions of the image whose file these bytes are (the whole file, or as much of its
// start as the header needs).
Expected<Dimensions> readDimensions(std::span<const std::uint8_t> bytes);

// The same, read with pread(2) from the open file `fd` of `size` bytes (its offset is left as
// it is). A read failure is a failure of the call; bytes past `size` count as absent.
Expected<Dimensions> readDimensions(int fd, std::uint64_t size);

}  // namespace tavo::media
