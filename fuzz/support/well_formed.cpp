/*
 * Deals with a handler's throw first, then lets an answer with an empty fault pass, and prints a
 * faulty one's bytes before the failing check.
 */
#include "support/well_formed.hpp"

#include <algorithm>
#include <cstdio>

#include "support/check.hpp"

namespace tavo::fuzz {

void checkWellFormed(const test::Recording& answer) {
  if (answer.aborted()) {
    std::fprintf(stderr, "the handler threw: %s\n", answer.abortMessage().c_str());
    check(false, "a handler that does not throw");
  }
  if (answer.fault.empty()) return;
  // The precision caps the dump at 2000 bytes and needs no terminating zero.
  std::fprintf(stderr, "answer (%zu bytes): %.*s\n", answer.raw.size(),
               static_cast<int>(std::min<std::size_t>(answer.raw.size(), 2000)), answer.raw.data());
  check(false, "a well-formed answer: " + answer.fault);
}

}  // namespace tavo::fuzz
