#pragma once
// The check every fuzz target that runs a handler makes of its answer. Handlers run in memory by
// the real response writer (tests/support/recorder.hpp), so the targets check what a client
// would see, not just what the handler set; the socket itself is fuzzed by the connection target.

#include "support/recorder.hpp"

namespace tavo::fuzz {

// Aborts unless the handler did not throw and the answer is one well-formed HTTP/1.1 response to
// its request, printing what was wrong and the bytes sent.
void checkWellFormed(const test::Recording& answer);

}  // namespace tavo::fuzz
