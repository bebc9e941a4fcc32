// Retrying interrupted system calls, and random bytes from the kernel: an interruption is asked
// again, any other failure is given back at once with its errno, and every byte asked for is filled;
// the system's reason for an errno value as messages quote it.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_descriptor.hpp"
#include "base/random.hpp"
#include "base/system_call.hpp"

namespace tavo {
namespace {

TEST(RetryOnInterrupt, AsksAgainOnlyAfterAnInterruption) {
  struct Step {
    long result;
    int error;  // errno set with a negative result
  };
  struct Case {
    std::string label;
    std::vector<Step> steps;
    long expected;
    std::size_t calls;
    int errorAfter;
  };
  const std::vector<Case> cases = {
      {"success at once", {{5, 0}}, 5, 1, 0},
      {"end of file", {{0, 0}}, 0, 1, 0},
      {"three interruptions, then bytes", {{-1, EINTR}, {-1, EINTR}, {-1, EINTR}, {7, 0}}, 7, 4, 0},
      {"interrupted, then a real failure", {{-1, EINTR}, {-1, EIO}, {9, 0}}, -1, 2, EIO},
      {"would block is a failure to report", {{-1, EAGAIN}, {1, 0}}, -1, 1, EAGAIN},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    errno = 0;
    const long got = retryOnInterrupt([&] {
      const Step& step = c.steps.at(calls++);
      if (step.result < 0) errno = step.error;
      return step.result;
    });
    const int error = errno;
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(calls, c.calls) << c.label;
    if (got < 0) {
      EXPECT_EQ(error, c.errorAfter) << c.label;
    }
  }
}

TEST(SystemMessage, IsTheSystemsReasonStartingInLowerCase) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOSPC, "no space left on device"},
      {EIO, "input/output error"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(systemMessage(error), text) << error;
}

bool allZero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(FillRandom, FillsEveryByteOfShortAndLongBuffers) {
  EXPECT_TRUE(fillRandom({}));
  for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{257}, std::size_t{1} << 20}) {
    std::vector<std::byte> bytes(size);
    ASSERT_TRUE(fillRandom(bytes)) << size;
    if (size < 16) continue;  // a byte may well be zero
    EXPECT_FALSE(allZero(std::span(bytes).last(16))) << size << ": the last bytes are left as they were";
    EXPECT_FALSE(allZero(std::span(bytes).first(16))) << size;
  }
  std::vector<std::byte> a(32), b(32);
  ASSERT_TRUE(fillRandom(a) && fillRandom(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavo
