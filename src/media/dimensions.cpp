/*
 * Tells image formats apart by their leading bytes and hands the source to the matching reader.
 * Both readDimensions overloads build a ByteSource and share read(), so the signature check uses
 * up the first window and step of the reader's allowance.
 */
#include "media/dimensions.hpp"

#include <algorithm>

#include "media/byte_source.hpp"
#include "media/formats.hpp"

namespace tavo::media {
namespace {

using detail::ByteSource;
using detail::spells;

// The format's signature decides the reader; each reader checks the rest itself.
Expected<Dimensions> read(ByteSource& source) {
  if (source.size() == 0) return Error{"the file is empty"};
  // Twelve bytes reach the end of "WEBP" at offset 8; a shorter file gives a shorter head, on
  // which spells() answers false rather than reading past it.
  auto head = source.read(0, static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), 12)));
  if (!head) return head.error();
  if (spells(*head, 0, "\x89PNG\r\n\x1a\n")) return detail::readPng(source);
  if (spells(*head, 0, "\xFF\xD8\xFF")) return detail::readJpeg(source);
  if (spells(*head, 0, "GIF87a") || spells(*head, 0, "GIF89a")) return detail::readGif(source);
  // RIFF also wraps other kinds of file, such as WAV, so the type at offset 8 must match too.
  if (spells(*head, 0, "RIFF") && spells(*head, 8, "WEBP")) return detail::readWebp(source);
  if (spells(*head, 4, "ftyp")) return detail::readIsoMedia(source);
  return Error{"not an image of a known format"};
}

}  // namespace

std::string_view formatName(Format format) noexcept {
  switch (format) {
    case Format::png: return "PNG";
    case Format::jpeg: return "JPEG";
    case Format::webp: return "WebP";
    case Format::gif: return "GIF";
    case Format::avif: return "AVIF";
    case Format::heif: return "HEIF";
  }
  return "";
}

Expected<Dimensions> readDimensions(std::span<const std::uint8_t> bytes) {
  ByteSource source(bytes);
  return read(source);
}

Expected<Dimensions> readDimensions(int fd, std::uint64_t size) {
  ByteSource source(fd, size);
  return read(source);
}

}  // namespace tavo::media
