/*
 * Checks lexical path cleaning, request-path cleaning, folder and name joining, and
 * percent-encoding. The first three run tables of input and expected output through non-fatal
 * checks, so a failing row prints its input and the later rows still run. The encoding cases are
 * single direct comparisons.
 */
#include <gtest/gtest.h>

#include "http/path.hpp"

namespace tavo::http {
namespace {

TEST(CleanPath, ResolvesLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../c", "/a/c"},
      {"a//b/../c", "a/c"},
      {"src//", "src"},
      {"/a/b/..", "/a"},
      {"abc/def/../../..", ".."},
      {"/./", "/"},
      {"...", "..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << "'" << in << "'";
}

// Unlike cleanPath, empty input gives "/" instead of ".", a missing leading slash is added, and
// "/a/./" keeps its final slash.
TEST(CleanRequestPath, KeepsTheTrailingSlashAndRoots) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},       {"x", "/x"},      {"/a/", "/a/"},
      {"/a//", "/a/"}, {"/a/./", "/a/"}, {"/a/..", "/"},
      {"/a/../", "/"}, {"/.x", "/.x"},   {"/i//Qm3x_w", "/i/Qm3x_w"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanRequestPath(in), out) << "'" << in << "'";
}

// The folder is cleaned before the name is appended, so "." adds no prefix.
TEST(JoinPath, JoinsFolderAndName) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "Qm3x_w", "Qm3x_w"},  {"src/", "Qm3x_w", "src/Qm3x_w"}, {"src//", "Qm3x_w", "src/Qm3x_w"},
      {".", "Qm3x_w", "Qm3x_w"}, {"/", "Qm3x_w", "/Qm3x_w"},       {"a//b/../c", "Qm3x_w", "a/c/Qm3x_w"},
      {"../up", "x", "../up/x"},
  };
  for (const auto& [folder, name, out] : cases) EXPECT_EQ(joinPath(folder, name), out) << folder;
}

TEST(EncodePath, EscapesWhatAPathMayNotHold) {
  EXPECT_EQ(encodePath("/a b/caf\xC3\xA9?#%"), "/a%20b/caf%C3%A9%3F%23%25");
  EXPECT_EQ(encodePath("/$&+,:;=@-._~"), "/$&+,:;=@-._~");
  // The space stays as it is here, while encodePath turns it into %20.
  EXPECT_EQ(escapeNonAscii("/x y\xC3\xA9"), "/x y%C3%A9");
}

}  // namespace
}  // namespace tavo::http
