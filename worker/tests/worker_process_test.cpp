// The real tavo-worker binary against a real redis-server: tasks in through the queue, results
// out on the channel, files in the target folder, one log line per task.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "support.hpp"

namespace tavo::worker {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::gradient;
using test::RedisServer;
using test::ScratchFolder;
using test::Subscriber;
using test::task;
using test::success;
using vips::VImage;

// The id plus a suffix names each output file, so PngAAA yields PngAAA_s and PngAAA_l. The boxes
// are bounds, not exact dimensions.
constexpr const char* sizes = R"([{"size":{"width":160,"height":160,"format":"jpeg"},"suffix":"_s"},)"
                              R"({"size":{"width":1024,"height":1024,"format":"webp"},"suffix":"_l"}])";

// Each test gets its own scratch folder and Redis server, but no worker: the test first lays out
// source files and subscribes, then calls startWorker with the thread count its scenario needs.
class WorkerProcess : public ::testing::Test {
 protected:
  WorkerProcess() {
    std::filesystem::create_directory(folder_.file("source"));
    std::filesystem::create_directory(folder_.file("target"));
    redis_.emplace(folder_, password_);
  }

  void startWorker(unsigned threads) {
    std::map<std::string, std::string> environment{
        {"TAVO_SIZES", sizes},
        {"TAVO_QUALITY", R"({"compression_quality":80,"sampling_factors":[2,1,1]})"},
        {"TAVO_SOURCE_FOLDER", folder_.file("source")},
        {"TAVO_TARGET_FOLDER", folder_.file("target")},
        {"TAVO_REDIS_ADDRESS", redis_->socketPath()},
        {"TAVO_REDIS_PASSWORD", password_},
        {"TAVO_REDIS_IMAGE_QUEUE", "images"},
        {"TAVO_REDIS_RESULT_CHANNEL", "results"},
        {"TAVO_WORKER_THREADS", std::to_string(threads)},
    };
    // A sanitizer build of the worker runs under the same sanitizer settings as the test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) environment[name] = value;
    worker_.emplace(std::vector<std::string>{TAVO_WORKER_BINARY}, environment, folder_.file("worker.out"),
                    folder_.file("worker.err"));
  }

  // Connects anew on each call, so it also works after a test has replaced redis_. The worker is
  // configured with the bare name "images"; the list it reads carries the "queue:" prefix.
  void push(const std::string& message) {
    auto pushed = redis_->connect().command({"RPUSH", "queue:images", message});
    // A fatal failure here only returns from push; the calling test runs on.
    ASSERT_TRUE(pushed) << pushed.error().message;
  }

  // Gives -1 when the command fails, so loops waiting for 0 don't mistake an error for an emptied
  // queue. Redis reports 0 for a list that no longer exists.
  long long queueLength() {
    auto reply = redis_->connect().command({"LLEN", "queue:images"});
    return reply ? (*reply)->integer : -1;
  }

  // Stops the worker the way a service manager does and returns its standard output.
  std::string stopWorker() {
    worker_->signal(SIGTERM);
    // Waiting for the exit comes before reading: serve() logs a task only after publishing its
    // result, so a received result doesn't mean its log line is written yet.
    EXPECT_EQ(worker_->waitExit(30s), std::optional<int>(0)) << test::readFile(folder_.file("worker.err"));
    return test::readFile(folder_.file("worker.out"));
  }

  std::string source(const std::string& id) const { return folder_.file("source/" + id); }
  std::string output(const std::string& name) const { return folder_.file("target/" + name); }

  // Members are destroyed in reverse order: the worker goes first, then Redis, then the folder
  // that holds the files and the socket of both.
  ScratchFolder folder_;
  const std::string password_ = "pass word";  // AUTH must send it as one argument
  // Optional so that it can be built after the subfolders exist, and torn down and rebuilt by the
  // restart tests.
  std::optional<RedisServer> redis_;
  std::optional<ChildProcess> worker_;
};

TEST_F(WorkerProcess, AnswersATaskAfterWritingEverySize) {
  // Source files are named by the bare id, without an extension, so the save call has to pick the
  // format.
  gradient(640, 480).pngsave(source("PngAAA").c_str());
  // Redis keeps no published messages for late subscribers, so the subscription precedes the task.
  Subscriber results(*redis_, "results");
  startWorker(2);
  push(task("PngAAA"));

  EXPECT_EQ(results.nextMessage(), success("PngAAA"));
  // The files are in place when the result goes out.
  VImage small = VImage::new_from_file(output("PngAAA_s").c_str());
  // The 640x480 source fits the 160x160 box at a scale of 160/640 = 0.25, which makes the height
  // 480 * 0.25 = 120.
  EXPECT_EQ(small.width(), 160);
  EXPECT_EQ(small.height(), 120);
  // With no extension on the name, the loader libvips chose shows which format was really written.
  EXPECT_EQ(small.get_string(VIPS_META_LOADER), std::string("jpegload"));
  VImage large = VImage::new_from_file(output("PngAAA_l").c_str());
  EXPECT_EQ(large.width(), 640);  // never enlarged
  EXPECT_EQ(large.get_string(VIPS_META_LOADER), std::string("webpload"));

  EXPECT_THAT(stopWorker(), ::testing::ContainsRegex("\nprocessed PngAAA in [0-9]+ ms \\(2 sizes\\)\n"));
}

TEST_F(WorkerProcess, AnswersTasksItCannotProcessAndGoesOn) {
  test::writeFile(source("TxtAAA"), std::string(700, 'x'));
  gradient(64, 48).jpegsave(source("JpgAAA").c_str());
  // A readable image at that path means the task can't fail merely because the file is missing:
  // the id itself has to be refused.
  gradient(64, 48).jpegsave(folder_.file("x").c_str());  // what "../x" would name
  Subscriber results(*redis_, "results");
  startWorker(2);
  for (const std::string& message : {std::string("not a task"), std::string(R"({"Title":"no id"})"), task("TxtAAA"),
                                     task("../x"), task("NoneAA"), task("JpgAAA")}) {
    push(message);
  }

  std::set<std::string> received;
  // Six messages but four results: the first two carry no usable id, so they are only logged. Two
  // threads serve the queue, so the set ignores the order of arrival.
  for (int i = 0; i < 4; ++i) received.insert(results.nextMessage());
  EXPECT_EQ(received, (std::set<std::string>{
                          R"({"id":"TxtAAA","success":false,"errors":["the file is not an image that can be read"]})",
                          R"({"id":"../x","success":false,"errors":["invalid image id"]})",
                          R"({"id":"NoneAA","success":false,"errors":["the source file cannot be read"]})",
                          success("JpgAAA"),
                      }));
  EXPECT_EQ(folder_.list("target"), (std::vector<std::string>{"JpgAAA_l", "JpgAAA_s"}));

  const std::string log = stopWorker();
  EXPECT_THAT(log, ::testing::ContainsRegex("\nrejected task: task is not JSON: [^\n]+\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("\nrejected task: task has no string \"id\"\n"));
  // The log carries the path and the underlying error, while the published result has only the
  // general wording.
  EXPECT_THAT(log, ::testing::ContainsRegex("\nfailed TxtAAA in [0-9]+ ms: [^\n]*/source/TxtAAA: [^\n]+\n"));
  EXPECT_THAT(log, ::testing::ContainsRegex("\nfailed \\.\\./x in [0-9]+ ms: invalid image id\n"));
  EXPECT_THAT(log, ::testing::ContainsRegex("\nfailed NoneAA in [0-9]+ ms: open [^\n]*: No such file or directory\n"));
}

TEST_F(WorkerProcess, AnswersManyTasksAtOnce) {
  constexpr int count = 24;
  std::set<std::string> expected;
  for (int i = 0; i < count; ++i) {
    // The letter runs from 'A' to 'X' for 24 tasks; a count above 26 would leave the alphabet.
    const std::string id = "Par" + std::string(1, static_cast<char>('A' + i)) + "AA";
    gradient(320 + i, 240).jpegsave(source(id).c_str());
    expected.insert(success(id));
  }
  Subscriber results(*redis_, "results");
  startWorker(4);
  // Cuts the id back out of the expected result: {"id":" takes 7 characters, and the ids are 6
  // long.
  for (const std::string& message : expected) push(task(message.substr(7, 6)));

  std::set<std::string> received;
  for (int i = 0; i < count; ++i) received.insert(results.nextMessage());
  EXPECT_EQ(received, expected);
  EXPECT_EQ(folder_.list("target").size(), 2u * count);
  const std::string log = stopWorker();
  std::size_t processed = 0;
  for (std::size_t at = log.find("\nprocessed "); at != std::string::npos; at = log.find("\nprocessed ", at + 1))
    ++processed;
  EXPECT_EQ(processed, static_cast<std::size_t>(count));
}

TEST_F(WorkerProcess, OnSigtermFinishesTheTaskAtHandAndTakesNoOther) {
  // Large enough that the signal lands while it is being processed.
  gradient(4000, 3000).pngsave(source("BigAAA").c_str());
  Subscriber results(*redis_, "results");
  // One thread only, so no second one could pick up NextAA while BigAAA is being processed.
  startWorker(1);
  push(task("BigAAA"));
  while (queueLength() != 0) std::this_thread::sleep_for(1ms);  // taken: processing has begun

  worker_->signal(SIGTERM);
  push(task("NextAA"));
  EXPECT_EQ(results.nextMessage(), success("BigAAA"));
  EXPECT_EQ(worker_->waitExit(30s), std::optional<int>(0));
  // serve() checks for a stop before each take, so NextAA is still queued.
  EXPECT_EQ(queueLength(), 1);
  EXPECT_THAT(test::readFile(folder_.file("worker.out")),
              ::testing::ContainsRegex("processed BigAAA in [0-9]+ ms \\(2 sizes\\)\ntavo-worker: stopped\n"));
}

TEST_F(WorkerProcess, IdleWorkerStopsOnSigint) {
  startWorker(3);
  push(task("NoneAA"));  // one round trip: the worker is up and waiting
  Subscriber results(*redis_, "results");
  while (queueLength() != 0) std::this_thread::sleep_for(1ms);
  // Threads waiting in BLMOVE notice the stop when the call returns, at the latest after popWait.
  worker_->signal(SIGINT);
  EXPECT_EQ(worker_->waitExit(30s), std::optional<int>(0));
}

TEST_F(WorkerProcess, ServesOnAcrossARedisRestart) {
  gradient(64, 48).jpegsave(source("OneAAA").c_str());
  gradient(64, 48).jpegsave(source("TwoAAA").c_str());
  startWorker(2);
  {
    // Scoped so that this subscription ends before its server does; the new server needs a new
    // one.
    Subscriber results(*redis_, "results");
    push(task("OneAAA"));
    EXPECT_EQ(results.nextMessage(), success("OneAAA"));
  }
  redis_.reset();
  redis_.emplace(folder_, password_);  // the same socket path, an empty server
  Subscriber results(*redis_, "results");
  // Can be pushed before the worker has reconnected: the list holds the task until a thread's
  // retry, paused by retryPause, succeeds.
  push(task("TwoAAA"));
  EXPECT_EQ(results.nextMessage(), success("TwoAAA"));
  EXPECT_THAT(stopWorker(), ::testing::HasSubstr("\nprocessed TwoAAA in "));
}

TEST_F(WorkerProcess, PublishesTheResultOnARedisThatRestartedMeanwhile) {
  // Processing must outlast the restart and the new subscription below, since the result is
  // published only once on the new server.
  gradient(4000, 3000).pngsave(source("BigAAA").c_str());
  startWorker(1);
  push(task("BigAAA"));
  while (queueLength() != 0) std::this_thread::sleep_for(1ms);
  // While the image is processed, the connection it came on goes away.
  redis_.reset();
  redis_.emplace(folder_, password_);
  Subscriber results(*redis_, "results");
  // Publishing on the lost connection fails, and handle() then tries once more on a fresh one.
  EXPECT_EQ(results.nextMessage(), success("BigAAA"));
  EXPECT_TRUE(worker_->running());
}

}  // namespace
}  // namespace tavo::worker
