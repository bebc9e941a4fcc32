// Limits the real binary holds to: result messages longer than a subscription takes, against a
// Redis server of the test's own, with many uploads waiting; and database pool settings that are
// not counts, which stop start-up.
//
// A message longer than the bound (1 MiB) is a failed receive for every upload that waits, as
// a payload that does not decode is: each answers its error reply and stops waiting, the upload
// whose result it may have been included, since nobody can tell whose it was without reading
// it. Each subscription refuses it once its length is read, so the service's memory does not
// grow with the message's size times the number of uploads waiting.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/answers.hpp"
#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBound = std::size_t{1} << 20;
const std::string kRefused = "redis: unreadable reply: a string of more than 1048576 bytes";

// The result for the id, in the form the service writes it back, padded in its one error
// message to exactly `size` bytes.
std::string resultOfSize(const std::string& id, std::size_t size) {
  const std::string head = R"({"id":")" + id + R"(","success":false,"errors":[")";
  const std::string tail = R"("]})";
  return head + std::string(size - head.size() - tail.size(), 'e') + tail;
}

// What /proc says of a process's memory, in bytes: VmRSS, what it holds now, and VmHWM, the most
// it held since it started or since the peak was last reset.
struct Memory {
  std::uint64_t resident = 0;
  std::uint64_t peak = 0;
};

Memory memoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") memory.resident = kib * 1024;
    if (name == "VmHWM:") memory.peak = kib * 1024;
  }
  return memory;
}

// Brings VmHWM down to the present VmRSS, so that the peak measures what comes next; false when
// the kernel does not allow it.
bool resetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

class ResultLimits : public ::testing::Test {
 protected:
  TavoServer start(const std::string& redis) {
    TavoServer::Options options;
    options.env = {{"TAVO_DATABASE_URL", schema_.url()},
                   {"TAVO_REDIS_ADDRESS", redis},
                   {"TAVO_SOURCE_FOLDER", source_.path()},
                   {"TAVO_REDIS_IMAGE_QUEUE", queue_},
                   {"TAVO_REDIS_RESULT_CHANNEL", channel_}};
    return TavoServer(options);
  }

  std::string queueKey() const { return "queue:" + queue_; }

  // The ids of the tasks waiting in the queue, oldest first.
  std::vector<std::string> queuedIds(RedisSession& redis) {
    auto listed = redis.command({"LRANGE", queueKey(), "0", "-1"});
    std::vector<std::string> ids;
    for (std::size_t i = 0; listed->type == REDIS_REPLY_ARRAY && i < listed->elements; ++i)
      ids.push_back(taskId(std::string(listed->element[i]->str, listed->element[i]->len)));
    return ids;
  }

  CatalogueSchema schema_{requiredEnv("TAVO_TEST_DATABASE_URL"), "limits"};
  const std::string queue_ = uniqueName("images");
  const std::string channel_ = uniqueName("results");
  TempDir source_;
};

TEST_F(ResultLimits, AMessageOf16MiBEndsEveryWaitingUploadWithoutTheMemoryItsCopiesWouldTake) {
  RedisServer redis;
  TavoServer server = start(redis.address());
  const pid_t pid = server.process().pid();
  constexpr int kWaiting = 40;
  {
    // Every client connection and both pools have been through an upload before the baseline.
    ProcessingBackend backend(redis.address(), queueKey(), channel_, ProcessingBackend::succeed());
    for (auto& client : postUploads(kWaiting, 1)) {
      auto response = client->read();
      ASSERT_TRUE(response);
      EXPECT_THAT(response->body, ::testing::HasSubstr("\"success\":true")) << "warming up";
    }
  }

  RedisSession session(redis.address());
  auto clients = postUploads(kWaiting, 100);
  ASSERT_TRUE(eventually(
      [&] { return session.subscribers(channel_) == kWaiting && session.listLength(queueKey()) == kWaiting; }));
  const Memory before = memoryOf(pid);
  const bool peakReset = resetPeak(pid);

  // The real result of one of them, 16 MiB long.
  const std::string id = queuedIds(session).front();
  session.publish(channel_, resultOfSize(id, std::size_t{16} << 20));
  for (auto& client : clients) {
    auto response = client->read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, errorReply(kRefused));
  }
  EXPECT_TRUE(eventually([&] { return session.subscribers(channel_) == 0; })) << "nobody waits any more";

  const Memory after = memoryOf(pid);
  // The peak can read a page or so below the resident size taken before (the two are counted
  // apart): that is no growth, not a wrapped-around one.
  const std::uint64_t reached = peakReset ? after.peak : after.resident;
  const std::uint64_t grown = reached > before.resident ? reached - before.resident : 0;
  std::cout << "  VmRSS before " << before.resident / 1024 << " KiB, " << (peakReset ? "peak" : "VmRSS") << " after "
            << (peakReset ? after.peak : after.resident) / 1024 << " KiB\n";
  EXPECT_LT(grown, std::uint64_t{100} << 20) << "40 copies of 16 MiB would be 640 MiB";

  // The service goes on: the next upload gets its own result. (The tasks of the uploads that
  // gave up are left for no backend.)
  session.command({"DEL", queueKey()});
  ProcessingBackend backend(redis.address(), queueKey(), channel_, ProcessingBackend::succeed());
  const Answer answer = fetchAnswer(uploadRequest(pngLetters(1000, 7)));
  ASSERT_EQ(answer.kind, Answer::Kind::Complete) << answer.raw;
  ASSERT_EQ(backend.tasks().size(), 1u);
  EXPECT_EQ(answer.response.body, successReply(taskId(backend.tasks()[0])));
  EXPECT_EQ(schema_.imageRows(), 2 * kWaiting + 1);
  EXPECT_TRUE(server.process().running());
}

// The bound is on the message's bytes: a result of exactly 1 MiB reaches its upload, whole, and
// one byte more is refused, while other uploads wait for results of their own.
TEST_F(ResultLimits, AResultOfExactly1MiBReachesItsUploadAndOneByteMoreIsRefused) {
  RedisServer redis;
  TavoServer server = start(redis.address());
  RedisSession session(redis.address());
  struct Case {
    std::string label;
    std::size_t size;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"1 MiB", kBound, true},
      {"1 MiB and a byte", kBound + 1, false},
      {"1 MiB less a byte", kBound - 1, true},
  };
  unsigned seed = 500;
  for (const auto& c : cases) {
    auto clients = postUploads(3, seed += 3);
    ASSERT_TRUE(eventually([&] { return session.subscribers(channel_) == 3 && session.listLength(queueKey()) == 3; }))
        << c.label;
    const std::vector<std::string> ids = queuedIds(session);
    session.command({"DEL", queueKey()});
    const std::string result = resultOfSize(ids.front(), c.size);
    session.publish(channel_, result);
    if (c.delivered) {
      // Only its own upload ends; the others end with their own results next.
      for (std::size_t i = 1; i < ids.size(); ++i) session.publish(channel_, successReply(ids[i]));
    }
    std::vector<std::string> bodies;
    for (auto& client : clients) {
      auto response = client->read();
      ASSERT_TRUE(response) << c.label;
      bodies.push_back(response->body);
    }
    std::vector<std::string> expected;
    for (const auto& id : ids) {
      if (!c.delivered)
        expected.push_back(errorReply(kRefused));
      else
        expected.push_back(id == ids.front() ? result : successReply(id));
    }
    std::sort(bodies.begin(), bodies.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected) << c.label;
    EXPECT_TRUE(eventually([&] { return session.subscribers(channel_) == 0; })) << c.label;
  }
}

// Start-up reads the pool limits as counts or not at all: a value that is not one stops it with
// exit status 2 before anything listens, and says which variable and what value.
TEST(ResultLimitsStartup, PoolLimitsThatAreNotCountsStopStartUp) {
  const std::vector<std::string> bad = {
      "ten", "-1", "1e3", "99999999999999999999", "18446744073709551616", " 5", "5 ", "+5", "0x10", "1.5", "2,5"};
  int tried = 0;
  for (const std::string name : {"TAVO_DATABASE_MAX_IDLE_CONNS", "TAVO_DATABASE_MAX_OPEN_CONNS"}) {
    for (const auto& value : bad) {
      const std::string label = name + "='" + value + "'";
      TavoServer::Options options;
      options.env[name] = value;
      options.waitUntilListening = false;
      TavoServer server(options);
      EXPECT_EQ(server.process().waitExit(10s), 2) << label;
      const std::string log = server.process().stderrText();
      EXPECT_THAT(log, ::testing::HasSubstr("tavo: fatal: " + name + ": \"" + value +
                                            "\" is not an unsigned integer (0 to 18446744073709551615)\n"))
          << label;
      EXPECT_THAT(log, ::testing::HasSubstr("the service did not start")) << label;
      ++tried;
    }
  }
  std::cout << "  " << tried << " values refused\n";
}

TEST(ResultLimitsStartup, PoolLimitsThatAreCountsOrEmptyStart) {
  struct Case {
    std::string idle;  // "-": unset
    std::string open;
  };
  const std::vector<Case> cases = {
      {"-", "-"}, {"", ""}, {"0", "0"}, {"007", "3"}, {"64", "64"}, {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    const std::string label = "idle '" + c.idle + "', open '" + c.open + "'";
    TavoServer::Options options;
    if (c.idle != "-") options.env["TAVO_DATABASE_MAX_IDLE_CONNS"] = c.idle;
    if (c.open != "-") options.env["TAVO_DATABASE_MAX_OPEN_CONNS"] = c.open;
    TavoServer server(options);
    auto health = request("GET", "/healthz");
    ASSERT_TRUE(health) << label;
    EXPECT_EQ(health->body, "OK") << label;
    EXPECT_EQ(server.process().stderrText(), "") << label;
  }
}

}  // namespace
}  // namespace tavo::test
