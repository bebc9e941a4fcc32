#pragma once
// build/tavo as a child process in a temporary working directory, for integration tests.
// The service always listens on 8080, so every test that uses this holds the port's lock.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_descriptor.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace tavo::test {

// Holds an exclusive lock on the port for as long as it lives, so test runs from several
// processes (CTest's own lock only covers one run) take turns instead of colliding. Every lock
// of the process shares one hold: a test that starts two instances on purpose already has it.
class PortLock {
 public:
  PortLock();

 private:
  std::shared_ptr<const FileDescriptor> held_;
};

class TavoServer {
 public:
  struct Options {
    // Added to (and overriding) the base environment: PATH, HOME, TAVO_DATABASE_TYPE=postgres,
    // and the test database and Redis when the test scripts provide them.
    std::map<std::string, std::string> env;
    // Removed from the environment after that.
    std::vector<std::string> unset;
    // The program to start; empty for build/tavo as the test scripts name it (TAVO_BINARY).
    std::string binary;
    // Copy the repository's templates/ and assets/ into the working directory.
    bool shippedFiles = true;
    // Wait until port 8080 accepts before returning.
    bool waitUntilListening = true;
    // The most descriptors the service may hold open (RLIMIT_NOFILE); unset: the test's own limit.
    std::optional<rlim_t> openFileLimit;
  };

  TavoServer();
  explicit TavoServer(Options options);
  ~TavoServer();

  const std::string& workdir() const { return dir_.path(); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  ChildProcess& process() { return *process_; }
  bool listening() const { return listening_; }

 private:
  PortLock lock_;
  TempDir dir_;
  TempDir output_;
  std::unique_ptr<ChildProcess> process_;
  bool listening_ = false;
};

// The environment every started service gets unless a test overrides it.
std::map<std::string, std::string> baseEnvironment();

}  // namespace tavo::test
