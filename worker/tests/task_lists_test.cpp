// The processing lists and leases against a real redis-server: a task is in the queue or in one
// worker's list, never in neither, and what a dead worker held goes back once, however many
// workers sweep at the same time.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "support.hpp"
#include "worker/task_lists.hpp"

namespace tavo::worker {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::ScratchFolder;

// Reads the whole list from head to tail; a key that does not exist reads as an empty list.
std::vector<std::string> listOf(RedisConnection& connection, const std::string& key) {
  auto reply = connection.command({"LRANGE", key, "0", "-1"});
  EXPECT_TRUE(reply);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < (*reply)->elements; ++i) items.emplace_back((*reply)->element[i]->str);
  return items;
}

// Member order matters: the server needs the folder and the connection needs the server, and
// destruction runs in reverse. The two TaskLists share one queue and differ only in worker name,
// so a single connection can play both workers.
class TaskListsTest : public ::testing::Test {
 protected:
  // Appends at the tail while take removes from the head, so tasks are taken in the order they
  // were pushed.
  void push(const std::string& task) { ASSERT_TRUE(redis_.command({"RPUSH", "queue:images", task})); }
  std::vector<std::string> queue() { return listOf(redis_, "queue:images"); }

  ScratchFolder folder_;
  RedisServer server_{folder_, ""};
  RedisConnection redis_ = server_.connect();
  const TaskLists alive_{"queue:images", "alive", {3, "results"}};
  const TaskLists dead_{"queue:images", "dead", {3, "results"}};
};

TEST_F(TaskListsTest, ATakenTaskStaysInTheProcessingListUntilReleased) {
  for (const char* task : {"a", "b", "a"}) push(task);
  EXPECT_EQ(alive_.take(redis_, 10ms).value(), std::optional<std::string>("a"));
  EXPECT_EQ(alive_.take(redis_, 10ms).value(), std::optional<std::string>("b"));
  EXPECT_EQ(alive_.take(redis_, 10ms).value(), std::optional<std::string>("a"));
  // An empty queue is not an error: after the wait the call succeeds with no task.
  EXPECT_EQ(alive_.take(redis_, 10ms).value(), std::nullopt);
  EXPECT_EQ(listOf(redis_, "queue:images:processing:alive"), (std::vector<std::string>{"a", "b", "a"}));
  // Removes the copy nearest the head, so a, b, a becomes b, a. Equal messages are therefore
  // released one at a time.
  ASSERT_TRUE(alive_.release(redis_, "a", std::nullopt));  // one copy, not both
  EXPECT_EQ(listOf(redis_, "queue:images:processing:alive"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(queue().empty());
}

TEST_F(TaskListsTest, ReclaimPutsBackOnlyWhatAWorkerWithoutALeaseHeld) {
  for (const char* task : {"t1", "t2", "t3", "later"}) push(task);
  ASSERT_TRUE(dead_.renewLease(redis_, 60s));
  ASSERT_TRUE(alive_.renewLease(redis_, 60s));
  // The dead worker takes t1 and t2 and the live one then takes t3, which leaves "later" as the
  // only queued task.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(dead_.take(redis_, 10ms).value());
  ASSERT_TRUE(alive_.take(redis_, 10ms).value());
  struct Step {
    const char* what;
    std::function<void()> before;
    std::size_t swept;
    std::vector<std::string> queue;
  };
  const Step steps[] = {
      {"both leases held", [] {}, 0, {"later"}},
      // The dead worker's tasks go to the head, in the order it took them, ahead of newer ones.
      {"dead lease gone", [&] { ASSERT_TRUE(redis_.command({"DEL", "queue:images:lease:dead"})); }, 2,
       {"t1", "t2", "later"}},
      {"swept twice", [] {}, 0, {"t1", "t2", "later"}},
  };
  // The steps build on each other's state, so their order matters: the last one sweeps what the
  // second has already put back and must find nothing more.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    EXPECT_EQ(alive_.sweep(redis_).value().requeued, step.swept);
    EXPECT_EQ(queue(), step.queue);
    // The sweeping worker's own task must stay where it is in each step.
    EXPECT_EQ(listOf(redis_, "queue:images:processing:alive"), std::vector<std::string>{"t3"});
  }
  // The dead worker is forgotten; the live one stays named.
  auto members = redis_.command({"SMEMBERS", "queue:images:workers"});
  ASSERT_TRUE(members);
  ASSERT_EQ((*members)->elements, 1u);
  EXPECT_EQ(std::string((*members)->element[0]->str), "alive");
}

TEST_F(TaskListsTest, AWorkerStartingUnderItsOwnNameTakesBackWhatItsEarlierLifeHeld) {
  push("left");
  ASSERT_TRUE(alive_.renewLease(redis_, 60s));
  ASSERT_TRUE(alive_.take(redis_, 10ms).value());
  // The earlier life's lease still runs, but only this process has the name now.
  EXPECT_EQ(alive_.reclaim(redis_, "alive", Holder::leaseLapsed).value().requeued, 0u);
  // With leaseLapsed the running lease protects the list, so nothing moved above. With earlierLife
  // the lease is disregarded, which is right only when the caller itself now owns that name.
  EXPECT_EQ(alive_.reclaim(redis_, "alive", Holder::earlierLife).value().requeued, 1u);
  EXPECT_EQ(queue(), std::vector<std::string>{"left"});
}

TEST_F(TaskListsTest, AStoppingWorkerEndsItsLeaseAndPutsBackWhatItStillHolds) {
  push("unconfirmed");
  ASSERT_TRUE(alive_.renewLease(redis_, 60s));
  ASSERT_TRUE(alive_.take(redis_, 10ms).value());
  // The result counts the tasks put back. The lease key must be gone as well, although its 60
  // seconds have not passed.
  EXPECT_EQ(alive_.endLease(redis_).value(), 1u);
  EXPECT_EQ(queue(), std::vector<std::string>{"unconfirmed"});
  EXPECT_EQ((*redis_.command({"EXISTS", "queue:images:lease:alive"}))->integer, 0);
}

TEST_F(TaskListsTest, ManyWorkersSweepingAtOnceReturnEachTaskOnce) {
  constexpr int tasks = 500;
  // Builds a dead worker's state directly: a filled processing list and a name in the workers set,
  // but no lease key. Sweepers find the list through that set.
  std::vector<std::string> args{"RPUSH", "queue:images:processing:dead"};
  for (int i = 0; i < tasks; ++i) args.push_back("task" + std::to_string(i));
  // The views point into args, which must stay alive and unchanged during the call.
  ASSERT_TRUE(redis_.command(std::vector<std::string_view>(args.begin(), args.end())));
  ASSERT_TRUE(redis_.command({"SADD", "queue:images:workers", "dead"}));

  std::vector<std::size_t> swept(8);
  std::vector<std::thread> sweepers;
  for (std::size_t i = 0; i < swept.size(); ++i) {
    // The index is captured by value because the loop variable moves on. Each thread adds only to
    // its own element of swept, so no lock is needed.
    sweepers.emplace_back([&, i] {
      // One connection per thread, since a hiredis connection must not be used by several threads
      // at once.
      RedisConnection connection = server_.connect();
      const TaskLists lists("queue:images", "sweeper" + std::to_string(i), {3, "results"});
      for (int round = 0; round < 5; ++round) {
        auto moved = lists.sweep(connection);
        if (moved) swept[i] += moved->requeued;
      }
    });
  }
  for (std::thread& sweeper : sweepers) sweeper.join();
  std::size_t total = 0;
  for (std::size_t n : swept) total += n;
  // The counts must add up to 500 across all sweepers. The queue is then checked for 500 entries,
  // 500 of them distinct, so a task moved twice or lost would show.
  EXPECT_EQ(total, static_cast<std::size_t>(tasks));
  const std::vector<std::string> back = queue();
  EXPECT_EQ(back.size(), static_cast<std::size_t>(tasks));
  EXPECT_EQ(std::set<std::string>(back.begin(), back.end()).size(), static_cast<std::size_t>(tasks));
  EXPECT_EQ(back.front(), "task0");
}

}  // namespace
}  // namespace tavo::worker
