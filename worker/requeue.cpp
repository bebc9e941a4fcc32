/*
 * Finds images whose processing was lost and pushes their tasks again. requeue reads the rows that
 * are old enough from Postgres, gathers the ids of tasks already queued or held by workers from
 * Redis, then compares each row with the files on disk. A row that wants no processing is passed
 * over, one whose task is waiting is reported as skipped, and the others are encoded and pushed.
 * Rows that cannot make a task are reported without stopping the run, whereas a database or Redis
 * failure ends it.
 */
#include "worker/requeue.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <set>

#include "base/log.hpp"
#include "core/image_id.hpp"
#include "core/queue.hpp"
#include "worker/printable.hpp"
#include "worker/task_lists.hpp"
#include "worker/temporary_file.hpp"

namespace tavo::worker {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds ioTimeout = 10s;

// In UTC with a "Z", for parseRfc3339; the local zone is put on afterwards, as the upload does.
constexpr const char* selectRows =
    "SELECT id, coalesce(title, ''), coalesce(description, ''),"
    " to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'),"
    " coalesce(original_name, ''), coalesce(type, '')"
    " FROM images WHERE created_at < now() - make_interval(secs => $1::bigint) ORDER BY created_at, id";

// A connection that failed to open needs PQfinish as well, so the owner is set up before its
// status is looked at.
struct ConnectionDeleter {
  void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};

// libpq ends its messages with a newline and may spread them over several lines; the inner breaks
// become spaces.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// The offset of the local zone at that instant, as the upload's own clock would have given it.
std::int32_t localOffset(std::chrono::sys_seconds at) {
  const std::time_t time = static_cast<std::time_t>(at.time_since_epoch().count());
  std::tm fields{};
  if (::localtime_r(&time, &fields) == nullptr) return 0;
  // Seconds east of UTC, daylight saving included: in a zone one hour ahead in winter and two in
  // summer, a January row gets 3600 and a July row 7200.
  return static_cast<std::int32_t>(fields.tm_gmtoff);
}

// Only ENOENT counts as missing. Any other error, such as a folder that may not be searched,
// counts as present, so that a permission problem does not queue the whole catalogue again. lstat
// makes a dangling link count as present too.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// The ids of every task in the list.
Expected<void> collectIds(RedisConnection& connection, const std::string& key, std::set<std::string>& ids) {
  // 0 to -1 is the whole list. A key that does not exist reads as an empty list, so an idle worker
  // adds nothing and is no error.
  auto reply = connection.command({"LRANGE", key, "0", "-1"});
  if (!reply) return reply.error();
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY) return makeError("LRANGE: unexpected reply");
  for (std::size_t i = 0; i < r.elements; ++i) {
    if (r.element[i]->type != REDIS_REPLY_STRING) continue;
    auto id = core::decodeTaskId(std::string_view(r.element[i]->str, r.element[i]->len));
    // An entry that yields no id cannot be matched to a row, so it is passed over; an id found in
    // several lists is kept once.
    if (id) ids.insert(std::move(*id));
  }
  return {};
}

// Ids in the queue and in every worker's processing list.
Expected<std::set<std::string>> waitingIds(RedisConnection& connection, const TaskLists& lists) {
  std::set<std::string> ids;
  // The queue is read before the processing lists: a task that a worker takes between the two
  // reads has then been seen already. In the reverse order it could slip past both.
  if (auto queued = collectIds(connection, lists.queueKey(), ids); !queued) return queued.error();
  auto workers = connection.command({"SMEMBERS", lists.workersKey()});
  if (!workers) return workers.error();
  for (std::size_t i = 0; i < (*workers)->elements; ++i) {
    const redisReply& name = *(*workers)->element[i];
    if (name.type != REDIS_REPLY_STRING) continue;
    auto held = collectIds(connection, lists.processingKeyOf(std::string_view(name.str, name.len)), ids);
    // A partial set is not returned, because requeue would take the ids missing from it for lost
    // tasks and push them a second time.
    if (!held) return held.error();
  }
  return ids;
}

}  // namespace

Expected<std::chrono::seconds> parseAge(std::string_view text) {
  if (text.size() < 2) return makeError("age \"" + std::string(text) + "\": a number and a unit (s, m, h, d)");
  std::int64_t value = 0;
  // Leaves out the unit letter. The number must reach exactly this far, so "10m" gives 10, while
  // "1.5h" stops at the dot and is refused.
  const char* end = text.data() + text.size() - 1;
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: break;
  }
  // Up to a hundred years: far enough for any catalogue, and no overflow in seconds.
  constexpr std::int64_t maxSeconds = 100LL * 366 * 86400;
  // Dividing the bound keeps value * unit from overflowing: for days it is 3162240000 / 86400 =
  // 36600, so "36600d" passes and "36601d" does not. The test for unit 0 has to stand before the
  // division.
  if (ec != std::errc() || stop != end || unit == 0 || value <= 0 || value > maxSeconds / unit) {
    return makeError("age \"" + std::string(text) + "\": a number and a unit (s, m, h, d)");
  }
  return std::chrono::seconds(value * unit);
}

Expected<RequeueOptions> parseRequeueArguments(const std::vector<std::string_view>& arguments) {
  RequeueOptions options;
  bool haveAge = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    std::optional<std::string_view> age;
    if (argument == "--older-than") {
      if (i + 1 == arguments.size()) return makeError("--older-than needs an age (10m)");
      // Takes the next argument whatever it looks like; in "--older-than --dry-run" the second
      // word goes to parseAge, which refuses it.
      age = arguments[++i];
    } else if (argument.starts_with("--older-than=")) {
      age = argument.substr(std::string_view("--older-than=").size());
    } else if (argument == "--dry-run") {
      options.dryRun = true;
      continue;
    } else {
      return makeError("unknown argument \"" + std::string(argument) + "\"");
    }
    auto parsed = parseAge(*age);
    if (!parsed) return parsed.error();
    // When the option is repeated, the last age wins, though each one has to parse.
    options.olderThan = *parsed;
    haveAge = true;
  }
  if (!haveAge) return makeError("--older-than is required (tavo-worker requeue --older-than 10m)");
  return options;
}

bool wantsProcessing(const core::Config& config, std::string_view id) {
  struct stat status {};
  // lstat, so a link does not count as a source: processImage opens with O_NOFOLLOW and would
  // refuse it, and the task would fail.
  if (::lstat(joinPath(config.SourceFolder, id).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  for (const core::SizeDefinition& size : config.Sizes)
    if (!exists(joinPath(config.TargetFolder, std::string(id) + size.Suffix))) return true;
  return false;
}

Expected<RequeueReport> requeue(const Settings& settings, const RedisEndpoint& endpoint,
                                const RequeueOptions& options) {
  const core::Config& config = settings.config;
  // The service's own rule: only this driver is known, and an empty name is none.
  if (config.Database.Format != "postgres") {
    return makeError("unknown database driver \"" + config.Database.Format + "\" (TAVO_DATABASE_TYPE)");
  }
  // libpq returns null only when it is out of memory; other failures come back as a connection
  // object that holds the message.
  std::unique_ptr<PGconn, ConnectionDeleter> database(PQconnectdb(config.Database.Url.c_str()));
  if (!database || PQstatus(database.get()) != CONNECTION_OK) {
    return makeError("database: " + oneLine(database ? PQerrorMessage(database.get()) : "out of memory"));
  }
  const std::string seconds = std::to_string(options.olderThan.count());
  // Points into seconds, which has to outlive the query call. The age travels as a text parameter
  // that the SQL casts to bigint.
  const char* values[] = {seconds.c_str()};
  std::unique_ptr<PGresult, ResultDeleter> rows(
      PQexecParams(database.get(), selectRows, 1, nullptr, values, nullptr, nullptr, 0));
  if (!rows || PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
    return makeError("database: " + oneLine(PQerrorMessage(database.get())));
  }

  auto redis = RedisConnection::open(endpoint, config.Redis.Password, ioTimeout);
  if (!redis) return redis.error();
  const TaskLists lists(core::queueKey(config), settings.name, {settings.maxAttempts, config.ResultChannel});
  // Read before the loop looks at any file. The other way round, a task that wrote its sizes and
  // left the lists in between would seem both unfinished and not waiting, and be pushed again.
  auto waiting = waitingIds(*redis, lists);
  if (!waiting) return makeError("redis: " + waiting.error().message);

  RequeueReport report;
  report.rows = static_cast<std::size_t>(PQntuples(rows.get()));
  for (int row = 0; row < PQntuples(rows.get()); ++row) {
    auto cell = [&](int column) { return std::string(PQgetvalue(rows.get(), row, column)); };
    // The columns follow the order of selectRows. The creation time, column 3, stays empty until
    // it has been parsed below.
    core::Image image{cell(0), cell(1), cell(2), {}, cell(4), cell(5)};
    // A crafted id must not name a path outside the folders.
    if (!core::isImageId(image.Id) || !wantsProcessing(config, image.Id)) continue;
    if (waiting->contains(image.Id)) {
      report.skipped.push_back(image.Id);
      continue;
    }
    auto created = parseRfc3339(cell(3));
    if (!created) {
      report.unreadable.push_back(image.Id);
      continue;
    }
    // Only the offset changes; the instant stays the one the row holds.
    created->offsetSeconds = localOffset(created->seconds);
    image.CreatedAt = *created;
    auto task = core::encodeTask(image);
    if (!task) {
      report.unreadable.push_back(image.Id);
      continue;
    }
    // A dry run skips nothing but the push, so its report passes through the same checks and
    // encoding as a real one.
    if (!options.dryRun) {
      auto pushed = redis->command({"RPUSH", lists.queueKey(), *task});
      // Ids pushed before the failure stay in the queue and have been printed already; a later run
      // finds them waiting, or processed, and does not push them twice.
      if (!pushed) return makeError("redis: RPUSH " + lists.queueKey() + ": " + pushed.error().message);
    }
    report.queued.push_back(image.Id);
    log::out((options.dryRun ? "would queue " : "queued ") + image.Id + "\n");
  }
  return report;
}

}  // namespace tavo::worker
