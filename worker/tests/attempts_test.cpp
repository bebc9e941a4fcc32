// Tasks whose workers keep dying on them, against a real redis-server: each death counts against
// the task's image id, and once the count reaches the limit the task is answered with the
// failure result a failed image gets and dropped, once, however many workers sweep at the same
// time; an answered task forgets its count, and an orderly stop counts nothing.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "worker/task_lists.hpp"

namespace tavo::worker {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::ScratchFolder;
using test::Subscriber;
using test::task;

// What a failed image publishes, byte for byte.
std::string failure(const std::string& id) {
  return R"({"id":")" + id + R"(","success":false,"errors":["the image cannot be processed"]})";
}

constexpr const char* endOfMessages = "end of messages";

class Attempts : public ::testing::Test {
 protected:
  std::vector<std::string> list(const std::string& key) {
    auto reply = redis_.command({"LRANGE", key, "0", "-1"});
    EXPECT_TRUE(reply);
    std::vector<std::string> items;
    for (std::size_t i = 0; reply && i < (*reply)->elements; ++i)
      items.emplace_back((*reply)->element[i]->str, (*reply)->element[i]->len);
    return items;
  }

  // The attempts hash whole.
  std::map<std::string, std::string> counts() {
    auto reply = redis_.command({"HGETALL", "queue:images:attempts"});
    EXPECT_TRUE(reply);
    std::map<std::string, std::string> fields;
    for (std::size_t i = 0; reply && i + 1 < (*reply)->elements; i += 2)
      fields[(*reply)->element[i]->str] = (*reply)->element[i + 1]->str;
    return fields;
  }

  // Every message published on "results" so far, in order: the test's own last message marks
  // the end, since everything a script published was out before its reply.
  std::vector<std::string> published() {
    EXPECT_TRUE(redis_.command({"PUBLISH", "results", endOfMessages}));
    std::vector<std::string> messages;
    for (std::string message; (message = results_.nextMessage()) != endOfMessages && !message.empty();)
      messages.push_back(message);
    return messages;
  }

  // A dead worker's list holding these tasks, the worker still named in the set.
  void deadHolding(const std::vector<std::string>& tasks) {
    std::vector<std::string> args{"RPUSH", "queue:images:processing:dead"};
    args.insert(args.end(), tasks.begin(), tasks.end());
    ASSERT_TRUE(redis_.command(std::vector<std::string_view>(args.begin(), args.end())));
    ASSERT_TRUE(redis_.command({"SADD", "queue:images:workers", "dead"}));
  }

  ScratchFolder folder_;
  RedisServer server_{folder_, ""};
  RedisConnection redis_ = server_.connect();
  Subscriber results_{server_, "results"};
};

TEST_F(Attempts, EachDeathCountsUntilTheLimitGivesTheTaskUp) {
  struct Case {
    const char* what;
    std::uint64_t maxAttempts;
    Holder holder;
    std::string message;
    std::optional<std::string> countBefore;  // of "PoiAAA"
    bool leaseHeld;
    bool givenUp;                           // else: put back, unless the lease is held
    std::optional<std::string> countAfter;  // of "PoiAAA"
  };
  const Case cases[] = {
      {"the first death", 3, Holder::leaseLapsed, task("PoiAAA"), std::nullopt, false, false, "1"},
      {"the second death", 3, Holder::leaseLapsed, task("PoiAAA"), "1", false, false, "2"},
      {"the third death of three", 3, Holder::leaseLapsed, task("PoiAAA"), "2", false, true, std::nullopt},
      {"one attempt only", 1, Holder::leaseLapsed, task("PoiAAA"), std::nullopt, false, true, std::nullopt},
      {"a count above a lowered limit", 2, Holder::leaseLapsed, task("PoiAAA"), "7", false, true, std::nullopt},
      {"a limit of 0 is 1", 0, Holder::leaseLapsed, task("PoiAAA"), std::nullopt, false, true, std::nullopt},
      {"a live holder: nothing moves", 3, Holder::leaseLapsed, task("PoiAAA"), "2", true, false, "2"},
      {"an earlier life died too", 3, Holder::earlierLife, task("PoiAAA"), "2", true, true, std::nullopt},
      {"an orderly stop is no death", 3, Holder::stopped, task("PoiAAA"), "2", false, false, "2"},
      {"the id under a key in other letters", 3, Holder::leaseLapsed, R"({"ID":"PoiAAA"})", "2", false, true,
       std::nullopt},
      {"a task without an id is never counted", 1, Holder::leaseLapsed, "not a task", std::nullopt, false, false,
       std::nullopt},
      // Not an image id: answered at once by whoever takes it, counted all the same.
      {"an id that is no image id", 3, Holder::leaseLapsed, task("../x"), std::nullopt, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(redis_.command({"DEL", "queue:images", "queue:images:processing:dead", "queue:images:attempts",
                                "queue:images:lease:dead", "queue:images:workers"}));
    deadHolding({c.message});
    if (c.countBefore) {
      ASSERT_TRUE(redis_.command({"HSET", "queue:images:attempts", "PoiAAA", *c.countBefore}));
    }
    if (c.leaseHeld) {
      ASSERT_TRUE(redis_.command({"SET", "queue:images:lease:dead", "dead"}));
    }
    const TaskLists dead("queue:images", "dead", {c.maxAttempts, "results"});

    const Reclaimed reclaimed = dead.reclaim(redis_, "dead", c.holder).value();
    const bool moved = !c.leaseHeld || c.holder != Holder::leaseLapsed;
    const bool back = moved && !c.givenUp;
    EXPECT_EQ(reclaimed.requeued, back ? 1u : 0u);
    EXPECT_EQ(list("queue:images"), back ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_EQ(list("queue:images:processing:dead"),
              moved ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    EXPECT_EQ(reclaimed.givenUp, c.givenUp ? std::vector<std::string>{"PoiAAA"} : std::vector<std::string>{});
    EXPECT_EQ(published(), c.givenUp ? std::vector<std::string>{failure("PoiAAA")} : std::vector<std::string>{});
    std::map<std::string, std::string> expected;
    if (c.countAfter) expected["PoiAAA"] = *c.countAfter;
    if (c.message == task("../x")) expected["../x"] = "1";
    EXPECT_EQ(counts(), expected);
  }
}

TEST_F(Attempts, ATaskPutBackRepeatedlyEndsWithOneFailureAndNothingLeft) {
  const TaskLists dead("queue:images", "dead", {3, "results"});
  const TaskLists alive("queue:images", "alive", {3, "results"});
  ASSERT_TRUE(redis_.command({"RPUSH", "queue:images", task("PoiAAA")}));
  ASSERT_TRUE(alive.renewLease(redis_, 60s));
  struct Round {
    std::size_t requeued;
    std::vector<std::string> givenUp;
    std::vector<std::string> queue;
  };
  const Round rounds[] = {
      {1, {}, {task("PoiAAA")}},
      {1, {}, {task("PoiAAA")}},
      {0, {"PoiAAA"}, {}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.requeued);
    // A worker takes the task and dies on it: its lease runs out with the task in its list.
    ASSERT_TRUE(dead.renewLease(redis_, 60s));
    ASSERT_EQ(dead.take(redis_, 10ms).value(), std::optional<std::string>(task("PoiAAA")));
    ASSERT_TRUE(redis_.command({"DEL", dead.leaseKey()}));
    const Reclaimed swept = alive.sweep(redis_).value();
    EXPECT_EQ(swept.requeued, round.requeued);
    EXPECT_EQ(swept.givenUp, round.givenUp);
    EXPECT_EQ(list("queue:images"), round.queue);
  }
  EXPECT_EQ(published(), std::vector<std::string>{failure("PoiAAA")});
  // Nowhere: not queued, not held, not counted, and the dead worker forgotten.
  auto keys = redis_.command({"KEYS", "*"});
  ASSERT_TRUE(keys);
  std::set<std::string> left;
  for (std::size_t i = 0; i < (*keys)->elements; ++i) left.insert((*keys)->element[i]->str);
  EXPECT_EQ(left, (std::set<std::string>{"queue:images:lease:alive", "queue:images:workers"}));
  EXPECT_EQ(list("queue:images:processing:alive"), std::vector<std::string>{});
  // A sweep later finds nothing more to give up.
  EXPECT_EQ(alive.sweep(redis_).value().givenUp, std::vector<std::string>{});
  EXPECT_EQ(published(), std::vector<std::string>{});
}

TEST_F(Attempts, AnAnsweredTaskForgetsItsCount) {
  const TaskLists dead("queue:images", "dead", {2, "results"});
  const TaskLists alive("queue:images", "alive", {2, "results"});
  ASSERT_TRUE(redis_.command({"HSET", "queue:images:attempts", "OthAAA", "1"}));
  deadHolding({task("PoiAAA")});
  EXPECT_EQ(alive.sweep(redis_).value().requeued, 1u);
  EXPECT_EQ(counts(), (std::map<std::string, std::string>{{"OthAAA", "1"}, {"PoiAAA", "1"}}));

  // A live worker takes it and answers it: the count goes, another image's stays.
  ASSERT_EQ(alive.take(redis_, 10ms).value(), std::optional<std::string>(task("PoiAAA")));
  ASSERT_TRUE(alive.release(redis_, task("PoiAAA"), "PoiAAA"));
  EXPECT_EQ(counts(), (std::map<std::string, std::string>{{"OthAAA", "1"}}));
  EXPECT_EQ(list("queue:images:processing:alive"), std::vector<std::string>{});

  // Queued again (requeue), it has its attempts afresh: one death of two puts it back.
  deadHolding({task("PoiAAA")});
  EXPECT_EQ(alive.sweep(redis_).value().requeued, 1u);
  EXPECT_EQ(published(), std::vector<std::string>{});
}

TEST_F(Attempts, TwoCopiesOfOneTaskCountOneDeathAndAreGivenUpTogether) {
  const TaskLists alive("queue:images", "alive", {2, "results"});
  deadHolding({task("PoiAAA"), task("PoiAAA")});
  Reclaimed swept = alive.sweep(redis_).value();
  EXPECT_EQ(swept.requeued, 2u);
  EXPECT_EQ(counts(), (std::map<std::string, std::string>{{"PoiAAA", "1"}}));

  ASSERT_TRUE(redis_.command({"DEL", "queue:images"}));
  deadHolding({task("PoiAAA"), task("PoiAAA")});
  swept = alive.sweep(redis_).value();
  EXPECT_EQ(swept.requeued, 0u);
  EXPECT_EQ(swept.givenUp, std::vector<std::string>{"PoiAAA"});
  EXPECT_EQ(published(), std::vector<std::string>{failure("PoiAAA")});
  EXPECT_EQ(list("queue:images"), std::vector<std::string>{});
  EXPECT_EQ(counts(), (std::map<std::string, std::string>{}));
}

TEST_F(Attempts, SweepersRacingGiveEachTaskUpOnce) {
  // Half the tasks are on their last attempt, half on their first.
  constexpr int tasks = 200;
  std::vector<std::string> held;
  std::set<std::string> last, first;
  for (int i = 0; i < tasks; ++i) {
    const std::string id = "R" + std::string(1, static_cast<char>('A' + i / 26 % 26)) +
                           std::string(1, static_cast<char>('A' + i % 26)) + "AAA";
    held.push_back(task(id));
    if (i % 2 == 0) {
      last.insert(id);
      ASSERT_TRUE(redis_.command({"HSET", "queue:images:attempts", id, "2"}));
    } else {
      first.insert(task(id));
    }
  }
  deadHolding(held);

  std::vector<Reclaimed> swept(8);
  std::vector<std::thread> sweepers;
  for (std::size_t i = 0; i < swept.size(); ++i) {
    sweepers.emplace_back([&, i] {
      RedisConnection connection = server_.connect();
      const TaskLists lists("queue:images", "sweeper" + std::to_string(i), {3, "results"});
      for (int round = 0; round < 5; ++round) {
        auto reclaimed = lists.sweep(connection);
        if (!reclaimed) continue;
        swept[i].requeued += reclaimed->requeued;
        swept[i].givenUp.insert(swept[i].givenUp.end(), reclaimed->givenUp.begin(), reclaimed->givenUp.end());
      }
    });
  }
  for (std::thread& sweeper : sweepers) sweeper.join();

  std::size_t requeued = 0;
  std::multiset<std::string> givenUp;
  for (const Reclaimed& one : swept) {
    requeued += one.requeued;
    givenUp.insert(one.givenUp.begin(), one.givenUp.end());
  }
  EXPECT_EQ(requeued, first.size());
  EXPECT_EQ(givenUp, std::multiset<std::string>(last.begin(), last.end()));
  std::multiset<std::string> expected;
  for (const std::string& id : last) expected.insert(failure(id));
  const std::vector<std::string> messages = published();
  EXPECT_EQ(std::multiset<std::string>(messages.begin(), messages.end()), expected);
  const std::vector<std::string> queue = list("queue:images");
  EXPECT_EQ(std::multiset<std::string>(queue.begin(), queue.end()),
            std::multiset<std::string>(first.begin(), first.end()));
  std::map<std::string, std::string> once;
  for (const std::string& message : first) once[message.substr(7, 6)] = "1";
  EXPECT_EQ(counts(), once);
}

}  // namespace
}  // namespace tavo::worker
