#pragma once
// Log output. Each entry leaves the process in one write(2), so lines written by concurrent
// requests never interleave inside a line. Safe to call from any thread.

#include <string>
#include <string_view>

namespace tavo::log {

// Writes the text to standard output exactly as given (no prefix, no line break added).
void out(std::string_view text);

// Writes one entry to standard error: local "YYYY/MM/DD HH:MM:SS " prefix, the text, and a line
// break unless the text already ends with one.
void error(std::string_view text);

// Text that came from outside (a path, a header value, a request target, a peer's message), made
// safe to put into an entry: control bytes (0x00-0x1F, 0x7F) and "\" become escapes ("\n", "\r",
// "\t", "\\", else "\xNN"), so no sender can end an entry early or forge one. Other bytes stay.
std::string escape(std::string_view text);

}  // namespace tavo::log
