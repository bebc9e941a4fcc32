#include "media/formats.hpp"

namespace tavo::media::detail {
namespace {

constexpr std::uint64_t kChunk = 12;    // the first chunk's header, after "RIFF", size, "WEBP"
constexpr std::uint64_t kPayload = 20;  // and its data

Expected<Dimensions> sized(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return formatError("WebP", "the size is out of range");
  return Dimensions{width, height, Format::webp};
}

}  // namespace

// The first chunk names the kind of file and carries its size: "VP8X" (extended: the canvas),
// "VP8 " (lossy: the key frame's header) or "VP8L" (lossless: the bitstream's header).
Expected<Dimensions> readWebp(ByteSource& source) {
  auto head = source.read(0, kPayload);
  if (!head) return formatError("WebP", head.error().message);
  const std::uint32_t chunkSize = le32(*head, kChunk + 4);
  if (spells(*head, kChunk, "VP8X")) {
    if (chunkSize < 10) return formatError("WebP", "the VP8X chunk is too short");
    auto canvas = source.read(kPayload + 4, 6);
    if (!canvas) return formatError("WebP", canvas.error().message);
    return sized(le24(*canvas, 0) + 1, le24(*canvas, 3) + 1);
  }
  if (spells(*head, kChunk, "VP8 ")) {
    if (chunkSize < 10) return formatError("WebP", "the VP8 chunk is too short");
    auto frame = source.read(kPayload, 10);
    if (!frame) return formatError("WebP", frame.error().message);
    if (((*frame)[0] & 1) != 0) return formatError("WebP", "the first frame is not a key frame");
    if ((*frame)[3] != 0x9D || (*frame)[4] != 0x01 || (*frame)[5] != 0x2A)
      return formatError("WebP", "the key frame has no start code");
    // The top two bits of each are an upscaling hint for the decoder, not part of the size.
    return sized(le16(*frame, 6) & 0x3FFFu, le16(*frame, 8) & 0x3FFFu);
  }
  if (spells(*head, kChunk, "VP8L")) {
    if (chunkSize < 5) return formatError("WebP", "the VP8L chunk is too short");
    auto stream = source.read(kPayload, 5);
    if (!stream) return formatError("WebP", stream.error().message);
    if ((*stream)[0] != 0x2F) return formatError("WebP", "the lossless stream has no signature");
    const std::uint32_t bits = le32(*stream, 1);
    if (bits >> 29 != 0) return formatError("WebP", "the lossless stream has an unknown version");
    return sized((bits & 0x3FFFu) + 1, ((bits >> 14) & 0x3FFFu) + 1);
  }
  return formatError("WebP", "the first chunk is not VP8X, VP8 or VP8L");
}

}  // namespace tavo::media::detail
