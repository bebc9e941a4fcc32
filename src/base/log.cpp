/*
 * Writes text straight to the standard descriptors with no buffer in between, and turns control
 * bytes into visible escapes. Neither out() nor error() calls escape(), so callers apply it to
 * outside text before building an entry.
 */
#include "base/log.hpp"

#include <ctime>
#include <string>

#include <unistd.h>

#include "base/ascii.hpp"
#include "base/system_call.hpp"

namespace tavo::log {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text; the loop then sends the rest.
    ssize_t n = retryOnInterrupt([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return;  // nowhere left to report a failing log
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : ascii::bytesOf(text)) {
    switch (c) {
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      // Escaping the backslash too keeps a literal "\n" in the input distinct from a real line
      // feed.
      case '\\': out.append("\\\\"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      // c is unsigned, so both halves index within 0..15: 0x1b gives "\x1b".
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void out(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void error(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  // Prefix, text and line break are joined first so that they go out in a single write.
  std::string entry;
  entry.reserve(n + text.size() + 1);
  entry.append(prefix, n).append(text);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  writeAll(STDERR_FILENO, entry);
}

}  // namespace tavo::log
