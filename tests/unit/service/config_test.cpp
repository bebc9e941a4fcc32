// The counts that start-up reads beside the Config. The Config itself is read by the core, whose
// table (tests/unit/core/config_test.cpp) runs through NewConfigFromEnv too.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/types.hpp"

namespace tavo::service {
namespace {

// The variable belongs to the whole process, so the cases run one after another, each setting or
// removing it first, and the test ends by removing it.
TEST(CountFromEnv, DigitsAloneWithinSixtyFourBits) {
  constexpr const char* kName = "TAVO_DATABASE_MAX_IDLE_CONNS";
  struct Case {
    std::optional<std::string> value;    // nullopt: unset
    std::optional<std::uint64_t> count;  // when it reads
    // Separates the two ways of having no count: an unset or empty variable succeeds with nullopt,
    // while a malformed one is an error.
    bool fails = false;
  };
  // The largest accepted value is 2^64 - 1. One more must fail rather than wrap round to 0, and it
  // has 20 digits like the largest, so counting digits would not be enough. A leading zero does
  // not mean octal: "007" is 7.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"ten", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"+5", std::nullopt, true},
      {"1e3", std::nullopt, true},
      {"1.5", std::nullopt, true},
      {"0x10", std::nullopt, true},
      {" 5", std::nullopt, true},
      {"5 ", std::nullopt, true},
      {"5\n", std::nullopt, true},
      {"18446744073709551616", std::nullopt, true},
      {"99999999999999999999", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    if (c.value)
      ::setenv(kName, c.value->c_str(), 1);
    else
      ::unsetenv(kName);
    auto count = countFromEnv(kName);
    if (c.fails) {
      ASSERT_FALSE(count) << label;
      // Start and end are checked apart because the quoted value between them may be escaped and
      // then differs from the raw one.
      EXPECT_THAT(count.error().message, ::testing::StartsWith(std::string(kName) + ": \""));
      EXPECT_THAT(count.error().message,
                  ::testing::EndsWith("\" is not an unsigned integer (0 to 18446744073709551615)"));
      continue;
    }
    ASSERT_TRUE(count) << label << ": " << count.error().message;
    // Compares two optionals, so a count of 0 and no count at all are different answers.
    EXPECT_EQ(*count, c.count) << label;
  }
  ::setenv(kName, "ten", 1);
  EXPECT_EQ(countFromEnv(kName).error().message,
            "TAVO_DATABASE_MAX_IDLE_CONNS: \"ten\" is not an unsigned integer (0 to 18446744073709551615)");
  ::setenv(kName, "5\n", 1);
  EXPECT_EQ(countFromEnv(kName).error().message,
            "TAVO_DATABASE_MAX_IDLE_CONNS: \"5\\n\" is not an unsigned integer (0 to 18446744073709551615)")
      << "control bytes are escaped, so the message stays one line";
  ::unsetenv(kName);
}

}  // namespace
}  // namespace tavo::service
