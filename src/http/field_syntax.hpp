#pragma once
// The small pieces of HTTP field syntax (RFC 9110 section 5.6) that the readers of header values
// share: optional white space and tokens.

#include <string_view>

#include "base/ascii.hpp"

namespace tavo::http {

// OWS: a blank or a tab.
constexpr bool isOws(char c) noexcept { return c == ' ' || c == '\t'; }

// The text without the OWS at either end.
constexpr std::string_view trimOws(std::string_view text) noexcept {
  while (!text.empty() && isOws(text.front())) text.remove_prefix(1);
  while (!text.empty() && isOws(text.back())) text.remove_suffix(1);
  return text;
}

// tchar: a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool isTokenChar(char c) noexcept {
  return ascii::isAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One or more tchar.
constexpr bool isToken(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

}  // namespace tavo::http
