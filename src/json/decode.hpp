#pragma once
// Reading JSON by the system's rules, on top of Boost.JSON: a strict parse of the whole text,
// object keys matched exactly or else without regard to ASCII letter case, and typed reads that
// answer "not this kind" instead of converting.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace tavo::json {

// What an object that repeats a key keeps of it; members of different keys are all kept, in the
// order written.
enum class RepeatedKeys {
  // The last member's value, where the key first stood.
  lastWins,
  // The last member whose value is not null, where it stood; a null only when every one is. For
  // records where a null leaves a field as it was, so that {"a":1,"a":null} reads as {"a":1},
  // and a later spelling of the key in another letter case still comes after it.
  lastNonNullWins,
};

// The whole text as one JSON value. Strict: no comments, no trailing commas, nothing after the
// value; the empty text fails. Text that is well-formed JSON does not fail for what its strings
// hold: each byte that is not part of well-formed UTF-8 is replaced by U+FFFD in strings (keys are
// left as they are), and so is each \u escape of a UTF-16 surrogate that is not half of a pair,
// in strings and keys. Nesting deeper than 10000 levels fails.
// The failure's message is the parser's ("syntax error", "incomplete JSON", ...).
Expected<boost::json::value> parseStrict(std::string_view text, RepeatedKeys repeated = RepeatedKeys::lastWins);

// Whether an object key names a field: equal to its name, or equal without regard to ASCII
// letter case.
bool keyNames(std::string_view key, std::string_view name) noexcept;

// Calls visit(key, value) for each member of `value` whose value is not null, in the order
// written; nothing when `value` is not an object. With keyNames this fills a record member by
// member, so that of two spellings of a key the later counts and a null leaves a field as it was.
template <class Visit>
void forEachSetMember(const boost::json::value& value, Visit&& visit) {
  if (const boost::json::object* object = value.if_object())
    for (const auto& member : *object)
      if (!member.value().is_null()) visit(std::string_view(member.key()), member.value());
}

// The value of the member whose key equals `key` exactly, else of the first member whose key
// equals it ignoring ASCII letter case ("ID" for "id"); nullptr when there is none.
const boost::json::value* findField(const boost::json::object& object, std::string_view key);

// Each read gives nullopt for a value of another kind; no read converts a string or a boolean.

// An integer written without fraction or exponent, 0 to 2^64-1: "1.0", "1e2" and -1 are not.
std::optional<std::uint64_t> asUnsigned(const boost::json::value& value);
// An integer written without fraction or exponent, -2^63 to 2^63-1.
std::optional<std::int64_t> asSigned(const boost::json::value& value);
// Any finite number; an integer beyond 2^53 is rounded to the nearest double.
std::optional<double> asDouble(const boost::json::value& value);
// A view into the value's string; valid while the value lives unchanged.
std::optional<std::string_view> asString(const boost::json::value& value);
std::optional<bool> asBool(const boost::json::value& value);

}  // namespace tavo::json
