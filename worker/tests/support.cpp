#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavo::worker::test {

using namespace std::chrono_literals;

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavo-worker-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchFolder::list(const std::string& subfolder) const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file(subfolder)))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                           const std::string& stdoutPath, const std::string& stderrPath) {
  std::vector<std::string> variables;
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  };
  std::vector<std::string> arguments = argv;
  std::vector<char*> argumentPointers = pointers(arguments);
  std::vector<char*> variablePointers = pointers(variables);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::execvpe(argumentPointers[0], argumentPointers.data(), variablePointers.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > giveUp) break;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

bool ChildProcess::running() { return !waitExit(0ms); }

RedisServer::RedisServer(const ScratchFolder& folder, const std::string& password)
    : socketPath_(folder.file("redis.sock")), password_(password) {
  std::vector<std::string> argv{"redis-server", "--port",       "0",  "--unixsocket", socketPath_,
                                "--save",       "",             "--appendonly", "no", "--dir", folder.path()};
  if (!password.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password);
  }
  const char* path = std::getenv("PATH");
  process_.emplace(argv, std::map<std::string, std::string>{{"PATH", path ? path : "/usr/bin:/bin"}},
                   folder.file("redis.log"), folder.file("redis.log"));
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  const RedisEndpoint endpoint{{}, 0, socketPath_};
  while (!RedisConnection::open(endpoint, password_, 1s)) {
    if (!process_->running() || std::chrono::steady_clock::now() > giveUp) {
      throw std::runtime_error("redis-server did not come up: " + readFile(folder.file("redis.log")));
    }
    std::this_thread::sleep_for(5ms);
  }
}

RedisConnection RedisServer::connect() const {
  auto connection = RedisConnection::open(RedisEndpoint{{}, 0, socketPath_}, password_, 30s);
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(*connection);
}

Subscriber::Subscriber(const RedisServer& server, const std::string& channel) : connection_(server.connect()) {
  auto confirmed = connection_.command({"SUBSCRIBE", channel});
  if (!confirmed) throw std::runtime_error(confirmed.error().message);
}

std::string Subscriber::nextMessage() {
  auto reply = connection_.nextReply();
  if (!reply) {
    ADD_FAILURE() << "no message on the channel: " << reply.error().message;
    return {};
  }
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 3 || std::string(r.element[0]->str) != "message") {
    ADD_FAILURE() << "not a published message";
    return {};
  }
  return std::string(r.element[2]->str, r.element[2]->len);
}

vips::VImage gradient(int width, int height, int bands) {
  using vips::VImage;
  VImage xy = VImage::xyz(width, height);
  VImage red = xy[0] * (255.0 / width);
  VImage green = xy[1] * (255.0 / height);
  VImage blue = (xy[0] + xy[1]) * (255.0 / (width + height));
  std::vector<VImage> planes{red, green, blue};
  if (bands == 4) planes.push_back(xy[0] < width / 2);  // left half opaque, right half transparent
  return VImage::bandjoin(planes).cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tavo::worker::test
