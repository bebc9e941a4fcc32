// The pieces of the album forms that need no server: how a place is read, which texts the
// catalogue can store, and the array literal that carries ids to the one statement of a change.

#include "service/album_forms.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/form.hpp"

namespace tavo::service {
namespace {

TEST(AlbumForms, APlaceIsDecimalDigitsClampedToTheLast) {
  struct Case {
    std::string text;
    std::int64_t last;
    std::optional<std::int64_t> place;
  };
  const std::vector<Case> cases = {
      {"0", 4, 0},
      {"3", 4, 3},
      {"4", 4, 4},
      {"5", 4, 4},
      {"007", 9, 7},
      {std::string(400, '9'), 4, 4},  // far past 64 bits: still the last place, no overflow
      {"9223372036854775807", 2, 2},
      {"", 4, std::nullopt},
      {"-1", 4, std::nullopt},
      {"+1", 4, std::nullopt},
      {" 1", 4, std::nullopt},
      {"1 ", 4, std::nullopt},
      {"1.0", 4, std::nullopt},
      {"0x1", 4, std::nullopt},
      {"１", 4, std::nullopt},  // a full-width digit is not a digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parsePlace(c.text, c.last), c.place) << '"' << c.text << '"';
}

TEST(AlbumForms, OnlyUtf8WithoutNulIsStorable) {
  EXPECT_TRUE(storable(""));
  EXPECT_TRUE(storable("Ferien am Meer – 🌊"));
  EXPECT_FALSE(storable(std::string("a\0b", 3)));
  EXPECT_FALSE(storable("\xff"));
  EXPECT_FALSE(storable("\xc3"));  // cut short
}

TEST(AlbumForms, EveryIdIsOneQuotedArrayElement) {
  struct Case {
    std::vector<std::string> items;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{"abc"}, R"({"abc"})"},
      {{"a", "b"}, R"({"a","b"})"},
      {{R"(a","b)"}, R"({"a\",\"b"})"},
      {{R"(x\)"}, R"({"x\\"})"},
      {{"{a,b}"}, R"({"{a,b}"})"},
      {{"NULL"}, R"({"NULL"})"},  // quoted, so a text and not the null
      {{""}, R"({""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(textArray(c.items), c.literal) << c.literal;
}

TEST(AlbumForms, RepeatedFieldValuesCountOnceInTheOrderFirstSent) {
  http::FormValues fields;
  for (const char* value : {"b", "a", "b", "c", "a"}) fields.add("image", value);
  EXPECT_EQ(distinctValues(fields, "image"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(distinctValues(fields, "missing").empty());
}

}  // namespace
}  // namespace tavo::service
