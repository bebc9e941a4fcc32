#include "json/encoder.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/utf8.hpp"

namespace tavo::json {
namespace {

enum class ByteClass : unsigned char { plain, escaped, nonAscii };

// One lookup per byte keeps the scan for the next byte to escape tight.
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (std::size_t c = 0; c < classes.size(); ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = ByteClass::escaped;
    } else if (c >= 0x80) {
      classes[c] = ByteClass::nonAscii;
    }
  }
  return classes;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      // Control bytes, and < > & so the text can sit inside an HTML script element.
      constexpr char hex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

bool isLineOrParagraphSeparator(std::string_view text, std::size_t at) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; they end a line in JavaScript source.
  return static_cast<unsigned char>(text[at]) == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xA8;
}

void appendQuoted(std::string& out, std::string_view text) {
  // One allocation for a long text instead of a doubling at every step (the buffer still grows
  // geometrically, so many short strings cost no more).
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t runStart = 0;  // bytes from here to i go out unchanged, in one append
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    ByteClass kind = kByteClasses[c];
    if (kind == ByteClass::plain) {
      ++i;
      continue;
    }
    std::size_t length = 1;
    if (kind == ByteClass::nonAscii) {
      length = utf8::sequenceLength(text, i);
      if (length > 1 && !(length == 3 && isLineOrParagraphSeparator(text, i))) {
        i += length;
        continue;
      }
    }
    out.append(text.substr(runStart, i - runStart));
    if (kind == ByteClass::escaped) {
      appendEscapedAscii(out, c);
    } else if (length == 0) {
      out.append("\\ufffd");  // each byte that is not part of well-formed UTF-8 on its own
      length = 1;
    } else {
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    }
    i += length;
    runStart = i;
  }
  out.append(text.substr(runStart));
  out.push_back('"');
}

}  // namespace

void Encoder::beforeValue() {
  if (afterValue_) text_.push_back(',');
  afterValue_ = true;
}

void Encoder::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
}

void Encoder::beginObject() {
  beforeValue();
  text_.push_back('{');
  afterValue_ = false;
}

void Encoder::endObject() {
  text_.push_back('}');
  afterValue_ = true;
}

void Encoder::beginArray() {
  beforeValue();
  text_.push_back('[');
  afterValue_ = false;
}

void Encoder::endArray() {
  text_.push_back(']');
  afterValue_ = true;
}

void Encoder::key(std::string_view name) {
  beforeValue();
  appendQuoted(text_, name);
  text_.push_back(':');
  afterValue_ = false;
}

void Encoder::string(std::string_view text) {
  beforeValue();
  appendQuoted(text_, text);
}

void Encoder::boolean(bool value) {
  beforeValue();
  text_.append(value ? "true" : "false");
}

void Encoder::integer(std::int64_t value) {
  beforeValue();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text_.append(digits, end);
}

void Encoder::unsignedInteger(std::uint64_t value) {
  beforeValue();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text_.append(digits, end);
}

void Encoder::number(double value) {
  beforeValue();
  if (!std::isfinite(value)) {
    fail(makeError("json: a number that is not finite cannot be written"));
    return;
  }
  double magnitude = std::fabs(value);
  bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  char digits[64];
  auto end = std::to_chars(digits, digits + sizeof digits, value,
                           plain ? std::chars_format::fixed : std::chars_format::scientific)
                 .ptr;
  std::string_view written(digits, static_cast<std::size_t>(end - digits));
  // "1e-07" reads better as "1e-7"; both are valid JSON.
  std::size_t exponent = written.find('e');
  if (exponent != std::string_view::npos && exponent + 2 < written.size() && written[exponent + 2] == '0') {
    text_.append(written.substr(0, exponent + 2));
    text_.append(written.substr(exponent + 3));
  } else {
    text_.append(written);
  }
}

void Encoder::null() {
  beforeValue();
  text_.append("null");
}

void Encoder::time(const Timestamp& value) {
  beforeValue();
  Expected<std::string> formatted = formatRfc3339(value);
  if (!formatted) {
    fail(formatted.error());
    return;
  }
  // The formatted time holds digits, '-', ':', '.', 'T', 'Z' and '+' only: nothing to escape.
  text_.push_back('"');
  text_.append(*formatted);
  text_.push_back('"');
}

Expected<std::string> Encoder::finish() && {
  if (failure_) return std::move(*failure_);
  return std::move(text_);
}

void encode(Encoder& encoder, std::string_view text) { encoder.string(text); }

}  // namespace tavo::json
