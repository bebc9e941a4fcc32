#pragma once
// The data a template sees: scalars, points in time, lists and records (fields and methods).
//
// Strings, lists and records are shared and immutable, so copying a Value costs one reference
// count, and a loop over a list of records copies nothing. A Value is safe to read from many
// threads at once; a Record's methods must be safe to call that way too if the Value is shared.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::html {

class Value;
class Record;

namespace detail {

// Names are short: comparing them in a few word-sized pieces beats a call to memcmp, which a
// lookup would make for every name of the right length.
inline bool sameName(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {  // eight bytes at a time, the last eight overlapping the ones before
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (std::memcmp(p + i, q + i, 8) != 0) return false;
    }
    return std::memcmp(p + n - 8, q + n - 8, 8) == 0;
  }
  if (n >= 4) return std::memcmp(p, q, 4) == 0 && std::memcmp(p + n - 4, q + n - 4, 4) == 0;
  // One to three bytes: the first, middle and last cover them all.
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

}  // namespace detail

using List = std::vector<Value>;

class Value {
 public:
  enum class Kind : std::uint8_t { absent, boolean, integer, string, timestamp, list, record };

  // Absent: a missing list, a null. Renders as nothing, is false, iterates zero times.
  Value() noexcept = default;
  Value(bool b) noexcept : data_(b) {}
  // Integers are carried as int64.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
  noexcept : data_(static_cast<std::int64_t>(n)) {}
  Value(char) = delete;  // neither a number nor a text
  Value(std::string text);
  Value(std::string_view text) : Value(std::string(text)) {}
  Value(const char* text) : Value(std::string(text)) {}
  Value(Timestamp t) noexcept : data_(t) {}
  Value(List items);
  Value(Record record);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool isAbsent() const noexcept { return kind() == Kind::absent; }

  // Accessors; each requires the matching kind(). list() also accepts an absent value (empty).
  // Inline: a render reads every value through these.
  bool boolean() const noexcept { return std::get<bool>(data_); }
  std::int64_t integer() const noexcept { return std::get<std::int64_t>(data_); }
  std::string_view string() const noexcept {
    const auto& text = std::get<std::shared_ptr<const std::string>>(data_);
    return text ? std::string_view(*text) : std::string_view();
  }
  const Timestamp& timestamp() const noexcept { return std::get<Timestamp>(data_); }
  const List& list() const noexcept { return isAbsent() ? emptyList() : *std::get<std::shared_ptr<const List>>(data_); }
  const Record& record() const noexcept { return *std::get<std::shared_ptr<const Record>>(data_); }

  // The template language's truth: false, "", 0 and an empty or absent list are false.
  bool truthy() const noexcept;

 private:
  static const List& emptyList() noexcept;

  std::variant<std::monostate, bool, std::int64_t, std::shared_ptr<const std::string>, Timestamp,
               std::shared_ptr<const List>, std::shared_ptr<const Record>>
      data_;
};

// "absent", "boolean", "integer", "string", "time", "list", "record": for messages.
std::string_view kindName(Value::Kind kind) noexcept;

// Ordered fields and named methods. Lookup is by exact name; records are small, so a linear
// search beats hashing. Build it, then move it into a Value, which freezes it.
class Record {
 public:
  // A method gets its evaluated arguments; a failure becomes a rendering failure.
  using Method = std::function<Expected<Value>(std::span<const Value> arguments)>;

  // Room for `count` fields, so a record built field by field allocates once.
  Record& reserve(std::size_t count);
  Record& add(std::string name, Value value);
  Record& addMethod(std::string name, Method method);

  const Value* field(std::string_view name) const noexcept;
  const Method* method(std::string_view name) const noexcept;
  const std::vector<std::pair<std::string, Value>>& fields() const noexcept { return fields_; }

 private:
  std::vector<std::pair<std::string, Value>> fields_;
  std::vector<std::pair<std::string, Method>> methods_;
};

}  // namespace tavo::html
