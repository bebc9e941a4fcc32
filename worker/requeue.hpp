#pragma once
// `tavo-worker requeue`: tasks for the uploads that never got processed. A task that never reached
// the queue (Redis was away when the upload pushed it) leaves a row and a source file but no
// processed sizes, and nothing would ever look at it again. This pushes a task, the same message
// the upload pushes, for every row older than a bound whose source file is there and at least
// one of whose sizes is missing; rows whose task is still in the queue or held by a worker are
// left alone. A blocking tool: one libpq connection, one Redis connection.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "worker/redis_connection.hpp"
#include "worker/settings.hpp"

namespace tavo::worker {

struct RequeueOptions {
  std::chrono::seconds olderThan{0};
  bool dryRun = false;  // list what would be pushed, push nothing
};

// The arguments after "requeue": "--older-than <age>" (required) and "--dry-run".
Expected<RequeueOptions> parseRequeueArguments(const std::vector<std::string_view>& arguments);

// "90s", "10m", "2h", "7d": a positive whole number and its unit.
Expected<std::chrono::seconds> parseAge(std::string_view text);

// Whether the image wants processing: its source file is a regular file and at least one
// configured size is not in the target folder.
bool wantsProcessing(const core::Config& config, std::string_view id);

struct RequeueReport {
  std::size_t rows = 0;                // rows older than the bound
  std::vector<std::string> queued;     // ids pushed (or, in a dry run, that would be)
  std::vector<std::string> skipped;    // ids whose task is already waiting or being processed
  std::vector<std::string> unreadable; // ids of rows that cannot make a task message
};

// Runs the command against TAVO_DATABASE_URL and the worker's Redis. Writes one line per id
// pushed on standard output.
Expected<RequeueReport> requeue(const Settings& settings, const RedisEndpoint& endpoint, const RequeueOptions& options);

}  // namespace tavo::worker
