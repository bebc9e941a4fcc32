#pragma once
// A cursor over text of fixed shape (dates, times, offsets), read from left to right. Every reader
// either takes what it expects and returns true, or takes nothing and returns false, so a parse is
// a chain of `&&` that stops at the first mismatch.

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tavo {

class TextCursor {
 public:
  constexpr explicit TextCursor(std::string_view text) noexcept : rest_(text) {}

  constexpr bool atEnd() const noexcept { return rest_.empty(); }
  // The next character, or NUL at the end.
  constexpr char peek() const noexcept { return rest_.empty() ? '\0' : rest_.front(); }
  constexpr std::string_view rest() const noexcept { return rest_; }

  constexpr bool literal(char expected) noexcept {
    if (rest_.empty() || rest_.front() != expected) return false;
    rest_.remove_prefix(1);
    return true;
  }

  constexpr bool literal(std::string_view expected) noexcept {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // Any one of the given characters.
  constexpr bool oneOf(std::string_view choices) noexcept {
    if (rest_.empty() || choices.find(rest_.front()) == std::string_view::npos) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // The first of `words` the text goes on with, taken; its index in `words`.
  constexpr std::optional<std::size_t> word(std::span<const std::string_view> words) noexcept {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (literal(words[i])) return i;
    return std::nullopt;
  }

  // The decimal digits that follow, as many as there are (perhaps none).
  constexpr std::string_view digits() noexcept {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    std::string_view run = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return run;
  }

  // A decimal number of minDigits to maxDigits digits (as many as follow, up to maxDigits) into
  // `value`, and how many there were into `*count`. `value` must hold maxDigits nines.
  template <std::integral T>
  constexpr bool number(std::size_t minDigits, std::size_t maxDigits, T& value, std::size_t* count = nullptr) noexcept {
    std::size_t n = 0;
    T read = 0;
    while (n < maxDigits && n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      read = static_cast<T>(read * 10 + (rest_[n] - '0'));
      ++n;
    }
    if (n < minDigits) return false;
    rest_.remove_prefix(n);
    value = read;
    if (count != nullptr) *count = n;
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace tavo
