// A worker killed in the middle of a task loses nothing: the task waits in its processing list,
// goes back to the queue (at the restart under the same name, or through another worker's sweep
// once the dead one's lease has run out), the upload still waiting on the channel gets its
// result, and the temporary file the killed worker was writing goes at the next start. A task
// that kills every worker taking it is answered with a failure once its attempts are used up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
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

// The large size makes the task last long enough to be killed in the middle of its writing.
constexpr const char* sizes = R"([{"size":{"width":160,"height":160,"format":"jpeg"},"suffix":"_s"},)"
                              R"({"size":{"width":3000,"height":3000,"format":"webp"},"suffix":"_l"}])";

class WorkerFaults : public ::testing::Test {
 protected:
  WorkerFaults() {
    std::filesystem::create_directory(folder_.file("source"));
    std::filesystem::create_directory(folder_.file("target"));
  }

  // A worker process; an empty name leaves it the default (host name and process id).
  std::unique_ptr<ChildProcess> startWorker(const std::string& name, const std::string& log,
                                            const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> environment{
        {"TAVO_SIZES", sizes},
        {"TAVO_SOURCE_FOLDER", folder_.file("source")},
        {"TAVO_TARGET_FOLDER", folder_.file("target")},
        {"TAVO_REDIS_ADDRESS", redis_.socketPath()},
        {"TAVO_REDIS_IMAGE_QUEUE", "images"},
        {"TAVO_REDIS_RESULT_CHANNEL", "results"},
        {"TAVO_WORKER_THREADS", "1"},
        {"TAVO_WORKER_LEASE_SECONDS", "1"},
    };
    if (!name.empty()) environment["TAVO_WORKER_NAME"] = name;
    for (const auto& [variable, value] : extra) environment[variable] = value;
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(variable)) environment[variable] = value;
    return std::make_unique<ChildProcess>(std::vector<std::string>{TAVO_WORKER_BINARY}, environment,
                                          folder_.file(log + ".out"), folder_.file(log + ".err"));
  }

  long long length(const std::string& key) {
    auto reply = connection_.command({"LLEN", key});
    return reply ? (*reply)->integer : -1;
  }

  std::vector<std::string> temporaryFiles() const {
    std::vector<std::string> found;
    for (const std::string& name : folder_.list("target"))
      if (name.front() == '.') found.push_back(name);
    return found;
  }

  // Pushes the task and kills the worker once it is writing a size: the task is in its list and
  // a temporary file in the target folder.
  void killWhileWriting(ChildProcess& worker, const std::string& name, const std::string& id) {
    ASSERT_TRUE(connection_.command({"RPUSH", "queue:images", task(id)}));
    killOnceWriting(worker, name, id);
  }

  // Kills the worker once it is writing a size of the task it holds.
  void killOnceWriting(ChildProcess& worker, const std::string& name, const std::string& id) {
    while (temporaryFiles().empty()) {
      ASSERT_TRUE(worker.running()) << "the worker ended before it wrote";
      ASSERT_FALSE(std::filesystem::exists(folder_.file("target/" + id + "_l"))) << "done before it was killed";
      std::this_thread::sleep_for(1ms);
    }
    worker.signal(SIGKILL);
    ASSERT_EQ(worker.waitExit(30s), std::optional<int>(128 + SIGKILL));
    EXPECT_EQ(length("queue:images"), 0);
    EXPECT_EQ(length("queue:images:processing:" + name), 1) << "the task waits in the dead worker's list";
    EXPECT_EQ(temporaryFiles().size(), 1u);
  }

  void expectProcessedAndClean(const std::string& id) {
    EXPECT_EQ(folder_.list("target"), (std::vector<std::string>{id + "_l", id + "_s"}));
    auto keys = connection_.command({"KEYS", "queue:images:processing:*"});
    ASSERT_TRUE(keys);
    // The task leaves the list just after its result goes out.
    for (std::size_t i = 0; i < (*keys)->elements; ++i) {
      const std::string key = (*keys)->element[i]->str;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (length(key) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(length(key), 0) << key;
    }
    EXPECT_EQ(length("queue:images"), 0);
  }

  ScratchFolder folder_;
  RedisServer redis_{folder_, ""};
  RedisConnection connection_ = redis_.connect();
};

TEST_F(WorkerFaults, ARestartUnderTheSameNameProcessesTheTaskTheKilledWorkerHeld) {
  gradient(3000, 2000).pngsave(folder_.file("source/BigAAA").c_str());
  Subscriber upload(redis_, "results");  // the upload waiting for its result
  auto first = startWorker("one", "first");
  killWhileWriting(*first, "one", "BigAAA");

  auto second = startWorker("one", "second");
  EXPECT_EQ(upload.nextMessage(), success("BigAAA"));
  expectProcessedAndClean("BigAAA");
  second->signal(SIGTERM);
  ASSERT_EQ(second->waitExit(60s), std::optional<int>(0));
  const std::string log = test::readFile(folder_.file("second.out"));
  EXPECT_THAT(log, ::testing::HasSubstr("tavo-worker: removed 1 stale temporary files\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("requeued 1 tasks left by an earlier one\n"));
  EXPECT_EQ(tavo::test::occurrences(log, "\nprocessed BigAAA "), 1u);
}

TEST_F(WorkerFaults, ALiveWorkerTakesOverOnceTheDeadOnesLeaseRunsOut) {
  gradient(3000, 2000).pngsave(folder_.file("source/BigAAA").c_str());
  Subscriber upload(redis_, "results");
  auto dead = startWorker("dead", "dead");
  // Up and holding its lease before the task arrives, so that the task is the dead one's.
  while (connection_.command({"EXISTS", "queue:images:lease:dead"}).value()->integer == 0)
    std::this_thread::sleep_for(1ms);
  std::unique_ptr<ChildProcess> survivor;
  {
    killWhileWriting(*dead, "dead", "BigAAA");
    // Another worker, under the default name: not the dead one's, so only its sweep finds the task.
    survivor = startWorker("", "survivor");
  }
  EXPECT_EQ(upload.nextMessage(), success("BigAAA"));
  // The survivor started while the temporary file's writer was dead: it is gone too.
  expectProcessedAndClean("BigAAA");
  survivor->signal(SIGTERM);
  ASSERT_EQ(survivor->waitExit(60s), std::optional<int>(0));
  const std::string log = test::readFile(folder_.file("survivor.out"));
  EXPECT_THAT(log, ::testing::HasSubstr("requeued 1 tasks of workers whose lease ran out\n"));
  EXPECT_EQ(tavo::test::occurrences(log, "\nprocessed BigAAA "), 1u);
  // The dead worker is forgotten once its tasks are back.
  auto members = connection_.command({"SMEMBERS", "queue:images:workers"});
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)->elements, 0u) << "the survivor ended its own lease as well";
}

TEST_F(WorkerFaults, ATaskThatKillsEveryWorkerIsAnsweredWithAFailureOnceItsAttemptsAreUsedUp) {
  gradient(3000, 2000).pngsave(folder_.file("source/BigAAA").c_str());
  gradient(64, 48).pngsave(folder_.file("source/SmlAAA").c_str());
  Subscriber upload(redis_, "results");
  const std::map<std::string, std::string> twoAttempts{{"TAVO_WORKER_MAX_ATTEMPTS", "2"}};
  // The first attempt dies; the second life puts the task back and dies on it as well.
  auto first = startWorker("one", "first", twoAttempts);
  killWhileWriting(*first, "one", "BigAAA");
  auto second = startWorker("one", "second", twoAttempts);
  // The earlier life's temporary file is gone once the task is back; the next one is this life's.
  while (test::readFile(folder_.file("second.out")).find("requeued 1 tasks left by an earlier one\n") ==
         std::string::npos) {
    ASSERT_TRUE(second->running()) << test::readFile(folder_.file("second.err"));
    std::this_thread::sleep_for(1ms);
  }
  killOnceWriting(*second, "one", "BigAAA");
  EXPECT_EQ(connection_.command({"HGET", "queue:images:attempts", "BigAAA"}).value()->str, std::string("1"));

  // The third life gives it up instead of dying a third time, and goes on with other tasks.
  auto third = startWorker("one", "third", twoAttempts);
  EXPECT_EQ(upload.nextMessage(), R"({"id":"BigAAA","success":false,"errors":["the image cannot be processed"]})");
  ASSERT_TRUE(connection_.command({"RPUSH", "queue:images", task("SmlAAA")}));
  EXPECT_EQ(upload.nextMessage(), success("SmlAAA")) << "one answer for the task given up";
  third->signal(SIGTERM);
  ASSERT_EQ(third->waitExit(60s), std::optional<int>(0));

  const std::string log = test::readFile(folder_.file("third.out"));
  EXPECT_THAT(log, ::testing::HasSubstr("\nfailed BigAAA: given up after 2 attempts that ended with their worker's "
                                        "death\n"));
  EXPECT_EQ(tavo::test::occurrences(log, "BigAAA"), 1u) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("tavo-worker: removed 1 stale temporary files\n"));
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  // Nothing of it anywhere: not queued, held or counted.
  auto keys = connection_.command({"KEYS", "*"});
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)->elements, 0u) << "the stopped worker left nothing, and BigAAA is gone";
}

}  // namespace
}  // namespace tavo::worker
