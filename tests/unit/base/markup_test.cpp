// Hand-written markup: the five characters that could end a text or an attribute value become
// references, and every other byte (NUL, "+", bytes of UTF-8) stays as it is.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/markup.hpp"

namespace tavo {
namespace {

TEST(EscapeMarkup, WritesTheFiveAsReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain-name_1.css", "plain-name_1.css"},
      {"<a href=\"x\">&'", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;"},
      {"&amp;", "&amp;amp;"},
      {"\"><script>", "&#34;&gt;&lt;script&gt;"},
      {"a+b=c`d", "a+b=c`d"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"caf\xC3\xA9 \xff", "caf\xC3\xA9 \xff"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escapeMarkup(text), escaped) << text;
}

}  // namespace
}  // namespace tavo
