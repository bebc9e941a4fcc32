// Short outages of what the service depends on: /readyz telling the proxy which one is missing,
// and a PostgreSQL restart under load costing no request once the server is back.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

TavoServer::Options withEnv(std::map<std::string, std::string> env) {
  TavoServer::Options options;
  options.env = std::move(env);
  return options;
}
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::optional<HttpResponse> readiness(const std::string& method = "GET") { return request(method, "/readyz"); }

void expectReady(const std::optional<HttpResponse>& answer, const std::string& label = {}) {
  ASSERT_TRUE(answer) << label;
  EXPECT_EQ(answer->status, 200) << label << ": " << answer->body;
  EXPECT_EQ(answer->body, "OK") << label;
  EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8") << label;
  EXPECT_EQ(answer->header("Cache-Control"), "no-store") << label;
}

// The PING calls a Redis server has answered so far.
long long pingCalls(RedisSession& session) {
  auto reply = session.command({"INFO", "commandstats"});
  const std::string text(reply->str, reply->len);
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("cmdstat_ping:calls=([0-9]+)"))) return 0;
  return std::stoll(match[1]);
}

TEST(Readiness, ReadyWhileBothDependenciesAnswer) {
  TavoServer server;
  expectReady(readiness(), "GET");
  expectReady(readiness("POST"), "POST");
  auto head = request("HEAD", "/readyz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // A path below it is not the check.
  auto below = request("GET", "/readyz/");
  ASSERT_TRUE(below);
  EXPECT_NE(below->body, "OK");
}

// Each dependency that does not answer is named with its own message, one line each; the health
// check is not concerned.
TEST(Readiness, NamesEachDependencyThatDoesNotAnswer) {
  const std::string deadRedis = "127.0.0.1:" + std::to_string(unusedPort());
  const std::string deadDatabase = "host=/nonexistent-tavo-folder user=nobody dbname=nothing";
  const std::string redisDown = "redis: connecting to " + deadRedis + ": Connection refused";
  const std::string databaseDown =
      "database: connection to server on socket \"/nonexistent-tavo-folder/.s.PGSQL.5432\" failed: No such file or "
      "directory";
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"redis down", {{"TAVO_REDIS_ADDRESS", deadRedis}}, {redisDown}},
      {"database down", {{"TAVO_DATABASE_URL", deadDatabase}}, {databaseDown}},
      {"both down",
       {{"TAVO_REDIS_ADDRESS", deadRedis}, {"TAVO_DATABASE_URL", deadDatabase}},
       {databaseDown, redisDown}},
  };
  for (const Case& c : cases) {
    TavoServer server(withEnv(c.env));
    auto answer = readiness();
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(answer->status, 503) << c.label;
    std::string body;
    for (const auto& line : c.lines) body += (body.empty() ? "" : "\n") + line;
    EXPECT_THAT(answer->body, StartsWith(body.substr(0, body.find(" failed: ")))) << c.label;
    EXPECT_EQ(occurrences(answer->body, "\n") + 1, c.lines.size()) << c.label << ": " << answer->body;
    for (const auto& line : c.lines) EXPECT_THAT(answer->body, HasSubstr(line)) << c.label;
    EXPECT_EQ(answer->header("Cache-Control"), "no-store") << c.label;
    auto health = request("GET", "/healthz");
    ASSERT_TRUE(health) << c.label;
    EXPECT_EQ(health->status, 200) << c.label;
    EXPECT_EQ(health->body, "OK") << c.label;
    // The change is logged once, not at every check.
    EXPECT_TRUE(eventually([&] { return readiness()->body == answer->body; }, 3s)) << c.label;
    EXPECT_EQ(occurrences(server.process().stderrText(), "readyz: not ready: "), 1u) << c.label;
  }
}

TEST(Readiness, FollowsRedisGoingAndComing) {
  RedisServer redis;
  TavoServer server(withEnv({{"TAVO_REDIS_ADDRESS", redis.address()}}));
  expectReady(readiness(), "up");
  redis.stop();
  const std::string down = "redis: connecting to " + redis.address() + ": Connection refused";
  EXPECT_TRUE(eventually([&] {
    auto answer = readiness();
    return answer && answer->status == 503 && answer->body == down;
  })) << readiness()->body;
  redis.start();
  EXPECT_TRUE(eventually([&] { return readiness()->status == 200; }));
  expectReady(readiness(), "back");
  EXPECT_THAT(server.process().stderrText(), HasSubstr("readyz: ready again\n"));
}

// However many ask at once, the dependencies see at most one check a second, and every caller gets
// an answer.
TEST(Readiness, ChecksAreSharedByAllCallers) {
  RedisServer redis;
  RedisSession session(redis.address());
  TavoServer server(withEnv({{"TAVO_REDIS_ADDRESS", redis.address()}}));
  const long long before = pingCalls(session);
  const auto started = Clock::now();
  std::mutex mutex;
  int answered = 0;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto answer = readiness();
          std::lock_guard lock(mutex);
          if (answer && answer->status == 200 && answer->body == "OK") ++answered;
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long long checks = pingCalls(session) - before;
  EXPECT_EQ(answered, 16 * 20);
  EXPECT_GE(checks, 1);
  EXPECT_LE(checks, static_cast<long long>(seconds) + 1) << "over " << seconds << " s";
  std::cout << "  " << answered << " answers in " << seconds << " s from " << checks << " checks\n";
}

// ---------------------------------------------------------------------------------------------

const std::string kPlanted =
    "INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, "
    "type) VALUES ('abc', 'owner-1', 'Planted title', 'Planted text', now(), now(), 'a.png', "
    "'image/png');"
    "INSERT INTO albums (id, owner, title, description, created_at) VALUES "
    "('alb', 'owner-1', 'Planted album', 'About it', now());"
    "INSERT INTO album_images (album, image, title, description, position) VALUES "
    "('alb', 'abc', 'Entry title', 'Entry text', 1)";

// Clients that load pages and post uploads in a loop, each request on a connection of its own,
// until stopped; every answer is kept with when its request began.
class MixedLoad {
 public:
  struct Outcome {
    std::string what;
    Clock::time_point began;
    bool served;
    std::string raw;
  };
  struct Kind {
    std::string what;
    std::string request;
    std::string shows;  // in the body of a good answer
  };

  MixedLoad(std::vector<Kind> kinds, int clients) : kinds_(std::move(kinds)) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, c](std::stop_token stop) {
        for (std::size_t i = static_cast<std::size_t>(c); !stop.stop_requested(); ++i) {
          const Kind& kind = kinds_[i % kinds_.size()];
          const auto began = Clock::now();
          const Answer answer = fetchAnswer(kind.request, 10s);
          const bool served = answer.kind == Answer::Kind::Complete && answer.response.status == 200 &&
                              answer.response.body.find(kind.shows) != std::string::npos;
          std::lock_guard lock(mutex_);
          outcomes_.push_back({kind.what, began, served, served ? std::string() : answer.raw});
        }
      });
    }
  }

  // Answers to requests begun at or after the moment.
  std::size_t answeredSince(Clock::time_point moment) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& outcome : outcomes_)
      if (outcome.began >= moment) ++n;
    return n;
  }

  std::vector<Outcome> stop() {
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();  // joins
    return outcomes_;
  }

 private:
  std::vector<Kind> kinds_;
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::jthread> threads_;
};

// A restart of well under a second while pages and uploads go on: what runs into the outage may
// fail, but every request begun once the server is back is served, whatever dead connections
// the pool still held.
TEST(Outage, PostgresRestartedUnderLoadCostsNothingOnceBack) {
  PrivateServer postgres;
  SqlSession(postgres.connectionString()).run(readFile(requiredEnv("TAVO_SOURCE_DIR") + "/db/schema.sql") + kPlanted);
  TempDir files;
  const std::string source = files.file("source");
  fs::create_directories(source);
  const std::string queue = uniqueName("images");
  const std::string channel = uniqueName("results");
  Backend backend(testRedis(), "queue:" + queue, channel, ProcessingBackend::succeed());
  TavoServer server(withEnv({{"TAVO_DATABASE_URL", postgres.connectionString()},
                             {"TAVO_SOURCE_FOLDER", source},
                             {"TAVO_REDIS_IMAGE_QUEUE", queue},
                             {"TAVO_REDIS_RESULT_CHANNEL", channel}}));
  ASSERT_TRUE(server.listening());

  const std::vector<std::string> owner = {"X-Auth-Subject: owner-1"};
  const std::vector<MixedLoad::Kind> kinds = {
      {"image page", closingRequest("GET", "/i/abc", owner), "Planted title"},
      {"list", closingRequest("GET", "/me/images/", owner), "Planted title"},
      {"album", closingRequest("GET", "/a/alb", owner), "Planted album"},
      {"upload", uploadRequest(pngLetters(1500, 9)), "\"success\":true"},
  };
  for (const auto& kind : kinds) {
    const Answer answer = fetchAnswer(kind.request);
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << kind.what << ": " << answer.raw;
    EXPECT_THAT(answer.response.body, HasSubstr(kind.shows)) << kind.what;
  }

  for (int round = 0; round < 2; ++round) {
    MixedLoad load(kinds, 8);
    std::this_thread::sleep_for(300ms);  // the pool fills with warm connections
    const auto stopping = Clock::now();
    postgres.stop();
    postgres.start();
    const auto back = Clock::now();
    // Enough answers after it to count: the aborts of the outage are logged with their stacks,
    // which a sanitizer build takes its time over.
    EXPECT_TRUE(eventually([&] { return load.answeredSince(back) >= 100; }, 60s)) << "round " << round;
    const auto outcomes = load.stop();

    std::map<std::string, int> tally;
    int after = 0;
    for (const auto& outcome : outcomes) {
      const char* when = outcome.began < stopping ? "before" : outcome.began < back ? "during" : "after";
      ++tally[std::string(when) + " " + (outcome.served ? "served" : "failed")];
      if (outcome.began >= back) {
        ++after;
        EXPECT_TRUE(outcome.served) << "round " << round << ": " << outcome.what << " begun after the restart failed:\n"
                                    << outcome.raw;
      }
    }
    EXPECT_GE(after, 100) << "round " << round;
    std::cout << "  round " << round << ", restart took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(back - stopping).count() << " ms:";
    for (const auto& [what, n] : tally) std::cout << " " << what << " " << n << ";";
    std::cout << "\n";
  }
  EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace tavo::test
