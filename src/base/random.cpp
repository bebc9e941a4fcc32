#include "base/random.hpp"

#include <cerrno>

#include <sys/random.h>

#include "base/file_descriptor.hpp"
#include "base/system_call.hpp"

namespace tavo {

Expected<void> fillRandom(std::span<std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retryOnInterrupt([&] { return ::getrandom(bytes.data(), bytes.size(), 0); });
    // A request of 256 bytes or fewer is filled whole; a longer one may come back short.
    if (n < 0) return makeError("getrandom: " + systemMessage(errno));
    if (n == 0) return makeError("getrandom: no bytes");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tavo
