// The size cache against real files: what a path holds, every kind of change seen by the next
// find, fresh files not kept, memory bounded, many threads at once.

#include "media/dimensions_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo::media {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two GIF headers of the same length, different sizes: an edit in place that keeps the size.
const std::string kGif3x2 = std::string("GIF89a\x03\x00\x02\x00\x00\x00\x00", 13);
const std::string kGif5x4 = std::string("GIF89a\x05\x00\x04\x00\x00\x00\x00", 13);

std::string describe(const FileDimensions& found) {
  if (!found.exists) return "none";
  if (!found.dimensions) return "error: " + found.dimensions.error().message;
  return std::to_string(found.dimensions->width) + "x" + std::to_string(found.dimensions->height) + " " +
         std::string(formatName(found.dimensions->format));
}

class DimensionsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavo-media-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  static void settle() { std::this_thread::sleep_for(FileIdentity::kSettleTime + std::chrono::milliseconds(50)); }

  fs::path dir_;
};

TEST_F(DimensionsCacheTest, WhatAPathHolds) {
  write("image.gif", kGif3x2);
  write("notes.txt", "just some words");
  write("empty", "");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "image.gif", dir_ / "link.gif");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  settle();

  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"image.gif", "3x2 GIF"},
      {"link.gif", "3x2 GIF"},
      {"missing", "none"},
      {"missing/below", "none"},
      {"image.gif/below", "none"},
      {"folder", "none"},
      {"dangling", "none"},
      {"fifo", "none"},  // and no hang
      {"notes.txt", "error: not an image of a known format"},
      {"empty", "error: the file is empty"},
  };
  DimensionsCache cache;
  for (int round = 0; round < 2; ++round) {  // read, then from memory
    for (const Case& c : cases) EXPECT_EQ(describe(cache.find(path(c.name))), c.expected) << c.name << " " << round;
  }
  // The image twice over (its own path and the link), and both failures.
  EXPECT_EQ(cache.size(), 4u);
}

TEST_F(DimensionsCacheTest, EveryChangeIsSeenByTheNextFind) {
  DimensionsCache cache;
  write("a", kGif3x2);
  settle();
  EXPECT_EQ(describe(cache.find(path("a"))), "3x2 GIF");
  EXPECT_EQ(cache.size(), 1u);

  // The same length written in place.
  write("a", kGif5x4);
  EXPECT_EQ(describe(cache.find(path("a"))), "5x4 GIF");

  // Another file renamed over it.
  write("b", kGif3x2);
  fs::rename(dir_ / "b", dir_ / "a");
  EXPECT_EQ(describe(cache.find(path("a"))), "3x2 GIF");

  // Something that is no image.
  write("a", "plain text, longer than the header");
  EXPECT_THAT(describe(cache.find(path("a"))), HasSubstr("error: "));

  // Gone.
  fs::remove(dir_ / "a");
  EXPECT_EQ(describe(cache.find(path("a"))), "none");
}

TEST_F(DimensionsCacheTest, AFileChangedJustNowIsNotKeptUntilItSettles) {
  DimensionsCache cache;
  write("fresh", kGif3x2);
  EXPECT_EQ(describe(cache.find(path("fresh"))), "3x2 GIF");
  EXPECT_EQ(cache.size(), 0u) << "a file changed within the last tick may change again unseen";
  settle();
  EXPECT_EQ(describe(cache.find(path("fresh"))), "3x2 GIF");
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(DimensionsCacheTest, MemoryStaysBoundedAndTheEntriesInUseStay) {
  constexpr std::size_t kGeneration = 4;
  for (int i = 0; i < 50; ++i) write("f" + std::to_string(i), kGif3x2);
  settle();
  DimensionsCache cache(kGeneration);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(describe(cache.find(path("f" + std::to_string(i)))), "3x2 GIF");
    // One path asked every time never leaves.
    EXPECT_EQ(describe(cache.find(path("f0"))), "3x2 GIF");
    EXPECT_LE(cache.size(), 2 * kGeneration);
  }
  // f0 is kept: finding it again adds nothing.
  const std::size_t held = cache.size();
  cache.find(path("f0"));
  EXPECT_EQ(cache.size(), held);
}

TEST_F(DimensionsCacheTest, ManyThreadsAtOnce) {
  for (int i = 0; i < 8; ++i) write("f" + std::to_string(i), i % 2 ? kGif3x2 : kGif5x4);
  settle();
  DimensionsCache cache(3);  // small, so that generations turn over while the threads run
  std::vector<std::thread> threads;
  int wrong[8] = {};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 300; ++n) {
        const int i = (t + n) % 8;
        if (describe(cache.find(path("f" + std::to_string(i)))) != (i % 2 ? "3x2 GIF" : "5x4 GIF")) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tavo::media
