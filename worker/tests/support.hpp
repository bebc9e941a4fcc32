#pragma once
// What the worker's tests stand on: scratch folders, a real redis-server on a Unix socket, the
// real tavo-worker binary as a child process, and test images made with libvips.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "worker/redis_connection.hpp"

namespace tavo::worker::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the folder (dot files included), sorted.
  std::vector<std::string> list(const std::string& subfolder) const;

 private:
  std::string path_;
};

// A child process that is killed (SIGKILL) and reaped when the object goes away, and dies with
// the test binary should that crash.
class ChildProcess {
 public:
  // The environment is exactly `environment`; stdout and stderr go to the files given.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
               const std::string& stdoutPath, const std::string& stderrPath);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  void signal(int number);
  // The exit status once the process has ended within `limit`, nullopt when it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// redis-server with persistence off, listening only on a Unix socket in `folder`, requiring
// `password` when it is not empty.
class RedisServer {
 public:
  RedisServer(const ScratchFolder& folder, const std::string& password);

  const std::string& socketPath() const { return socketPath_; }
  RedisConnection connect() const;

 private:
  std::string socketPath_;
  std::string password_;
  std::optional<ChildProcess> process_;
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

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace tavo::worker::test
