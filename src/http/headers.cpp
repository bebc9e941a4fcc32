#include "http/headers.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace tavo::http {

const std::string* Headers::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : fields_)
    if (ascii::iequals(key, name)) return &value;
  return nullptr;
}

std::string_view Headers::get(std::string_view name) const noexcept {
  const std::string* value = find(name);
  return value ? std::string_view(*value) : std::string_view();
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii::iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  fields_.erase(
      std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return ascii::iequals(f.first, name); }),
      fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii::iequals(f.first, name); }),
      fields_.end());
}

}  // namespace tavo::http
