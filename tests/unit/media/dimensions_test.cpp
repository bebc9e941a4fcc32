// The size reader: real files of every format (made with libvips), then headers built by hand
// that lie, end early, loop or ask for too much. Every case is read twice, from memory and from
// a file, and both must give the same answer.

#include "media/dimensions.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_descriptor.hpp"

namespace tavo::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so needs
// a void one. A file that can't be opened is reported by name, and the caller goes on with empty
// bytes.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(TAVO_IMAGE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  // The stream-buffer iterator takes raw bytes, where a formatted read would skip whitespace. The
  // empty braces are the end-of-stream iterator.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The bytes as a file of their own (in memory, no folder needed), read through the descriptor.
Expected<Dimensions> readAsFile(const Bytes& bytes) {
  // The descriptor's owner closes it on return, and the anonymous file goes away with it, so each
  // call starts from a fresh file.
  FileDescriptor fd(::memfd_create("image", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  std::size_t written = 0;
  // write() may accept fewer bytes than asked for, so this goes on from where the last call
  // stopped. Empty input skips the loop and leaves an empty file.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    EXPECT_GT(n, 0);
    // EXPECT_GT does not leave the loop. Without this break, 0 would repeat for ever and -1 would
    // be added to the count as a huge unsigned number.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The writes leave the file offset at the end and nothing rewinds it, so an answer equal to the
  // one from memory also shows that reading does not depend on the current offset.
  return readDimensions(fd.get(), bytes.size());
}

// What a read gave, as text, so that a table can name it: "9x4 JPEG" or the failure's message.
std::string describe(const Expected<Dimensions>& d) {
  // A failed result holds no Dimensions, so this test has to come before the fields are used.
  if (!d) return "error: " + d.error().message;
  return std::to_string(d->width) + "x" + std::to_string(d->height) + " " + std::string(formatName(d->format));
}

// Reads both ways and checks they agree; the answer as describe() gives it.
std::string read(const Bytes& bytes) {
  // Every table and fixture goes through here, so a difference between the two ways of reading
  // fails any test. The answer from memory is then the one compared with the expected text.
  const std::string fromMemory = describe(readDimensions(bytes));
  const std::string fromFile = describe(readAsFile(bytes));
  EXPECT_EQ(fromMemory, fromFile) << "memory and file disagree";
  return fromMemory;
}

// --- building headers by hand ---

void put(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }
// The casts keep the low eight bits, so anything above 16 bits is dropped without notice: 70000
// would be written as 4464.
void be16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Takes 64 bits so that a size_t length can be passed without a narrowing conversion. Only the low
// 32 bits are written, highest byte first.
void be32(Bytes& b, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
void be64(Bytes& b, std::uint64_t v) {
  be32(b, v >> 32);
  be32(b, v & 0xFFFF'FFFFu);
}
// Lowest byte first: 800 is 0x0320 and becomes 20 03.
void le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le24(Bytes& b, std::uint32_t v) {
  le16(b, v & 0xFFFFu);
  b.push_back(static_cast<std::uint8_t>(v >> 16));
}
void le32(Bytes& b, std::uint32_t v) {
  le16(b, v & 0xFFFFu);
  le16(b, v >> 16);
}
// The left side is taken by value, so a chain of + keeps appending to one temporary, while a named
// operand such as kSoi is copied and stays unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A plain literal becomes a view that stops at its first zero byte. Callers whose text contains
// zeros therefore pass a string_view with an explicit length.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The bytes without their last `n`.
Bytes cut(Bytes b, std::size_t n) {
  // `n` must not exceed the size: the subtraction is unsigned and would wrap round.
  b.resize(b.size() - n);
  return b;
}
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// chunkLength and type are written as given, while the data is always the 13 bytes of an IHDR. A
// table can thus lie about either one without changing the length of the file, which stays 33
// bytes.
Bytes png(std::uint32_t chunkLength, std::string_view type, std::uint32_t width, std::uint32_t height) {
  Bytes b = text("\x89PNG\r\n\x1a\n");
  be32(b, chunkLength);
  put(b, type);
  be32(b, width);
  be32(b, height);
  // Bit depth 8, colour type 2, then compression, filter and interlace, all 0. The explicit 5
  // keeps the zeros, which would otherwise end the view after two bytes.
  put(b, std::string_view("\x08\x02\x00\x00\x00", 5));
  be32(b, 0);  // the CRC, which the reader need not check
  return b;
}

// A JPEG segment: marker, length (covering itself) and data.
Bytes segment(std::uint8_t code, const Bytes& data) {
  Bytes b{0xFF, code};
  // The length field counts its own two bytes, so `data` may hold at most 65533 bytes before the
  // 16-bit field overflows.
  be16(b, static_cast<std::uint32_t>(data.size() + 2));
  return b + data;
}
Bytes frame(std::uint32_t width, std::uint32_t height, std::uint8_t code = 0xC0) {
  // Braces make this one byte of value 8, the sample precision. Parentheses would make eight zero
  // bytes.
  Bytes data{8};
  // A JPEG frame header stores the height before the width, the reverse of this function's
  // parameters.
  be16(data, height);
  be16(data, width);
  // Three components, each given as id, sampling factors and quantisation table. With them the
  // data is 15 bytes and the length field reads 17, which is 8 + 3 * 3.
  data.insert(data.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  return segment(code, data);
}
// Start of image is a bare marker with no length field, so it can't be made with segment().
const Bytes kSoi{0xFF, 0xD8};

// An Exif APP1 whose first IFD holds one entry, the orientation.
Bytes exif(unsigned orientation, bool bigEndian = false, std::uint32_t ifdOffset = 8) {
  // The two zeros belong to the identifier, hence the explicit length. The TIFF structure starts
  // after these six bytes, and offsets inside it count from there.
  Bytes d = text(std::string_view("Exif\0\0", 6));
  auto u16 = [&](std::uint32_t v) { bigEndian ? be16(d, v) : le16(d, v); };
  auto u32 = [&](std::uint32_t v) { bigEndian ? be32(d, v) : le32(d, v); };
  // The byte-order mark tells how every later number is stored, so it must agree with the choice
  // made in u16 and u32.
  put(d, bigEndian ? "MM" : "II");
  u16(42);
  // 8 is the first byte after the TIFF header: mark 2, magic number 2, this offset 4. Other values
  // point the IFD elsewhere while the entry itself stays where it is.
  u32(ifdOffset);
  u16(1);
  // The entry is tag 0x0112 (orientation), type 3 (a 16-bit number), count 1 and a four-byte value
  // field.
  u16(0x0112);
  u16(3);
  u32(1);
  // A 16-bit value sits at the start of its four-byte field in either byte order, so the padding
  // follows it. Writing it with u32 would put a big-endian value in the wrong half.
  u16(orientation);
  u16(0);
  u32(0);  // no next IFD
  return segment(0xE1, d);
}

Bytes riff(const Bytes& chunks) {
  Bytes b = text("RIFF");
  // The RIFF size leaves out its own eight-byte header but counts the four bytes of "WEBP", hence
  // the + 4.
  le32(b, static_cast<std::uint32_t>(chunks.size() + 4));
  put(b, "WEBP");
  return b + chunks;
}
Bytes chunk(std::string_view type, const Bytes& data) {
  Bytes b = text(type);
  le32(b, static_cast<std::uint32_t>(data.size()));
  return b + data;
}
// VP8X stores each side less one in 24 bits, after four bytes of flags and reserved space. A width
// of 1 << 24 therefore just fits, as 0xFFFFFF; a side of 0 can't be expressed.
Bytes vp8x(std::uint32_t width, std::uint32_t height) {
  Bytes d = zeros(4);
  le24(d, width - 1);
  le24(d, height - 1);
  return chunk("VP8X", d);
}
// The lowest bit of `tag` is 0 for a key frame, so 0x30 is one and 0x31 is not. `start` is the
// first byte of the start code 9D 01 2A. Each side then takes 16 bits: 14 of size, with two scale
// bits on top.
Bytes vp8(std::uint32_t width, std::uint32_t height, std::uint8_t tag = 0x30, std::uint8_t start = 0x9D) {
  Bytes d{tag, 0x01, 0x00, start, 0x01, 0x2A};
  le16(d, width);
  le16(d, height);
  return chunk("VP8 ", d + zeros(8));
}
Bytes vp8l(std::uint32_t width, std::uint32_t height, std::uint8_t signature = 0x2F, std::uint32_t version = 0) {
  Bytes d{signature};
  // Packed from the lowest bit: width less one in 14 bits, height less one in 14, one alpha bit
  // left at 0, and the version in the top three. A side of 16384 becomes 0x3FFF and fills its
  // field exactly.
  le32(d, (width - 1) | (height - 1) << 14 | version << 29);
  return chunk("VP8L", d + zeros(4));
}

// ISO base media boxes.
Bytes box(std::string_view type, const Bytes& content) {
  Bytes b;
  // A box's size includes the eight bytes of size and type, so an empty box says 8.
  be32(b, content.size() + 8);
  put(b, type);
  return b + content;
}
// A full box is a box whose content opens with a version byte and 24 bits of flags. Both change
// the field widths of what follows, so callers must build `content` to match.
Bytes fullBox(std::string_view type, std::uint8_t version, std::uint32_t flags, const Bytes& content) {
  Bytes head{version, static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 8),
             static_cast<std::uint8_t>(flags)};
  return box(type, head + content);
}
Bytes ftyp(std::string_view major, std::vector<std::string_view> compatible) {
  Bytes c = text(major);
  // The minor version, which stands between the major brand and the compatible ones.
  be32(c, 0);
  for (auto brand : compatible) put(c, brand);
  return box("ftyp", c);
}
Bytes pitm(std::uint32_t id, std::uint8_t version = 0) {
  Bytes c;
  // Version 0 stores the item id in 16 bits, later versions in 32. An id such as 70000 needs
  // version 1.
  version == 0 ? be16(c, id) : be32(c, id);
  return fullBox("pitm", version, 0, c);
}
Bytes ispe(std::uint32_t width, std::uint32_t height) {
  Bytes c;
  be32(c, width);
  be32(c, height);
  return fullBox("ispe", 0, 0, c);
}
// The angle counts quarter turns, so 1 and 3 swap the sides while 0 and 2 leave them.
Bytes irot(std::uint8_t angle) { return box("irot", Bytes{angle}); }
// One entry: the item and its property indexes (1-based).
struct Association {
  std::uint32_t item;
  std::vector<std::uint32_t> properties;
};
// Two independent switches set the layout: the version gives the width of item ids, and bit 0 of
// the flags gives the width of property indexes.
Bytes ipma(const std::vector<Association>& entries, std::uint8_t version = 0, std::uint32_t flags = 0) {
  Bytes c;
  be32(c, entries.size());
  for (const auto& e : entries) {
    version == 0 ? be16(c, e.item) : be32(c, e.item);
    // The number of properties is a single byte, so an entry can name at most 255.
    c.push_back(static_cast<std::uint8_t>(e.properties.size()));
    // The top bit of an index marks the property as essential and is not part of the number: 0x82
    // in the narrow form and 0x8002 in the wide form both mean property 2.
    for (auto p : e.properties) (flags & 1) ? be16(c, p) : c.push_back(static_cast<std::uint8_t>(p));
  }
  return fullBox("ipma", version, flags, c);
}
Bytes meta(const Bytes& children) {
  // The handler's content is four zero bytes, the type "pict", twelve reserved bytes and an empty
  // name, whose terminator is the thirteenth zero.
  return fullBox("meta", 0, 0, fullBox("hdlr", 0, 0, zeros(4) + text("pict") + zeros(13)) + children);
}
Bytes iprp(const Bytes& properties, const Bytes& associations) {
  // The order of boxes inside ipco matters: the indexes in ipma count them from 1.
  return box("iprp", box("ipco", properties) + associations);
}

// A whole AVIF header: primary item 1 with the given properties.
Bytes avif(const Bytes& properties, const std::vector<std::uint32_t>& associated, const Bytes& before = {}) {
  // `before` goes between ftyp and meta, since ftyp has to stay first for the format to be
  // recognised.
  return ftyp("avif", {"mif1", "miaf"}) + before + meta(pitm(1) + iprp(properties, ipma({{1, associated}})));
}

// --- real files ---

TEST(Dimensions, RealFilesOfEveryFormat) {
  struct Case {
    const char* file;
    const char* expected;
  };
  // Each fixture's name carries its true size, and no image is square, so a reader that swapped
  // width and height would fail here.
  const Case cases[] = {
      {"png-7x5.png", "7x5 PNG"},
      {"jpeg-9x4.jpg", "9x4 JPEG"},
      {"jpeg-exif-300x200.jpg", "300x200 JPEG"},
      {"jpeg-progressive-10x3.jpg", "10x3 JPEG"},
      {"jpeg-stripped-10x3.jpg", "10x3 JPEG"},
      {"webp-lossy-11x6.webp", "11x6 WebP"},
      {"webp-lossless-11x6.webp", "11x6 WebP"},
      {"webp-extended-13x8.webp", "13x8 WebP"},
      {"gif-6x10.gif", "6x10 GIF"},
      {"avif-17x9.avif", "17x9 AVIF"},
      {"avif-alpha-15x7.avif", "15x7 AVIF"},
      {"heif-16x8.heif", "16x8 HEIF"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = fixture(c.file);
    EXPECT_EQ(read(bytes), c.expected) << c.file;
  }
}

// Cut anywhere, a file either still gives its size (the rest was not needed) or fails; it never
// gives another size.
TEST(Dimensions, RealFilesCutAtEveryByte) {
  for (const char* file : {"png-7x5.png", "jpeg-exif-300x200.jpg", "webp-lossy-11x6.webp", "webp-lossless-11x6.webp",
                           "webp-extended-13x8.webp", "gif-6x10.gif", "avif-alpha-15x7.avif", "heif-16x8.heif"}) {
    const Bytes whole = fixture(file);
    const std::string expected = read(whole);
    // Starts with the empty file and stops one byte short of the whole one, which has already been
    // read for `expected`.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const std::string got = read(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
      if (got != expected) {
        EXPECT_THAT(got, HasSubstr("error: ")) << file << " cut at " << n;
      }
    }
  }
}

TEST(Dimensions, FormatNames) {
  EXPECT_EQ(formatName(Format::png), "PNG");
  EXPECT_EQ(formatName(Format::jpeg), "JPEG");
  EXPECT_EQ(formatName(Format::webp), "WebP");
  EXPECT_EQ(formatName(Format::gif), "GIF");
  EXPECT_EQ(formatName(Format::avif), "AVIF");
  EXPECT_EQ(formatName(Format::heif), "HEIF");
}

// --- headers built by hand ---

struct Case {
  std::string name;
  Bytes bytes;
  // A failure is matched as a substring, so a row may give only the opening words of a message. A
  // size must match in full.
  std::string expected;  // describe(): "WxH FORMAT", or "error: " and the start of the message
};

void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = read(c.bytes);
    if (c.expected.starts_with("error: ")) {
      EXPECT_THAT(got, HasSubstr(c.expected)) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// Sides are tested at both edges of the PNG range: 0 and 0x80000000 fail, 0x7FFFFFFF passes. In
// "IHDR cut short", 20 of 33 bytes remain, so the width is there and the height is missing.
TEST(Dimensions, SignaturesAndPng) {
  runTable({
      {"empty", {}, "error: the file is empty"},
      {"text", text("hello, this is not a picture"), "error: not an image of a known format"},
      {"one byte", Bytes{0x89}, "error: not an image of a known format"},
      {"a PNG", png(13, "IHDR", 640, 480), "640x480 PNG"},
      {"the largest PNG", png(13, "IHDR", 0x7FFF'FFFF, 1), "2147483647x1 PNG"},
      {"PNG signature alone", text("\x89PNG\r\n\x1a\n"), "error: PNG: the data ends early"},
      {"IHDR cut short", cut(png(13, "IHDR", 1, 1), 13), "error: PNG: the data ends early"},
      {"IHDR with another length", png(14, "IHDR", 1, 1), "error: PNG: the first chunk is not IHDR"},
      {"another chunk first", png(13, "tEXt", 1, 1), "error: PNG: the first chunk is not IHDR"},
      {"zero width", png(13, "IHDR", 0, 1), "error: PNG: the size is out of range"},
      {"width past 31 bits", png(13, "IHDR", 0x8000'0000u, 1), "error: PNG: the size is out of range"},
  });
}

TEST(Dimensions, Jpeg) {
  // XMP uses the same APP1 marker as Exif, so the marker alone doesn't tell them apart.
  const Bytes xmp = segment(0xE1, text("http://ns.adobe.com/xap/1.0/") + zeros(10));
  Bytes padded = kSoi;
  padded.insert(padded.end(), 5, 0xFF);  // fill bytes before a marker are allowed
  padded = padded + frame(40, 30);
  Bytes bigMetadata = kSoi;  // three full APP2 segments: the header lies 192 KiB in
  // 65533 bytes of data give the largest length field, 65535. With its marker each segment takes
  // 65537 bytes.
  for (int i = 0; i < 3; ++i) bigMetadata = bigMetadata + segment(0xE2, zeros(65533));
  bigMetadata = bigMetadata + frame(1024, 768);
  Bytes tooFar = kSoi;  // more metadata than the reader may skip
  // Twelve segments make about 768 KiB of metadata. The frame after them is valid, so only the
  // limit on distance can make this fail.
  for (int i = 0; i < 12; ++i) tooFar = tooFar + segment(0xE2, zeros(65533));
  tooFar = tooFar + frame(1024, 768);
  Bytes allFill = kSoi;  // nothing but fill bytes: each one is a step
  allFill.insert(allFill.end(), 150'000, 0xFF);

  // The frame codes share their range with others: 0xC4 holds Huffman tables and must be skipped.
  // 0xD0 and 0x01 have no length field, so reading one would swallow the next marker. In "frame
  // header cut" the length 5 leaves three bytes of data, too few for both sides.
  runTable({
      {"baseline", kSoi + frame(640, 480), "640x480 JPEG"},
      {"progressive", kSoi + frame(640, 480, 0xC2), "640x480 JPEG"},
      {"lossless, arithmetic", kSoi + frame(17, 9, 0xCB), "17x9 JPEG"},
      {"huffman tables are not a frame", kSoi + segment(0xC4, zeros(20)) + frame(5, 6), "5x6 JPEG"},
      {"after metadata", kSoi + segment(0xE0, text("JFIF") + zeros(10)) + xmp + frame(8, 2), "8x2 JPEG"},
      {"restart markers stand alone", kSoi + Bytes{0xFF, 0xD0, 0xFF, 0x01} + frame(3, 3), "3x3 JPEG"},
      {"fill bytes", padded, "40x30 JPEG"},
      {"three full segments first", bigMetadata, "1024x768 JPEG"},
      {"SOI alone", kSoi + Bytes{0xFF}, "error: JPEG: the data ends early"},
      {"ends at once", kSoi + Bytes{0xFF, 0xD9}, "error: JPEG: the image ends before its frame header"},
      {"scan first", kSoi + segment(0xDA, zeros(10)) + frame(1, 1), "error: JPEG: the scan starts before"},
      {"second SOI", kSoi + kSoi + frame(1, 1), "error: JPEG: a second start of image"},
      {"no marker", kSoi + segment(0xE0, zeros(4)) + Bytes{0x12, 0x34}, "error: JPEG: a marker was expected"},
      {"stuffed byte", kSoi + Bytes{0xFF, 0x00}, "error: JPEG: a stuffed byte"},
      {"length 0", kSoi + Bytes{0xFF, 0xE0, 0x00, 0x00}, "error: JPEG: a segment is shorter than its length field"},
      {"length 1", kSoi + Bytes{0xFF, 0xE0, 0x00, 0x01}, "error: JPEG: a segment is shorter than its length field"},
      {"length past the end", kSoi + Bytes{0xFF, 0xE0, 0xFF, 0xFF, 0, 0},
       "error: JPEG: a segment runs past the end of the data"},
      {"frame header cut", kSoi + Bytes{0xFF, 0xC0, 0x00, 0x05, 8, 0, 1}, "error: JPEG: the frame header is too short"},
      {"height from DNL", kSoi + frame(10, 0), "error: JPEG: the frame header gives no size"},
      {"zero width", kSoi + frame(0, 10), "error: JPEG: the frame header gives no size"},
      {"metadata too far in", tooFar, "error: JPEG: the header lies too far into the file"},
      {"fill bytes for ever", allFill, "error: JPEG: the header takes too many steps"},
  });
}

// Orientations 5 to 8 swap width and height; 1 to 4 do not. A damaged or unknown Exif never fails
// the read, and the stored size stands. The offset 0xFFFFFFF0 is close enough to the 32-bit limit
// that adding to it in 32 bits could wrap back into the segment.
TEST(Dimensions, JpegOrientationTurnsTheSize) {
  runTable({
      {"upright", kSoi + exif(1) + frame(400, 300), "400x300 JPEG"},
      {"upside down", kSoi + exif(3) + frame(400, 300), "400x300 JPEG"},
      {"mirrored, turned", kSoi + exif(5) + frame(400, 300), "300x400 JPEG"},
      {"turned right", kSoi + exif(6) + frame(400, 300), "300x400 JPEG"},
      {"turned left", kSoi + exif(8) + frame(400, 300), "300x400 JPEG"},
      {"big-endian", kSoi + exif(6, true) + frame(400, 300), "300x400 JPEG"},
      {"after an XMP APP1", kSoi + segment(0xE1, text("http://ns.adobe.com/xap/1.0/")) + exif(6) + frame(400, 300),
       "300x400 JPEG"},
      {"only the first Exif counts", kSoi + exif(1) + exif(6) + frame(400, 300), "400x300 JPEG"},
      {"an unknown value", kSoi + exif(9) + frame(400, 300), "400x300 JPEG"},
      {"IFD past the segment", kSoi + exif(6, false, 0xFFFF'FFF0u) + frame(400, 300), "400x300 JPEG"},
      {"IFD inside its own header", kSoi + exif(6, false, 1) + frame(400, 300), "400x300 JPEG"},
      {"Exif cut short", kSoi + segment(0xE1, text(std::string_view("Exif\0\0II", 8))) + frame(400, 300),
       "400x300 JPEG"},
  });
}

// The cut VP8X loses exactly its three height bytes, while its chunk length still promises them.
// With the scale bits set, 640 is stored as 0xC280, and the reader has to mask the top two bits to
// get 640 back. GIF sides are little-endian: 20 03 58 02 is 800 by 600.
TEST(Dimensions, WebpAndGif) {
  runTable({
      {"extended", riff(vp8x(1024, 768)), "1024x768 WebP"},
      {"extended, largest", riff(vp8x(1u << 24, 1)), "16777216x1 WebP"},
      {"lossy", riff(vp8(640, 480)), "640x480 WebP"},
      {"lossy with scale bits", riff(vp8(640 | 0xC000, 480 | 0x4000)), "640x480 WebP"},
      {"lossless", riff(vp8l(300, 200)), "300x200 WebP"},
      {"lossless, largest", riff(vp8l(16384, 16384)), "16384x16384 WebP"},
      {"VP8X too short", riff(chunk("VP8X", zeros(9))), "error: WebP: the VP8X chunk is too short"},
      {"VP8X cut", cut(riff(vp8x(5, 5)), 3), "error: WebP: the data ends early"},
      {"not a key frame", riff(vp8(640, 480, 0x31)), "error: WebP: the first frame is not a key frame"},
      {"no start code", riff(vp8(640, 480, 0x30, 0x9C)), "error: WebP: the key frame has no start code"},
      {"zero size", riff(vp8(0, 480)), "error: WebP: the size is out of range"},
      {"lossless signature", riff(vp8l(3, 3, 0x2E)), "error: WebP: the lossless stream has no signature"},
      {"lossless version", riff(vp8l(3, 3, 0x2F, 1)), "error: WebP: the lossless stream has an unknown version"},
      {"another chunk first", riff(chunk("ALPH", zeros(10))), "error: WebP: the first chunk is not"},
      {"RIFF header alone", text(std::string_view("RIFF\x04\0\0\0WEBP", 12)), "error: WebP: the data ends early"},
      {"GIF87a", text("GIF87a") + Bytes{0x20, 0x03, 0x58, 0x02, 0, 0, 0}, "800x600 GIF"},
      {"GIF89a", text("GIF89a") + Bytes{0x01, 0x00, 0xFF, 0xFF, 0, 0, 0}, "1x65535 GIF"},
      {"GIF zero", text("GIF89a") + Bytes{0x00, 0x00, 0x01, 0x00}, "error: GIF: the size is out of range"},
      {"GIF cut", text("GIF89a") + Bytes{0x01, 0x00, 0x01}, "error: GIF: the data ends early"},
      {"GIF other version", text("GIF88a") + Bytes{1, 0, 1, 0}, "error: not an image of a known format"},
  });
}

TEST(Dimensions, IsoMediaBoxes) {
  const Bytes props = ispe(1920, 1080);
  // A box of size 0 runs to the end of the file: the meta box can be the last one that way.
  Bytes sizeZeroMeta = ftyp("avif", {"mif1"});
  {
    Bytes m = meta(pitm(1) + iprp(props, ipma({{1, {1}}})));
    // Only the four size bytes are cleared; the type and content stay valid, so the zero is the
    // one thing being tested.
    m[0] = m[1] = m[2] = m[3] = 0;
    sizeZeroMeta = sizeZeroMeta + m;
  }
  // A 64-bit size on a box before the meta box.
  Bytes large;
  // A size of 1 says that the real size follows the type as 64 bits. The header is then 16 bytes,
  // which the large size includes: 16 + 4 = 20.
  be32(large, 1);
  put(large, "free");
  be64(large, 16 + 4);
  large = large + zeros(4);
  Bytes hugeLarge;
  be32(hugeLarge, 1);
  put(hugeLarge, "mdat");
  // This is 2^63, which turns negative in a signed 64-bit number. The check against the container
  // has to hold for it too.
  be64(hugeLarge, 0x8000'0000'0000'0000u);
  Bytes shortBox;
  be32(shortBox, 4);
  put(shortBox, "free");
  // A media box of 200 KiB before the meta box is skipped, not read.
  const Bytes mdat = box("mdat", zeros(200 * 1024));
  // Many tiny boxes before the meta box: more windows than the reader may open.
  Bytes manyBoxes;
  // 70,000 empty boxes come to 560,000 bytes, and each must be visited to find where the next one
  // starts.
  for (int i = 0; i < 70'000; ++i) {
    be32(manyBoxes, 8);
    put(manyBoxes, "free");
  }
  // Many associations, each one read: more steps than the reader may take.
  Bytes manyEntries;
  be32(manyEntries, 110'000);
  // Each entry is three bytes: item id 2 in 16 bits and a property count of 0. None is for the
  // primary item 1, so no early match can end the search.
  for (int i = 0; i < 110'000; ++i) manyEntries.insert(manyEntries.end(), {0, 2, 0});

  // In "primary without ispe" the item points to the colr box at index 1, while the ispe sits
  // unused at index 2; a size that merely exists in the file must not be taken. "primary not
  // associated" does have an entry for item 1, with no properties in it.
  runTable({
      {"AVIF", avif(props, {1}), "1920x1080 AVIF"},
      {"HEIF", ftyp("heic", {"mif1", "heic"}) + meta(pitm(1) + iprp(props, ipma({{1, {1}}}))), "1920x1080 HEIF"},
      {"AVIF as a compatible brand", ftyp("mif1", {"miaf", "avif"}) + meta(pitm(1) + iprp(props, ipma({{1, {1}}}))),
       "1920x1080 AVIF"},
      {"no image brand", ftyp("isom", {"mp41"}) + meta(pitm(1) + iprp(props, ipma({{1, {1}}}))),
       "error: ISO media: no image brand in ftyp"},
      {"ftyp not first", box("free", {}) + avif(props, {1}), "error: not an image of a known format"},
      {"ftyp too short", Bytes{0, 0, 0, 4, 'f', 't', 'y', 'p'}, "error: ISO media: a box is shorter than its header"},
      {"no meta", ftyp("avif", {"mif1"}) + box("mdat", zeros(10)), "error: AVIF: no meta box"},
      {"media data first", avif(props, {1}, mdat), "1920x1080 AVIF"},
      {"meta of size 0", sizeZeroMeta, "1920x1080 AVIF"},
      {"a 64-bit size", avif(props, {1}, large), "1920x1080 AVIF"},
      {"a 64-bit size past the end", avif(props, {1}, hugeLarge), "error: AVIF: a box runs past its container"},
      {"a size below the header", avif(props, {1}, shortBox), "error: AVIF: a box is shorter than its header"},
      {"a box past its container",
       ftyp("avif", {"mif1"}) +
           meta(pitm(1) + box("iprp", box("ipco", props) + Bytes{0, 0, 0, 99, 'i', 'p', 'm', 'a'})),
       "error: AVIF: a box runs past its container"},
      {"no primary item", ftyp("avif", {"mif1"}) + meta(iprp(props, ipma({{1, {1}}}))), "error: AVIF: no primary item"},
      {"no properties", ftyp("avif", {"mif1"}) + meta(pitm(1)), "error: AVIF: no item properties"},
      {"primary not associated", avif(props, {}), "error: AVIF: the primary item has no properties"},
      {"primary without ispe", avif(box("colr", zeros(4)) + props, {1}), "error: AVIF: the primary item has no size"},
      {"index past the properties", avif(props, {5}), "error: AVIF: the primary item has no size"},
      {"zero size", avif(ispe(0, 10), {1}), "error: AVIF: the size is out of range"},
      {"ispe cut short", avif(fullBox("ispe", 0, 0, zeros(4)), {1}), "error: AVIF: a box is too short for its fields"},
      {"many boxes", ftyp("avif", {"mif1"}) + manyBoxes + meta(pitm(1)), "error: AVIF: the header lies too far into"},
      {"many associations", ftyp("avif", {"mif1"}) + meta(pitm(1) + iprp(props, fullBox("ipma", 0, 0, manyEntries))),
       "error: AVIF: the header takes too many steps"},
  });
}

TEST(Dimensions, IsoMediaPrimaryItemAndRotation) {
  // Item 2 (an alpha plane, say) has its own size; only the primary item's counts.
  const Bytes twoSizes = ispe(64, 64) + ispe(1280, 720);
  // In the first row item 2 comes first and owns 64x64, so taking the first entry or the first
  // ispe gives the wrong size. "three quarters" lists the rotation ahead of the size, and the
  // order must not matter. The last row claims 0xFFFFFFFF entries and holds none, so the count
  // can't be relied on without checking the bytes left.
  runTable({
      {"the primary's ispe, not the first",
       ftyp("avif", {"mif1"}) + meta(pitm(1) + iprp(twoSizes, ipma({{2, {1}}, {1, {2}}}))), "1280x720 AVIF"},
      {"32-bit ids", ftyp("avif", {"mif1"}) + meta(pitm(70000, 1) + iprp(twoSizes, ipma({{70000, {2}}}, 1))),
       "1280x720 AVIF"},
      {"wide property indexes",
       ftyp("avif", {"mif1"}) + meta(pitm(1) + iprp(twoSizes, ipma({{2, {1}}, {1, {0x8002}}}, 0, 1))), "1280x720 AVIF"},
      {"essential bit on a narrow index", ftyp("avif", {"mif1"}) + meta(pitm(1) + iprp(twoSizes, ipma({{1, {0x82}}}))),
       "1280x720 AVIF"},
      {"a quarter turn", avif(ispe(400, 300) + irot(1), {1, 2}), "300x400 AVIF"},
      {"half a turn", avif(ispe(400, 300) + irot(2), {1, 2}), "400x300 AVIF"},
      {"three quarters", avif(ispe(400, 300) + irot(3), {2, 1}), "300x400 AVIF"},
      {"rotation of another item",
       ftyp("avif", {"mif1"}) + meta(pitm(1) + iprp(ispe(400, 300) + irot(1), ipma({{1, {1}}, {2, {2}}}))),
       "400x300 AVIF"},
      {"associations past the box",
       ftyp("avif", {"mif1"}) + meta(pitm(1) + iprp(ispe(1, 1), fullBox("ipma", 0, 0, Bytes{0xFF, 0xFF, 0xFF, 0xFF}))),
       "error: AVIF: a box is too short for its fields"},
  });
}

}  // namespace
}  // namespace tavo::media
