// The task message and the result messages, as the backend sees and sends them.

#include <gtest/gtest.h>

#include "json/encoder.hpp"
#include "service/queue.hpp"

namespace tavo::service {
namespace {

using namespace std::chrono;

TEST(Queue, KeyAndTaskMessage) {
  // The prefix is there even when no queue name is configured.
  Config config;
  EXPECT_EQ(queueKey(config), "queue:");
  config.ImageQueue = "images";
  EXPECT_EQ(queueKey(config), "queue:images");

  Image image;
  image.Id = "Qm3x_w";
  image.CreatedAt = Timestamp::fromInstant(sys_days{year{2021} / 3 / 28} + 12h + 5min + 9s + 481250367ns);
  image.OriginalName = "holiday.png";
  image.MimeType = "image/png";
  // The keys are not spelled alike: id and mime_type are in lower case, the others start with a
  // capital. The text is compared whole, so the order of the keys, the empty texts and all nine
  // digits of the fraction are fixed too.
  EXPECT_EQ(encodeTask(image).value(),
            R"({"id":"Qm3x_w","Title":"","Description":"","CreatedAt":"2021-03-28T12:05:09.481250367Z","OriginalName":"holiday.png","mime_type":"image/png"})");
  // The offset changes how the instant is written, not the instant: 12:05:09 UTC becomes
  // 14:05:09+02:00, and the Z gives way to the offset.
  image.CreatedAt.offsetSeconds = 2 * 3600;
  image.OriginalName = "a&b<c>.png";
  EXPECT_EQ(encodeTask(image).value(),
            R"({"id":"Qm3x_w","Title":"","Description":"","CreatedAt":"2021-03-28T14:05:09.481250367+02:00","OriginalName":"a\u0026b\u003cc\u003e.png","mime_type":"image/png"})");
}

// When ok is false the fields after it are fillers, as only the error is looked at.
struct DecodeCase {
  std::string payload;
  bool ok;
  std::string id;
  bool success;
  // Tells a missing or null list from an empty one; they are written back as null and as [].
  std::optional<std::vector<std::string>> errors;
  std::string reencoded;  // how the frontend writes the decoded result back
};

TEST(Queue, DecodesResultsAsTheBackendSendsThem) {
  // Keys match in any case, unknown keys are skipped, and a null leaves the field at its default,
  // so even a payload of plain null decodes. A value of the wrong type fails the whole message, as
  // does anything else that is not an object.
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
    // Fatal on purpose: a wrong outcome must stop before the lines below read an error or a value
    // that is not there.
    ASSERT_EQ(decoded.has_value(), c.ok) << c.payload;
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

}  // namespace
}  // namespace tavo::service
