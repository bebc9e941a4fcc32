#include "media/formats.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace tavo::media::detail {
namespace {

constexpr std::string_view kName = "JPEG";

// Start-of-frame markers: every coding process, not the huffman table (C4), the reserved JPG
// marker (C8) or the arithmetic conditioning (CC), which share the range.
bool isFrameHeader(std::uint8_t code) noexcept {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Markers that stand alone, without a length: TEM and the restart markers.
bool standsAlone(std::uint8_t code) noexcept { return code == 0x01 || (code >= 0xD0 && code <= 0xD7); }

// The orientation in an APP1 segment's Exif block (tag 0x0112 of the first IFD): nullopt when
// the segment is not Exif (XMP, say), 1 when it says nothing readable: a broken Exif block leaves
// the image upright, as browsers leave it. `start` and `length` are the segment's data after its
// length field.
std::optional<unsigned> exifOrientation(ByteSource& source, std::uint64_t start, std::uint64_t length) {
  constexpr unsigned kUpright = 1;
  if (length < 6) return std::nullopt;
  auto exif = source.read(start, 6);
  if (!exif || !spells(*exif, 0, std::string_view("Exif\0\0", 6))) return std::nullopt;
  if (length < 6 + 8) return kUpright;
  auto magic = source.read(start, 14);
  if (!magic) return kUpright;
  const bool little = spells(*magic, 6, "II");
  if (!little && !spells(*magic, 6, "MM")) return kUpright;
  auto u16 = [&](std::span<const std::uint8_t> b, std::size_t at) { return little ? le16(b, at) : be16(b, at); };
  auto u32 = [&](std::span<const std::uint8_t> b, std::size_t at) { return little ? le32(b, at) : be32(b, at); };
  if (u16(*magic, 8) != 42) return kUpright;

  const std::uint64_t tiff = start + 6;
  const std::uint64_t tiffLength = length - 6;
  const std::uint64_t ifd = u32(*magic, 10);
  if (ifd > tiffLength || tiffLength - ifd < 2) return kUpright;
  auto count = source.read(tiff + ifd, 2);
  if (!count) return kUpright;
  // Only the entries that lie inside the segment are looked at.
  const std::uint64_t entries = std::min<std::uint64_t>(u16(*count, 0), (tiffLength - ifd - 2) / 12);
  for (std::uint64_t i = 0; i < entries; ++i) {
    auto entry = source.read(tiff + ifd + 2 + 12 * i, 12);
    if (!entry) return kUpright;
    if (u16(*entry, 0) != 0x0112) continue;
    // A SHORT (type 3), one of it, held in the first two bytes of the value field.
    if (u16(*entry, 2) != 3 || u32(*entry, 4) != 1) return kUpright;
    const unsigned value = u16(*entry, 8);
    return value >= 1 && value <= 8 ? value : kUpright;
  }
  return kUpright;
}

}  // namespace

// Segments from the start of image on: each marker (0xFF, maybe padded with more 0xFF) and, for
// all but the standalone ones, a length that covers itself and the data. Metadata segments are
// skipped by their length, unread, until the frame header gives the size. The scan, the end of
// the image or a second start of image before it means there is no size to find.
Expected<Dimensions> readJpeg(ByteSource& source) {
  unsigned orientation = 1;
  bool exifSeen = false;
  std::uint64_t at = 2;
  for (;;) {
    auto first = source.u8(at);
    if (!first) return formatError(kName, first.error().message);
    if (*first != 0xFF) return formatError(kName, "a marker was expected");
    std::uint8_t code = 0xFF;
    while (code == 0xFF) {
      auto next = source.u8(++at);
      if (!next) return formatError(kName, next.error().message);
      code = *next;
    }
    ++at;
    if (code == 0x00) return formatError(kName, "a stuffed byte stands where a marker belongs");
    if (code == 0xD8) return formatError(kName, "a second start of image");
    if (code == 0xD9) return formatError(kName, "the image ends before its frame header");
    if (code == 0xDA) return formatError(kName, "the scan starts before a frame header");
    if (standsAlone(code)) continue;

    auto length = source.be16(at);
    if (!length) return formatError(kName, length.error().message);
    if (*length < 2) return formatError(kName, "a segment is shorter than its length field");
    if (*length > source.size() - at) return formatError(kName, "a segment runs past the end of the data");

    if (isFrameHeader(code)) {
      if (*length < 8) return formatError(kName, "the frame header is too short");
      auto frame = source.read(at + 2, 5);  // precision, height, width
      if (!frame) return formatError(kName, frame.error().message);
      std::uint32_t height = be16(*frame, 1);
      std::uint32_t width = be16(*frame, 3);
      // A height of 0 is given later by a DNL segment, after the first scan: too far to follow.
      if (width == 0 || height == 0) return formatError(kName, "the frame header gives no size");
      if (orientation >= 5) std::swap(width, height);  // turned a quarter, one way or the other
      return Dimensions{width, height, Format::jpeg};
    }
    if (code == 0xE1 && !exifSeen) {
      // The first APP1 that is Exif counts; an XMP APP1 before it is passed over.
      if (auto exif = exifOrientation(source, at + 2, *length - 2u)) {
        orientation = *exif;
        exifSeen = true;
      }
    }
    at += *length;
  }
}

}  // namespace tavo::media::detail
