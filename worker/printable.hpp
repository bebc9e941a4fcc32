#pragma once
// Ids, tasks and messages come from outside: control bytes in them would split or forge the
// worker's log lines.

#include <string>
#include <string_view>

namespace tavo::worker {

inline std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

}  // namespace tavo::worker
