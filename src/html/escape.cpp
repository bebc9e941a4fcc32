#include "html/escape.hpp"

#include <array>
#include <charconv>

namespace tavo::html {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

bool isAlnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(unsigned char c) noexcept {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isReserved(unsigned char c) noexcept {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
      return true;
    default:
      return false;
  }
}

void percentEncode(unsigned char c, std::string& out) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

void unicodeEscape(unsigned char c, std::string& out) {
  out.append("\\u00");
  out.push_back(kHexLower[c >> 4]);
  out.push_back(kHexLower[c & 0xF]);
}

// The HTML escapers share a loop: runs of unchanged bytes are appended whole, and only the bytes
// that `special` marks are looked up.
template <class Replacement>
void escapeBytes(std::string_view text, std::string& out, const std::array<bool, 256>& special,
                 Replacement replacement) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!special[c]) continue;
    out.append(text.substr(run, i - run)).append(replacement(c));
    run = i + 1;
  }
  out.append(text.substr(run));
}

// The bytes of a string literal, its NUL terminator aside (a NUL written inside it counts).
template <std::size_t N>
constexpr std::array<bool, 256> bytesOf(const char (&bytes)[N]) {
  std::array<bool, 256> table{};
  for (std::size_t i = 0; i + 1 < N; ++i) table[static_cast<unsigned char>(bytes[i])] = true;
  return table;
}

constexpr std::array<bool, 256> kHtmlSpecial = bytesOf("\0\"&'+<>");
constexpr std::array<bool, 256> kUnquotedSpecial = bytesOf("\0\"&'+<>\t\n\v\f\r =`");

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

void escapeJs(std::string_view text, std::string& out, bool regexp) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool escape = false;
    switch (c) {
      case '"': case '\'': case '<': case '>': case '&': case '+': case '`': case '\\':
        escape = true;
        break;
      case '$': case '(': case ')': case '*': case '-': case '.': case '/': case '?': case '[':
      case ']': case '^': case '{': case '|': case '}':
        escape = regexp;
        break;
      case 0xE2:
        // U+2028 and U+2029 end a line in JavaScript source.
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out.append(text.substr(run, i - run)).append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
          run = i + 1;
        }
        continue;
      default:
        escape = c < 0x20 || c == 0x7F;
        break;
    }
    if (!escape) continue;
    out.append(text.substr(run, i - run));
    unicodeEscape(c, out);
    run = i + 1;
  }
  out.append(text.substr(run));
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

void escapeHtml(std::string_view text, std::string& out) { escapeBytes(text, out, kHtmlSpecial, htmlReplacement); }

void escapeHtmlUnquoted(std::string_view text, std::string& out) {
  escapeBytes(text, out, kUnquotedSpecial, unquotedReplacement);
}

void filterUrl(std::string_view text, std::string& out) {
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view scheme = text.substr(0, colon);
    if (scheme.find('/') == std::string_view::npos) {
      std::string lower(scheme);
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != "http" && lower != "https" && lower != "mailto") {
        out.append(kUnsafeUrl);
        return;
      }
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool validEscape = c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
    if (isUnreserved(c) || isReserved(c) || validEscape) {
      out.push_back(static_cast<char>(c));
    } else {
      percentEncode(c, out);
    }
  }
}

void escapeUrlComponent(std::string_view text, std::string& out) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      percentEncode(c, out);
    }
  }
}

void escapeJsString(std::string_view text, std::string& out) { escapeJs(text, out, false); }

void escapeJsRegexp(std::string_view text, std::string& out) { escapeJs(text, out, true); }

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

void filterCss(std::string_view text, std::string& out) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool safe = isAlnum(c) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' || c == '-' || c == '_';
    if (!safe) {
      out.append(kUnsafeStyle);
      return;
    }
  }
  // IE's expression() ran script from a style value; the word alone is refused.
  if (containsIgnoringCase(text, "expression")) {
    out.append(kUnsafeStyle);
    return;
  }
  out.append(text);
}

}  // namespace tavo::html
