#pragma once
// The exception that aborts a request. It records the stack where it was made, so the server's
// log entry shows the code that gave up rather than the connection loop that caught it.

#include <stdexcept>
#include <string>

#include <boost/stacktrace/stacktrace.hpp>

namespace tavo {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message);

  const boost::stacktrace::stacktrace& trace() const noexcept { return trace_; }

 private:
  boost::stacktrace::stacktrace trace_;
};

// Throws a Failure with the message: the way a handler aborts its request.
[[noreturn]] void abortRequest(const std::string& message);

}  // namespace tavo
