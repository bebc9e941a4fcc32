// The task message and the result messages, as the service and the backend write and read them.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/queue.hpp"
#include "json/encoder.hpp"

namespace tavo::core {
namespace {

using namespace std::chrono;

// Pins the JSON text on the queue from both ends. encodeTask turns an Image into the task message
// and decodeTaskId takes the id back out of it, while encodeResult and json::toJson write a Result
// that decodeResult reads. Most tests run a table of payloads through one of these functions and
// compare whole strings, so member order, spelling and escaping all count. One test joins the two
// task functions and checks that an id survives the trip unchanged.
TEST(Queue, KeyAndTaskMessage) {
  Config config;
  // A default Config has an empty ImageQueue, so the key is the bare prefix, colon included.
  EXPECT_EQ(queueKey(config), "queue:");
  config.ImageQueue = "images";
  EXPECT_EQ(queueKey(config), "queue:images");

  Image image;
  image.Id = "Qm3x_w";
  // All nine fraction digits must come out again, and a time with no offset must end in Z.
  image.CreatedAt = Timestamp::fromInstant(sys_days{year{2021} / 3 / 28} + 12h + 5min + 9s + 481250367ns);
  image.OriginalName = "holiday.png";
  image.MimeType = "image/png";
  EXPECT_EQ(
      encodeTask(image).value(),
      R"({"id":"Qm3x_w","Title":"","Description":"","CreatedAt":"2021-03-28T12:05:09.481250367Z","OriginalName":"holiday.png","mime_type":"image/png"})");
  // Only the offset changes, not the instant: 7200 seconds move the written clock from 12:05:09 to
  // 14:05:09 and replace Z with +02:00.
  image.CreatedAt.offsetSeconds = 2 * 3600;
  image.OriginalName = "a&b<c>.png";
  EXPECT_EQ(
      encodeTask(image).value(),
      R"({"id":"Qm3x_w","Title":"","Description":"","CreatedAt":"2021-03-28T14:05:09.481250367+02:00","OriginalName":"a\u0026b\u003cc\u003e.png","mime_type":"image/png"})");
}

// When ok is false, the loop checks only that there is an error message, so the remaining members
// of such a row are placeholders.
struct DecodeCase {
  std::string payload;
  bool ok;
  std::string id;
  bool success;
  // Keeps two outcomes apart: a missing or null list gives nullopt and is written back as null,
  // while [] gives an empty vector and is written back as [].
  std::optional<std::vector<std::string>> errors;
  std::string reencoded;  // how the frontend writes the decoded result back
};

TEST(Queue, DecodesResultsAsTheBackendSendsThem) {
  const std::vector<DecodeCase> cases = {
      {R"({"id":"Qm3x_w","success":true,"errors":[]})", true, "Qm3x_w", true, std::vector<std::string>{},
       R"({"id":"Qm3x_w","success":true,"errors":[]})"},
      {R"({"id":"Qm3x_w","success":false})", true, "Qm3x_w", false, std::nullopt,
       R"({"id":"Qm3x_w","success":false,"errors":null})"},
      {R"({"ID":"a","SUCCESS":true,"Errors":["x"],"extra":{"k":1}})", true, "a", true, std::vector<std::string>{"x"},
       R"({"id":"a","success":true,"errors":["x"]})"},
      {R"({"id":null,"success":null,"errors":null})", true, "", false, std::nullopt,
       R"({"id":"","success":false,"errors":null})"},
      {"null", true, "", false, std::nullopt, R"({"id":"","success":false,"errors":null})"},
      // A repeated key counts member by member too: a later null changes nothing, a later value wins.
      {R"({"id":"x","success":true,"errors":["e"],"id":null,"success":null,"errors":null})", true, "x", true,
       std::vector<std::string>{"e"}, R"({"id":"x","success":true,"errors":["e"]})"},
      {R"({"id":"x","id":"y","success":true,"success":false})", true, "y", false, std::nullopt,
       R"({"id":"y","success":false,"errors":null})"},
      {"[]", false, "", false, std::nullopt, ""},
      {"\"text\"", false, "", false, std::nullopt, ""},
      {"42", false, "", false, std::nullopt, ""},
      {"not json", false, "", false, std::nullopt, ""},
      {"", false, "", false, std::nullopt, ""},
      {R"({"id":5})", false, "", false, std::nullopt, ""},
      {R"({"success":"yes"})", false, "", false, std::nullopt, ""},
      {R"({"errors":"boom"})", false, "", false, std::nullopt, ""},
      {R"({"errors":[1]})", false, "", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto decoded = decodeResult(c.payload);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.payload;
    // A refused payload has no value to dereference, so the row must end here.
    if (!c.ok) {
      EXPECT_FALSE(decoded.error().message.empty()) << c.payload;
      continue;
    }
    EXPECT_EQ(decoded->Id, c.id) << c.payload;
    EXPECT_EQ(decoded->Success, c.success) << c.payload;
    EXPECT_EQ(decoded->Errors, c.errors) << c.payload;
    EXPECT_EQ(json::toJson(*decoded).value(), c.reencoded) << c.payload;
  }
}

// Stricter than decodeResult about the id: a null or missing one is refused here, where
// decodeResult accepts it and leaves the id empty. The id's form is not checked, so "../x" comes
// through.
TEST(Queue, DecodeTaskIdTakesTheIdOfTheTaskMessage) {
  struct Case {
    const char* message;
    std::optional<std::string> expected;  // nullopt: refused
  };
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

TEST(Queue, TheBackendReadsTheIdOfEveryTaskTheServiceWrites) {
  for (const std::string id : {"Qm3x_w", "a\"b\\c", "<&>", "\xC3\xA9t\xC3\xA9", ""}) {
    SCOPED_TRACE(id);
    Image image;
    image.Id = id;
    // The title and the file name imitate an id member, so a decoder that searched the text
    // instead of parsing it would return the wrong id.
    image.Title = "id";
    image.OriginalName = "{\"id\":\"other\"}";
    auto decoded = decodeTaskId(encodeTask(image).value());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, id);
  }
}

TEST(Queue, EncodeResultWritesTheResultRecord) {
  struct Case {
    Result result;
    const char* expected;
  };
  const Case cases[] = {
      {{"Qm3x_w", true, std::vector<std::string>{}}, R"({"id":"Qm3x_w","success":true,"errors":[]})"},
      {{"Qm3x_w", false, std::vector<std::string>{"a", "b"}}, R"({"id":"Qm3x_w","success":false,"errors":["a","b"]})"},
      {{"<a&\"b\">", false, std::vector<std::string>{"invalid image id"}},
       R"({"id":"\u003ca\u0026\"b\"\u003e","success":false,"errors":["invalid image id"]})"},
      {{"Qm3x_w", false, std::nullopt}, R"({"id":"Qm3x_w","success":false,"errors":null})"},
  };
  for (const Case& c : cases) {
    // encodeResult gives its text directly, while toJson gives an Expected that has to be
    // unwrapped. Both must match the same expected string.
    EXPECT_EQ(encodeResult(c.result), c.expected);
    // The service writes its answers through the same encoder.
    EXPECT_EQ(json::toJson(c.result).value(), c.expected);
  }
}

}  // namespace
}  // namespace tavo::core
