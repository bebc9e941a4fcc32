#include "support/tavo_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavo::test {

std::map<std::string, std::string> baseEnvironment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME", "TZ", "LANG"})
    if (const char* v = std::getenv(name)) env[name] = v;
  env["TAVO_DATABASE_TYPE"] = "postgres";
  if (const char* url = std::getenv("TAVO_TEST_DATABASE_URL")) env["TAVO_DATABASE_URL"] = url;
  if (const char* redis = std::getenv("TAVO_TEST_REDIS_ADDRESS")) env["TAVO_REDIS_ADDRESS"] = redis;
  // Sanitizer builds: a report must fail loudly, and leaks are checked at exit.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

PortLock::PortLock() {
  static std::weak_ptr<const FileDescriptor> current;
  held_ = current.lock();
  if (held_) return;
  FileDescriptor fd(::open("/tmp/tavo-test-port-8080.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd) ::flock(fd.get(), LOCK_EX);
  held_ = std::make_shared<const FileDescriptor>(std::move(fd));
  current = held_;
}

TavoServer::TavoServer() : TavoServer(Options{}) {}

TavoServer::TavoServer(Options options) {
  std::string binary = options.binary.empty() ? requiredEnv("TAVO_BINARY") : options.binary;
  if (options.shippedFiles) {
    std::string source = requiredEnv("TAVO_SOURCE_DIR");
    for (const char* folder : {"templates", "assets"}) {
      std::error_code ec;
      std::filesystem::copy(source + "/" + folder, dir_.file(folder), std::filesystem::copy_options::recursive, ec);
    }
  }
  // A stray process on 8080 would answer in our place: wait for it to go, then refuse loudly.
  // (A test that starts a second instance on purpose does not wait for the port.)
  if (options.waitUntilListening) {
    for (int i = 0; i < 300 && waitForPort(8080, std::chrono::milliseconds(1)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitForPort(8080, std::chrono::milliseconds(1)))
      ADD_FAILURE() << "port 8080 is held by a process that is not this test's service";
  }
  auto env = baseEnvironment();
  for (auto& [k, v] : options.env) env[k] = v;
  for (const auto& name : options.unset) env.erase(name);
  process_ = std::make_unique<ChildProcess>(ChildProcess::Options{.argv = {binary},
                                                                  .env = env,
                                                                  .workingDirectory = dir_.path(),
                                                                  .stdoutPath = output_.file("stdout.txt"),
                                                                  .stderrPath = output_.file("stderr.txt"),
                                                                  .openFileLimit = options.openFileLimit});
  if (options.waitUntilListening) {
    listening_ = waitForPort(8080, std::chrono::seconds(20));
    EXPECT_TRUE(listening_) << "tavo did not listen on 8080; stderr:\n" << process_->stderrText();
  }
}

TavoServer::~TavoServer() { process_->kill(); }

}  // namespace tavo::test
