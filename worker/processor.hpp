#pragma once
// One task's work: the source image, decoded once, written out in every configured size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "worker/settings.hpp"

namespace tavo::worker {

// The published error when processing itself failed, and for a task given up after its workers
// kept dying on it: the same answer, for the same reason seen from outside.
inline constexpr std::string_view cannotBeProcessed = "the image cannot be processed";

struct ProcessingOutcome {
  // Fixed texts for the published result: they never carry a path or a library's message.
  std::vector<std::string> errors;
  // The reasons behind the errors, one line each, for the worker's own log.
  std::vector<std::string> details;
  std::size_t sizesWritten = 0;

  bool succeeded() const { return errors.empty(); }
};

// Reads "<SourceFolder>/<id>" (a regular file; links are not followed) and writes
// "<TargetFolder>/<id><Suffix>" for each size: fitted inside Width x Height (0 leaves that side
// free) without enlarging, turned upright by its orientation tag, converted to sRGB from its
// embedded profile (CMYK and grey too; none means sRGB), metadata stripped, in the
// size's format ("jpeg"/"jpg", "png", "webp", "gif", "avif", "heif"/"heic"). A CompressionQuality
// of 0 and empty SamplingFactors leave those to the encoder. Each file is written under a
// temporary name and renamed into place. An id that is not an image id is refused before
// anything is opened. A size that fails does not stop the others. Never throws; libvips must
// have been started (Libvips::start). Safe to call from several threads at once for different
// ids.
ProcessingOutcome processImage(const Settings& settings, std::string_view id);

}  // namespace tavo::worker
