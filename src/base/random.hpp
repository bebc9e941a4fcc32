#pragma once
// Unpredictable bytes from the kernel, for names that must not be guessed (ids, boundaries).

#include <cstddef>
#include <span>

#include "base/error.hpp"

namespace tavo {

// Fills every byte of `bytes` from getrandom(2), waiting for the pool to be ready at boot.
// Fails ("getrandom: " and the system's reason) only when the kernel gives no random bytes;
// the buffer's contents are then not to be used.
Expected<void> fillRandom(std::span<std::byte> bytes);

}  // namespace tavo
