/*
 * Cleans, joins and splits paths as plain text, and percent-encodes text bound for URLs and
 * headers. The cleaning functions all end in cleanPath, which builds its result in one pass over
 * the "/"-separated elements. Encoding comes in two kinds: encodePath and relativeReference take
 * decoded text, so a "%" becomes "%25", while the escape functions take text that may already hold
 * escapes and leave "%" alone. No state is shared, so calls may come in any order.
 */
#include "http/path.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "base/ascii.hpp"

namespace tavo::http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of `out` below which ".." may not remove anything: the root, or leading ".."s.
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        std::size_t cut = out.rfind('/');
        // The cut takes the separator along with the element, but stops at floor: "/a" has its
        // only "/" at 0, below the floor of 1, so the root stays and "/a/.." gives "/".
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." must survive later ones, so the floor moves past it: "a/../../b" empties
        // out, then keeps ".." with floor 2, and ends as "../b".
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(element);
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    // path now views rooted, which is declared outside this block because path.back() is still
    // read after cleaning.
    path = rooted;
  }
  std::string clean = cleanPath(path);
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return cleanPath(name);
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  // A "/" at the start of name does not discard the folder: "a" and "/b" make "a//b", cleaned to
  // "a/b".
  joined.append(folder).push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::string_view pathFolder(std::string_view path) noexcept {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

namespace {

// What encodePath leaves as it is: letters, digits and "-._~$&+,/:;=@".
constexpr boost::urls::grammar::lut_chars kKeptInPath = boost::urls::grammar::lut_chars("-_.~$&+,/:;=@") +
                                                        boost::urls::grammar::alnum_chars;

constexpr char kHex[] = "0123456789ABCDEF";

// Boost.URL's encoder refuses a set that keeps "%", and the target encoders below must keep it (a
// target's escapes stay as they are), so they write their escapes here.
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  // The unsigned type keeps both indexes within 0 to 15; 0xC3 gives "%C3".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string encodePath(std::string_view path) { return boost::urls::encode(path, kKeptInPath); }

std::string relativeReference(std::string_view path) {
  std::string encoded = encodePath(path);
  const std::size_t colon = encoded.find(':');
  // Without a "/", find returns npos, which exceeds any colon position, so "a:b" counts as a
  // scheme while "a/b:c" does not.
  const bool scheme = colon != std::string::npos && encoded.find('/') > colon;
  if (scheme || encoded.starts_with('/')) encoded.insert(0, "./");
  return encoded;
}

std::string escapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : ascii::bytesOf(text)) {
    if (c >= 0x80)
      appendEscaped(out, c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

namespace {

bool unsafeInTarget(unsigned char c) noexcept { return c < 0x21 || c == 0x7f || c == '\\'; }

}  // namespace

std::string escapeTargetBytes(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (const unsigned char c : ascii::bytesOf(target)) {
    if (unsafeInTarget(c))
      appendEscaped(out, c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

// Escaping twice changes nothing more, since the escapes consist of "%" and hex digits, which pass
// through.
std::string escapeLocation(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (const unsigned char c : ascii::bytesOf(target)) {
    if (c >= 0x80 || unsafeInTarget(c))
      appendEscaped(out, c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace tavo::http
