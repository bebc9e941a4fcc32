#pragma once
// The fuzz targets' one assertion: a broken invariant aborts, and the fuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavo::fuzz {

// Aborts with the message when `condition` is false; the fuzzer reports it as a crash with the
// input that caused it. On in every build, unlike assert().
inline void check(bool condition, std::string_view message) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace tavo::fuzz
