#pragma once
// Log output. Each entry leaves the process in one write(2), so lines written by concurrent
// requests never interleave inside a line. Safe to call from any thread.

#include <string_view>

namespace tavo::log {

// Writes the text to standard output exactly as given (no prefix, no line break added).
void out(std::string_view text);

// Writes one entry to standard error: local "YYYY/MM/DD HH:MM:SS " prefix, the text, and a line
// break unless the text already ends with one.
void error(std::string_view text);

}  // namespace tavo::log
