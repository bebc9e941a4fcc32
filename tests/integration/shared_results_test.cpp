// One result subscription for the whole instance (TAVO_RESULT_SUBSCRIPTION=shared) against the
// real binary, PostgreSQL and Redis: every waiting upload gets its own result and no other, ids
// nobody waits for pass by, a subscription that breaks fails each waiting upload with the answer
// a broken per-upload subscription gives and is made again for the next, and a value of the
// setting that means nothing stops start-up.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/answers.hpp"
#include "support/http_client.hpp"
#include "support/redis.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

std::size_t countLines(TavoServer& server, const std::string& prefix) {
  const std::string text = server.process().stdoutText();
  std::size_t n = 0;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

// A result of its own for every id, so that a reply names which result reached it.
std::string ownResult(const std::string& id) {
  return R"({"id":")" + id + R"(","success":false,"errors":["for )" + id + R"("]})";
}

std::string swapCase(std::string id) {
  for (char& c : id) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

class SharedResults : public UploadFixture {
 protected:
  SharedResults() : UploadFixture("shared", {{"TAVO_RESULT_SUBSCRIPTION", "shared"}}) {}

  // The ids of the tasks queued since `from`, in the order they were queued.
  std::vector<std::string> taskIds(ProcessingBackend& backend, std::size_t from = 0) {
    std::vector<std::string> ids;
    const auto tasks = backend.tasks();
    for (std::size_t i = from; i < tasks.size(); ++i) ids.push_back(taskId(tasks[i]));
    return ids;
  }

  void expectOneUploadSucceeds(const std::string& label) {
    ProcessingBackend backend(testRedis(), queueKey(), channel_, ProcessingBackend::succeed());
    const Answer answer = fetchAnswer(uploadRequest(pngLetters(1000, 77)));
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << label;
    ASSERT_EQ(backend.tasks().size(), 1u) << label;
    EXPECT_EQ(answer.response.body, successReply(taskId(backend.tasks()[0]))) << label;
  }
};

// Sixty uploads wait at once on one subscription; their results come in shuffled, each amid
// results that belong to nobody here. Each upload gets exactly its own.
TEST_F(SharedResults, ManyWaitingUploadsGetTheirOwnResultsAndNoOneElses) {
  auto backend = std::make_unique<Backend>(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
  TavoServer server = start();
  const int n = 60;
  auto clients = postUploads(n, 500);
  ASSERT_TRUE(backend->waitForTasks(n));
  // Every task is queued, so every upload is on the board: one subscription holds them all.
  EXPECT_EQ(redis_.subscribers(channel_), 1);
  const std::vector<std::string> ids = taskIds(*backend);
  backend.reset();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(n));

  std::vector<std::string> order = ids;
  std::shuffle(order.begin(), order.end(), std::mt19937(13));
  for (const auto& id : order) {
    // Nobody here waits for these: another instance's upload, a letter case away, nobody at all.
    for (const std::string& foreign : {swapCase(id), id + " ", std::string("unknown")})
      redis_.publish(channel_, ownResult(foreign));
    redis_.publish(channel_, "null");
    redis_.publish(channel_, ownResult(id));
  }
  // Which upload is which: each sent bytes of its own, stored under its id.
  std::set<std::string> answered;
  for (int i = 0; i < n; ++i) {
    const std::string label = "upload " + std::to_string(i);
    auto response = clients[static_cast<std::size_t>(i)]->read();
    ASSERT_TRUE(response) << label;
    ASSERT_THAT(response->body, ::testing::StartsWith(R"({"id":")")) << label;
    const std::string id = jsonField(response->body, "id");
    expectJsonReply(response, ownResult(id), label);
    EXPECT_TRUE(sourceFile(id) == pngLetters(1500, 500 + static_cast<unsigned>(i))) << label << " got " << id;
    answered.insert(id);
  }
  EXPECT_EQ(answered, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(countLines(server, "Created task "), static_cast<std::size_t>(n));
  EXPECT_EQ(countLines(server, "Submitted task "), static_cast<std::size_t>(n));
  // Each waiting upload logs its own result; results for nobody here are not logged.
  EXPECT_EQ(countLines(server, "Returned task "), static_cast<std::size_t>(n));
  for (const auto& id : ids) EXPECT_EQ(countLines(server, "Returned task " + id + " at "), 1u) << id;
  EXPECT_EQ(countLines(server, "Returned task unknown at "), 0u);
  // The subscription stays for the next uploads.
  EXPECT_EQ(redis_.subscribers(channel_), 1);
  EXPECT_EQ(rowCount(), n);
  expectOneUploadSucceeds("after");
  EXPECT_EQ(redis_.subscribers(channel_), 1);
  EXPECT_EQ(server.process().stderrText(), "");
}

// An upload whose client left still takes its result off the board; one whose result never comes
// holds its place until it does, and a result for it after its answer is nobody's.
TEST_F(SharedResults, AnUploadWhoseClientLeftStillTakesItsResult) {
  TavoServer server = start();
  std::string id;
  {
    Backend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
    auto gone = postUploads(1, 40);
    ASSERT_TRUE(backend.waitForTasks(1));
    id = taskIds(backend)[0];
  }
  redis_.publish(channel_, ownResult(id));
  ASSERT_TRUE(eventually([&] { return countLines(server, "Returned task " + id + " at ") == 1; }));
  redis_.publish(channel_, ownResult(id));  // twice: the second finds nobody
  expectOneUploadSucceeds("after");
  EXPECT_EQ(countLines(server, "Returned task " + id + " at "), 1u);
}

// The board's subscription is cut while uploads wait, by the server (CLIENT KILL), by a payload
// that is no result, and by the server going away: each waiting upload gets the answer a
// per-upload subscription gives on the same fault, what it stored stays, and the next upload works
// over a subscription made again.
TEST_F(SharedResults, ABrokenSubscriptionFailsEveryWaitingUploadAndIsMadeAgain) {
  RedisServer own;
  RedisSession session(own.address());
  const std::string closed = "redis: " + own.address() + " closed the connection";
  TavoServer server = start({{"TAVO_REDIS_ADDRESS", own.address()}});
  auto oneUploadSucceeds = [&](const std::string& label) {
    ProcessingBackend backend(own.address(), queueKey(), channel_, ProcessingBackend::succeed());
    const Answer answer = fetchAnswer(uploadRequest(pngLetters(1000, 78)));
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << label;
    ASSERT_EQ(backend.tasks().size(), 1u) << label;
    EXPECT_EQ(answer.response.body, successReply(taskId(backend.tasks()[0]))) << label;
    EXPECT_EQ(session.subscribers(channel_), 1) << label;
  };
  oneUploadSucceeds("first");

  struct Case {
    std::string label;
    std::function<void()> fault;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"killed by the server",
       [&] {
         auto killed = session.command({"CLIENT", "KILL", "TYPE", "pubsub"});
         ASSERT_TRUE(killed && killed->type == REDIS_REPLY_INTEGER && killed->integer == 1);
       },
       closed},
      {"not a result", [&] { session.publish(channel_, "\x01 not json"); }, "json: syntax error"},
      {"an array", [&] { session.publish(channel_, "[]"); }, "json: cannot decode array into the result object"},
  };
  const int waiting = 8;
  unsigned seed = 600;
  for (const auto& c : cases) {
    const int rows = rowCount();
    {
      Backend backend(own.address(), queueKey(), channel_, ProcessingBackend::silent);
      auto clients = postUploads(waiting, seed += waiting);
      ASSERT_TRUE(backend.waitForTasks(waiting)) << c.label;
      c.fault();
      for (auto& client : clients) expectJsonReply(client->read(), errorReply(c.reply), c.label);
    }
    EXPECT_EQ(rowCount(), rows + waiting) << c.label;
    oneUploadSucceeds(c.label + ", then");
  }

  // Gone altogether: the waiting uploads fail, the next one cannot enter and says why, as the push
  // would; once the server is back, the next upload subscribes again.
  {
    ProcessingBackend backend(own.address(), queueKey(), channel_, ProcessingBackend::silent);
    auto clients = postUploads(waiting, 700);
    ASSERT_TRUE(backend.waitForTasks(waiting));
    own.stop(SIGTERM);
    for (auto& client : clients) expectJsonReply(client->read(), errorReply(closed), "stopped");
  }
  const std::string refused = "redis: connecting to " + own.address() + ": Connection refused";
  const std::size_t submitted = countLines(server, "Submitted task ");
  expectJsonReply(fetchAnswer(uploadRequest(pngLetters(1000, 79))).response, errorReply(refused), "down");
  EXPECT_EQ(countLines(server, "Submitted task "), submitted) << "no task is pushed that nobody would hear";
  own.start();
  RedisSession back(own.address());
  session = std::move(back);
  oneUploadSucceeds("back");

  EXPECT_EQ(sourceFiles().size(), static_cast<std::size_t>(rowCount()));
  EXPECT_EQ(countLines(server, "Returned task "), 5u) << "one per success; failures are not results";
  EXPECT_TRUE(server.process().running());
}

// The default is a subscription per waiting upload, also when named; a value that is neither
// stops start-up with exit status 2 before anything listens.
TEST_F(SharedResults, TheSettingTakesTwoValuesAndRefusesAnyOther) {
  for (const std::string value : {"", "per-upload"}) {
    Backend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
    TavoServer server = start({{"TAVO_RESULT_SUBSCRIPTION", value}});
    auto clients = postUploads(3, 800);
    ASSERT_TRUE(backend.waitForTasks(3)) << value;
    EXPECT_EQ(redis_.subscribers(channel_), 3) << "'" << value << "'";
    for (const auto& id : taskIds(backend)) redis_.publish(channel_, ownResult(id));
    for (auto& client : clients) ASSERT_TRUE(client->read()) << value;
    EXPECT_TRUE(eventually([&] { return redis_.subscribers(channel_) == 0; })) << value;
  }
  for (const std::string value :
       {"Shared", "SHARED", " shared", "shared ", "per_upload", "perupload", "both", "1", "shared,per-upload"}) {
    TavoServer::Options options;
    options.env["TAVO_RESULT_SUBSCRIPTION"] = value;
    options.waitUntilListening = false;
    TavoServer server(options);
    EXPECT_EQ(server.process().waitExit(10s), 2) << value;
    const std::string log = server.process().stderrText();
    EXPECT_THAT(log, ::testing::HasSubstr("tavo: fatal: TAVO_RESULT_SUBSCRIPTION: \"" + value +
                                          "\" is neither \"per-upload\" nor \"shared\"\n"))
        << value;
    EXPECT_THAT(log, ::testing::HasSubstr("the service did not start")) << value;
  }
}

}  // namespace
}  // namespace tavo::test
