/*
 * Runs a real redis-server as a child process for tests and finds the folder and port it needs.
 * The constructor forks and execs the server with its output sent to a log, then polls with short
 * connects until one succeeds, the child exits or ten seconds pass. From then on pid_ holds the
 * state: positive while there is a child to reap, -1 once it is reaped, which lets kill(), stop()
 * and the destructor follow one another in any order.
 */
#include "unit/redis/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace tavo::redis::test {

namespace asio = boost::asio;

ScratchFolder::ScratchFolder() {
  // mkdtemp overwrites the X's in place, so the string must be writable and holds the real name
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tavo-redis-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

unsigned short freePort() {
  asio::io_context io;
  // Port 0 makes the kernel choose; the acceptor closes on return, leaving the port for the server
  // to bind.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

bool hasIpv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

namespace {

// Blocking probes are fine here: this runs on the test's own thread, outside any coroutine.
bool accepts(unsigned short tcpPort, const std::filesystem::path& socketPath) {
  asio::io_context io;
  boost::system::error_code ec;
  if (tcpPort != 0) {
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), tcpPort), ec);
  } else {
    asio::local::stream_protocol::socket socket(io);
    socket.connect(asio::local::stream_protocol::endpoint(socketPath.string()), ec);
  }
  return !ec;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& folder, std::vector<std::string> arguments,
                             unsigned short tcpPort, std::filesystem::path socketPath) {
  const auto log = folder / ("redis-" + std::to_string(tcpPort) + ".log");
  std::vector<std::string> argv{"redis-server", "--save", "",      "--appendonly", "no",
                                "--daemonize",  "no",     "--dir", folder.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // These point into argv's strings, so argv must not change from here on. Built before the fork
  // because the child must not allocate.
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  // fork rather than posix_spawn for PR_SET_PDEATHSIG: a test binary that crashes takes its
  // servers with it instead of leaving them running. Only async-signal-safe calls in the child.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }

  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(tcpPort, socketPath)) {
    int status = 0;
    const bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
    // Already reaped, so stop() below must not signal or wait for this pid again.
    if (exited) pid_ = -1;
    if (exited || std::chrono::steady_clock::now() > giveUp) {
      // A throwing constructor runs no destructor, so a server that is merely slow has to be ended
      // here.
      stop();
      throw std::runtime_error("redis-server did not come up:\n" + readFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::kill() { signalAndReap(SIGKILL); }

void ServerProcess::stop() { signalAndReap(SIGTERM); }

void ServerProcess::signalAndReap(int signal) {
  // Also keeps -1 from reaching ::kill, where it would address every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tavo::redis::test
