#pragma once
// The character references for the five characters that end or change HTML text and quoted
// attribute values. The template engine's escapers (html/escape.hpp) build on them; markup this
// system writes by hand (redirect bodies, folder listings) uses escapeMarkup.

#include <string>
#include <string_view>

namespace tavo {

// "&amp;", "&lt;", "&gt;", "&#34;" or "&#39;" for & < > " ', empty for every other byte.
constexpr std::string_view markupReference(char c) noexcept {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return {};
  }
}

// The text with each of those five written as its reference, every other byte as it is.
std::string escapeMarkup(std::string_view text);

}  // namespace tavo
