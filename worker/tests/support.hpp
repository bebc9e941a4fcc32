#pragma once
// What the worker's tests stand on: the shared test support (scratch folders, child processes, a
// real redis-server, here on a Unix socket), the worker's own Redis client on it, and test images
// made with libvips.

#include <map>
#include <string>
#include <vector>

#include <vips/vips8>

#include "support/process.hpp"
#include "support/redis.hpp"
#include "worker/redis_connection.hpp"

namespace tavo::worker::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
using ScratchFolder = tavo::test::TempDir;
using tavo::test::readFile;
using tavo::test::writeFile;

// A program with exactly `environment`, its output in the files given; ended with the test.
class ChildProcess : public tavo::test::ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment, std::string stdoutPath,
               std::string stderrPath)
      : tavo::test::ChildProcess(Options{.argv = std::move(argv),
                                         .env = std::move(environment),
                                         .stdoutPath = std::move(stdoutPath),
                                         .stderrPath = std::move(stderrPath)}) {}
};

// redis-server with persistence off, listening only on a Unix socket in `folder`, requiring
// `password` when it is not empty.
class RedisServer {
 public:
  RedisServer(const ScratchFolder& folder, const std::string& password);

  const std::string& socketPath() const { return server_.socketPath(); }
  // A connection of the worker's own client.
  RedisConnection connect() const;

 private:
  tavo::test::RedisServer server_;
  std::string password_;
};

// A subscription to one channel; nextMessage waits (at most 30 s, then fails the test).
class Subscriber {
 public:
  Subscriber(const RedisServer& server, const std::string& channel);
  std::string nextMessage();

 private:
  RedisConnection connection_;
};

// An sRGB image whose pixels all differ, with an alpha band when `bands` is 4.
vips::VImage gradient(int width, int height, int bands = 3);

// The task message for `id` as the frontend writes it, and the result of its success.
std::string task(const std::string& id);
std::string success(const std::string& id);

}  // namespace tavo::worker::test
