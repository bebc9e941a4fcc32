/*
 * Checks the JSON text built by Encoder and by toJson on top of it. The first tests drive an
 * Encoder call by call and compare what finish() returns. A value that cannot be written does not
 * stop the calls after it, but finish() then returns the first failure instead of text. The last
 * tests give toJson two sample records, each with an encode function in the record's own namespace
 * that writes its members through json::member. Lists, optionals and records inside records are
 * written by the same route.
 */
#include "json/encoder.hpp"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::json {
namespace {

using namespace std::chrono_literals;

// Runs the calls on a fresh Encoder and returns the finished text, or an empty string after
// recording a failure. Tests that expect a failure use an Encoder directly instead.
std::string encoded(const std::function<void(Encoder&)>& write) {
  Encoder encoder;
  write(encoder);
  // finish() is called on an rvalue, so the encoder counts as used up and must not be written to
  // afterwards.
  Expected<std::string> text = std::move(encoder).finish();
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

TEST(EncoderString, EscapesByTheRules) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text, 100% ASCII!", R"("plain text, 100% ASCII!")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\b\f\v", R"("\u0008\u000c\u000b")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"' / ` =", R"("' / ` =")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"x<y", R"("x\u003cy")"},
      // Well-formed UTF-8 stays as it is, at each length and at the edges of the ranges.
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x80", "\"\xC2\x80\""},
      {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},
      {"\xE0\xA0\x80", "\"\xE0\xA0\x80\""},
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"\xEE\x80\x80", "\"\xEE\x80\x80\""},
      {"\xEF\xBF\xBF", "\"\xEF\xBF\xBF\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xF0\x90\x80\x80", "\"\xF0\x90\x80\x80\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      // Line and paragraph separators are escaped; their neighbours are not.
      {"a\xE2\x80\xA8"
       "b",
       R"("a\u2028b")"},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      // Every byte that is not part of well-formed UTF-8 becomes one replacement character.
      {"\xFF", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"a\xBF"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xC1\xBF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xE0\x9F\xBF", R"("\ufffd\ufffd\ufffd")"},            // overlong U+07FF
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, four bytes
      {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong U+FFFF
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+DFFF
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // U+110000
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  //
      {"\xF8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // cut short at the end
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},          // cut short by an ASCII byte
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},  //
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "\"\\ufffd\\ufffd\\ufffd\xF0\x9F\x98\x80\""},
      {"\xC3\xA9\xFF\xC3\xA9", "\"\xC3\xA9\\ufffd\xC3\xA9\""},
      {"\xC3<", R"("\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded([&](Encoder& e) { e.string(c.input); }), c.expected) << c.input;
    // A key is the same kind of string.
    EXPECT_EQ(encoded([&](Encoder& e) {
                // The smallest object that holds the key. Wrapping the expected string in braces
                // with a null value lets one table serve for values and keys.
                e.beginObject();
                e.key(c.input);
                e.null();
                e.endObject();
              }),
              "{" + c.expected + ":null}")
        << c.input;
  }
}

TEST(EncoderStructure, IsCompactWithCommasBetweenSiblings) {
  struct Case {
    std::function<void(Encoder&)> write;
    std::string expected;
  };
  // No row asks for a comma: the encoder places it from what was written before at the same level.
  // An empty container counts as a sibling, so [] is followed by a comma like a number, and the
  // value right after a key gets none.
  const Case cases[] = {
      {[](Encoder& e) { e.beginObject(), e.endObject(); }, "{}"},
      {[](Encoder& e) { e.beginArray(), e.endArray(); }, "[]"},
      {[](Encoder& e) { e.integer(42); }, "42"},
      {[](Encoder& e) { e.null(); }, "null"},
      {[](Encoder& e) {
         e.beginArray();
         // The comma operator runs these calls from left to right, so the order on the line is the
         // order in the output.
         e.boolean(true), e.boolean(false), e.null(), e.string("x");
         e.endArray();
       },
       R"([true,false,null,"x"])"},
      {[](Encoder& e) {
         e.beginObject();
         e.key("a"), e.integer(1);
         e.key("b"), e.beginArray(), e.integer(-2), e.unsignedInteger(3), e.endArray();
         e.key("c"), e.beginObject(), e.key("d"), e.string("x"), e.key("e"), e.beginArray(), e.endArray(),
             e.endObject();
         // After the nested object closes, the encoder must be back at the outer level, where
         // members already stand, so this key needs a comma before it.
         e.key("f"), e.boolean(false);
         e.endObject();
       },
       R"({"a":1,"b":[-2,3],"c":{"d":"x","e":[]},"f":false})"},
      {[](Encoder& e) {
         e.beginArray();
         e.beginArray(), e.endArray();
         e.beginArray(), e.integer(1), e.endArray();
         e.beginObject(), e.endObject();
         e.beginObject(), e.key("k"), e.beginArray(), e.beginObject(), e.endObject(), e.beginObject(), e.endObject(),
             e.endArray(), e.endObject();
         e.endArray();
       },
       R"([[],[1],{},{"k":[{},{}]}])"},
      {[](Encoder& e) {
         e.beginArray();
         e.integer(std::numeric_limits<std::int64_t>::min());
         e.integer(std::numeric_limits<std::int64_t>::max());
         // The largest uint64 does not fit int64, which is why unsigned values have a method of
         // their own.
         e.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
         e.integer(0);
         e.endArray();
       },
       "[-9223372036854775808,9223372036854775807,18446744073709551615,0]"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.write), c.expected);
}

TEST(EncoderNumber, WritesTheShortestFormThatReadsBack) {
  struct Case {
    double value;
    std::string expected;
  };
  // Plain digits are used from 0.000001 up to 1e20, which takes 21 digits; 1e21 and 1e-7 switch to
  // an exponent, with a plus sign when positive and no padding zeros. Whole values get no ".0".
  // 0.30000000000000004 needs all 17 digits, as fewer would read back as a neighbouring double.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.75, "-2.75"},
      {100000.0, "100000"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    std::string text = encoded([&](Encoder& e) { e.number(c.value); });
    EXPECT_EQ(text, c.expected);
    // Reads the text back to show that no precision was lost. Zero and minus zero compare equal,
    // so the sign of -0 is checked by the text comparison alone.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
  }
}

TEST(EncoderTime, WritesRfc3339InTheValuesOffset) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  struct Case {
    Timestamp value;
    std::string expected;
  };
  // The instant is in UTC and the offset moves the clock shown: 13:02:07.5 with 3600 seconds is
  // written as 14:02:07.5+01:00. Zeros at the end of the fraction are dropped, a zero fraction
  // loses its point as well, and an offset of 0 is written as Z.
  const Case cases[] = {
      {Timestamp::fromInstant(sys_days{2021y / 3 / 5} + 13h + 2min + 7s + 500ms, 3600),
       R"("2021-03-05T14:02:07.5+01:00")"},
      {Timestamp::fromInstant(sys_days{2021y / 3 / 5} + 13h + 2min + 7s, 3600), R"("2021-03-05T14:02:07+01:00")"},
      {Timestamp::fromInstant(sys_days{2021y / 3 / 28} + 12h + 5min + 9s + 481250367ns),
       R"("2021-03-28T12:05:09.481250367Z")"},
      {unixEpoch(), R"("1970-01-01T00:00:00Z")"},
      // The last and first years RFC 3339 writes.
      {Timestamp{sys_days{9999y / 12 / 31} + 23h + 59min + 59s, 999'999'999, 0}, R"("9999-12-31T23:59:59.999999999Z")"},
      {Timestamp{sys_days{0y / 1 / 1}, 0, 0}, R"("0000-01-01T00:00:00Z")"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded([&](Encoder& e) { e.time(c.value); }), c.expected);
}

TEST(EncoderFailure, AValueThatCannotBeWrittenFailsTheWholeText) {
  using namespace std::chrono;
  const Timestamp good = unixEpoch();
  // An offset of 24 hours cannot be written, since the hour of an offset ends at 23.
  const Timestamp offsetOfADay{good.seconds, 0, 24 * 3600};
  // The first second past the years that can be written; the next value is the last nanosecond
  // before them.
  const Timestamp year10000{sys_days{10000y / 1 / 1}, 0, 0};
  const Timestamp yearMinus1{sys_days{year{-1} / 12 / 31} + 23h + 59min + 59s, 999'999'999, 0};
  struct Case {
    std::function<void(Encoder&)> write;
    std::string messagePart;  // of the first failure
  };
  // Rows with more calls after the failing one show that those calls are harmless and do not bring
  // the text back. In the row with NaN and then a bad offset the message must speak of "finite",
  // so the first failure is kept and not replaced by the later one.
  const Case cases[] = {
      {[&](Encoder& e) { e.time(offsetOfADay); }, "offset"},
      {[&](Encoder& e) { e.time(year10000); }, "year 10000"},
      {[&](Encoder& e) { e.time(yearMinus1); }, "year -1"},
      {[&](Encoder& e) { e.beginArray(), e.time(good), e.time(year10000), e.string("after"), e.endArray(); },
       "year 10000"},
      {[&](Encoder& e) {
         e.beginObject(), e.key("ok"), e.time(good), e.key("bad"), e.time(offsetOfADay), e.key("after"),
             e.string("more"), e.endObject();
       },
       "offset"},
      {[&](Encoder& e) {
         e.beginArray(), e.number(std::numeric_limits<double>::quiet_NaN()), e.time(offsetOfADay), e.endArray();
       },
       "finite"},
      {[&](Encoder& e) { e.number(std::numeric_limits<double>::infinity()); }, "finite"},
      {[&](Encoder& e) { e.number(-std::numeric_limits<double>::infinity()); }, "finite"},
  };
  for (const Case& c : cases) {
    Encoder encoder;
    c.write(encoder);
    Expected<std::string> text = std::move(encoder).finish();
    ASSERT_FALSE(text) << *text;
    // Matches a part of the message, so its wording can change around that part.
    EXPECT_NE(text.error().message.find(c.messagePart), std::string::npos) << text.error().message;
  }
}

}  // namespace
}  // namespace tavo::json

// A record of the kind service code writes, in a namespace of its own as service records are.
namespace tavo::json_records {

// Fields are set by position in the tests, so their order matters there. Errors has two empty
// states that give different JSON: nullopt is written as null, an empty vector as [].
struct Outcome {
  std::string Id;
  bool Success = false;
  std::optional<std::vector<std::string>> Errors;
};

// Must stay in the namespace of the record, because toJson finds it through the type of its
// argument. The order of the member calls is the order in the output, and the keys are given here,
// independent of the field names: Id is written as "id".
void encode(json::Encoder& encoder, const Outcome& outcome) {
  encoder.beginObject();
  json::member(encoder, "id", outcome.Id);
  json::member(encoder, "success", outcome.Success);
  json::member(encoder, "errors", outcome.Errors);
  encoder.endObject();
}

// Holds one field for each kind of value that member has to write: text, time, unsigned, signed,
// floating point and a list of other records.
struct Upload {
  std::string Title;
  Timestamp CreatedAt;
  std::uint64_t Width = 0;
  std::int32_t Position = 0;
  double Ratio = 0;
  std::vector<Outcome> Results;
};

void encode(json::Encoder& encoder, const Upload& upload) {
  encoder.beginObject();
  json::member(encoder, "Title", upload.Title);
  json::member(encoder, "CreatedAt", upload.CreatedAt);
  json::member(encoder, "width", upload.Width);
  json::member(encoder, "Position", upload.Position);
  json::member(encoder, "Ratio", upload.Ratio);
  // Each element goes through the encode for Outcome above, so its keys and its null for absent
  // errors appear here unchanged.
  json::member(encoder, "Results", upload.Results);
  encoder.endObject();
}

namespace {

TEST(ToJson, WritesRecordsListsAndAbsentLists) {
  struct Case {
    Outcome value;
    std::string expected;
  };
  // Together the rows cover an empty, an absent and a filled list; the last also shows that
  // escaping reaches strings inside a list.
  const Case cases[] = {
      {{"Qm3x_w", true, std::vector<std::string>{}}, R"({"id":"Qm3x_w","success":true,"errors":[]})"},
      {{"Qm3x_w", false, std::nullopt}, R"({"id":"Qm3x_w","success":false,"errors":null})"},
      {{"", false, std::vector<std::string>{"a<b", "c"}}, R"({"id":"","success":false,"errors":["a\u003cb","c"]})"},
  };
  for (const Case& c : cases) {
    Expected<std::string> text = json::toJson(c.value);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(ToJson, NestsRecordsAndFailsWithoutPartialText) {
  using namespace std::chrono;
  // The values follow the field order of Upload: 640 is Width, -3 is Position and 0.5 is Ratio.
  Upload upload{"<b>", Timestamp::fromInstant(sys_days{2021y / 3 / 5} + 13h + 2min + 7s + 500ms, 3600), 640, -3,
                0.5,   {{"a", true, std::nullopt}, {"b", false, std::vector<std::string>{"x"}}}};
  Expected<std::string> text = json::toJson(upload);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"Title":"\u003cb\u003e","CreatedAt":"2021-03-05T14:02:07.5+01:00","width":640,"Position":-3,)"
                   R"("Ratio":0.5,"Results":[{"id":"a","success":true,"errors":null},)"
                   R"({"id":"b","success":false,"errors":["x"]}]})");

  // A whole day west is out of range just like a day east.
  upload.CreatedAt.offsetSeconds = -24 * 3600;
  EXPECT_FALSE(json::toJson(upload));
  // The default record before the bad one can be written, yet the result holds no text for it: one
  // failing element fails the whole list.
  EXPECT_FALSE(json::toJson(std::vector<Upload>{Upload{}, upload}));

  // A point in time the database holds but RFC 3339 cannot write.
  upload.CreatedAt = Timestamp{sys_days{10000y / 1 / 1}, 0, 0};
  // CreatedAt was replaced as a whole, so the bad offset set above is gone and the year is the
  // reason for failure. Finding the year in the message also shows that the default record ahead
  // of it did not fail first.
  const Expected<std::string> year10000 = json::toJson(std::vector<Upload>{Upload{}, upload});
  ASSERT_FALSE(year10000) << *year10000;
  EXPECT_NE(year10000.error().message.find("year 10000"), std::string::npos) << year10000.error().message;

  // Lists, optionals and plain strings also work at the top level, without a record around them.
  EXPECT_EQ(json::toJson(std::vector<std::vector<int>>{{1, 2}, {}}).value(), "[[1,2],[]]");
  EXPECT_EQ(json::toJson(std::optional<std::vector<Outcome>>{}).value(), "null");
  EXPECT_EQ(json::toJson("text").value(), R"("text")");
}

}  // namespace
}  // namespace tavo::json_records
