#pragma once
// A child process for tests: started with its own environment and working directory, its
// standard output and error captured in files, ended when the object goes away and killed with
// the test binary should that crash. Also the temporary folders and files tests work in.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace tavo::test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv = {};           // argv[0]: the program's path, or a name to find in PATH
    std::map<std::string, std::string> env = {};  // the whole environment (nothing inherited)
    std::string workingDirectory = {};            // empty: the test's own
    std::string stdoutPath = {};                  // where standard output goes; empty: /dev/null
    std::string stderrPath = {};                  // the same path as stdoutPath: one file for both
    std::optional<rlim_t> openFileLimit = {};     // RLIMIT_NOFILE of the child; unset: inherited
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();  // kill()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + the signal for one that ended it), once the process has ended within
  // the time given; nullopt otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
  // Sends the signal unless the process has been reaped.
  void signal(int number);
  // SIGTERM, and SIGKILL when it has not ended within 5 s; reaps it.
  void kill();

  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// A fresh temporary directory, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in a folder inside it ("" for itself), dot files included, sorted.
  std::vector<std::string> list(const std::string& subfolder) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// Writes the file whole, making the folders above it first.
void writeFile(const std::string& path, const std::string& content);

// A name no other test process uses at the same time (for schemas, queues, channels): the
// prefix, the process id and a random number.
std::string uniqueName(std::string_view prefix);

// How often `part` stands in the text, the places not overlapping.
std::size_t occurrences(const std::string& text, const std::string& part);

// The value of an environment variable the test scripts must set; fails the test when unset.
std::string requiredEnv(const char* name);

}  // namespace tavo::test
