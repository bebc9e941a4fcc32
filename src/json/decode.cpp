#include "json/decode.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavo::json {
namespace {

// \uXXXX escapes of UTF-16 surrogates that are not half of a pair become \ufffd, which the
// parser then reads as U+FFFD, as a stray byte in a string is read: the text is well-formed
// JSON, and a lone half is no reason to refuse all of it. A backslash outside a string fails the
// parse either way, so the scan need not know where strings are. The text is copied only when
// something is replaced; the replacement has the escape's length.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  auto unitAt = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = ascii::hexDigitValue(text[i]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
  };
  auto isHigh = [](unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  auto isLow = [](unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };

  std::optional<std::string> replaced;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    const auto unit = unitAt(i);
    if (!unit) {
      i += 2;  // any other escape, or a malformed one for the parser to refuse
      continue;
    }
    if (isHigh(*unit)) {
      if (const auto next = unitAt(i + 6); next && isLow(*next)) {
        i += 12;  // a pair
        continue;
      }
    } else if (!isLow(*unit)) {
      i += 6;
      continue;
    }
    if (!replaced) replaced.emplace(text);
    replaced->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return replaced;
}

// Builds the value from the parser's events and decides itself what an object with a repeated
// key keeps; Boost's own parser keeps only the last member of a key, null or not. A string that is
// not well-formed UTF-8 has each stray byte replaced; keys are left as they are, since a key with
// a stray byte matches no field either way. The parser bounds the nesting, and with it the stack
// of open containers here.
class Builder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  explicit Builder(RepeatedKeys repeated) : repeated_(repeated) {}

  boost::json::value take() { return std::move(root_); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    open_.push_back(Open{.isObject = false});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    boost::json::array array = std::move(open_.back().elements);
    open_.pop_back();
    return add(std::move(array));
  }

  bool on_object_begin(boost::system::error_code&) {
    open_.push_back(Open{.isObject = true});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    std::vector<Member> members = std::move(open_.back().members);
    open_.pop_back();
    return add(toObject(members));
  }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    open_.back().key = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    boost::json::string string;
    if (utf8::isValid(text_))
      string = text_;
    else
      string = utf8::replaceInvalid(text_);
    text_.clear();
    return add(std::move(string));
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t value, boost::json::string_view, boost::system::error_code&) { return add(value); }
  bool on_uint64(std::uint64_t value, boost::json::string_view, boost::system::error_code&) { return add(value); }
  bool on_double(double value, boost::json::string_view, boost::system::error_code&) { return add(value); }
  bool on_bool(bool value, boost::system::error_code&) { return add(value); }
  bool on_null(boost::system::error_code&) { return add(nullptr); }

  // The options refuse comments, so these are never called.
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  using Member = std::pair<std::string, boost::json::value>;

  // An array or an object being read: its elements, or its members and the key of the next one.
  struct Open {
    bool isObject = false;
    boost::json::array elements = {};
    std::vector<Member> members = {};
    std::string key = {};
  };

  bool add(boost::json::value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Open& parent = open_.back();
    if (parent.isObject)
      parent.members.emplace_back(std::move(parent.key), std::move(value));
    else
      parent.elements.push_back(std::move(value));
    return true;
  }

  boost::json::object toObject(std::vector<Member>& members) const {
    boost::json::object object;
    object.reserve(members.size());
    if (repeated_ == RepeatedKeys::lastWins) {
      // The value goes where the key first stood, as Boost's parser puts it.
      for (Member& member : members) object[member.first] = std::move(member.second);
      return object;
    }
    // The member each key keeps: the last one that is not null, else the last one.
    std::unordered_map<std::string_view, std::size_t> kept;
    for (std::size_t i = members.size(); i-- > 0;) {
      auto [at, added] = kept.try_emplace(members[i].first, i);
      if (!added && members[at->second].second.is_null() && !members[i].second.is_null()) at->second = i;
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (kept[members[i].first] == i) object.emplace(members[i].first, std::move(members[i].second));
    return object;
  }

  RepeatedKeys repeated_;
  std::vector<Open> open_;
  std::string text_;  // the string or key being read
  boost::json::value root_;
};

}  // namespace

Expected<boost::json::value> parseStrict(std::string_view text, RepeatedKeys repeated) {
  const std::optional<std::string> rewritten = withLoneSurrogatesReplaced(text);
  if (rewritten) text = *rewritten;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // replaced by the builder rather than refused
  options.max_depth = 10000;
  boost::json::basic_parser<Builder> parser(options, repeated);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return makeError(ec.message());
  return parser.handler().take();
}

bool keyNames(std::string_view key, std::string_view name) noexcept { return key == name || ascii::iequals(key, name); }

const boost::json::value* findField(const boost::json::object& object, std::string_view key) {
  if (const boost::json::value* exact = object.if_contains(key)) return exact;
  for (const auto& member : object) {
    if (ascii::iequals(member.key(), key)) return &member.value();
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
