// Client text in log entries: nothing a client sends may end an entry or start one of its own.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace tavo::log {
namespace {

TEST(LogEscape, WritesControlBytesAndBackslashAsEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/assets/plain-name_1.css", "/assets/plain-name_1.css"},
      {"a\nb", "a\\nb"},
      {"a\r\n2000/01/01 00:00:00 forged", "a\\r\\n2000/01/01 00:00:00 forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},
      // A literal "\n" a client sends stays distinguishable from an escaped line break.
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"caf\xC3\xA9 \xff", "caf\xC3\xA9 \xff"},
      {" spaces  stay ", " spaces  stay "},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(escape(text), escaped) << text;
    for (char c : escape(text)) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "a control byte is left in " << escaped;
    }
  }
}

}  // namespace
}  // namespace tavo::log
