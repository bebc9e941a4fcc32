#include "html/escape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/markup.hpp"

namespace tavo::html {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

constexpr bool isAlnum(unsigned char c) noexcept { return ascii::isAlnum(static_cast<char>(c)); }
constexpr bool isUnreserved(unsigned char c) noexcept {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool isReserved(unsigned char c) noexcept {
  switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}
constexpr bool isCssSafe(unsigned char c) noexcept {
  return isAlnum(c) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' || c == '-' || c == '_';
}
constexpr bool isJsSpecial(unsigned char c) noexcept {
  switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case '&':
    case '+':
    case '`':
    case '\\': return true;
    default: return c < 0x20 || c == 0x7F;
  }
}
constexpr bool isRegexpOperator(unsigned char c) noexcept {
  switch (c) {
    case '$':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '/':
    case '?':
    case '[':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}': return true;
    default: return false;
  }
}

// What an escaper may do to each byte, as a table: how many bytes its replacement can add, 0 for
// a byte that is copied as it is. Most values have no byte to replace, and one lookup per byte
// finds that out; the same table bounds the length of the result, which is then written without
// a capacity check per piece.
using Growth = std::array<std::uint8_t, 256>;

template <class Replacement>
constexpr Growth growthOf(Replacement replacement) {
  Growth growth{};
  for (unsigned c = 0; c < 256; ++c) {
    std::size_t size = replacement(static_cast<unsigned char>(c)).size();
    growth[c] = static_cast<std::uint8_t>(size > 1 ? size - 1 : size);
  }
  return growth;
}

template <class Marked>
constexpr Growth growthWhere(Marked marked, std::uint8_t added) {
  Growth growth{};
  for (unsigned c = 0; c < 256; ++c) growth[c] = marked(static_cast<unsigned char>(c)) ? added : 0;
  return growth;
}

// The five of every markup, and NUL and "+" too.
constexpr std::string_view htmlReplacement(unsigned char c) noexcept {
  switch (c) {
    case '\0': return "\xEF\xBF\xBD";
    case '+': return "&#43;";
    default: return markupReference(static_cast<char>(c));
  }
}

constexpr std::string_view unquotedReplacement(unsigned char c) noexcept {
  switch (c) {
    case '\0': return "&#xfffd;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\v': return "&#11;";
    case '\f': return "&#12;";
    case '\r': return "&#13;";
    case ' ': return "&#32;";
    case '=': return "&#61;";
    case '`': return "&#96;";
    default: return htmlReplacement(c);
  }
}

// The first byte at or after `from` that `growth` marks, or text.size().
std::size_t findMarked(std::string_view text, std::size_t from, const Growth& growth) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // Four at a time: fewer loop tests on the long runs of plain text.
  while (from + 4 <= size) {
    if (growth[bytes[from]]) return from;
    if (growth[bytes[from + 1]]) return from + 1;
    if (growth[bytes[from + 2]]) return from + 2;
    if (growth[bytes[from + 3]]) return from + 3;
    from += 4;
  }
  while (from < size && !growth[bytes[from]]) ++from;
  return from;
}

// Copies fewer than sixteen bytes in at most two overlapping moves: the runs between escapes are
// short, and a call to memcpy would cost more than the copy.
inline void copyShort(char* out, const char* in, std::size_t size) noexcept {
  if (size >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + size - 8, in + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + size - 4, in + size - 4, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
  }
}

// The escapers of HTML text and attributes, which see nearly every value, look at sixteen bytes
// at a time where the processor allows: one comparison per special byte covers a whole block.
template <char... Bytes>
struct ByteList {
  // True when `growth` marks exactly these bytes: the table and the list must not drift apart.
  static constexpr bool marksExactly(const Growth& growth) {
    for (unsigned c = 0; c < 256; ++c) {
      bool listed = ((static_cast<unsigned char>(Bytes) == c) || ...);
      if (listed != (growth[c] != 0)) return false;
    }
    return true;
  }

#if defined(__SSE2__)
  // Bit i set when byte i of `block` is one of Bytes.
  static unsigned matches(__m128i block) noexcept {
    __m128i any = _mm_setzero_si128();
    ((any = _mm_or_si128(any, _mm_cmpeq_epi8(block, _mm_set1_epi8(Bytes)))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(any));
  }

  static __m128i load(const char* in) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }

  // For the bytes from `from` on, of a text of at least sixteen: the mask of those in the last
  // sixteen, which are loaded whole (nothing past the text is read, and nothing just stored).
  static unsigned tailMatches(std::string_view text, std::size_t from) noexcept {
    const std::size_t last = text.size() - 16;
    return matches(load(text.data() + last)) >> (from - last);
  }
#endif

  // As findMarked() with the table the list stands for.
  static std::size_t find(std::string_view text, std::size_t from, const Growth& growth) noexcept {
#if defined(__SSE2__)
    if (text.size() >= 16) {
      for (; from + 16 <= text.size(); from += 16) {
        if (unsigned mask = matches(load(text.data() + from))) {
          return from + static_cast<std::size_t>(std::countr_zero(mask));
        }
      }
      if (from == text.size()) return from;
      unsigned mask = tailMatches(text, from);
      return mask ? from + static_cast<std::size_t>(std::countr_zero(mask)) : text.size();
    }
#endif
    return findMarked(text, from, growth);  // short texts: the table
  }
};

// The most bytes escaping `text` can give, its first `from` bytes being plain.
std::size_t boundOf(std::string_view text, std::size_t from, const Growth& growth) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t added = 0;
  for (std::size_t i = from; i < text.size(); ++i) added += growth[bytes[i]];
  return text.size() + added;
}

// Each escaper is a Growth table, find(text, from): the next byte the table marks, and
// replace(text, i, out): writes what stands for the marked byte at i, advances `out` and returns
// the index after the bytes it consumed.
struct TableSearch {
  static std::size_t find(std::string_view text, std::size_t from, const Growth& growth) noexcept {
    return findMarked(text, from, growth);
  }
};

// Replacements from a function of the byte, kept as a table of eight-byte entries that are
// copied whole: the room's slack takes the padding, and no copy has a size to look up.
template <std::string_view (*Of)(unsigned char) noexcept>
struct ReplacementTable {
  struct Entry {
    char bytes[8];
    std::uint8_t size;
  };

  static constexpr Growth kGrowth = growthOf(Of);

  static constexpr std::array<Entry, 256> kEntries = [] {
    std::array<Entry, 256> entries{};
    for (unsigned c = 0; c < 256; ++c) {
      std::string_view replacement = Of(static_cast<unsigned char>(c));
      for (std::size_t k = 0; k < replacement.size(); ++k) entries[c].bytes[k] = replacement[k];
      entries[c].size = static_cast<std::uint8_t>(replacement.size());
    }
    return entries;
  }();

  static std::size_t replace(std::string_view text, std::size_t i, char*& out) noexcept {
    const Entry& entry = kEntries[static_cast<unsigned char>(text[i])];
    std::memcpy(out, entry.bytes, sizeof entry.bytes);
    out += entry.size;
    return i + 1;
  }
};

struct HtmlEscaper : ByteList<'\0', '"', '&', '\'', '+', '<', '>'>, ReplacementTable<htmlReplacement> {
  static_assert(marksExactly(kGrowth));
};

struct UnquotedEscaper : ByteList<'\0', '"', '&', '\'', '+', '<', '>', '\t', '\n', '\v', '\f', '\r', ' ', '=', '`'>,
                         ReplacementTable<unquotedReplacement> {
  static_assert(marksExactly(kGrowth));
};

char* percentEncode(unsigned char c, char* out) noexcept {
  out[0] = '%';
  out[1] = kHexUpper[c >> 4];
  out[2] = kHexUpper[c & 0xF];
  return out + 3;
}

struct UrlComponentEscaper : TableSearch {
  static constexpr Growth kGrowth = growthWhere([](unsigned char c) { return !isUnreserved(c); }, 2);
  static std::size_t replace(std::string_view text, std::size_t i, char*& out) noexcept {
    out = percentEncode(static_cast<unsigned char>(text[i]), out);
    return i + 1;
  }
};

// '%' is marked too: it stays only when a valid escape follows.
struct UrlEscaper : TableSearch {
  static constexpr Growth kGrowth = growthWhere([](unsigned char c) { return !isUnreserved(c) && !isReserved(c); }, 2);
  static std::size_t replace(std::string_view text, std::size_t i, char*& out) noexcept {
    if (text[i] == '%' && i + 2 < text.size() && ascii::isHexDigit(text[i + 1]) && ascii::isHexDigit(text[i + 2])) {
      *out++ = '%';
    } else {
      out = percentEncode(static_cast<unsigned char>(text[i]), out);
    }
    return i + 1;
  }
};

// U+2028 and U+2029, which end a line in JavaScript source, become \u escapes, any other byte
// marked \u00XX; a 0xE2 that starts another character is kept. The three bytes of U+2028 grow
// by three, which the 0xE2 alone accounts for.
template <bool Regexp>
struct JsEscaper : TableSearch {
  static constexpr Growth kGrowth = growthWhere(
      [](unsigned char c) { return isJsSpecial(c) || (Regexp && isRegexpOperator(c)) || c == 0xE2; }, 5);
  static std::size_t replace(std::string_view text, std::size_t i, char*& out) noexcept {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xE2) {
      if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        std::string_view escape = text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        out = std::copy(escape.begin(), escape.end(), out);
        return i + 3;
      }
      *out++ = text[i];
      return i + 1;
    }
    const char escape[6] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 0xF]};
    out = std::copy(std::begin(escape), std::end(escape), out);
    return i + 1;
  }
};

// What escapeInto() may write past the end of the result: whole blocks of sixteen bytes.
constexpr std::size_t kSlack = 16;

constexpr std::size_t mostGrowth(const Growth& growth) {
  std::size_t most = 0;
  for (std::uint8_t g : growth) most = g > most ? g : most;
  return most;
}

// Room to escape `text` into, `first` being its first marked byte: a bound on the result and the
// slack. A short text takes the bound of every byte replaced, which saves counting; a long one
// is counted, so the room stays near its size.
template <class Escaper>
std::size_t roomFor(std::string_view text, std::size_t first) noexcept {
  constexpr std::size_t kCountFrom = 1024;
  std::size_t bound = text.size() < kCountFrom ? text.size() * (1 + mostGrowth(Escaper::kGrowth))
                                               : boundOf(text, first, Escaper::kGrowth);
  return bound + kSlack;
}

// Copies a run of plain bytes: the runs between escapes are short.
inline char* copyRun(char* out, const char* in, std::size_t size) noexcept {
  if (size < 16) {
    copyShort(out, in, size);
  } else {
    std::memcpy(out, in, size);
  }
  return out + size;
}

// Writes `text` escaped to `out`, which has roomFor() it; `first` is its first marked byte.
// Returns the size written.
template <class Escaper>
std::size_t escapeInto(std::string_view text, std::size_t first, char* out) noexcept {
  char* const start = out;
  const char* in = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  if constexpr (requires { Escaper::matches(__m128i()); }) {
    if (size >= 16) {
      // Sixteen bytes at a time (the last block overlaps the one before it, so nothing past the
      // text is read): a plain block is stored whole, and a block with specials is copied run by
      // run between them. Each special here is replaced by its own byte alone.
      std::size_t i = 0;
      while (i < size) {
        const std::size_t width = size - i < 16 ? size - i : 16;
        unsigned mask = 0;
        if (width == 16) {
          __m128i block = Escaper::load(in + i);
          mask = Escaper::matches(block);
          if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
            out += 16;
            i += 16;
            continue;
          }
        } else {
          mask = Escaper::tailMatches(text, i);
        }
        std::size_t run = i;
        for (; mask != 0; mask &= mask - 1) {
          const std::size_t special = i + static_cast<std::size_t>(std::countr_zero(mask));
          out = copyRun(out, in + run, special - run);
          run = Escaper::replace(text, special, out);
        }
        out = copyRun(out, in + run, i + width - run);
        i += width;
      }
      return static_cast<std::size_t>(out - start);
    }
  }
#endif
  out = copyRun(out, in, first);
  std::size_t i = first;
  while (i < size) {
    std::size_t marked = findMarked(text, i, Escaper::kGrowth);
    out = copyRun(out, in + i, marked - i);
    if (marked == size) break;
    i = Escaper::replace(text, marked, out);
  }
  return static_cast<std::size_t>(out - start);
}

template <class Escaper>
void appendEscaped(std::string_view text, std::string& out) {
  std::size_t first = Escaper::find(text, 0, Escaper::kGrowth);
  if (first == text.size()) {
    out.append(text);
    return;
  }
  std::size_t size = out.size();
  out.resize(size + roomFor<Escaper>(text, first));
  out.resize(size + escapeInto<Escaper>(text, first, out.data() + size));
}

// `scratch` serves as a buffer: it only grows, and the result is the part of it written now.
template <class Escaper>
std::string_view escapedView(std::string_view text, std::string& scratch) {
  std::size_t first = Escaper::find(text, 0, Escaper::kGrowth);
  if (first == text.size()) return text;
  std::size_t room = roomFor<Escaper>(text, first);
  if (scratch.size() < room) scratch.resize(room);
  return std::string_view(scratch.data(), escapeInto<Escaper>(text, first, scratch.data()));
}

constexpr Growth kCssUnsafe = growthWhere([](unsigned char c) { return !isCssSafe(c); }, 1);

// A scheme other than http, https or mailto: text before a first ":" with no "/" before it.
bool hasUnsafeScheme(std::string_view text) noexcept {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return false;
  return !ascii::iequals(scheme, "http") && !ascii::iequals(scheme, "https") && !ascii::iequals(scheme, "mailto");
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (ascii::iequals(text.substr(i, needle.size()), needle)) return true;
  return false;
}

bool isJsWordByte(char c) noexcept { return ascii::isAlnum(c) || c == '_' || c == '$'; }

Expected<void> appendJsLiteral(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::absent: out.append("null"); break;
    case Value::Kind::boolean: out.append(value.boolean() ? "true" : "false"); break;
    case Value::Kind::integer: {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.integer());
      out.append(digits, end);
      break;
    }
    case Value::Kind::string:
      out.push_back('"');
      escapeJsString(value.string(), out);
      out.push_back('"');
      break;
    case Value::Kind::timestamp: {
      Expected<std::string> text = formatRfc3339(value.timestamp());
      if (!text) return text.error();
      out.push_back('"');
      escapeJsString(*text, out);
      out.push_back('"');
      break;
    }
    case Value::Kind::list: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.list()) {
        if (!first) out.push_back(',');
        first = false;
        Expected<void> written = appendJsLiteral(item, out);
        if (!written) return written;
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::record: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, field] : value.record().fields()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        escapeJsString(name, out);
        out.append("\":");
        Expected<void> written = appendJsLiteral(field, out);
        if (!written) return written;
      }
      out.push_back('}');
      break;
    }
  }
  return {};
}

}  // namespace

void escapeHtml(std::string_view text, std::string& out) { appendEscaped<HtmlEscaper>(text, out); }

void escapeHtmlUnquoted(std::string_view text, std::string& out) { appendEscaped<UnquotedEscaper>(text, out); }

void filterUrl(std::string_view text, std::string& out) {
  if (hasUnsafeScheme(text)) {
    out.append(kUnsafeUrl);
    return;
  }
  appendEscaped<UrlEscaper>(text, out);
}

void escapeUrlComponent(std::string_view text, std::string& out) { appendEscaped<UrlComponentEscaper>(text, out); }

void escapeJsString(std::string_view text, std::string& out) { appendEscaped<JsEscaper<false>>(text, out); }

void escapeJsRegexp(std::string_view text, std::string& out) { appendEscaped<JsEscaper<true>>(text, out); }

Expected<void> writeJsValue(const Value& value, std::string& out) {
  std::size_t start = out.size();
  Expected<void> written = appendJsLiteral(value, out);
  if (!written) {
    out.resize(start);
    return written;
  }
  // "x-{{n}}" must not become "x--1", nor "return{{b}}" one word.
  if (out.size() > start && (isJsWordByte(out[start]) || isJsWordByte(out.back()))) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), ' ');
    out.push_back(' ');
  }
  return {};
}

void filterCss(std::string_view text, std::string& out) { out.append(filteredCss(text)); }

std::string_view escapedHtml(std::string_view text, std::string& scratch) {
  return escapedView<HtmlEscaper>(text, scratch);
}

std::string_view escapedHtmlUnquoted(std::string_view text, std::string& scratch) {
  return escapedView<UnquotedEscaper>(text, scratch);
}

std::string_view filteredUrl(std::string_view text, std::string& scratch) {
  if (hasUnsafeScheme(text)) return kUnsafeUrl;
  return escapedView<UrlEscaper>(text, scratch);
}

std::string_view escapedUrlComponent(std::string_view text, std::string& scratch) {
  return escapedView<UrlComponentEscaper>(text, scratch);
}

std::string_view escapedJsString(std::string_view text, std::string& scratch) {
  return escapedView<JsEscaper<false>>(text, scratch);
}

std::string_view escapedJsRegexp(std::string_view text, std::string& scratch) {
  return escapedView<JsEscaper<true>>(text, scratch);
}

std::string_view filteredCss(std::string_view text) noexcept {
  if (findMarked(text, 0, kCssUnsafe) != text.size()) return kUnsafeStyle;
  // IE's expression() ran script from a style value; the word alone is refused.
  if (containsIgnoringCase(text, "expression")) return kUnsafeStyle;
  return text;
}

}  // namespace tavo::html
