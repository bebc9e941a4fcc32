#include "worker/task_lists.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tavo::worker {
namespace {

// KEYS: lease, processing list, queue, set of workers. ARGV: the worker's name, "1" to ignore the
// lease. One script run, so that the lease check and the moves are one step for the server: two
// workers sweeping at once cannot both put a task back, and a worker cannot renew its lease
// between the check and the moves. Oldest task last into the head, so the queue gets them back
// in the order they were taken, before everything that came since.
constexpr std::string_view reclaimScript = R"(
if ARGV[2] ~= '1' and redis.call('EXISTS', KEYS[1]) == 1 then return -1 end
local moved = 0
while redis.call('LMOVE', KEYS[2], KEYS[3], 'RIGHT', 'LEFT') do moved = moved + 1 end
redis.call('SREM', KEYS[4], ARGV[1])
return moved
)";

std::string seconds(std::chrono::milliseconds wait) {
  // 0 would wait for ever.
  const auto milliseconds = std::max<std::int64_t>(wait.count(), 1);
  return std::to_string(milliseconds / 1000) + "." + std::to_string(1000 + milliseconds % 1000).substr(1);
}

}  // namespace

TaskLists::TaskLists(std::string queueKey, std::string workerName)
    : queueKey_(std::move(queueKey)),
      workerName_(std::move(workerName)),
      processingKey_(processingKeyOf(workerName_)),
      leaseKey_(leaseKeyOf(workerName_)),
      workersKey_(queueKey_ + ":workers") {}

std::string TaskLists::processingKeyOf(std::string_view worker) const {
  return queueKey_ + ":processing:" + std::string(worker);
}

std::string TaskLists::leaseKeyOf(std::string_view worker) const { return queueKey_ + ":lease:" + std::string(worker); }

Expected<std::optional<std::string>> TaskLists::take(RedisConnection& connection,
                                                     std::chrono::milliseconds wait) const {
  auto reply = connection.command({"BLMOVE", queueKey_, processingKey_, "LEFT", "RIGHT", seconds(wait)});
  if (!reply) return reply.error();
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_NIL) return std::optional<std::string>();
  if (r.type != REDIS_REPLY_STRING) return makeError("BLMOVE: unexpected reply");
  return std::optional<std::string>(std::string(r.str, r.len));
}

Expected<void> TaskLists::release(RedisConnection& connection, std::string_view task) const {
  auto reply = connection.command({"LREM", processingKey_, "1", task});
  if (!reply) return reply.error();
  return {};
}

Expected<void> TaskLists::renewLease(RedisConnection& connection, std::chrono::milliseconds duration) const {
  // The set first: a lease whose name is missing from the set would let its tasks be overlooked
  // once it lapsed.
  auto named = connection.command({"SADD", workersKey_, workerName_});
  if (!named) return named.error();
  auto leased = connection.command({"SET", leaseKey_, workerName_, "PX", std::to_string(duration.count())});
  if (!leased) return leased.error();
  return {};
}

Expected<std::size_t> TaskLists::endLease(RedisConnection& connection) const {
  auto removed = connection.command({"DEL", leaseKey_});
  if (!removed) return removed.error();
  return reclaim(connection, workerName_, false);
}

Expected<std::size_t> TaskLists::reclaim(RedisConnection& connection, std::string_view worker,
                                         bool ignoreLease) const {
  const std::string lease = leaseKeyOf(worker);
  const std::string processing = processingKeyOf(worker);
  auto reply = connection.command(
      {"EVAL", reclaimScript, "4", lease, processing, queueKey_, workersKey_, worker, ignoreLease ? "1" : "0"});
  if (!reply) return reply.error();
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_INTEGER) return makeError("EVAL: unexpected reply");
  return r.integer < 0 ? std::size_t{0} : static_cast<std::size_t>(r.integer);
}

Expected<std::size_t> TaskLists::sweep(RedisConnection& connection) const {
  auto reply = connection.command({"SMEMBERS", workersKey_});
  if (!reply) return reply.error();
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY) return makeError("SMEMBERS: unexpected reply");
  std::vector<std::string> workers;
  for (std::size_t i = 0; i < r.elements; ++i)
    if (r.element[i]->type == REDIS_REPLY_STRING) workers.emplace_back(r.element[i]->str, r.element[i]->len);
  std::size_t moved = 0;
  for (const std::string& worker : workers) {
    if (worker == workerName_) continue;
    auto reclaimed = reclaim(connection, worker, false);
    if (!reclaimed) return reclaimed.error();
    moved += *reclaimed;
  }
  return moved;
}

std::string defaultWorkerName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "worker-" + std::to_string(::getpid());
  return std::string(host) + "-" + std::to_string(::getpid());
}

}  // namespace tavo::worker
