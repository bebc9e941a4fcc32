#include "core/image_id.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/failure.hpp"
#include "base/random.hpp"

namespace tavo::core {

std::string generateId() {
  std::array<unsigned char, 4> bytes{};
  // No id may come from bytes the source did not fill; this upload cannot go on.
  if (auto filled = fillRandom(std::as_writable_bytes(std::span(bytes))); !filled) abortRequest(filled.error().message);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint32_t bits = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  std::string id(6, ' ');
  for (unsigned i = 0; i < 5; ++i) id[i] = kAlphabet[(bits >> (26 - 6 * i)) & 63];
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
