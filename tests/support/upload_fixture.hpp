#pragma once
// The upload endpoint as its tests meet it: a service with a schema, a queue, a result channel
// and folders of its own, a processing backend that must keep its Redis session, and the replies
// the endpoint gives.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/answers.hpp"
#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {

// Random bytes behind a PNG signature: sniffed as image/png; that they hold a boundary is a chance
// too small to matter.
std::string pngBytes(std::size_t size, unsigned seed);

// Lower-case letters behind a PNG signature: sniffed as image/png, and no line of them can be read
// as a boundary.
std::string pngLetters(std::size_t size, unsigned seed);

// A POST /upload/ that asks to close afterwards, its form one file part of image/png named a.png.
std::string uploadRequest(const std::string& content);

// Clients that each post an upload of 1,500 bytes of letters, from the seed on, and stay connected
// for the answer.
std::vector<std::unique_ptr<Connection>> postUploads(int n, unsigned seed);

// The error reply for a message; quotes and backslashes in it are escaped as in JSON, nothing else.
std::string errorReply(const std::string& message);

// The reply of an upload that its result called a success.
std::string successReply(const std::string& id);

// A JSON reply with status 200 and exactly this body.
void expectJsonReply(const std::optional<HttpResponse>& response, const std::string& body,
                     const std::string& label = {});

// A string member of a task message.
std::string jsonField(const std::string& task, const char* key);

// The test Redis, as the test scripts name it.
std::string testRedis();

// A successful result, "{id}" standing for the task's id.
inline constexpr const char* kSuccess = R"({"id":"{id}","success":true,"errors":[]})";

// Answers, in order, from templates in which "{id}" stands for the task's id.
ProcessingBackend::Rule answer(std::vector<std::string> templates);

// A backend that keeps its Redis session to the end: losing it fails the test.
class Backend : public ProcessingBackend {
 public:
  using ProcessingBackend::ProcessingBackend;
  ~Backend();
};

// A service of the test's own: catalogue tables in a schema named after `schemaPrefix`, a queue
// and a result channel no other test uses, and source and temporary folders that start empty.
class UploadFixture : public ::testing::Test {
 protected:
  // `env` is added to every start, over the fixture's own settings.
  explicit UploadFixture(const std::string& schemaPrefix, std::map<std::string, std::string> env = {});

  // The service over the fixture's schema, queue, channel and folders; `overrides` win over all.
  TavoServer start(const std::map<std::string, std::string>& overrides = {});

  std::string queueKey() const { return "queue:" + queue_; }
  std::set<std::string> sourceFiles() const;
  std::string sourceFile(const std::string& id) const;
  int rowCount() { return schema_.imageRows(); }

  // Nothing stored, inserted or queued, and nothing logged since the log held `logBefore`.
  void expectNothingStored(TavoServer& server, const std::string& logBefore, const std::string& label);
  // Nothing stored, inserted, queued or logged at all.
  void expectNothingStored(TavoServer& server, const std::string& label = {}) {
    expectNothingStored(server, "", label);
  }

  CatalogueSchema schema_;
  RedisSession redis_;
  const std::string queue_ = uniqueName("images");
  const std::string channel_ = uniqueName("results");
  TempDir scratch_;
  const std::string source_ = scratch_.file("source");
  const std::string tmp_ = scratch_.file("tmp");

 private:
  std::map<std::string, std::string> env_;
};

}  // namespace tavo::test
