#include "service/types.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace tavo::service {

Expected<std::optional<std::uint64_t>> countFromEnv(const char* name) {
  const std::string text = core::processEnvironment(name).value_or("");
  if (text.empty()) return std::optional<std::uint64_t>();
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // For an unsigned type from_chars takes no sign, no blank and no prefix; a value past 64 bits
  // is out of range.
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end)
    return Error{fmt::format("{}: {:?} is not an unsigned integer (0 to {})", name, text,
                             std::numeric_limits<std::uint64_t>::max())};
  return std::optional<std::uint64_t>(value);
}

bool UserInfo::HasRole(std::string_view role) const {
  for (const std::string& candidate : Roles)
    if (candidate == role) return true;
  return false;
}

}  // namespace tavo::service
