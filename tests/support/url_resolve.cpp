/*
 * Turns a Location into the origin it leads to, by rewriting the text until a strict RFC 3986
 * parser reads it as a browser would. The order matters: whitespace and backslashes are settled
 * first, then the scheme, then the leading slashes, and only then are the remaining bytes encoded,
 * parsed and resolved. Text that fails to parse or resolve gives a message in angle brackets,
 * which cannot equal an origin, so a comparison fails without an exception.
 */
#include "support/url_resolve.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tavo::test {
namespace {

// Expects lower case, which schemeOf() delivers; "HTTP" would not be recognised.
bool isSpecial(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "scheme:" at the start, as RFC 3986 and the WHATWG parser both read it.
std::string schemeOf(std::string_view reference) {
  if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference.front()))) return {};
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const char c = reference[i];
    if (c == ':') return lower(std::string(reference.substr(0, i)));
    // A "/", "?" or "#" before the colon ends the search, so "a/b:c" has no scheme.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What a browser would percent-encode itself, so that an RFC 3986 parser takes the rest.
std::string encodeForParsing(std::string_view reference) {
  static constexpr std::string_view kKept = "-._~:/?#@!$&'()*+,;=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(reference[i]);
    // An existing escape stays as it is, while a stray percent sign is encoded: "%2F" is kept,
    // "%zz" becomes "%25zz".
    const bool escape = c == '%' && i + 2 < reference.size() && isHex(reference[i + 1]) && isHex(reference[i + 2]);
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos || escape) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string resolvedOrigin(const std::string& base, const std::string& location) {
  std::string_view trimmed = location;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string reference;
  // Done before the scheme is read, so "java\tscript:x" with a real tab is still seen as
  // "javascript:".
  for (char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') reference.push_back(c == '\\' ? '/' : c);

  std::string baseText = base;
  // Must come before the encoding, which would turn a backslash into "%5C".
  std::replace(baseText.begin(), baseText.end(), '\\', '/');
  baseText = encodeForParsing(baseText);
  auto baseUrl = boost::urls::parse_uri(baseText);
  if (!baseUrl) return "<base does not parse>";
  const std::string baseScheme = lower(std::string(baseUrl->scheme()));

  if (const std::string scheme = schemeOf(reference); !scheme.empty()) {
    if (!isSpecial(scheme)) return scheme + ":";
    std::string rest = reference.substr(scheme.size() + 1);
    if (scheme == baseScheme) {
      reference = rest;  // "http:x" on an http page is the relative "x"
    } else {
      rest.erase(0, rest.find_first_not_of('/'));
      reference = scheme + "://" + rest;
    }
  }

  // On an http page any run of two or more slashes in front starts the authority.
  if (reference.starts_with("//")) {
    // The minimum covers a reference of slashes alone, where the search gives npos. "///h" counts
    // 3 and loses 1, leaving "//h".
    const std::size_t slashes = std::min(reference.find_first_not_of('/'), reference.size());
    reference.erase(0, slashes - 2);
  }
  const std::string encoded = encodeForParsing(reference);  // the parsed view points into it
  auto parsed = boost::urls::parse_uri_reference(encoded);
  if (!parsed) return "<reference does not parse>";
  boost::urls::url resolved(*baseUrl);
  if (!resolved.resolve(*parsed)) return "<does not resolve>";
  return lower(std::string(resolved.scheme())) + "://" + lower(std::string(resolved.encoded_host_and_port()));
}

bool plainLocationBytes(const std::string& location) {
  // An empty location passes, as there is no byte to object to.
  return std::all_of(location.begin(), location.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7e && c != '\\';
  });
}

}  // namespace tavo::test
