#pragma once
// A child process for tests: started with its own environment and working directory, its
// standard output and error captured in files, killed when the object goes away.

#include <chrono>
#include <map>
#include <optional>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace tavo::test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;              // argv[0] is the program path
    std::map<std::string, std::string> env;     // the whole environment (nothing inherited)
    std::string workingDirectory;               // empty: the test's own
    std::string outputDirectory;                // where stdout.txt and stderr.txt go
    std::optional<rlim_t> openFileLimit = {};   // RLIMIT_NOFILE of the child; unset: inherited
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, once the process has ended within the time given; nullopt otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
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

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// How often `part` stands in the text, the places not overlapping.
std::size_t occurrences(const std::string& text, const std::string& part);

// The value of an environment variable the test scripts must set; fails the test when unset.
std::string requiredEnv(const char* name);

}  // namespace tavo::test
