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

// The whole text as one JSON value. Strict: no comments, no trailing commas, nothing after the
// value; the empty text fails. Bytes inside strings that are not well-formed UTF-8 do not fail
// the parse: each is replaced by U+FFFD. Nesting deeper than 10000 levels fails.
// The failure's message is the parser's ("syntax error", "incomplete JSON", ...).
Result<boost::json::value> parseStrict(std::string_view text);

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
