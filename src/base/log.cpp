#include "base/log.hpp"

#include <cerrno>
#include <ctime>
#include <string>

#include <unistd.h>

namespace tavo::log {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void out(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void error(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string entry;
  entry.reserve(n + text.size() + 1);
  entry.append(prefix, n).append(text);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  writeAll(STDERR_FILENO, entry);
}

}  // namespace tavo::log
