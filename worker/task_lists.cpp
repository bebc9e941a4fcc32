#include "worker/task_lists.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/queue.hpp"
#include "worker/processor.hpp"

namespace tavo::worker {
namespace {

// KEYS: lease, processing list, queue, set of workers, attempts. ARGV: the worker's name, "1" to
// ignore the lease, "1" to count the attempts, the most attempts, the result channel, then for
// each task the worker was seen to hold: the task, its image id, its failure result. One script
// run, so that the lease check, the counts and the moves are one step for the server: two workers
// sweeping at once cannot both put a task back or both give it up, and a worker cannot renew its
// lease between the check and the moves. Oldest task last into the head, so the queue gets them
// back in the order they were taken, before everything that came since. A task not among those
// seen (it came in since) or without an id goes back uncounted; two copies of one id count once.
constexpr std::string_view reclaimScript = R"(
if ARGV[2] ~= '1' and redis.call('EXISTS', KEYS[1]) == 1 then return {-1} end
local known = {}
for i = 6, #ARGV - 2, 3 do known[ARGV[i]] = i end
local reply, moved, givenUp = {0}, 0, {}
while true do
  local task = redis.call('RPOP', KEYS[2])
  if not task then break end
  local at = ARGV[3] == '1' and known[task]
  local id = at and ARGV[at + 1]
  if id and givenUp[id] == nil then
    givenUp[id] = redis.call('HINCRBY', KEYS[5], id, 1) >= tonumber(ARGV[4])
    if givenUp[id] then
      redis.call('HDEL', KEYS[5], id)
      redis.call('PUBLISH', ARGV[5], ARGV[at + 2])
      reply[#reply + 1] = id
    end
  end
  if not (id and givenUp[id]) then
    redis.call('LPUSH', KEYS[3], task)
    moved = moved + 1
  end
end
redis.call('SREM', KEYS[4], ARGV[1])
reply[1] = moved
return reply
)";

// KEYS: processing list, attempts. ARGV: the task, "1" when an id follows, the id.
constexpr std::string_view releaseScript = R"(
redis.call('LREM', KEYS[1], 1, ARGV[1])
if ARGV[2] == '1' then redis.call('HDEL', KEYS[2], ARGV[3]) end
return 0
)";

std::string seconds(std::chrono::milliseconds wait) {
  // 0 would wait for ever.
  const auto milliseconds = std::max<std::int64_t>(wait.count(), 1);
  return std::to_string(milliseconds / 1000) + "." + std::to_string(1000 + milliseconds % 1000).substr(1);
}

}  // namespace

TaskLists::TaskLists(std::string queueKey, std::string workerName, AttemptLimit limit)
    : queueKey_(std::move(queueKey)),
      workerName_(std::move(workerName)),
      processingKey_(processingKeyOf(workerName_)),
      leaseKey_(leaseKeyOf(workerName_)),
      workersKey_(queueKey_ + ":workers"),
      attemptsKey_(queueKey_ + ":attempts"),
      limit_(std::move(limit)) {
  // 0 would give up a task on its first put-back all the same, but say so.
  limit_.maxAttempts = std::max<std::uint64_t>(limit_.maxAttempts, 1);
}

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

Expected<void> TaskLists::release(RedisConnection& connection, std::string_view task,
                                  const std::optional<std::string>& id) const {
  auto reply = connection.command(
      {"EVAL", releaseScript, "2", processingKey_, attemptsKey_, task, id ? "1" : "0", id ? *id : ""});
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
  auto reclaimed = reclaim(connection, workerName_, Holder::stopped);
  if (!reclaimed) return reclaimed.error();
  return reclaimed->requeued;
}

Expected<Reclaimed> TaskLists::reclaim(RedisConnection& connection, std::string_view worker, Holder holder) const {
  const std::string lease = leaseKeyOf(worker);
  const std::string processing = processingKeyOf(worker);
  const bool counted = holder != Holder::stopped;
  // The ids are read here, by the decoder that takes them when the task is processed, so that a
  // count is kept under the id the worker answers for and clears.
  std::vector<std::string> seen;
  if (counted) {
    auto held = connection.command({"LRANGE", processing, "0", "-1"});
    if (!held) return held.error();
    const redisReply& r = **held;
    if (r.type != REDIS_REPLY_ARRAY) return makeError("LRANGE: unexpected reply");
    for (std::size_t i = 0; i < r.elements; ++i) {
      if (r.element[i]->type != REDIS_REPLY_STRING) continue;
      std::string task(r.element[i]->str, r.element[i]->len);
      auto id = core::decodeTaskId(task);
      if (!id) continue;
      seen.push_back(std::move(task));
      seen.push_back(*id);
      seen.push_back(core::encodeResult({*id, false, std::vector<std::string>{std::string(cannotBeProcessed)}}));
    }
  }
  const std::string maxAttempts = std::to_string(limit_.maxAttempts);
  const std::string_view ignoreLease = holder == Holder::leaseLapsed ? "0" : "1";
  std::vector<std::string_view> arguments{"EVAL", reclaimScript, "5", lease, processing, queueKey_, workersKey_};
  arguments.insert(arguments.end(),
                   {attemptsKey_, worker, ignoreLease, counted ? "1" : "0", maxAttempts, limit_.resultChannel});
  arguments.insert(arguments.end(), seen.begin(), seen.end());
  auto reply = connection.command(arguments);
  if (!reply) return reply.error();
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY || r.elements == 0 || r.element[0]->type != REDIS_REPLY_INTEGER)
    return makeError("EVAL: unexpected reply");
  Reclaimed reclaimed;
  if (r.element[0]->integer < 0) return reclaimed;  // the worker is alive
  reclaimed.requeued = static_cast<std::size_t>(r.element[0]->integer);
  for (std::size_t i = 1; i < r.elements; ++i)
    if (r.element[i]->type == REDIS_REPLY_STRING) reclaimed.givenUp.emplace_back(r.element[i]->str, r.element[i]->len);
  return reclaimed;
}

Expected<Reclaimed> TaskLists::sweep(RedisConnection& connection) const {
  auto reply = connection.command({"SMEMBERS", workersKey_});
  if (!reply) return reply.error();
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY) return makeError("SMEMBERS: unexpected reply");
  std::vector<std::string> workers;
  for (std::size_t i = 0; i < r.elements; ++i)
    if (r.element[i]->type == REDIS_REPLY_STRING) workers.emplace_back(r.element[i]->str, r.element[i]->len);
  Reclaimed total;
  for (const std::string& worker : workers) {
    if (worker == workerName_) continue;
    // The live ones are most of the set: their lists need not be read. The script checks again.
    auto leased = connection.command({"EXISTS", leaseKeyOf(worker)});
    if (!leased) return leased.error();
    if ((*leased)->type == REDIS_REPLY_INTEGER && (*leased)->integer == 1) continue;
    auto reclaimed = reclaim(connection, worker, Holder::leaseLapsed);
    if (!reclaimed) return reclaimed.error();
    total.requeued += reclaimed->requeued;
    for (std::string& id : reclaimed->givenUp) total.givenUp.push_back(std::move(id));
  }
  return total;
}

std::string defaultWorkerName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "worker-" + std::to_string(::getpid());
  return std::string(host) + "-" + std::to_string(::getpid());
}

}  // namespace tavo::worker
