// Field syntax shared by the header readers: only blanks and tabs are optional white space, and a
// token is one or more of its 77 characters, nothing else (no separators, no bytes above 0x7F).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/field_syntax.hpp"

namespace tavo::http {
namespace {

TEST(FieldSyntax, TrimsBlanksAndTabsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},       {" \t ", ""},           {"\t bytes=0-1 \t", "bytes=0-1"},
      {"a b", "a b"}, {"\r\nx\n", "\r\nx\n"}, {"\vx\f", "\vx\f"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimOws(text), trimmed) << text;
}

TEST(FieldSyntax, TokensAreTheirCharactersOnly) {
  std::string tchars;
  for (int i = 0; i < 256; ++i)
    if (isTokenChar(static_cast<char>(i))) tchars.push_back(static_cast<char>(i));
  EXPECT_EQ(tchars, "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");

  const std::vector<std::pair<std::string, bool>> cases = {
      {"bytes", true},        {"multipart/form-data", false}, {"", false},
      {"a b", false},         {"x-custom_1", true},           {"\"q\"", false},
      {"caf\xC3\xA9", false}, {std::string("a\0", 2), false},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(isToken(text), token) << text;
}

}  // namespace
}  // namespace tavo::http
