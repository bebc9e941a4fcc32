#pragma once
// A real redis-server child process for the tests, in a scratch folder of its own.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavo::redis::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that nothing listened on a moment ago.
unsigned short freePort();

// Whether this machine can bind ::1.
bool hasIpv6Loopback();

class ServerProcess {
 public:
  // Starts redis-server with persistence off, its files and log in `folder`, and the extra
  // arguments. Returns once it accepts connections on `tcpPort` (when not 0) or else on
  // `socketPath`. Throws std::runtime_error, with the server's log, when it does not come up.
  ServerProcess(const std::filesystem::path& folder, std::vector<std::string> arguments,
                unsigned short tcpPort, std::filesystem::path socketPath = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();  // stop()

  // SIGKILL: the server vanishes without closing anything in an orderly way.
  void kill();
  // SIGTERM and wait for the exit.
  void stop();

 private:
  void signalAndReap(int signal);

  pid_t pid_ = -1;
};

}  // namespace tavo::redis::test
