#pragma once
// Owning an open file descriptor, and the system's words for what went wrong with one.

#include <string>
#include <utility>

#include <unistd.h>

namespace tavo {

// Closes the descriptor on every path. Move-only.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes now and returns close(2)'s result, for callers that must report a failed close
  // (a write that only fails at close time would otherwise go unnoticed).
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_;
};

// The system's text for an errno value, starting in lower case as messages quote it:
// "no such file or directory".
std::string systemMessage(int error);

}  // namespace tavo
