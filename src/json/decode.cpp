#include "json/decode.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "json/utf8.hpp"

namespace tavo::json {
namespace {

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isWellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = detail::utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Keys are left as they are: a key with a stray byte matches no field either way. Walks with a
// stack of its own, since the nesting depth is the input's.
void replaceInvalidUtf8InStrings(boost::json::value& root) {
  std::vector<boost::json::value*> pending{&root};
  while (!pending.empty()) {
    boost::json::value* value = pending.back();
    pending.pop_back();
    if (auto* text = value->if_string()) {
      std::string_view view(*text);
      if (!isWellFormedUtf8(view)) *text = detail::replaceInvalidUtf8(view);
    } else if (auto* array = value->if_array()) {
      for (auto& element : *array) pending.push_back(&element);
    } else if (auto* object = value->if_object()) {
      for (auto& member : *object) pending.push_back(&member.value());
    }
  }
}

}  // namespace

Result<boost::json::value> parseStrict(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // replaced below rather than refused
  options.max_depth = 10000;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) return makeError(ec.message());
  replaceInvalidUtf8InStrings(value);
  return value;
}

const boost::json::value* findField(const boost::json::object& object, std::string_view key) {
  if (const boost::json::value* exact = object.if_contains(key)) return exact;
  for (const auto& member : object) {
    if (equalIgnoringAsciiCase(member.key(), key)) return &member.value();
  }
  return nullptr;
}

std::optional<std::uint64_t> asUnsigned(const boost::json::value& value) {
  // Boost reads integers that fit as int64, larger ones as uint64, anything with a fraction or
  // exponent (and integers beyond 2^64-1) as double.
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<std::int64_t> asSigned(const boost::json::value& value) {
  if (const auto* i = value.if_int64()) return *i;
  if (const auto* u = value.if_uint64();
      u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> asDouble(const boost::json::value& value) {
  if (const auto* d = value.if_double()) {
    if (!std::isfinite(*d)) return std::nullopt;  // 1e400 is beyond every double
    return *d;
  }
  if (const auto* i = value.if_int64()) return static_cast<double>(*i);
  if (const auto* u = value.if_uint64()) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<std::string_view> asString(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<bool> asBool(const boost::json::value& value) {
  if (const auto* b = value.if_bool()) return *b;
  return std::nullopt;
}

}  // namespace tavo::json
