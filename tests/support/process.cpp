/*
 * Runs child processes for tests and handles the files and names they work with. ChildProcess
 * forks in its constructor, and waitExit() is the one place that reaps the child and stores its
 * status; running() and kill() go through it, and signal() checks the stored status first. Output
 * goes to files rather than pipes, so a child cannot block on a reader and the text can be read
 * while it runs.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavo::test {

ChildProcess::ChildProcess(Options options)
    : stdoutPath_(std::move(options.stdoutPath)), stderrPath_(std::move(options.stderrPath)) {
  // The argument and environment arrays are built before the fork because allocating in the child
  // is not async-signal-safe. They point into these strings, which must not change or move until
  // exec.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* out = stdoutPath_.empty() ? "/dev/null" : stdoutPath_.c_str();
  const char* err = stderrPath_.empty() ? "/dev/null" : stderrPath_.c_str();
  // Opening one path twice would give two file offsets, and standard output and error would
  // overwrite each other. The child shares one descriptor instead.
  const bool oneFile = stderrPath_ == stdoutPath_;

  // fork rather than posix_spawn for PR_SET_PDEATHSIG: a test binary that crashes takes its
  // children with it instead of leaving them running. Only async-signal-safe calls in the child.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int outFd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = oneFile ? outFd : ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 reports a setup step that failed; 127 a program that could not be run or a parent
    // already gone.
    if (outFd < 0 || errFd < 0) ::_exit(126);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal would never come; a changed
    // parent id shows that case.
    if (::getppid() != parent) ::_exit(127);
    // The output files are opened before this, so their relative paths start from the test's
    // folder, while a relative program path starts from the new one.
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
    if (options.openFileLimit) {
      // Soft and hard limit are both set, so an unprivileged child cannot raise its limit again.
      const rlimit limit{*options.openFileLimit, *options.openFileLimit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() { kill(); }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so its status is kept and returned from here on.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // Polled before the deadline is checked, so a timeout of 0 still looks once, as running()
    // needs.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::running() { return !waitExit(std::chrono::milliseconds(0)); }

void ChildProcess::signal(int number) {
  // After reaping, the system may give the id to another process, and kill() with -1 would reach
  // far more than one.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

void ChildProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!waitExit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(5));
  }
}

std::string ChildProcess::stdoutText() const { return stdoutPath_.empty() ? std::string() : readFile(stdoutPath_); }
std::string ChildProcess::stderrText() const { return stderrPath_.empty() ? std::string() : readFile(stderrPath_); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // The error_code forms are used throughout because a destructor must not throw; what cannot be
  // removed is left.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::list(const std::string& subfolder) const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file(subfolder)))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    // The environment wins; these three names fall back to values set when the tests were built.
    static constexpr std::pair<std::string_view, const char*> kBuilt[] = {
        {"TAVO_BINARY", TAVO_DEFAULT_BINARY},
        {"TAVO_ABORT_BINARY", TAVO_DEFAULT_ABORT_BINARY},
        {"TAVO_SOURCE_DIR", TAVO_DEFAULT_SOURCE_DIR},
    };
    for (const auto& [builtName, builtValue] : kBuilt)
      if (builtName == name) value = builtValue;
  }
  if (!value || !*value) {
    // ADD_FAILURE does not end the test, so the caller goes on with an empty string.
    ADD_FAILURE() << name << " is not set; run the tests through scripts/test";
    return {};
  }
  return value;
}

std::string uniqueName(std::string_view prefix) {
  std::random_device random;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(random() % 1000000);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes after the whole match, so "aa" is counted twice in "aaaa", not three times.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace tavo::test
