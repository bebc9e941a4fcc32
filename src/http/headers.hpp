#pragma once
// An ordered multimap of header fields with case-insensitive names, as requests and responses
// carry them. Lookups return the first value, which is the one that counts for a request.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or the empty text when absent.
  std::string_view get(std::string_view name) const noexcept;
  // The first value of the field, or nullptr when absent.
  const std::string* find(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return find(name) != nullptr; }

  // Replaces every value of the field with one.
  void set(std::string_view name, std::string_view value);
  // Adds a value beside any already present.
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() noexcept { fields_.clear(); }

  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tavo::http
