/*
 * Derives an image's processing state from files on disk. findProcessedFiles looks up one file per
 * configured size, then passes the list to processingState, which judges by position in it. The
 * caller supplies the upload time, which sourceFileTime can read from the source file.
 */
#include "service/processed_files.hpp"

#include <sys/stat.h>

#include "http/path.hpp"
#include "media/dimensions_cache.hpp"

namespace tavo::service {

std::string_view stateName(ProcessingState state) noexcept {
  switch (state) {
    case ProcessingState::processed: return "processed";
    case ProcessingState::pending: return "pending";
    case ProcessingState::failed: return "failed";
  }
  return "";
}

ProcessingState processingState(const std::vector<ProcessedFile>& files, const std::optional<Timestamp>& uploadedAt,
                                const Timestamp& now) {
  // The empty test must come first, since front() on an empty vector is undefined.
  if (files.empty() || files.front().Exists) return ProcessingState::processed;
  for (const ProcessedFile& file : files)
    if (file.Exists) return ProcessingState::failed;
  if (!uploadedAt) return ProcessingState::failed;
  // Either way: a clock set back since the upload must not keep an image waiting for ever.
  const auto age = now.seconds - uploadedAt->seconds;
  // Both bounds are strict and nanoseconds are ignored: 299 s is pending, 300 s failed; a stamp
  // 299 s ahead is still pending.
  const bool recent = age < kProcessingTime && age > -kProcessingTime;
  return recent ? ProcessingState::pending : ProcessingState::failed;
}

ProcessedImage findProcessedFiles(const core::Config& config, media::DimensionsCache& cache, std::string_view id,
                                  const std::optional<Timestamp>& uploadedAt, const Timestamp& now) {
  ProcessedImage image;
  image.Files.reserve(config.Sizes.size());
  for (const core::SizeDefinition& size : config.Sizes) {
    media::FileDimensions found = cache.find(http::joinPath(config.TargetFolder, std::string(id) + size.Suffix));
    std::optional<media::Dimensions> dimensions;
    if (found.dimensions) dimensions = *found.dimensions;
    // A file with unreadable dimensions still counts as existing, so it affects the state.
    image.Files.push_back(ProcessedFile{size.Suffix, size.Size, found.exists, dimensions});
  }
  image.State = processingState(image.Files, uploadedAt, now);
  return image;
}

std::optional<Timestamp> sourceFileTime(const core::Config& config, std::string_view id) {
  struct stat st {};
  // Any stat failure or a non-regular file gives nullopt, which processingState treats as failed
  // when no processed file exists.
  if (::stat(http::joinPath(config.SourceFolder, id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Timestamp t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
  t.nanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return t;
}

}  // namespace tavo::service
