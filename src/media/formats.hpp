#pragma once
// One reader per container format, each given a source whose first bytes carry its signature.

#include "base/error.hpp"
#include "media/byte_source.hpp"
#include "media/dimensions.hpp"

namespace tavo::media::detail {

Expected<Dimensions> readPng(ByteSource& source);
Expected<Dimensions> readJpeg(ByteSource& source);
Expected<Dimensions> readWebp(ByteSource& source);
Expected<Dimensions> readGif(ByteSource& source);
// AVIF and HEIF: ISO base media files, told apart by their brands.
Expected<Dimensions> readIsoMedia(ByteSource& source);

}  // namespace tavo::media::detail
