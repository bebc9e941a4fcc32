#include "http/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.hpp"

namespace tavo::http {
namespace {

using namespace std::string_view_literals;
using Bytes = std::span<const unsigned char>;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// One row of a signature table: the bytes at `offset` must equal `pattern` where `mask` has bits
// set. An empty mask means every byte counts (0xFF throughout).
struct Signature {
  std::string_view pattern;
  std::string_view mask = {};
  std::string_view type;
  std::size_t offset = 0;
};

// The tags that make a document HTML. Letters compare without regard to case (mask 0xDF), other
// bytes exactly (mask 0xFF); leading whitespace is skipped and a tag-terminating byte must follow.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

constexpr std::string_view kXmlDeclaration = "<?xml";

constexpr std::array kScriptableSignatures = {
    Signature{.pattern = "%PDF-"sv, .type = "application/pdf"},
};

constexpr std::array kTextSignatures = {
    Signature{.pattern = "%!PS-Adobe-"sv, .type = "application/postscript"},
    Signature{.pattern = "\xFE\xFF\0\0"sv, .mask = "\xFF\xFF\0\0"sv, .type = "text/plain; charset=utf-16be"},
    Signature{.pattern = "\xFF\xFE\0\0"sv, .mask = "\xFF\xFF\0\0"sv, .type = "text/plain; charset=utf-16le"},
    Signature{.pattern = "\xEF\xBB\xBF\0"sv, .mask = "\xFF\xFF\xFF\0"sv, .type = kText},
};

constexpr std::array kImageSignatures = {
    Signature{.pattern = "\0\0\x01\0"sv, .type = "image/x-icon"},
    Signature{.pattern = "\0\0\x02\0"sv, .type = "image/x-icon"},
    Signature{.pattern = "BM"sv, .type = "image/bmp"},
    Signature{.pattern = "GIF87a"sv, .type = "image/gif"},
    Signature{.pattern = "GIF89a"sv, .type = "image/gif"},
    Signature{.pattern = "RIFF\0\0\0\0WEBPVP"sv,
              .mask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              .type = "image/webp"},
    Signature{.pattern = "\x89PNG\r\n\x1A\n"sv, .type = "image/png"},
    Signature{.pattern = "\xFF\xD8\xFF"sv, .type = "image/jpeg"},
};

// Bare MP3 frames without an ID3 tag are not recognised; they fall through to the binary test.
constexpr std::array kAudioVideoSignatures = {
    Signature{
        .pattern = "FORM\0\0\0\0AIFF"sv, .mask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, .type = "audio/aiff"},
    Signature{.pattern = "ID3"sv, .type = "audio/mpeg"},
    Signature{.pattern = "OggS\0"sv, .type = "application/ogg"},
    Signature{.pattern = "MThd\0\0\0\x06"sv, .type = "audio/midi"},
    Signature{
        .pattern = "RIFF\0\0\0\0AVI "sv, .mask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, .type = "video/avi"},
    Signature{
        .pattern = "RIFF\0\0\0\0WAVE"sv, .mask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, .type = "audio/wave"},
};

// Browsers skip fonts when navigating; we sniff them because stored files are typed here too.
constexpr std::array kFontSignatures = {
    // 34 bytes of anything, then "LP": Embedded OpenType.
    Signature{.pattern = "LP"sv, .type = "application/vnd.ms-fontobject", .offset = 34},
    Signature{.pattern = "\0\x01\0\0"sv, .type = "font/ttf"},
    Signature{.pattern = "OTTO"sv, .type = "font/otf"},
    Signature{.pattern = "ttcf"sv, .type = "font/collection"},
    Signature{.pattern = "wOFF"sv, .type = "font/woff"},
    Signature{.pattern = "wOF2"sv, .type = "font/woff2"},
};

constexpr std::array kArchiveSignatures = {
    Signature{.pattern = "\x1F\x8B\x08"sv, .type = "application/x-gzip"},
    Signature{.pattern = "PK\x03\x04"sv, .type = "application/zip"},
    Signature{.pattern = "Rar!\x1A\x07\0"sv, .type = "application/x-rar-compressed"},
};

constexpr Signature kWasmSignature{.pattern = "\0asm"sv, .type = "application/wasm"};

// A mask, where given, covers its pattern byte for byte.
template <std::size_t N>
constexpr bool masksFitPatterns(const std::array<Signature, N>& table) {
  return std::all_of(table.begin(), table.end(),
                     [](const Signature& s) { return s.mask.empty() || s.mask.size() == s.pattern.size(); });
}
static_assert(masksFitPatterns(kScriptableSignatures) && masksFitPatterns(kTextSignatures) &&
              masksFitPatterns(kImageSignatures) && masksFitPatterns(kAudioVideoSignatures) &&
              masksFitPatterns(kFontSignatures) && masksFitPatterns(kArchiveSignatures));

bool isWhitespaceByte(unsigned char b) noexcept {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool isTagTerminatingByte(unsigned char b) noexcept { return b == 0x20 || b == 0x3E; }

bool isBinaryDataByte(unsigned char b) noexcept {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool startsWith(Bytes data, std::string_view prefix) noexcept {
  return data.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), data.begin(),
                    [](char p, unsigned char b) { return static_cast<unsigned char>(p) == b; });
}

bool matches(Bytes data, const Signature& signature) noexcept {
  const std::string_view pattern = signature.pattern;
  if (data.size() < signature.offset + pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto mask = signature.mask.empty() ? 0xFF : static_cast<unsigned char>(signature.mask[i]);
    if ((data[signature.offset + i] & mask) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

template <std::size_t N>
std::string_view firstMatch(Bytes data, const std::array<Signature, N>& table) noexcept {
  for (const Signature& signature : table) {
    if (matches(data, signature)) return signature.type;
  }
  return {};
}

// `tag` holds upper-case letters; 0xDF clears the case bit of a letter and never turns another
// byte into one.
bool matchesHtmlTag(Bytes data, std::string_view tag) noexcept {
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const auto expected = static_cast<unsigned char>(tag[i]);
    const unsigned char mask = ascii::isAlpha(static_cast<char>(expected)) ? 0xDF : 0xFF;
    if ((data[i] & mask) != expected) return false;
  }
  return isTagTerminatingByte(data[tag.size()]);
}

std::uint32_t readBigEndian32(Bytes data) noexcept {
  return std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 |
         std::uint32_t{data[3]};
}

// An "ftyp" box first, naming an "mp4" brand as major brand or among the compatible ones.
bool isMp4(Bytes data) noexcept {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = readBigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (!startsWith(data.subspan(4), "ftyp")) return false;
  if (startsWith(data.subspan(8), "mp4")) return true;
  // Bytes 12 to 15 are the major brand's version; compatible brands follow in steps of four.
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (startsWith(data.subspan(at), "mp4")) return true;
  }
  return false;
}

// Length in bytes of the EBML variable-size integer that starts with `first`: one more than its
// leading zero bits, at most eight.
std::size_t vintLength(unsigned char first) noexcept {
  std::size_t length = 1;
  for (unsigned marker = 0x80; length < 8 && (first & marker) == 0; marker >>= 1) ++length;
  return length;
}

// "webm" at `at`, possibly preceded by zero bytes.
bool matchesPaddedWebm(Bytes data, std::size_t at) noexcept {
  while (at < data.size() && data[at] == 0) ++at;
  return startsWith(data.subspan(at), "webm");
}

// An EBML header whose DocType element (id 0x42 0x82), within its first 38 bytes, says "webm".
bool isWebm(Bytes data) noexcept {
  if (!startsWith(data, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t at = 4; at < data.size() && at < 38; ++at) {
    if (!startsWith(data.subspan(at), "\x42\x82")) continue;
    at += 2;
    if (at >= data.size()) return false;
    at += vintLength(data[at]);
    if (at + 4 >= data.size()) return false;
    if (matchesPaddedWebm(data, at)) return true;
  }
  return false;
}

std::string_view sniffAudioVideo(Bytes data) noexcept {
  if (auto type = firstMatch(data, kAudioVideoSignatures); !type.empty()) return type;
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  return {};
}

std::string_view sniffScriptable(Bytes data) noexcept {
  const auto text = std::find_if_not(data.begin(), data.end(), isWhitespaceByte);
  const Bytes afterWhitespace = data.subspan(static_cast<std::size_t>(text - data.begin()));
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(afterWhitespace, tag)) return kHtml;
  }
  if (startsWith(afterWhitespace, kXmlDeclaration)) return "text/xml; charset=utf-8";
  return firstMatch(data, kScriptableSignatures);
}

}  // namespace

std::string_view sniffContentType(Bytes data) noexcept {
  data = data.first(std::min(data.size(), kSniffLength));
  if (auto type = sniffScriptable(data); !type.empty()) return type;
  if (auto type = firstMatch(data, kTextSignatures); !type.empty()) return type;
  if (auto type = firstMatch(data, kImageSignatures); !type.empty()) return type;
  if (auto type = sniffAudioVideo(data); !type.empty()) return type;
  if (auto type = firstMatch(data, kFontSignatures); !type.empty()) return type;
  if (auto type = firstMatch(data, kArchiveSignatures); !type.empty()) return type;
  if (matches(data, kWasmSignature)) return kWasmSignature.type;
  return std::any_of(data.begin(), data.end(), isBinaryDataByte) ? kBinary : kText;
}

std::string_view sniffContentType(std::string_view data) noexcept {
  return sniffContentType(Bytes(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

}  // namespace tavo::http
