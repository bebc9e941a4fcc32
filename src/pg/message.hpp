#pragma once
// The server's and libpq's messages as this client hands them on: one line each.

#include <string>
#include <string_view>

namespace tavo::pg {

// The message on one line: every run of white space that holds a line break or a tab becomes one
// space, and white space at either end goes. libpq ends its messages with a line break and puts
// hints and the next host's attempt on lines of their own ("...refused\n\tIs the server
// running..."), which would read as several entries of whatever log they go to. Runs of plain
// spaces stay as the server wrote them.
std::string oneLine(std::string_view message);

}  // namespace tavo::pg
