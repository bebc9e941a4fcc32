#include "support/service_fixture.hpp"

#include <filesystem>

namespace tavo::test {

ServiceFixture::ServiceFixture(const std::string& schemaPrefix)
    : schema_(requiredEnv("TAVO_TEST_DATABASE_URL"), schemaPrefix) {
  std::filesystem::create_directories(source_);
  std::filesystem::create_directories(tmp_);
}

std::map<std::string, std::string> ServiceFixture::serviceEnv() const {
  return {{"TAVO_DATABASE_URL", schema_.url()},    {"TAVO_TARGET_FOLDER", target_},
          {"TAVO_SOURCE_FOLDER", source_},         {"TAVO_REDIS_IMAGE_QUEUE", queue_},
          {"TAVO_REDIS_RESULT_CHANNEL", channel_}, {"TMPDIR", tmp_}};
}

}  // namespace tavo::test
