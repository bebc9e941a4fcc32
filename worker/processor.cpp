#include "worker/processor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include <vips/vips8>

#include "base/ascii.hpp"
#include "core/image_id.hpp"
#include "worker/libvips.hpp"
#include "worker/temporary_file.hpp"

namespace tavo::worker {
namespace {

using vips::VImage;

enum class Codec { jpeg, png, webp, gif, heif };

struct Encoding {
  Codec codec;
  const char* saver;  // operation nickname, to ask libvips whether it has it
  VipsForeignHeifCompression compression = VIPS_FOREIGN_HEIF_COMPRESSION_HEVC;
};

std::optional<Encoding> encodingFor(std::string_view format) {
  struct Name {
    const char* name;
    Encoding encoding;
  };
  static constexpr Name names[] = {
      {"jpeg", {Codec::jpeg, "jpegsave_target"}},
      {"jpg", {Codec::jpeg, "jpegsave_target"}},
      {"png", {Codec::png, "pngsave_target"}},
      {"webp", {Codec::webp, "webpsave_target"}},
      {"gif", {Codec::gif, "gifsave_target"}},
      {"avif", {Codec::heif, "heifsave_target", VIPS_FOREIGN_HEIF_COMPRESSION_AV1}},
      {"heif", {Codec::heif, "heifsave_target", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC}},
      {"heic", {Codec::heif, "heifsave_target", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC}},
  };
  for (const Name& entry : names)
    if (ascii::iequals(format, entry.name)) return entry.encoding;
  return std::nullopt;
}

// The factors name the luma sampling first: a luma factor above the chroma ones ([2,1,1],
// [2,2,1,1,1,1], or [2] alone) asks for subsampled chroma; equal factors ([1,1,1]) for none.
// libvips has one subsampled layout, 4:2:0.
VipsForeignSubsample subsampleMode(const std::vector<double>& factors) {
  if (factors.empty()) return VIPS_FOREIGN_SUBSAMPLE_AUTO;
  const double luma = factors.front();
  const double chroma = factors.size() > 1 ? *std::min_element(factors.begin() + 1, factors.end()) : 1.0;
  return luma > chroma ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF;
}

// A side of the fitting box: 0 leaves it free.
int boxSide(std::uint64_t configured) {
  if (configured == 0 || configured > VIPS_MAX_COORD) return VIPS_MAX_COORD;
  return static_cast<int>(configured);
}

// libvips messages run over several lines and end with one; the log wants one line.
// libvips keeps its messages in one buffer for the whole process and VError does not empty it,
// so it is emptied here lest each failure repeat the earlier ones.
std::string describeFailure(const std::exception& error) {
  vips_error_clear();
  std::string line;
  for (char c : std::string_view(error.what())) {
    if (c == '\n' || c == '\r') {
      if (!line.empty() && line.back() != ' ') line += "; ";
    } else {
      line += c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';')) line.pop_back();
  return line;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Failure {
  std::string publicText;
  std::string detail;
};

void save(const VImage& image, const Encoding& encoding, const core::Quality& quality, vips::VTarget& target) {
  const int q = static_cast<int>(std::clamp<std::uint64_t>(quality.CompressionQuality, 1, 100));
  auto options = VImage::option()->set("strip", true);
  if (encoding.codec != Codec::png && encoding.codec != Codec::gif && quality.CompressionQuality > 0) {
    options->set("Q", q);
  }
  switch (encoding.codec) {
    case Codec::jpeg:
      options->set("optimize_coding", true)->set("subsample_mode", subsampleMode(quality.SamplingFactors));
      image.jpegsave_target(target, options);
      break;
    case Codec::png: image.pngsave_target(target, options); break;
    case Codec::webp: image.webpsave_target(target, options); break;
    case Codec::gif: image.gifsave_target(target, options); break;
    case Codec::heif:
      options->set("compression", encoding.compression);
      image.heifsave_target(target, options);
      break;
  }
}

std::optional<Failure> writeSize(const VImage& decoded, const core::SizeDefinition& size, const core::Config& config,
                                 std::string_view id) {
  const std::string label = "size \"" + size.Suffix + "\"";
  if (size.Suffix.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Failure{label + ": the suffix must not contain \"/\"", label + ": suffix with \"/\""};
  }
  const auto encoding = encodingFor(size.Size.Format);
  if (!encoding) {
    const std::string text = label + ": unknown format \"" + size.Size.Format + "\"";
    return Failure{text, text};
  }
  if (!hasOperation(encoding->saver)) {
    const std::string text = label + ": format \"" + size.Size.Format + "\" is not available";
    return Failure{text, text};
  }
  const std::string name = std::string(id) + size.Suffix;
  auto file = TemporaryFile::create(config.TargetFolder, "." + name + ".");
  if (!file) return Failure{label + ": the file cannot be written", label + ": " + file.error().message};
  try {
    VImage image = decoded.thumbnail_image(boxSide(size.Size.Width), VImage::option()
                                                                         ->set("height", boxSide(size.Size.Height))
                                                                         ->set("size", VIPS_SIZE_DOWN)
                                                                         ->set("no_rotate", true));
    // Thumbnails come out as 8-bit sRGB whatever the source, so white is 255.
    if (encoding->codec == Codec::jpeg && image.has_alpha()) {
      image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    }
    vips::VTarget target = vips::VTarget::new_to_descriptor(file->descriptor());
    save(image, *encoding, config.Quality, target);
  } catch (const std::exception& error) {
    return Failure{label + ": the image cannot be written", label + ": " + describeFailure(error)};
  }
  auto committed = file->commit(joinPath(config.TargetFolder, name));
  if (!committed) return Failure{label + ": the file cannot be written", label + ": " + committed.error().message};
  return std::nullopt;
}

// The pixels as sRGB, which is what a browser assumes of an image without a profile, and the
// profile dropped, since every size is written stripped. The thumbnail has already imported a
// CMYK source (its embedded profile, else a generic CMYK one) into sRGB. Anything else with a
// profile of its own is transformed from it: a Display P3 photo written untagged as it was would
// show washed out. Without a profile, or with one that does not describe this image (wrong
// colour space, unreadable), sRGB is assumed and the pixels stay as they are. Grey stays one
// band: the transform goes through sRGB and comes back to grey, which is exact for neutrals.
VImage inSrgb(VImage image, bool importedByThumbnail) {
  if (!importedByThumbnail && image.get_typeof(VIPS_META_ICC_NAME) != 0 && vips_icc_present()) {
    std::size_t length = 0;
    const void* profile = image.get_blob(VIPS_META_ICC_NAME, &length);
    const bool compatible = vips_icc_is_compatible_profile(image.get_image(), profile, length);
    // The check leaves its reason in the process-wide error buffer, where the next failure's
    // message would pick it up.
    vips_error_clear();
    if (compatible) {
      const bool grey = image.bands() <= 2;
      try {
        VImage converted = image.icc_transform("srgb", VImage::option()
                                                           ->set("embedded", true)
                                                           ->set("intent", VIPS_INTENT_RELATIVE)
                                                           ->set("depth", 8));
        if (grey) converted = converted.colourspace(VIPS_INTERPRETATION_B_W);
        image = converted.copy_memory();
      } catch (const std::exception&) {
        // A profile that passes the check and still fails to load: as though there were none.
        vips_error_clear();
      }
    }
  }
  image = image.copy();
  image.remove(VIPS_META_ICC_NAME);
  return image;
}

// The source decoded once, shrunk only as far as the largest size allows, held in memory for
// the sizes to be cut from, in sRGB. Failures are the image's, not a size's.
std::optional<Failure> decodeSource(const Settings& settings, std::string_view id, VImage& decoded) {
  const std::string path = joinPath(settings.config.SourceFolder, id);
  // O_NONBLOCK: opening a FIFO planted in the folder must not hang the thread.
  Descriptor source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (source.get() < 0) {
    return Failure{"the source file cannot be read", "open " + path + ": " + std::strerror(errno)};
  }
  struct stat status {};
  if (::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Failure{"the source file cannot be read", path + ": not a regular file"};
  }
  try {
    vips::VSource input = vips::VSource::new_from_descriptor(source.get());
    // The header alone first: the size is known before a pixel is decoded.
    VImage header = VImage::new_from_source(
        input, "", VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
    const auto pixels = static_cast<std::uint64_t>(header.width()) * static_cast<std::uint64_t>(header.height());
    if (pixels > settings.maxPixels) {
      const std::string text = "the image is too large: " + std::to_string(header.width()) + "x" +
                               std::to_string(header.height()) + " pixels, the limit is " +
                               std::to_string(settings.maxPixels) + " pixels";
      return Failure{text, text};
    }
    const bool cmyk = header.interpretation() == VIPS_INTERPRETATION_CMYK;
    int boxWidth = 1, boxHeight = 1;
    for (const core::SizeDefinition& size : settings.config.Sizes) {
      boxWidth = std::max(boxWidth, boxSide(size.Size.Width));
      boxHeight = std::max(boxHeight, boxSide(size.Size.Height));
    }
    decoded = VImage::thumbnail_source(input, boxWidth,
                                       VImage::option()
                                           ->set("height", boxHeight)
                                           ->set("size", VIPS_SIZE_DOWN)
                                           // 8.14 hands its own fail_on option to no loader.
                                           ->set("option_string", "fail_on=error"))
                  .copy_memory();
    decoded = inSrgb(decoded, cmyk);
  } catch (const std::exception& error) {
    return Failure{"the file is not an image that can be read", path + ": " + describeFailure(error)};
  }
  return std::nullopt;
}

}  // namespace

ProcessingOutcome processImage(const Settings& settings, std::string_view id) {
  ProcessingOutcome outcome;
  auto fail = [&](Failure failure) {
    outcome.errors.push_back(std::move(failure.publicText));
    outcome.details.push_back(std::move(failure.detail));
  };
  if (!core::isImageId(id)) {
    fail({"invalid image id", "invalid image id"});
    return outcome;
  }
  try {
    VImage decoded;
    if (auto failure = decodeSource(settings, id, decoded)) {
      fail(std::move(*failure));
      return outcome;
    }
    for (const core::SizeDefinition& size : settings.config.Sizes) {
      if (auto failure = writeSize(decoded, size, settings.config, id)) {
        fail(std::move(*failure));
      } else {
        ++outcome.sizesWritten;
      }
    }
  } catch (const std::exception& error) {  // out of memory, most likely
    fail({std::string(cannotBeProcessed), describeFailure(error)});
  }
  return outcome;
}

}  // namespace tavo::worker
