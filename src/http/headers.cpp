/*
 * Keeps header fields in a vector whose first size_ entries are live and whose tail holds spares
 * for reuse. Lookups stop at size_, add takes a spare before growing the vector, and erase moves
 * removed fields into the tail.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace tavo::http {

const std::string* Headers::find(std::string_view name) const noexcept {
  for (auto it = begin(); it != end(); ++it)
    if (ascii::iequals(it->first, name)) return &it->second;
  return nullptr;
}

std::string_view Headers::get(std::string_view name) const noexcept {
  const std::string* value = find(name);
  return value ? std::string_view(*value) : std::string_view();
}

void Headers::set(std::string_view name, std::string_view value) {
  const auto used = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
  auto it = std::find_if(fields_.begin(), used, [&](const Field& f) { return ascii::iequals(f.first, name); });
  if (it == used) {
    add(name, value);
    return;
  }
  // The first match keeps its place in the order; later duplicates are then removed, starting just
  // behind it.
  it->second.assign(value);
  erase(name, std::next(it));
}

void Headers::add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& field = fields_[size_++];
  field.first.assign(name);
  field.second.assign(value);
}

void Headers::erase(std::string_view name) { erase(name, fields_.begin()); }

void Headers::erase(std::string_view name, std::vector<Field>::iterator from) {
  // stable_partition would allocate; the removed fields go behind the kept ones as spares, in
  // whatever order, by swapping, which moves no bytes.
  const auto used = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
  // Everything before kept stays. Erasing A from A B A C swaps to B A A C, then B C A A, and size_
  // becomes 2.
  auto kept = from;
  for (auto it = from; it != used; ++it) {
    if (ascii::iequals(it->first, name)) continue;
    if (it != kept) std::swap(*it, *kept);
    ++kept;
  }
  size_ = static_cast<std::size_t>(kept - fields_.begin());
}

}  // namespace tavo::http
