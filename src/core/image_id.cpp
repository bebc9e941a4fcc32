#include "core/image_id.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <sys/random.h>

#include <fmt/format.h>

#include "base/failure.hpp"
#include "base/file_descriptor.hpp"

namespace tavo::core {

std::string generateId() {
  std::array<unsigned char, 4> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No id may come from bytes the source did not fill; this upload cannot go on.
      abortRequest(fmt::format("getrandom: {}", systemMessage(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint32_t bits = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  std::string id(6, ' ');
  for (int i = 0; i < 5; ++i) id[i] = kAlphabet[(bits >> (26 - 6 * i)) & 63];
  id[5] = kAlphabet[(bits & 3) << 4];  // the last 2 bits, then four zero bits
  return id;
}

bool isImageId(std::string_view id) {
  auto inAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  return id.size() == 6 && std::all_of(id.begin(), id.end(), inAlphabet);
}

}  // namespace tavo::core
