#pragma once
// A service over places of the test's own: catalogue tables in a schema named after a prefix, the
// processed-images, source and temporary folders side by side in one temporary directory, and a
// queue and a result channel no other test uses.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/services.hpp"

namespace tavo::test {

class ServiceFixture : public ::testing::Test {
 protected:
  // The source and temporary folders exist and are empty; the processed-images folder is left to
  // the test.
  explicit ServiceFixture(const std::string& schemaPrefix);

  // The settings that point the service at the fixture's schema, folders, queue and channel.
  std::map<std::string, std::string> serviceEnv() const;

  std::string queueKey() const { return "queue:" + queue_; }

  CatalogueSchema schema_;
  TempDir base_;
  const std::string target_ = base_.file("target");
  const std::string source_ = base_.file("source");
  const std::string tmp_ = base_.file("tmp");
  const std::string queue_ = uniqueName("images");
  const std::string channel_ = uniqueName("results");
};

}  // namespace tavo::test
