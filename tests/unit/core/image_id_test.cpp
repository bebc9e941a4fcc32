// Image ids: what generateId draws and what isImageId lets through, the only names the backend
// opens or writes.

#include <array>
#include <bitset>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/image_id.hpp"

namespace tavo::core {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 32 bits an id encodes, back from its six characters.
std::uint32_t decodeId(const std::string& id) {
  std::uint64_t bits = 0;
  for (char c : id) bits = (bits << 6) | kAlphabet.find(c);
  return static_cast<std::uint32_t>(bits >> 4);
}

TEST(GenerateId, SixBase64UrlCharactersOverThirtyTwoRandomBits) {
  constexpr int kDraws = 10000;
  std::set<std::string> seen;
  std::array<std::set<char>, 6> symbolsAt;
  std::array<int, 32> bitSet{};
  for (int i = 0; i < kDraws; ++i) {
    const std::string id = generateId();
    ASSERT_EQ(id.size(), 6u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      ASSERT_NE(kAlphabet.find(id[k]), std::string_view::npos) << id;
      symbolsAt[k].insert(id[k]);
    }
    ASSERT_NE(std::string_view("AQgw").find(id[5]), std::string_view::npos) << id;
    const std::bitset<32> bits(decodeId(id));
    for (std::size_t b = 0; b < bits.size(); ++b) bitSet[b] += bits[b];
    seen.insert(id);
  }
  // Every symbol turns up in the first five places, all four endings in the sixth.
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(symbolsAt[k].size(), 64u) << "position " << k;
  EXPECT_EQ(symbolsAt[5], (std::set<char>{'A', 'Q', 'g', 'w'}));
  // None of the 32 bits is stuck or skewed (a tenth off is many standard deviations).
  for (std::size_t b = 0; b < bitSet.size(); ++b) {
    EXPECT_GT(bitSet[b], kDraws * 4 / 10) << "bit " << b;
    EXPECT_LT(bitSet[b], kDraws * 6 / 10) << "bit " << b;
  }
  // Among 10,000 draws over 2^32 values a repeat is rare; three would mean far fewer bits.
  EXPECT_GE(seen.size(), static_cast<std::size_t>(kDraws - 2));
}

TEST(IsImageId, AcceptsOnlySixBase64UrlCharacters) {
  struct Case {
    std::string id;
    bool expected;
  };
  const Case cases[] = {
      {"Qm3x_w", true},
      {"AZaz09", true},
      {"-_-_-A", true},
      {"abcdeg", true},
      {"", false},
      {"Qm3x_", false},
      {"Qm3x_wA", false},
      {"../x", false},
      {"..%2fx", false},
      {"ab/def", false},
      {"ab.def", false},
      {"......", false},
      {"ab+def", false},
      {"abcde=", false},
      {"ab def", false},
      {std::string("ab\0def", 6), false},
      {"abcd\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isImageId(c.id), c.expected);
  }
}

TEST(IsImageId, AcceptsEveryGeneratedId) {
  for (int i = 0; i < 1000; ++i) {
    const std::string id = generateId();
    EXPECT_TRUE(isImageId(id)) << id;
  }
}

}  // namespace
}  // namespace tavo::core
