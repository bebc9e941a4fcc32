/*
 * Checks the strict JSON parser and the small readers that work on its values. Text goes through
 * parseStrict, which gives a Boost.JSON value or an error message; the value is then serialised
 * again for comparison or handed to findField, forEachSetMember or one of the as... readers. Rows
 * that must parse mostly go through the helper parsed(), while rows that must be refused call
 * parseStrict directly, because the helper counts a refusal as a test failure. Each test keeps its
 * own table and shares no state with the others.
 */
#include "json/decode.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace tavo::json {
namespace {

// Parses with the default rule for repeated keys. A refusal is recorded with EXPECT, since ASSERT
// needs a function returning void, and a JSON null is returned so that the calling loop can go on
// to its next row.
boost::json::value parsed(std::string_view text) {
  Expected<boost::json::value> value = parseStrict(text);
  EXPECT_TRUE(value) << text << ": " << value.error().message;
  return value ? *value : boost::json::value();
}

TEST(ParseStrict, AcceptsOnlyOneWellFormedValue) {
  struct Case {
    std::string_view text;
    std::optional<std::string> failure;  // the message, or nullopt for a text that parses
  };
  // The messages separate three situations. Text that ends too early is incomplete, be it empty,
  // blank or "nul"; a character that cannot stand where it does is a syntax error, as in "nulL";
  // and a whole value followed by more than whitespace is extra data, as in "1 2".
  const Case cases[] = {
      {"{}", std::nullopt},           {" [1, 2.5, \"x\", true, null, {\"a\": {}}] \n", std::nullopt},
      {"null", std::nullopt},         {"0", std::nullopt},
      {"\"\"", std::nullopt},         {"", "incomplete JSON"},
      {" \t\n", "incomplete JSON"},   {"[1, 2", "incomplete JSON"},
      {"{\"a\":", "incomplete JSON"}, {"[1,]", "syntax error"},
      {"{\"a\":1,}", "syntax error"}, {"/* note */ {}", "syntax error"},
      {"{} // note", "extra data"},   {"{'a':1}", "syntax error"},
      {"{a:1}", "syntax error"},      {"[01]", "syntax error"},
      {"[NaN]", "syntax error"},      {"nul", "incomplete JSON"},
      {"nulL", "syntax error"},       {"{} {}", "extra data"},
      {"1 2", "extra data"},
  };
  for (const Case& c : cases) {
    Expected<boost::json::value> value = parseStrict(c.text);
    if (c.failure) {
      // Ends the test if the text parsed after all, as there would be no error message to compare.
      ASSERT_FALSE(value) << c.text;
      EXPECT_EQ(value.error().message, *c.failure) << c.text;
    } else {
      EXPECT_TRUE(value) << c.text << ": " << value.error().message;
    }
  }
}

TEST(ParseStrict, ReplacesEachByteThatIsNotUtf8InStrings) {
  struct Case {
    std::string_view text;
    std::string expected;  // serialised again
  };
  // One replacement stands for one byte, not for one broken sequence: E2 82 lacks its third byte
  // and gives two, and ED A0 80, an encoded surrogate, gives three. The literal with \xFF is split
  // because a hex escape takes in all hex digits that follow, and the letter b is one.
  const Case cases[] = {
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"[\"\xE2\x82\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"{\"k\":[\"\xED\xA0\x80\"]}", "{\"k\":[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(boost::json::serialize(parsed(c.text)), c.expected);
}

// A lone half of a UTF-16 pair is well-formed JSON, read as U+FFFD like a stray byte; pairs and
// escaped backslashes are left alone.
TEST(ParseStrict, ReadsEachLoneSurrogateEscapeAsTheReplacementCharacter) {
  // U+FFFD as UTF-8; the serialiser writes it as these raw bytes, not as an escape.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view text;
    std::string expected;  // serialised again
  };
  const Case cases[] = {
      {R"("\ud800")", "\"" + fffd + "\""},
      {R"("\udc00")", "\"" + fffd + "\""},
      {R"("\uDBFF")", "\"" + fffd + "\""},
      {R"("a\ud800b")", "\"a" + fffd + "b\""},
      {R"("\ud800\u0041")", "\"" + fffd + "A\""},
      {R"("\udc00\ud800")", "\"" + fffd + fffd + "\""},
      {R"("\ud800\ud800\udc00")", "\"" + fffd + "\xF0\x90\x80\x80\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\\ud800")", R"("\\ud800")"},  // a backslash, then plain letters
      {R"("\\\ud800")", "\"\\\\" + fffd + "\""},
      {R"({"\ud800":1,"k":"\udfff"})", "{\"" + fffd + "\":1,\"k\":\"" + fffd + "\"}"},
      {R"([{"size":{"\ud800":0},"suffix":"_s"}])", "[{\"size\":{\"" + fffd + "\":0},\"suffix\":\"_s\"}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(boost::json::serialize(parsed(c.text)), c.expected) << c.text;

  // What is not JSON stays refused, with the parser's own message.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"("\ud800)", "incomplete JSON"},
      {R"("\ud80")", "expected hex digit"},
      {R"(\ud800)", "syntax error"},
      {R"(["\ud800"] \ud800)", "extra data"},
  };
  // Replacing lone halves must not hide other errors: an escape with three hex digits, an escape
  // outside a string and a string without its closing quote are all still refused, even where a
  // lone half came earlier in the text.
  for (const auto& [text, message] : refused) {
    auto value = parseStrict(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().message, message) << text;
  }
}

TEST(ParseStrict, KeepsOneMemberOfARepeatedKeyByTheRuleAsked) {
  struct Case {
    std::string_view text;
    // Also the result when parseStrict is called without a rule, which is how parsed() calls it.
    std::string lastWins;  // serialised again
    std::string lastNonNullWins;
  };
  // The two rules differ in position as well as in value. lastWins puts the last value where the
  // key first stood, so {"a":1,"A":2,"a":3} gives a before A. lastNonNullWins leaves the kept
  // member in its own place, which puts a after A. If all values of a key are null, one null
  // remains. Keys that differ in case are different keys, and nested objects follow the same rule.
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})", R"({"a":2})"},
      {R"({"a":1,"a":null})", R"({"a":null})", R"({"a":1})"},
      {R"({"a":null,"a":1})", R"({"a":1})", R"({"a":1})"},
      {R"({"a":null,"a":null})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1,"A":2,"a":3})", R"({"a":3,"A":2})", R"({"A":2,"a":3})"},
      {R"({"a":1,"A":2,"a":null})", R"({"a":null,"A":2})", R"({"a":1,"A":2})"},
      {R"({"a":null,"b":1,"a":2})", R"({"a":2,"b":1})", R"({"b":1,"a":2})"},
      {R"({"a":1,"b":2,"a":3,"b":null})", R"({"a":3,"b":null})", R"({"b":2,"a":3})"},
      {R"({"":1,"":null})", R"({"":null})", R"({"":1})"},
      {R"({"o":{"x":1,"x":null},"o":null})", R"({"o":null})", R"({"o":{"x":1}})"},
      {R"([{"k":"v","k":null},{"k":null}])", R"([{"k":null},{"k":null}])", R"([{"k":"v"},{"k":null}])"},
      {R"({"a":[1],"a":{}})", R"({"a":{}})", R"({"a":{}})"},
      {R"({"x":1,"y":2})", R"({"x":1,"y":2})", R"({"x":1,"y":2})"},
      {R"({})", R"({})", R"({})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boost::json::serialize(parsed(c.text)), c.lastWins) << c.text;
    auto value = parseStrict(c.text, RepeatedKeys::lastNonNullWins);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(boost::json::serialize(*value), c.lastNonNullWins) << c.text;
  }
}

TEST(ParseStrict, NestsAsDeepAsTheBoundInEitherRule) {
  // Boost's own default stops at 32 levels; well-formed text deeper than that is still read.
  for (auto repeated : {RepeatedKeys::lastWins, RepeatedKeys::lastNonNullWins}) {
    std::string objects;
    // 9999 objects around one empty array make 10000 levels, exactly the bound. Building with
    // objects takes the nesting through members with keys, which plain brackets would not.
    for (int i = 0; i < 9999; ++i) objects += R"({"a":)";
    objects += "[]" + std::string(9999, '}');
    EXPECT_TRUE(parseStrict(objects, repeated));
    // One bracket and 32 more make 33 levels, the first depth that Boost's default would refuse.
    EXPECT_TRUE(parseStrict("[" + std::string(32, '[') + std::string(33, ']'), repeated));
    EXPECT_FALSE(parseStrict(std::string(10001, '[') + std::string(10001, ']'), repeated));
  }
}

TEST(KeyNames, IsEqualityIgnoringAsciiCase) {
  EXPECT_TRUE(keyNames("suffix", "suffix"));
  EXPECT_TRUE(keyNames("SUFFIX", "suffix"));
  EXPECT_TRUE(keyNames("Compression_Quality", "compression_quality"));
  EXPECT_FALSE(keyNames("suffixes", "suffix"));
  EXPECT_FALSE(keyNames("compression-quality", "compression_quality"));
  // The second bytes, 89 and A9, differ by 0x20 just as an ASCII capital and its small letter do,
  // so folding that bit without checking for a letter would wrongly match them.
  EXPECT_FALSE(keyNames("caf\xC3\x89", "caf\xC3\xA9"));
  EXPECT_TRUE(keyNames("", ""));
}

TEST(ForEachSetMember, VisitsMembersInOrderSkippingNulls) {
  std::vector<std::string> seen;
  auto record = [&](std::string_view key, const boost::json::value& value) {
    seen.push_back(std::string(key) + "=" + boost::json::serialize(value));
  };
  forEachSetMember(parsed(R"({"b":1,"a":null,"A":[2],"c":"x"})"), record);
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(seen, (std::vector<std::string>{"b=1", "A=[2]", "c=\"x\""}));
  seen.clear();
  // Values that are not objects have no members to visit: the callback is not run, and nothing
  // fails.
  for (std::string_view other : {"[1]", "null", "\"x\"", "3"}) forEachSetMember(parsed(other), record);
  EXPECT_TRUE(seen.empty());
}

TEST(ParseStrict, BoundsTheNesting) {
  // Gives depth opening brackets and as many closing ones, so 10000 is the last depth accepted and
  // 10001 the first refused.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseStrict(nested(10000)));
  EXPECT_FALSE(parseStrict(nested(10001)));
}

TEST(FindField, MatchesExactlyFirstThenIgnoringAsciiCase) {
  struct Case {
    std::string_view object;
    std::string_view key;
    std::optional<std::int64_t> expected;  // the member's value, nullopt for no member
  };
  // The last two rows use characters 0x20 apart, '@' with '`' and '[' with '{', which stand right
  // beside the ASCII letters. They catch a fold whose range is one too wide.
  const Case cases[] = {
      {R"({"id":1})", "id", 1},
      {R"({"ID":1})", "id", 1},
      {R"({"Id":1,"id":2})", "id", 2},  // the exact key wins wherever it stands
      {R"({"id":2,"ID":1})", "Id", 2},  // otherwise the first that matches
      {R"({"iD":3,"ID":1})", "id", 3},
      {R"({"id":1,"id":2})", "id", 2},  // a repeated key keeps its last value
      {R"({"COMPRESSION_QUALITY":7})", "compression_quality", 7},
      {R"({"Compression_Quality":7})", "compression_quality", 7},
      {R"({"compression-quality":7})", "compression_quality", std::nullopt},
      {R"({"ids":1})", "id", std::nullopt},
      {R"({"i":1})", "id", std::nullopt},
      {R"({"":1})", "", 1},
      {R"({})", "id", std::nullopt},
      {"{\"caf\xC3\x89\":1}", "caf\xC3\xA9", std::nullopt},  // letters beyond ASCII are not folded
      {R"({"@":1})", "`", std::nullopt},                     // neighbours of the letters are not letters
      {R"({"[":1})", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    // Kept in a variable because findField returns a pointer into the object; with a temporary the
    // pointer would dangle by the time it is read.
    boost::json::value value = parsed(c.object);
    const boost::json::value* found = findField(value.as_object(), c.key);
    if (c.expected) {
      ASSERT_NE(found, nullptr) << c.object << " " << c.key;
      EXPECT_EQ(found->as_int64(), *c.expected) << c.object << " " << c.key;
    } else {
      EXPECT_EQ(found, nullptr) << c.object << " " << c.key;
    }
  }
}

TEST(AsUnsigned, TakesOnlyPlainNonNegativeIntegers) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // What counts is how the number was written, not whether it is whole: 1.0 and 1e2 parse as
  // doubles and are refused. Integers above the int64 maximum are still taken up to
  // 18446744073709551615; one more no longer fits uint64 and gives nullopt.
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"-0", 0},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", 9223372036854775808u},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"0.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E2", std::nullopt},
      {"0.5", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(asUnsigned(parsed(c.text)), c.expected) << c.text;
}

TEST(AsSigned, TakesOnlyPlainIntegersInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> expected;
  };
  // 9223372036854775808 would fit uint64 but is one past the int64 maximum, so it must give
  // nullopt instead of wrapping to a negative number.
  const Case cases[] = {
      {"0", 0},
      {"-1", -1},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"-1e2", std::nullopt},
      {"\"-1\"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(asSigned(parsed(c.text)), c.expected) << c.text;

  // A non-negative value made as uint64 rather than parsed.
  EXPECT_EQ(asSigned(boost::json::value(std::uint64_t{5})), 5);
}

TEST(AsDouble, TakesAnyFiniteNumber) {
  struct Case {
    std::string_view text;
    std::optional<double> expected;
  };
  // 18446744073709551615 has no exact double and rounds to 2^64, just as the expected literal
  // does. 1e400 is beyond the range of a double, so it gives nullopt and not infinity. Since -0.0
  // equals 0.0, that row does not check the sign.
  const Case cases[] = {
      {"1.5", 1.5},
      {"1", 1.0},
      {"-1", -1.0},
      {"1e2", 100.0},
      {"-0.0", -0.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(asDouble(parsed(c.text)), c.expected) << c.text;
}

TEST(AsStringAndAsBool, TakeOnlyTheirOwnKind) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> string;
    std::optional<bool> boolean;
  };
  const Case cases[] = {
      {R"("x")", "x", std::nullopt},
      {R"("")", "", std::nullopt},
      {R"("a\u003cb\n")", "a<b\n", std::nullopt},
      {R"("true")", "true", std::nullopt},
      {"true", std::nullopt, true},
      {"false", std::nullopt, false},
      {"0", std::nullopt, std::nullopt},
      {"1", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    boost::json::value value = parsed(c.text);
    EXPECT_EQ(asString(value), c.string) << c.text;
    EXPECT_EQ(asBool(value), c.boolean) << c.text;
  }
}

}  // namespace
}  // namespace tavo::json
