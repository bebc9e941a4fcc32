#pragma once
// The writer of every JSON text the system produces: compact, members in the order they are
// written, strings escaped so that the text is valid UTF-8 whatever the input and can stand
// inside an HTML page unchanged.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tavo::json {

// Builds one JSON text in memory. The caller issues a well-formed sequence of calls: a key()
// before each value inside an object, every begin matched by its end, one top-level value; the
// encoder places commas and colons and does not check the sequence itself.
// A value that cannot be written (a point in time outside RFC 3339, a number that is not finite)
// is remembered, and finish() then fails with the first such failure and gives no partial text.
// Not safe for concurrent use; an encoder is used for one text and then finished.
class Encoder {
 public:
  Encoder() { text_.reserve(256); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  // Shortest form that reads back as the same double: plain digits from 1e-6 up to 1e21,
  // exponent form outside that. NaN and infinities fail the encoding.
  void number(double value);
  void null();
  // RFC 3339 in the value's own offset (formatRfc3339).
  void time(const Timestamp& value);

  Expected<std::string> finish() &&;

 private:
  void beforeValue();
  void fail(Error error);

  std::string text_;
  bool afterValue_ = false;  // the next key or value needs a comma first
  std::optional<Error> failure_;
};

// The building blocks for records: a record type gets an `encode(json::Encoder&, const T&)` in
// its own namespace, found by argument-dependent lookup from the containers below and toJson.
void encode(Encoder& encoder, std::string_view text);
inline void encode(Encoder& encoder, const char* text) { encoder.string(text); }
inline void encode(Encoder& encoder, bool value) { encoder.boolean(value); }
inline void encode(Encoder& encoder, double value) { encoder.number(value); }
inline void encode(Encoder& encoder, const Timestamp& value) { encoder.time(value); }

template <class T>
concept NonCharInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                         !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                         !std::same_as<T, wchar_t>;

template <NonCharInteger T>
void encode(Encoder& encoder, T value) {
  if constexpr (std::is_signed_v<T>) {
    encoder.integer(value);
  } else {
    encoder.unsignedInteger(value);
  }
}

// A list is an array in list order.
template <class T>
void encode(Encoder& encoder, const std::vector<T>& list) {
  encoder.beginArray();
  for (const T& element : list) encode(encoder, element);
  encoder.endArray();
}

// An absent value is null; an absent list is therefore null and a present empty one [].
template <class T>
void encode(Encoder& encoder, const std::optional<T>& value) {
  if (value) {
    encode(encoder, *value);
  } else {
    encoder.null();
  }
}

// One object member: key and value.
template <class T>
void member(Encoder& encoder, std::string_view name, const T& value) {
  encoder.key(name);
  encode(encoder, value);
}

template <class T>
Expected<std::string> toJson(const T& value) {
  Encoder encoder;
  encode(encoder, value);
  return std::move(encoder).finish();
}

}  // namespace tavo::json
