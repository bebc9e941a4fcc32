// The worker's tests run with libvips set up as the worker sets it up.

#include <gtest/gtest.h>

#include <iostream>

#include "worker/libvips.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto libvips = tavo::worker::Libvips::start(argv[0]);
  if (!libvips) {
    std::cerr << libvips.error().message << "\n";
    return 1;
  }
  return RUN_ALL_TESTS();
}
