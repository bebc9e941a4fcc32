/*
 * Copies text byte by byte, replacing each byte for which markupReference() returns a non-empty
 * reference.
 */
#include "base/markup.hpp"

namespace tavo {

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const std::string_view reference = markupReference(c);
    if (reference.empty())
      out.push_back(c);
    else
      out.append(reference);
  }
  return out;
}

}  // namespace tavo
