#include "base/file_descriptor.hpp"

#include <system_error>

namespace tavo {

std::string systemMessage(int error) {
  std::string text = std::generic_category().message(error);
  // "No such file" reads "no such file"; acronyms such as "I/O error" stay as they are.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tavo
