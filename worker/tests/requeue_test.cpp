// `tavo-worker requeue` against a real PostgreSQL and redis-server: a task for exactly the rows
// older than the bound whose source file is there and some of whose sizes are missing, the same
// message the upload pushes, none for a row whose task is already waiting or being processed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support.hpp"
#include "support/services.hpp"
#include "worker/requeue.hpp"

namespace tavo::worker {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::RedisServer;
using test::ScratchFolder;

std::vector<std::string> listOf(RedisConnection& connection, const std::string& key) {
  auto reply = connection.command({"LRANGE", key, "0", "-1"});
  EXPECT_TRUE(reply);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < (*reply)->elements; ++i) items.emplace_back((*reply)->element[i]->str);
  return items;
}

TEST(ParseRequeueArguments, TakesAnAgeWithItsUnitAndADryRun) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<std::int64_t> seconds;  // nullopt: refused
    bool dryRun;
  };
  const Case cases[] = {
      {{"--older-than", "10m"}, 600, false},
      {{"--older-than=90s"}, 90, false},
      {{"--dry-run", "--older-than", "2h"}, 7200, true},
      {{"--older-than", "7d", "--dry-run"}, 7 * 86400, true},
      {{}, std::nullopt, false},
      {{"--dry-run"}, std::nullopt, false},
      {{"--older-than"}, std::nullopt, false},
      {{"--older-than", "10"}, std::nullopt, false},
      {{"--older-than", "m"}, std::nullopt, false},
      {{"--older-than", "0m"}, std::nullopt, false},
      {{"--older-than", "-5m"}, std::nullopt, false},
      {{"--older-than", "5 m"}, std::nullopt, false},
      {{"--older-than", "10w"}, std::nullopt, false},
      {{"--older-than", "99999999999999d"}, std::nullopt, false},
      {{"--older-than", "10m", "--all"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto options = parseRequeueArguments(c.arguments);
    ASSERT_EQ(options.has_value(), c.seconds.has_value());
    if (!options) continue;
    EXPECT_EQ(options->olderThan.count(), *c.seconds);
    EXPECT_EQ(options->dryRun, c.dryRun);
  }
}

class Requeue : public ::testing::Test {
 protected:
  Requeue() {
    std::filesystem::create_directory(folder_.file("source"));
    std::filesystem::create_directory(folder_.file("target"));
  }

  // Runs the command to its end; its exit status.
  int run(const std::vector<std::string>& arguments, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> environment{
        {"TAVO_SIZES", R"([{"size":{"width":160,"height":160,"format":"jpeg"},"suffix":"_s"},)"
                       R"({"size":{"width":1024,"height":1024,"format":"webp"},"suffix":"_l"}])"},
        {"TAVO_SOURCE_FOLDER", folder_.file("source")},
        {"TAVO_TARGET_FOLDER", folder_.file("target")},
        {"TAVO_DATABASE_TYPE", "postgres"},
        {"TAVO_DATABASE_URL", schema_.url()},
        {"TAVO_REDIS_ADDRESS", redis_.socketPath()},
        {"TAVO_REDIS_PASSWORD", "secret"},
        {"TAVO_REDIS_IMAGE_QUEUE", "images"},
    };
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(variable)) environment[variable] = value;
    for (auto& [name, value] : extra) environment[name] = value;
    std::vector<std::string> argv{TAVO_WORKER_BINARY, "requeue"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess command(argv, environment, folder_.file("requeue.out"), folder_.file("requeue.err"));
    return command.waitExit(60s).value_or(-1);
  }
  std::string output() const { return test::readFile(folder_.file("requeue.out")); }
  std::string errors() const { return test::readFile(folder_.file("requeue.err")); }

  void insert(const std::string& id, const std::string& createdAt) {
    schema_.run("INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, type) "
                "VALUES ('" + id + "', 'ann', 'a <b> title', NULL, " + createdAt + ", " + createdAt +
                ", 'holiday & sea.png', 'image/png')");
  }

  ScratchFolder folder_;
  tavo::test::CatalogueSchema schema_{tavo::test::testDatabaseUrl(), "requeue"};
  RedisServer redis_{folder_, "secret"};
  RedisConnection connection_ = redis_.connect();
};

std::string taskOf(const std::string& id, const std::string& createdAt) {
  return R"({"id":")" + id + R"(","Title":"a \u003cb\u003e title","Description":"","CreatedAt":")" + createdAt +
         R"(","OriginalName":"holiday \u0026 sea.png","mime_type":"image/png"})";
}

TEST_F(Requeue, PushesATaskForEveryOldRowWithItsSourceAndWithoutAllItsSizes) {
  struct Row {
    const char* id;
    bool source;
    std::vector<const char*> sizes;  // the suffixes in the target folder
    const char* createdAt;
  };
  const char* old = "'2020-01-02 03:04:05.123456+00'";
  const Row rows[] = {
      {"OldNon", true, {}, old},                                   // queued
      {"OldOne", true, {"_s"}, "'2020-01-02 03:04:06+00'"},        // queued: _l is missing
      {"OldAll", true, {"_s", "_l"}, old},                         // processed
      {"OldGon", false, {}, old},                                  // nothing to process from
      {"OldGnS", false, {"_s"}, old},                              // nor here
      {"YngNon", true, {}, "now() - interval '1 minute'"},         // may still be on its way
      {"InQueu", true, {}, old},                                   // its task waits in the queue
      {"InWork", true, {"_l"}, old},                               // a worker holds its task
      {"NoTime", true, {}, "NULL"},                                // no age to compare
  };
  for (const Row& row : rows) {
    insert(row.id, row.createdAt);
    if (row.source) test::writeFile(folder_.file(std::string("source/") + row.id), "source bytes");
    for (const char* suffix : row.sizes) test::writeFile(folder_.file(std::string("target/") + row.id + suffix), "x");
  }
  // A link where the source should be is not a source.
  schema_.run("INSERT INTO images (id, owner, created_at) VALUES ('OldLnk', 'ann', " + std::string(old) + ")");
  std::filesystem::create_symlink(folder_.file("source/OldNon"), folder_.file("source/OldLnk"));
  const std::string queued = taskOf("InQueu", "2020-01-02T03:04:05.123456Z");
  ASSERT_TRUE(connection_.command({"RPUSH", "queue:images", queued}));
  ASSERT_TRUE(connection_.command({"RPUSH", "queue:images:processing:elsewhere", taskOf("InWork", "x")}));
  ASSERT_TRUE(connection_.command({"SADD", "queue:images:workers", "elsewhere"}));

  // A dry run names them and pushes nothing.
  ASSERT_EQ(run({"--older-than", "10m", "--dry-run"}), 0) << errors();
  EXPECT_THAT(output(), ::testing::StartsWith("would queue OldNon\nwould queue OldOne\n"));
  EXPECT_EQ(listOf(connection_, "queue:images"), std::vector<std::string>{queued});

  // In the local zone, as the upload writes it; oldest first.
  ASSERT_EQ(run({"--older-than", "10m"}, {{"TZ", "<+02>-2"}}), 0) << errors();
  EXPECT_EQ(listOf(connection_, "queue:images"),
            (std::vector<std::string>{queued, taskOf("OldNon", "2020-01-02T05:04:05.123456+02:00"),
                                      taskOf("OldOne", "2020-01-02T05:04:06+02:00")}));
  EXPECT_EQ(output(), "queued OldNon\nqueued OldOne\n"
                      "tavo-worker requeue: 8 rows older than 600 s, 2 tasks queued, 2 already waiting\n");

  // Run again, nothing more: their tasks are waiting now.
  ASSERT_EQ(run({"--older-than", "10m"}), 0) << errors();
  EXPECT_EQ(listOf(connection_, "queue:images").size(), 3u);
  EXPECT_THAT(output(), ::testing::HasSubstr(" 0 tasks queued, 4 already waiting\n"));

  // A bound under the young row's age takes it too.
  ASSERT_EQ(run({"--older-than", "30s"}), 0) << errors();
  EXPECT_EQ(listOf(connection_, "queue:images").size(), 4u);
  EXPECT_THAT(output(), ::testing::StartsWith("queued YngNon\n"));
}

TEST_F(Requeue, FailsWithoutPushingWhenItCannotDoItsWork) {
  insert("OldNon", "'2020-01-02 03:04:05+00'");
  test::writeFile(folder_.file("source/OldNon"), "source bytes");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"no age", {}, {}, 2, "--older-than is required"},
      {"an age without unit", {"--older-than", "10"}, {}, 2, "a number and a unit"},
      {"another driver", {"--older-than", "1m"}, {{"TAVO_DATABASE_TYPE", "mysql"}}, 1, "unknown database driver"},
      {"no database", {"--older-than", "1m"}, {{"TAVO_DATABASE_URL", "host=" + folder_.file("none") + " dbname=x"}},
       1, "database: "},
      {"no redis", {"--older-than", "1m"}, {{"TAVO_REDIS_ADDRESS", folder_.file("none.sock")}}, 1, "redis"},
      {"a wrong password", {"--older-than", "1m"}, {{"TAVO_REDIS_PASSWORD", "wrong"}}, 1, "AUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.arguments, c.environment), c.status);
    EXPECT_THAT(errors(), ::testing::HasSubstr(c.message));
    EXPECT_TRUE(listOf(connection_, "queue:images").empty());
  }
}

}  // namespace
}  // namespace tavo::worker
