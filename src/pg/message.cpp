/*
 * Flattens a message in one pass over its trimmed text, copying ordinary characters as they are
 * and judging each run of white space as a whole.
 */
#include "pg/message.hpp"

#include "base/ascii.hpp"

namespace tavo::pg {
namespace {

using ascii::isSpace;

}  // namespace

std::string oneLine(std::string_view message) {
  while (!message.empty() && isSpace(message.front())) message.remove_prefix(1);
  while (!message.empty() && isSpace(message.back())) message.remove_suffix(1);
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    if (!isSpace(message[i])) {
      out.push_back(message[i++]);
      continue;
    }
    std::size_t end = i;
    // One character other than a space decides for the run: "\n\t" becomes one space, three plain
    // spaces stay three.
    bool breaks = false;
    while (end < message.size() && isSpace(message[end])) breaks |= message[end++] != ' ';
    if (breaks)
      out.push_back(' ');
    else
      out.append(message.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace tavo::pg
