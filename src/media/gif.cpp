#include "media/formats.hpp"

namespace tavo::media::detail {

// "GIF87a" or "GIF89a", then the logical screen's width and height: the size every frame is
// drawn into, and the one browsers lay the image out at.
Expected<Dimensions> readGif(ByteSource& source) {
  auto head = source.read(0, 10);
  if (!head) return formatError("GIF", head.error().message);
  const std::uint16_t width = le16(*head, 6);
  const std::uint16_t height = le16(*head, 8);
  if (width == 0 || height == 0) return formatError("GIF", "the size is out of range");
  return Dimensions{width, height, Format::gif};
}

}  // namespace tavo::media::detail
