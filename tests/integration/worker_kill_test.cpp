// The service and the real processing worker, the worker killed with SIGKILL while it works on an
// upload that waits for its answer: once a worker runs again (under the dead one's name, or under
// another once the dead one's lease has run out) the same upload is answered with the ordinary
// success reply, and every size is in the target folder with no temporary file beside it.

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/answers.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/redis.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The large size keeps the worker busy long enough to be killed in the middle of writing it.
constexpr const char* kSizes = R"([{"size":{"width":160,"height":160,"format":"jpeg"},"suffix":"_s"},)"
                               R"({"size":{"width":3000,"height":3000,"format":"webp"},"suffix":"_l"}])";

// PNG without a compression library: deflate's stored blocks need only the two checksums.
std::uint32_t crc32(const std::string& bytes, std::size_t from = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = from; i < bytes.size(); ++i)
    c = table[(c ^ static_cast<unsigned char>(bytes[i])) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void bigEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  bigEndian32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png += type;
  png += data;
  bigEndian32(png, crc32(png, start));
}

// An RGB image of noise, which no encoder makes quick work of.
std::string noisePng(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (std::uint32_t x = 0; x < 3 * width; ++x) raw.push_back(static_cast<char>(random() & 0xff));
  }
  std::string zlib = "\x78\x01";
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    zlib.push_back(at + n == raw.size() ? '\1' : '\0');
    for (std::size_t value : {n, ~n & 0xffff}) {
      zlib.push_back(static_cast<char>(value & 0xff));
      zlib.push_back(static_cast<char>((value >> 8) & 0xff));
    }
    zlib.append(raw, at, n);
    at += n;
  }
  std::uint32_t a = 1, b = 0;
  for (char c : raw) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  bigEndian32(zlib, (b << 16) | a);

  std::string header;
  bigEndian32(header, width);
  bigEndian32(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  return png;
}

// The worker of this build, unless TAVO_WORKER_BINARY names another.
std::string workerBinary() {
  if (const char* named = std::getenv("TAVO_WORKER_BINARY"); named && *named) return named;
  return TAVO_DEFAULT_WORKER_BINARY;
}

class WorkerKill : public UploadFixture {
 protected:
  WorkerKill() : UploadFixture("workerkill") { fs::create_directories(target_); }

  std::map<std::string, std::string> sharedSettings() const {
    return {{"TAVO_SIZES", kSizes}, {"TAVO_TARGET_FOLDER", target_}};
  }

  std::unique_ptr<ChildProcess> startWorker(const std::string& name, const std::string& log) {
    std::map<std::string, std::string> env = sharedSettings();
    env.insert({
        {"TAVO_SOURCE_FOLDER", source_},
        {"TAVO_REDIS_ADDRESS", testRedis()},
        {"TAVO_REDIS_IMAGE_QUEUE", queue_},
        {"TAVO_REDIS_RESULT_CHANNEL", channel_},
        {"TAVO_WORKER_THREADS", "1"},
        {"TAVO_WORKER_NAME", name},
        {"TAVO_WORKER_LEASE_SECONDS", "1"},
    });
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(variable)) env[variable] = value;
    return std::make_unique<ChildProcess>(ChildProcess::Options{.argv = {workerBinary()},
                                                                .env = env,
                                                                .stdoutPath = scratch_.file(log + ".out"),
                                                                .stderrPath = scratch_.file(log + ".err")});
  }

  std::vector<std::string> targetFiles() const { return scratch_.list("target"); }

  bool writing() const {
    for (const std::string& name : targetFiles())
      if (name.front() == '.') return true;
    return false;
  }

  std::string processingKey(const std::string& worker) const { return queueKey() + ":processing:" + worker; }

  const std::string target_ = scratch_.file("target");
};

TEST_F(WorkerKill, AnUploadWhoseWorkerWasKilledIsAnsweredOnceAWorkerRunsAgain) {
#ifdef TAVO_UNDER_TSAN
  // libvips and GLib are not built for ThreadSanitizer (the worker's own suite is left out of
  // this build for that reason): a large image then takes minutes and their locking reads as races.
  GTEST_SKIP() << "the worker's image library is not built for ThreadSanitizer";
#endif
  struct Case {
    const char* what;
    bool sameName;
  };
  const Case cases[] = {
      {"restarted under the dead one's name", true},
      {"another worker, once the dead one's lease ran out", false},
  };
  const std::string png = noisePng(4000, 3000, 11);
  TavoServer server = start(sharedSettings());
  ASSERT_TRUE(fs::exists(workerBinary())) << workerBinary();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dead = uniqueName("dead");
    auto first = startWorker(dead, std::string("first-") + (c.sameName ? "same" : "other"));
    // Up and leased before the upload, so that the task is the one the kill leaves behind.
    ASSERT_TRUE(eventually(
        [&] {
          return redis_.command({"EXISTS", queueKey() + ":lease:" + dead})->integer == 1;
        },
        60s));

    Connection client;
    ASSERT_TRUE(client.ok());
    client.send(uploadRequest(png));
    // The worker holds the task and is writing a size of it.
    ASSERT_TRUE(eventually([&] { return writing() || !first->running(); }, 120s));
    ASSERT_TRUE(first->running()) << first->stderrText();
    first->signal(SIGKILL);
    ASSERT_EQ(first->waitExit(30s), std::optional<int>(128 + SIGKILL));

    auto held = redis_.command({"LRANGE", processingKey(dead), "0", "-1"});
    ASSERT_TRUE(held);
    ASSERT_EQ(held->elements, 1u) << "the task waits in the dead worker's list";
    const std::string id = jsonField(std::string(held->element[0]->str, held->element[0]->len), "id");
    EXPECT_EQ(redis_.listLength(queueKey()), 0);
    EXPECT_FALSE(fs::exists(target_ + "/" + id + "_l")) << "done before it was killed";

    const std::string next = c.sameName ? dead : uniqueName("next");
    auto second = startWorker(next, std::string("second-") + (c.sameName ? "same" : "other"));
    const auto response = client.read(false, 300s);
    expectJsonReply(response, successReply(id));

    // Every size, and nothing half written.
    EXPECT_EQ(targetFiles(), (std::vector<std::string>{id + "_l", id + "_s"}));
    EXPECT_EQ(readFile(target_ + "/" + id + "_s").substr(0, 3), "\xff\xd8\xff");
    const std::string webp = readFile(target_ + "/" + id + "_l");
    ASSERT_GE(webp.size(), 12u);
    EXPECT_EQ(webp.substr(0, 4) + webp.substr(8, 4), "RIFFWEBP");
    EXPECT_EQ(sourceFile(id), png);

    second->signal(SIGTERM);
    ASSERT_EQ(second->waitExit(60s), std::optional<int>(0)) << second->stderrText();
    const std::string log = second->stdoutText();
    EXPECT_THAT(log, ::testing::HasSubstr("tavo-worker: removed 1 stale temporary files\n"));
    EXPECT_THAT(log,
                ::testing::HasSubstr(c.sameName ? "requeued 1 tasks left by an earlier " + dead + "\n"
                                                : std::string("requeued 1 tasks of workers whose lease ran out\n")));
    EXPECT_EQ(occurrences(log, "\nprocessed " + id + " "), 1u) << log;
    EXPECT_EQ(redis_.listLength(queueKey()), 0);
    EXPECT_EQ(redis_.listLength(processingKey(dead)), 0);
    EXPECT_EQ(redis_.listLength(processingKey(next)), 0);
    EXPECT_EQ(redis_.command({"EXISTS", queueKey() + ":attempts"})->integer, 0) << "the answered task is not counted";

    for (const std::string& name : targetFiles()) fs::remove(target_ + "/" + name);
  }
}

}  // namespace
}  // namespace tavo::test
