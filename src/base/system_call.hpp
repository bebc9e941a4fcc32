#pragma once
// System calls that a signal handler can interrupt before they do anything.

#include <cerrno>

namespace tavo {

// Calls `call` until it fails with anything but EINTR or succeeds, and returns its last result.
// For calls that report failure as a negative value with errno set (read, write, pread,
// sendfile, getrandom); an interrupted call has done nothing, so calling it again is the same
// request. errno is left as the last call set it.
template <class Call>
auto retryOnInterrupt(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace tavo
