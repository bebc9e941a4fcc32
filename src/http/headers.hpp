#pragma once
// An ordered multimap of header fields with case-insensitive names, as requests and responses
// carry them. Lookups return the first value, which is the one that counts for a request.
//
// Cleared, it keeps the storage of its fields (the list and each name's and value's bytes) for
// the next ones: a connection's requests and responses reuse one each, and a keep-alive
// connection stops allocating for them once they have grown.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(const Headers& other) : fields_(other.begin(), other.end()), size_(other.size_) {}
  Headers& operator=(const Headers& other) {
    if (this != &other) {
      clear();
      for (const auto& [name, value] : other) add(name, value);
    }
    return *this;
  }
  Headers(Headers&& other) noexcept : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {}
  Headers& operator=(Headers&& other) noexcept {
    fields_ = std::move(other.fields_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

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
  void clear() noexcept { size_ = 0; }

  const_iterator begin() const noexcept { return fields_.cbegin(); }
  const_iterator end() const noexcept { return fields_.cbegin() + static_cast<std::ptrdiff_t>(size_); }
  bool empty() const noexcept { return size_ == 0; }

 private:
  // Removes the fields of that name from `from` on, keeping the order of the rest.
  void erase(std::string_view name, std::vector<Field>::iterator from);

  // The first size_ are the fields; the rest are spares whose strings keep their capacity.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

}  // namespace tavo::http
