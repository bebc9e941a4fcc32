#pragma once
// libvips for the whole process, set up for hostile input: only the loaders of the web photo
// formats (JPEG, PNG, WebP, GIF, HEIF/AVIF) stay usable, no operation cache (each image is seen
// once, and a cache would keep decoded pixels of other users' images), and one pipeline thread
// per task, since the worker already runs one task per CPU.

#include <memory>

#include "base/error.hpp"

namespace tavo::worker {

class Libvips {
 public:
  // Once per process, before any thread uses libvips.
  static Expected<std::unique_ptr<Libvips>> start(const char* programName);
  ~Libvips();  // vips_shutdown
  Libvips(const Libvips&) = delete;
  Libvips& operator=(const Libvips&) = delete;

 private:
  Libvips() = default;
};

// Whether libvips has the operation with this nickname ("heifsave").
bool hasOperation(const char* nickname);

}  // namespace tavo::worker
