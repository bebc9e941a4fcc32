#include "media/formats.hpp"

namespace tavo::media::detail {

// The signature, then the IHDR chunk, which must come first: its length (13), its type, then
// width and height as 31-bit numbers.
Expected<Dimensions> readPng(ByteSource& source) {
  auto head = source.read(0, 24);
  if (!head) return formatError("PNG", head.error().message);
  if (be32(*head, 8) != 13 || !spells(*head, 12, "IHDR")) return formatError("PNG", "the first chunk is not IHDR");
  const std::uint32_t width = be32(*head, 16);
  const std::uint32_t height = be32(*head, 20);
  if (width == 0 || height == 0 || width > 0x7FFF'FFFF || height > 0x7FFF'FFFF)
    return formatError("PNG", "the size is out of range");
  return Dimensions{width, height, Format::png};
}

}  // namespace tavo::media::detail
