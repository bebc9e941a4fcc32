/*
 * Checks which content type sniffContentType names for a run of bytes. cases() builds one table of
 * bytes and expected types, and both tests walk it. The first passes each row whole, as a string
 * and as a span of unsigned char, and wants the exact type both ways. The second cuts the same
 * rows to short prefixes and wants no more than an answer from the list in the support header. A
 * new row is therefore covered by both tests without further code.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/sniffed_types.hpp"

namespace tavo::http {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
// Expected where no signature matches and no binary data byte turns up, so empty input and a tag
// cut short by the end both come out as text. A UTF-8 byte-order mark gives the same type, even
// with binary bytes behind it.
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Expected where no signature matches but a binary data byte stands within the first 512. A near
// miss of a binary format can therefore still be text: the jpeg row with a wrong third byte holds
// no such byte and expects kText, while the png row with a wrong first byte holds 0x1A and expects
// this type.
constexpr std::string_view kBinary = "application/octet-stream";

struct Case {
  std::string name;
  // Many rows hold NUL bytes, and their literals need the s suffix: without it the conversion from
  // const char* stops at the first NUL and the row tests fewer bytes than it shows.
  std::string bytes;
  // Views a constant or a literal, which outlives the table; a view of a temporary string would
  // dangle.
  std::string_view expected;
};

// The parentheses pick the constructor that takes a count; braces would ask for a list of
// characters.
std::string repeat(std::size_t count, char c) { return std::string(count, c); }

// A WebM EBML header: EBMLVersion, EBMLReadVersion, EBMLMaxIDLength, EBMLMaxSizeLength, then the
// DocType element as given.
std::string ebmlHeader(const std::string& docType) {
  // The doc type lands at offset 21: five bytes of magic and size, then four elements of four
  // bytes. The element after it keeps the doc type from ending the data, a position where the rows
  // below expect no match.
  return "\x1A\x45\xDF\xA3\x9F"s + "\x42\x86\x81\x01"s + "\x42\xF7\x81\x01"s + "\x42\xF2\x81\x04"s +
         "\x42\xF3\x81\x08"s + docType + "\x42\x87\x81\x04"s;
}

// An "ftyp" box of `size` bytes announced, with major brand `major` and the compatible brands.
std::string ftypBox(char size, const std::string& major, const std::string& compatible) {
  // Only the low byte of the big-endian size varies. Sixteen bytes come before the compatible
  // brands, so "mp42isom" makes a box of 24, or 0x18, and sixteen bytes of brands make 0x20. A row
  // that passes another size is testing the mismatch: 0x40 announces 64 bytes where 24 follow.
  return "\0\0\0"s + size + "ftyp"s + major + "\0\0\0\0"s + compatible;
}

// Rows at a limit come in pairs one byte apart. 506 spaces and the six bytes of "<html>" end
// exactly at 512 and match; with 507 the '>' is byte 513 and the result is text. In the same way
// \x01 after 511 letters still counts and after 512 does not. The webm doc type is found at offset
// 4 + 33 = 37 but not at 38.
std::vector<Case> cases() {
  // A row for a refused input should break one rule alone. The mp4 box of size 0x1D, or 29, has
  // eight bytes appended so that 32 are there, which leaves the multiple of four as the reason for
  // refusal.
  return {
      // HTML: case-insensitive tags after optional whitespace, each followed by " " or ">".
      {"doctype", "<!DOCTYPE HTML><html></html>", kHtml},
      {"doctype lower case", "<!doctype html>", kHtml},
      {"doctype with tab inside", "<!DOCTYPE\tHTML>", kText},
      {"doctype of another kind", "<!DOCTYPE HTMLX>", kText},
      {"html", "<html>", kHtml},
      {"html followed by space", "<HTML lang=\"en\">", kHtml},
      {"html prefix of a longer tag", "<htmlx>", kText},
      {"html at the very end", "<html", kText},
      {"html followed by tab", "<html\t>", kText},
      {"head", "<HeAd>", kHtml},
      {"script", "<script>alert(1)</script>", kHtml},
      {"iframe", "<IFRAME src=x>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"h2 is not listed", "<h2>Title</h2>", kText},
      {"div", "<div>", kHtml},
      {"font", "<font color=red>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=\"/\">", kHtml},
      {"abbr is not a", "<abbr>", kText},
      {"style", "<style>", kHtml},
      {"title", "<TITLE>", kHtml},
      {"b", "<b>", kHtml},
      {"body", "<Body>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"pre is not p", "<pre>", kText},
      {"comment", "<!-- note -->", kHtml},
      {"comment closed at once", "<!-->", kHtml},
      {"comment without terminator", "<!---->", kText},
      {"leading whitespace", " \t\r\n\x0C<html>", kHtml},
      {"leading vertical tab is binary", "\x0B<html>", kBinary},
      {"leading text", "x<html>", kText},
      {"html wins over later binary", "<p>\x01\x02", kHtml},
      // XML and PDF.
      {"xml declaration", "<?xml version=\"1.0\"?><svg/>", kXml},
      {"xml after whitespace", "\n  <?xml version=\"1.0\"?>", kXml},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", kText},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "application/pdf"},
      {"pdf after whitespace", " %PDF-1.7", kText},
      // PostScript and byte-order marks.
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"postscript is case-sensitive", "%!ps-adobe-3.0\n", kText},
      {"utf-16be bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom before binary bytes", "\xEF\xBB\xBF\x01\x02"s, kText},
      {"bom needs four bytes", "\xFE\xFF", kText},
      // Images.
      {"icon", "\0\0\x01\0\x01\0\x10\x10"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0\x10\x10"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"gif88a", "GIF88a\x01\0\x01\0"s, kBinary},
      {"webp lossy", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"webp size bytes do not matter", "RIFF\xFF\xFE\x01\x1AWEBPVP8L", "image/webp"},
      {"webp without vp", "RIFF\x24\0\0\0WEBPXX8 "s, kBinary},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"png with wrong check byte", "\x88PNG\r\n\x1A\n"s, kBinary},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"jpeg without third marker byte", "\xFF\xD8\xFE\xE0"s, kText},
      // Audio and video.
      {"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"aifc is not aiff", "FORM\0\0\x10\0AIFCCOMM"s, kBinary},
      {"mp3 with id3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"ogg needs the nul", "OggS\x01\x02"s, kBinary},
      {"midi", "MThd\0\0\0\x06\0\x01\0\x02"s, "audio/midi"},
      {"midi with another header length", "MThd\0\0\0\x07\0\x01\0\x02"s, kBinary},
      {"avi", "RIFF\x10\x20\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", ftypBox('\x18', "mp42", "mp42isom"), "video/mp4"},
      {"mp4 compatible brand", ftypBox('\x20', "isom", "isomiso2avc1mp41"), "video/mp4"},
      {"mp4 brand after the box", ftypBox('\x18', "isom", "isomiso2") + "mp41", kBinary},
      {"mp4 box size not a multiple of four", ftypBox('\x1D', "mp42", "mp42isom") + repeat(8, 'x'), kBinary},
      {"mp4 box longer than the data", ftypBox('\x40', "mp42", "mp42isom"), kBinary},
      {"mp4 without ftyp", "\0\0\0\x18moovmp42\0\0\0\0mp42isom"s, kBinary},
      {"mp4 shorter than twelve bytes",
       "\0\0\0\x08"
       "ftypmp4"s,
       kBinary},
      {"quicktime brand", ftypBox('\x14', "qt  ", "qt  "), kBinary},
      {"webm", ebmlHeader("\x42\x82\x84webm"), "video/webm"},
      {"webm with padded doc type", ebmlHeader("\x42\x82\x86\0\0webm"s), "video/webm"},
      {"webm with two-byte size", ebmlHeader("\x42\x82\x40\x04webm"), "video/webm"},
      {"matroska", ebmlHeader("\x42\x82\x88matroska"), kBinary},
      {"webm doc type at offset 37", "\x1A\x45\xDF\xA3" + repeat(33, 'x') + "\x42\x82\x84webm!", "video/webm"},
      {"webm doc type at offset 38", "\x1A\x45\xDF\xA3" + repeat(34, 'x') + "\x42\x82\x84webm!", kBinary},
      {"webm doc type ending the data", "\x1A\x45\xDF\xA3\x42\x82\x84webm", kBinary},
      // Fonts.
      {"embedded opentype", repeat(34, '\x02') + "LP\x01\0"s, "application/vnd.ms-fontobject"},
      {"embedded opentype one byte early", repeat(33, '\x02') + "LP\x01\0"s, kBinary},
      {"truetype", "\0\x01\0\0\0\x10\x01\0"s, "font/ttf"},
      {"opentype", "OTTO\0\x0A\0\x80"s, "font/otf"},
      {"truetype collection", "ttcf\0\x01\0\0"s, "font/collection"},
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      // Archives and WebAssembly.
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"gzip with another method", "\x1F\x8B\x07\0"s, kBinary},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"empty zip is not matched", "PK\x05\x06\0\0\0\0"s, kBinary},
      {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5 is not matched", "Rar!\x1A\x07\x01\0"s, kBinary},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      // The binary test: each range of binary data bytes, and the control bytes that are text.
      {"empty", "", kText},
      {"plain text", "Image Not Found\n", kText},
      {"whitespace only", " \t\r\n\x0C", kText},
      {"nul", "abc\0"s, kBinary},
      {"backspace", "abc\x08", kBinary},
      {"vertical tab", "abc\x0B", kBinary},
      {"shift out", "abc\x0E", kBinary},
      {"substitute", "abc\x1A", kBinary},
      {"file separator", "abc\x1C", kBinary},
      {"unit separator", "abc\x1F", kBinary},
      {"escape and delete are text", "\x1B[1m\x7F", kText},
      {"high bytes are text", "gr\xC3\xBC\xC3\x9F \xFF\x80", kText},
      // Only the first 512 bytes count.
      {"binary byte at offset 511", repeat(511, 'a') + '\x01', kBinary},
      {"binary byte at offset 512", repeat(512, 'a') + '\x01', kText},
      {"binary byte at offset 600", repeat(600, 'a') + '\x01', kText},
      {"tag ending at byte 512", repeat(506, ' ') + "<html>", kHtml},
      {"tag crossing byte 512", repeat(507, ' ') + "<html>", kText},
      // Short files as callers hand them over: padded with zeros up to 512 bytes.
      {"ten text bytes padded", "0123456789" + repeat(502, '\0'), kBinary},
      {"600 text bytes", repeat(60, '0') + repeat(540, 'b'), kText},
      {"png padded", "\x89PNG\r\n\x1A\n"s + repeat(504, '\0'), "image/png"},
  };
}

TEST(Sniff, SignaturesAndTheBinaryTest) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.bytes), c.expected);
    // The string holds char, so the bytes are copied to give the span its unsigned elements. Both
    // ways in must agree, also for bytes of 0x80 and above.
    const std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(sniffContentType(std::span<const unsigned char>(bytes)), c.expected);
  }
}

// Every prefix of every case, held in storage of exactly its size so that a sanitizer build
// catches any read past the end; each gives one of the known types.
TEST(Sniff, EveryPrefixStaysInBounds) {
  // Membership is all that can be asked of a prefix, since a cut may change the type: "<html>" is
  // HTML, its first five bytes are plain text.
  const std::set<std::string_view> known(std::begin(test::kSniffedTypes), std::end(test::kSniffedTypes));
  for (const Case& c : cases()) {
    // Runs from the empty prefix up to the whole row, both included, so "<b>" is tried at lengths
    // 0, 1, 2 and 3. The cap of 64 shortens only the rows of 512 bytes or more; the others are
    // also tried whole.
    for (std::size_t length = 0; length <= std::min<std::size_t>(c.bytes.size(), 64); ++length) {
      // An array of exactly this length has no spare capacity in which an overrun could hide, as a
      // vector or string might. For length 0 the pointer is still not null, but nothing may be
      // read through it.
      const auto prefix = std::make_unique<unsigned char[]>(length);
      std::copy_n(c.bytes.begin(), length, prefix.get());
      const std::string_view type = sniffContentType(std::span<const unsigned char>(prefix.get(), length));
      EXPECT_TRUE(known.contains(type)) << c.name << " cut to " << length << " bytes: " << type;
    }
  }
}

}  // namespace
}  // namespace tavo::http
