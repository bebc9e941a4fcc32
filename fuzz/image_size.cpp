// The image size reader: whatever the bytes, an answer or a failure, never a crash or a long
// run. A size is never 0, its format is the one the signature names, a buffer and a file of the
// same bytes agree, and bytes added after a header that was read change nothing.
//
// Input: the bytes of a file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/file_descriptor.hpp"
#include "media/dimensions.hpp"
#include "support/check.hpp"

namespace {

using namespace tavo;
using fuzz::check;

bool same(const Expected<media::Dimensions>& a, const Expected<media::Dimensions>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().message == b.error().message;
}

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view text, std::size_t at = 0) {
  if (bytes.size() < at + text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (bytes[at + i] != static_cast<unsigned char>(text[i])) return false;
  return true;
}

// The format the first bytes name, as the reader must answer it.
bool formatFits(std::span<const std::uint8_t> bytes, media::Format format) {
  switch (format) {
    case media::Format::png: return startsWith(bytes, "\x89PNG\r\n\x1a\n");
    case media::Format::jpeg: return startsWith(bytes, "\xFF\xD8\xFF");
    case media::Format::gif: return startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a");
    case media::Format::webp: return startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8);
    case media::Format::avif:
    case media::Format::heif: return startsWith(bytes, "ftyp", 4);
  }
  return false;
}

Expected<media::Dimensions> readAsFile(std::span<const std::uint8_t> bytes) {
  FileDescriptor fd(::memfd_create("image", MFD_CLOEXEC));
  check(static_cast<bool>(fd), "memfd_create");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    check(n > 0, "write to the memory file");
    written += static_cast<std::size_t>(n);
  }
  return media::readDimensions(fd.get(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Expected<media::Dimensions> answer = media::readDimensions(bytes);
  check(same(answer, readAsFile(bytes)), "a buffer and a file of the same bytes agree");
  if (!answer) {
    check(!answer.error().message.empty(), "a failure says why");
    return 0;
  }
  check(answer->width >= 1 && answer->height >= 1, "a size is never 0");
  check(formatFits(bytes, answer->format), "the format is the one the signature names");
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.resize(size + 64, 0);
  check(same(answer, media::readDimensions(longer)), "bytes after the header change nothing");
  return 0;
}
