#pragma once
// What the target folder holds of one image: the processed file of each configured size, with
// the pixel size read from the file itself, and what those files say about its processing.
//
// The backend's results are not stored, so whether processing failed is read from the files:
//   - the first size's file is there: the image is processed (later sizes may still be missing);
//   - it is missing but a later size's file is there: the backend went past it, so it failed;
//   - none is there: the image waits for the backend while its upload is less than
//     kProcessingTime old, and has failed after that.
// The upload's time is the image's CreatedAt; album entries carry none, so theirs is the
// modification time of the source file, and an entry without a source file cannot be processed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "core/config.hpp"
#include "media/dimensions.hpp"

namespace tavo::media {
class DimensionsCache;
}

namespace tavo::service {

// How long after its upload an image without files still counts as waiting for the backend:
// far longer than processing takes, short enough that a failure shows while the user is there.
inline constexpr std::chrono::minutes kProcessingTime{5};

struct ProcessedFile {
  std::string Suffix;
  core::Size Size;  // as configured: the box the backend fits the image into
  bool Exists = false;
  std::optional<media::Dimensions> Dimensions;  // when the file's header could be read
};

enum class ProcessingState { processed, pending, failed };

// "processed", "pending", "failed": the names the templates compare with.
std::string_view stateName(ProcessingState state) noexcept;

struct ProcessedImage {
  std::vector<ProcessedFile> Files;  // one per configured size, in the configured order
  ProcessingState State = ProcessingState::pending;
};

// The rule above, over the files of one image. With no sizes configured there is nothing to
// wait for: processed.
ProcessingState processingState(const std::vector<ProcessedFile>& files, const std::optional<Timestamp>& uploadedAt,
                                const Timestamp& now);

// Looks up the file of every configured size of the image through the cache.
ProcessedImage findProcessedFiles(const core::Config& config, media::DimensionsCache& cache, std::string_view id,
                                  const std::optional<Timestamp>& uploadedAt, const Timestamp& now);

// When the image's source file was last written, or nullopt when there is no such file.
std::optional<Timestamp> sourceFileTime(const core::Config& config, std::string_view id);

}  // namespace tavo::service
