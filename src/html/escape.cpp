#include "html/escape.hpp"

#include <array>
#include <charconv>

namespace tavo::html {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

constexpr bool isAlnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool isUnreserved(unsigned char c) noexcept {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool isReserved(unsigned char c) noexcept {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
      return true;
    default:
      return false;
  }
}
constexpr bool isCssSafe(unsigned char c) noexcept {
  return isAlnum(c) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' || c == '-' || c == '_';
}
constexpr bool isJsSpecial(unsigned char c) noexcept {
  switch (c) {
    case '"': case '\'': case '<': case '>': case '&': case '+': case '`': case '\\':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}
constexpr bool isRegexpOperator(unsigned char c) noexcept {
  switch (c) {
    case '$': case '(': case ')': case '*': case '-': case '.': case '/': case '?': case '[':
    case ']': case '^': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// The bytes an escaper may have to change, as a table: most values have none of them, and one
// lookup per byte finds that out without a branch per character class.
using ByteSet = std::array<bool, 256>;

template <class Predicate>
constexpr ByteSet bytesWhere(Predicate marked) {
  ByteSet set{};
  for (unsigned c = 0; c < 256; ++c) set[c] = marked(static_cast<unsigned char>(c));
  return set;
}

constexpr ByteSet kHtmlSpecial = bytesWhere([](unsigned char c) {
  return c == '\0' || c == '"' || c == '&' || c == '\'' || c == '+' || c == '<' || c == '>';
});
constexpr ByteSet kUnquotedSpecial = bytesWhere([](unsigned char c) {
  return kHtmlSpecial[c] || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == '=' ||
         c == '`';
});
// '%' is marked too: it stays only when a valid escape follows.
constexpr ByteSet kUrlSpecial = bytesWhere([](unsigned char c) { return !isUnreserved(c) && !isReserved(c); });
constexpr ByteSet kUrlComponentSpecial = bytesWhere([](unsigned char c) { return !isUnreserved(c); });
// 0xE2 is marked too: it may start U+2028 or U+2029, which end a line in JavaScript source.
constexpr ByteSet kJsStringSpecial = bytesWhere([](unsigned char c) { return isJsSpecial(c) || c == 0xE2; });
constexpr ByteSet kJsRegexpSpecial =
    bytesWhere([](unsigned char c) { return isJsSpecial(c) || c == 0xE2 || isRegexpOperator(c); });
constexpr ByteSet kCssUnsafe = bytesWhere([](unsigned char c) { return !isCssSafe(c); });

// The first byte at or after `from` that `set` marks, or text.size().
std::size_t findMarked(std::string_view text, std::size_t from, const ByteSet& set) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // Four at a time: values are mostly short runs of plain text.
  while (from + 4 <= size) {
    if (set[bytes[from]]) return from;
    if (set[bytes[from + 1]]) return from + 1;
    if (set[bytes[from + 2]]) return from + 2;
    if (set[bytes[from + 3]]) return from + 3;
    from += 4;
  }
  while (from < size && !set[bytes[from]]) ++from;
  return from;
}

// Appends `text` to `out` with runs of unmarked bytes copied whole. `first` is the first marked
// byte; `replace(text, i, out)` writes what stands for the marked byte at i and returns the index
// after the bytes it consumed.
template <class Replace>
void appendReplacing(std::string_view text, std::size_t first, const ByteSet& set, Replace replace,
                     std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = first; i < text.size(); i = findMarked(text, run, set)) {
    out.append(text.data() + run, i - run);
    run = replace(text, i, out);
  }
  out.append(text.data() + run, text.size() - run);
}

template <class Replace>
void appendEscaped(std::string_view text, const ByteSet& set, Replace replace, std::string& out) {
  appendReplacing(text, findMarked(text, 0, set), set, replace, out);
}

template <class Replace>
std::string_view escapedView(std::string_view text, const ByteSet& set, Replace replace, std::string& scratch) {
  std::size_t first = findMarked(text, 0, set);
  if (first == text.size()) return text;
  scratch.clear();
  appendReplacing(text, first, set, replace, scratch);
  return scratch;
}

std::string_view htmlReplacement(unsigned char c) noexcept {
  switch (c) {
    case '\0': return "\xEF\xBF\xBD";
    case '"': return "&#34;";
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '+': return "&#43;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

std::string_view unquotedReplacement(unsigned char c) noexcept {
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

std::size_t replaceHtml(std::string_view text, std::size_t i, std::string& out) {
  out.append(htmlReplacement(static_cast<unsigned char>(text[i])));
  return i + 1;
}

std::size_t replaceUnquoted(std::string_view text, std::size_t i, std::string& out) {
  out.append(unquotedReplacement(static_cast<unsigned char>(text[i])));
  return i + 1;
}

void percentEncode(unsigned char c, std::string& out) {
  const char escape[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
  out.append(escape, sizeof escape);
}

std::size_t replaceUrlComponent(std::string_view text, std::size_t i, std::string& out) {
  percentEncode(static_cast<unsigned char>(text[i]), out);
  return i + 1;
}

// A valid %XX escape is kept as it is; any other marked byte is percent-encoded.
std::size_t replaceUrl(std::string_view text, std::size_t i, std::string& out) {
  if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
    out.push_back('%');
  } else {
    percentEncode(static_cast<unsigned char>(text[i]), out);
  }
  return i + 1;
}

// U+2028 and U+2029 become \u escapes, any other byte marked for JavaScript \u00XX; a 0xE2 that
// starts another character is kept.
std::size_t replaceJs(std::string_view text, std::size_t i, std::string& out) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == 0xE2) {
    if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      return i + 3;
    }
    out.push_back(text[i]);
    return i + 1;
  }
  const char escape[6] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 0xF]};
  out.append(escape, sizeof escape);
  return i + 1;
}

// A scheme other than http, https or mailto: text before a first ":" with no "/" before it.
bool hasUnsafeScheme(std::string_view text) noexcept {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return false;
  auto equalsIgnoringCase = [scheme](std::string_view lower) {
    if (scheme.size() != lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  return !equalsIgnoringCase("http") && !equalsIgnoringCase("https") && !equalsIgnoringCase("mailto");
}

bool containsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
  if (text.size() < lowerNeedle.size()) return false;
  for (std::size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < lowerNeedle.size(); ++j) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lowerNeedle[j]) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

bool isJsWordByte(char c) noexcept {
  return isAlnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

Result<void> appendJsLiteral(const Value& value, std::string& out) {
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
      Result<std::string> text = formatRfc3339(value.timestamp());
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
        Result<void> written = appendJsLiteral(item, out);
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
        Result<void> written = appendJsLiteral(field, out);
        if (!written) return written;
      }
      out.push_back('}');
      break;
    }
  }
  return {};
}

}  // namespace

void escapeHtml(std::string_view text, std::string& out) { appendEscaped(text, kHtmlSpecial, replaceHtml, out); }

void escapeHtmlUnquoted(std::string_view text, std::string& out) {
  appendEscaped(text, kUnquotedSpecial, replaceUnquoted, out);
}

void filterUrl(std::string_view text, std::string& out) {
  if (hasUnsafeScheme(text)) {
    out.append(kUnsafeUrl);
    return;
  }
  appendEscaped(text, kUrlSpecial, replaceUrl, out);
}

void escapeUrlComponent(std::string_view text, std::string& out) {
  appendEscaped(text, kUrlComponentSpecial, replaceUrlComponent, out);
}

void escapeJsString(std::string_view text, std::string& out) { appendEscaped(text, kJsStringSpecial, replaceJs, out); }

void escapeJsRegexp(std::string_view text, std::string& out) { appendEscaped(text, kJsRegexpSpecial, replaceJs, out); }

Result<void> writeJsValue(const Value& value, std::string& out) {
  std::size_t start = out.size();
  Result<void> written = appendJsLiteral(value, out);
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
  return escapedView(text, kHtmlSpecial, replaceHtml, scratch);
}

std::string_view escapedHtmlUnquoted(std::string_view text, std::string& scratch) {
  return escapedView(text, kUnquotedSpecial, replaceUnquoted, scratch);
}

std::string_view filteredUrl(std::string_view text, std::string& scratch) {
  if (hasUnsafeScheme(text)) return kUnsafeUrl;
  return escapedView(text, kUrlSpecial, replaceUrl, scratch);
}

std::string_view escapedUrlComponent(std::string_view text, std::string& scratch) {
  return escapedView(text, kUrlComponentSpecial, replaceUrlComponent, scratch);
}

std::string_view escapedJsString(std::string_view text, std::string& scratch) {
  return escapedView(text, kJsStringSpecial, replaceJs, scratch);
}

std::string_view escapedJsRegexp(std::string_view text, std::string& scratch) {
  return escapedView(text, kJsRegexpSpecial, replaceJs, scratch);
}

std::string_view filteredCss(std::string_view text) noexcept {
  if (findMarked(text, 0, kCssUnsafe) != text.size()) return kUnsafeStyle;
  // IE's expression() ran script from a style value; the word alone is refused.
  if (containsIgnoringCase(text, "expression")) return kUnsafeStyle;
  return text;
}

}  // namespace tavo::html
