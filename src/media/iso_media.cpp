#include "media/formats.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::media::detail {
namespace {

constexpr std::uint32_t fourcc(std::string_view name) noexcept {
  std::uint32_t code = 0;
  for (char c : name.substr(0, 4)) code = code << 8 | static_cast<unsigned char>(c);
  return code;
}

// A property index beyond this is not looked for: the table of associations stays small.
constexpr std::size_t kMaxAssociations = 1024;

struct Box {
  std::uint32_t type = 0;
  std::uint64_t content = 0;  // where its data starts, after the header
  std::uint64_t end = 0;      // one past its last byte
};

class Reader {
 public:
  Reader(ByteSource& source, std::string_view name) : source_(source), name_(name) {}

  Error fail(std::string_view text) const { return formatError(name_, text); }
  Error fail(const Error& error) const { return formatError(name_, error.message); }
  void setName(std::string_view name) { name_ = name; }

  // The box that starts at `at` inside a container that ends at `end`. A size of 1 puts a
  // 64-bit size after the type; 0 means the box runs to the container's end.
  Expected<Box> box(std::uint64_t at, std::uint64_t end) {
    if (at > end || end - at < 8) return fail("a box header runs past its container");
    auto head = source_.read(at, 8);
    if (!head) return fail(head.error());
    const std::uint32_t small = be32(*head, 0);
    Box b;
    b.type = be32(*head, 4);
    std::uint64_t size = small;
    std::uint64_t header = 8;
    if (small == 1) {
      if (end - at < 16) return fail("a box header runs past its container");
      auto large = source_.be64(at + 8);
      if (!large) return fail(large.error());
      size = *large;
      header = 16;
    } else if (small == 0) {
      size = end - at;
    }
    if (size < header) return fail("a box is shorter than its header");
    if (size > end - at) return fail("a box runs past its container");
    b.content = at + header;
    b.end = at + size;
    return b;
  }

  // A field of `length` bytes at `at`, which must lie inside the box.
  Expected<std::span<const std::uint8_t>> field(const Box& b, std::uint64_t at, std::size_t length) {
    if (at < b.content || at > b.end || length > b.end - at) return fail("a box is too short for its fields");
    auto bytes = source_.read(at, length);
    if (!bytes) return fail(bytes.error());
    return bytes;
  }

 private:
  ByteSource& source_;
  std::string_view name_;
};

bool isAvifBrand(std::uint32_t brand) noexcept { return brand == fourcc("avif") || brand == fourcc("avis"); }

bool isHeifBrand(std::uint32_t brand) noexcept {
  constexpr std::string_view kBrands[] = {"mif1", "mif2", "msf1", "heic", "heix", "heim", "heis", "hevc", "hevx"};
  for (std::string_view name : kBrands)
    if (brand == fourcc(name)) return true;
  return false;
}

// The property indexes (1-based, into ipco) that one ipma box associates with `item`.
Expected<void> associations(Reader& reader, const Box& ipma, std::uint32_t item, std::vector<std::uint32_t>& out) {
  auto head = reader.field(ipma, ipma.content, 8);
  if (!head) return head.error();
  const std::uint8_t version = (*head)[0];
  const bool wideIndex = ((*head)[3] & 1) != 0;
  const std::uint32_t entries = be32(*head, 4);
  std::uint64_t at = ipma.content + 8;
  for (std::uint32_t i = 0; i < entries; ++i) {
    auto id = reader.field(ipma, at, version < 1 ? 3 : 5);  // the item id and the count
    if (!id) return id.error();
    const std::uint32_t entryItem = version < 1 ? be16(*id, 0) : be32(*id, 0);
    const std::uint8_t count = (*id)[version < 1 ? 2 : 4];
    at += version < 1 ? 3 : 5;
    const std::size_t width = wideIndex ? 2 : 1;
    if (entryItem != item) {
      if (count * width > ipma.end - at) return reader.fail("a box is too short for its fields");
      at += count * width;
      continue;
    }
    if (count == 0) continue;
    auto list = reader.field(ipma, at, count * width);
    if (!list) return list.error();
    for (std::size_t j = 0; j < count && out.size() < kMaxAssociations; ++j)
      out.push_back(wideIndex ? be16(*list, j * 2) & 0x7FFFu : (*list)[j] & 0x7Fu);
    at += count * width;
  }
  return {};
}

}  // namespace

// ftyp first, naming the brands; then, at the top level, the meta box (found by skipping the
// boxes before it by their sizes). In it: pitm names the primary item, iprp holds the property
// container ipco and the associations ipma. The primary item's ispe property is the image's
// size; an irot of a quarter or three quarters turns it.
Expected<Dimensions> readIsoMedia(ByteSource& source) {
  Reader reader(source, "ISO media");
  const std::uint64_t fileEnd = source.size();
  auto ftyp = reader.box(0, fileEnd);
  if (!ftyp) return ftyp.error();
  if (ftyp->type != fourcc("ftyp")) return reader.fail("the file does not start with ftyp");
  std::optional<Format> format;
  for (std::uint64_t at = ftyp->content; at + 4 <= ftyp->end; at += 4) {
    if (at == ftyp->content + 4) continue;  // the minor version, between the major and the compatible brands
    auto brand = reader.field(*ftyp, at, 4);
    if (!brand) return brand.error();
    if (isAvifBrand(be32(*brand))) {
      format = Format::avif;
      break;
    }
    if (isHeifBrand(be32(*brand))) format = Format::heif;
  }
  if (!format) return reader.fail("no image brand in ftyp");
  reader.setName(formatName(*format));

  std::optional<Box> meta;
  for (std::uint64_t at = ftyp->end; at < fileEnd && !meta;) {
    auto b = reader.box(at, fileEnd);
    if (!b) return b.error();
    if (b->type == fourcc("meta")) meta = *b;
    at = b->end;
  }
  if (!meta) return reader.fail("no meta box");

  std::optional<std::uint32_t> primary;
  std::optional<Box> iprp;
  for (std::uint64_t at = meta->content + 4; at < meta->end;) {  // after the version and flags
    auto b = reader.box(at, meta->end);
    if (!b) return b.error();
    if (b->type == fourcc("pitm") && !primary) {
      auto version = reader.field(*b, b->content, 1);
      if (!version) return version.error();
      auto id = reader.field(*b, b->content + 4, (*version)[0] == 0 ? 2 : 4);
      if (!id) return id.error();
      primary = (*version)[0] == 0 ? be16(*id) : be32(*id);
    } else if (b->type == fourcc("iprp") && !iprp) {
      iprp = *b;
    }
    at = b->end;
  }
  if (!primary) return reader.fail("no primary item");
  if (!iprp) return reader.fail("no item properties");

  std::optional<Box> ipco;
  std::vector<std::uint32_t> wanted;
  for (std::uint64_t at = iprp->content; at < iprp->end;) {
    auto b = reader.box(at, iprp->end);
    if (!b) return b.error();
    if (b->type == fourcc("ipco") && !ipco) ipco = *b;
    if (b->type == fourcc("ipma")) {
      if (auto found = associations(reader, *b, *primary, wanted); !found) return found.error();
    }
    at = b->end;
  }
  if (!ipco) return reader.fail("no property container");
  if (wanted.empty()) return reader.fail("the primary item has no properties");
  std::sort(wanted.begin(), wanted.end());

  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool quarterTurn = false;
  std::uint32_t index = 1;
  for (std::uint64_t at = ipco->content; at < ipco->end && index <= wanted.back(); ++index) {
    auto b = reader.box(at, ipco->end);
    if (!b) return b.error();
    at = b->end;
    if (!std::binary_search(wanted.begin(), wanted.end(), index)) continue;
    if (b->type == fourcc("ispe") && !size) {
      auto fields = reader.field(*b, b->content, 12);  // version and flags, width, height
      if (!fields) return fields.error();
      size.emplace(be32(*fields, 4), be32(*fields, 8));
    } else if (b->type == fourcc("irot")) {
      auto angle = reader.field(*b, b->content, 1);
      if (!angle) return angle.error();
      quarterTurn = ((*angle)[0] & 1) != 0;  // the angle is counted in quarter turns
    }
  }
  if (!size) return reader.fail("the primary item has no size (ispe)");
  auto [width, height] = *size;
  if (width == 0 || height == 0) return reader.fail("the size is out of range");
  if (quarterTurn) std::swap(width, height);
  return Dimensions{width, height, *format};
}

}  // namespace tavo::media::detail
