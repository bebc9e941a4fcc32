/*
 * Pins down the worker's message format: which ids count as image ids, how an id is read from a
 * task message, and the exact bytes of a result. Decoding and id checking are separate steps, so a
 * well-formed message with an unusable id still decodes and can be answered under that id.
 */
#include <gtest/gtest.h>

#include "worker/task.hpp"

namespace tavo::worker {
namespace {

TEST(IsImageId, AcceptsOnlySixBase64UrlCharacters) {
  struct Case {
    std::string id;
    bool expected;
  };
  // Length is counted in bytes: the last case has six bytes but only five characters, and fails on
  // the non-ASCII ones. The case with a zero byte passes its length explicitly, as the literal
  // would otherwise end after "ab".
  const Case cases[] = {
      {"Qm3x_w", true},   {"AZaz09", true},  {"-_-_-A", true},  {"abcdeg", true},
      {"", false},        {"Qm3x_", false},  {"Qm3x_wA", false}, {"../x", false},
      {"..%2fx", false},  {"ab/def", false}, {"ab.def", false}, {"......", false},
      {"ab+def", false},  {"abcde=", false}, {"ab def", false}, {std::string("ab\0def", 6), false},
      {"abcd\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isImageId(c.id), c.expected);
  }
}

TEST(DecodeTaskId, TakesTheIdOfTheTaskMessage) {
  struct Case {
    const char* message;
    std::optional<std::string> expected;  // nullopt: refused
  };
  // The key matches in any letter case, but an exact "id" wins over "Id" even when it comes later.
  // The value must be a string inside a complete JSON object.
  const Case cases[] = {
      {R"({"id":"Qm3x_w","Title":"","Description":"","CreatedAt":"2021-03-28T12:05:09.481250367Z","OriginalName":"holiday.png","mime_type":"image/png"})",
       "Qm3x_w"},
      {R"({"ID":"abcdef"})", "abcdef"},
      {R"({"Id":"upper","id":"exact"})", "exact"},
      {R"({"id":"../x"})", "../x"},  // refused later, by the processor, with a result
      {R"({"id":7})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"title":"no id"})", std::nullopt},
      {R"(["Qm3x_w"])", std::nullopt},
      {R"("Qm3x_w")", std::nullopt},
      {R"({"id":"Qm3x_w")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto id = decodeTaskId(c.message);
    if (c.expected) {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(*id, *c.expected);
    } else {
      EXPECT_FALSE(id);
    }
  }
}

TEST(EncodeResult, WritesTheResultRecord) {
  struct Case {
    TaskResult result;
    const char* expected;
  };
  const Case cases[] = {
      {{"Qm3x_w", true, {}}, R"({"id":"Qm3x_w","success":true,"errors":[]})"},
      {{"Qm3x_w", false, {"a", "b"}}, R"({"id":"Qm3x_w","success":false,"errors":["a","b"]})"},
      {{"<a&\"b\">", false, {"invalid image id"}},
       R"({"id":"\u003ca\u0026\"b\"\u003e","success":false,"errors":["invalid image id"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeResult(c.result), c.expected);
}

}  // namespace
}  // namespace tavo::worker
