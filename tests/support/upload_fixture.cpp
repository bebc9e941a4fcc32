/*
 * Makes PNG-like uploads, posts them and compares the answers byte for byte. Each fixture creates
 * its own resources, and start() hands their names to the service through environment variables,
 * so both sides work on the same schema, queue and folders. The rules from answer() play the
 * processing side: they take the id out of a task and write it into the results. The fixture's
 * checks read folder, database, queue and log directly instead of asking the service.
 */
#include "support/upload_fixture.hpp"

#include <filesystem>
#include <random>

#include <boost/json.hpp>

namespace tavo::test {

namespace fs = std::filesystem;

// The signature counts toward the size: 1,500 gives 8 + 1,492 bytes, and a size below 8 still
// gives the whole signature. The same seed repeats the same bytes.
std::string pngBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes = "\x89PNG\r\n\x1a\n";
  while (bytes.size() < size) bytes.push_back(static_cast<char>(random() & 0xff));
  return bytes;
}

std::string pngLetters(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes = "\x89PNG\r\n\x1a\n";
  while (bytes.size() < size) bytes.push_back(static_cast<char>('a' + random() % 26));
  return bytes;
}

std::string uploadRequest(const std::string& content) {
  static const std::string boundary = "upload-5e1d7a";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           content + "\r\n--" + boundary + "--\r\n";
  return closingRequest("POST", "/upload/", {"Content-Type: multipart/form-data; boundary=" + boundary}, form);
}

std::vector<std::unique_ptr<Connection>> postUploads(int n, unsigned seed) {
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Connection>());
    // A seed per client keeps the bodies different: n = 3 from seed 10 uses 10, 11 and 12.
    clients.back()->send(uploadRequest(pngLetters(1500, seed + static_cast<unsigned>(i))));
  }
  return clients;
}

std::string errorReply(const std::string& message) {
  std::string quoted;
  for (char c : message) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return R"([{"id":"","success":false,"errors":[")" + quoted + R"("]}])";
}

std::string successReply(const std::string& id) { return R"({"id":")" + id + R"(","success":true,"errors":[]})"; }

void expectJsonReply(const std::optional<HttpResponse>& response, const std::string& body, const std::string& label) {
  // ASSERT leaves only this function, before the empty optional would be read; the calling test
  // goes on.
  ASSERT_TRUE(response) << label << ": no response";
  EXPECT_EQ(response->status, 200) << label;
  EXPECT_EQ(response->header("Content-Type"), "application/json") << label;
  EXPECT_EQ(response->body, body) << label;
}

std::string jsonField(const std::string& task, const char* key) {
  // Throws when the text is not JSON, or the member is missing or not a string.
  return std::string(boost::json::parse(task).as_object().at(key).as_string());
}

std::string testRedis() { return requiredEnv("TAVO_TEST_REDIS_ADDRESS"); }

ProcessingBackend::Rule answer(std::vector<std::string> templates) {
  // Holds its own copy of the templates, since the rule outlives this call.
  return [templates](const std::string& task) {
    const std::string id = jsonField(task, "id");
    std::vector<std::string> payloads;
    for (std::string payload : templates) {
      for (std::size_t at; (at = payload.find("{id}")) != std::string::npos;) payload.replace(at, 4, id);
      payloads.push_back(payload);
    }
    return payloads;
  };
}

// This body runs before the base class is destroyed, so failed() can still be asked.
Backend::~Backend() { EXPECT_FALSE(failed()) << "the test backend failed"; }

UploadFixture::UploadFixture(const std::string& schemaPrefix, std::map<std::string, std::string> env)
    : schema_(requiredEnv("TAVO_TEST_DATABASE_URL"), schemaPrefix), redis_(testRedis()), env_(std::move(env)) {
  fs::create_directories(source_);
  fs::create_directories(tmp_);
}

TavoServer UploadFixture::start(const std::map<std::string, std::string>& overrides) {
  TavoServer::Options options;
  options.env = {
      {"TAVO_SOURCE_FOLDER", source_},
      {"TAVO_DATABASE_URL", schema_.url()},
      {"TAVO_REDIS_IMAGE_QUEUE", queue_},
      {"TAVO_REDIS_RESULT_CHANNEL", channel_},
      {"TMPDIR", tmp_},
  };
  // Assignment replaces what an earlier layer set: a TMPDIR in env_ beats tmp_, and one in the
  // overrides beats both.
  for (const auto& [name, value] : env_) options.env[name] = value;
  for (const auto& [name, value] : overrides) options.env[name] = value;
  // Built directly in the caller's object: the unique_ptr member and the declared destructor leave
  // TavoServer neither copyable nor movable.
  return TavoServer(options);
}

std::set<std::string> UploadFixture::sourceFiles() const {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(source_)) names.insert(entry.path().filename().string());
  return names;
}

std::string UploadFixture::sourceFile(const std::string& id) const { return readFile(source_ + "/" + id); }

void UploadFixture::expectNothingStored(TavoServer& server, const std::string& logBefore, const std::string& label) {
  // EXPECT throughout, so one mismatch does not hide the others.
  EXPECT_EQ(sourceFiles(), std::set<std::string>{}) << label;
  EXPECT_EQ(schema_.imageRows(), 0) << label;
  EXPECT_EQ(redis_.listLength(queueKey()), 0) << label;
  EXPECT_EQ(server.process().stdoutText(), logBefore) << label;
}

}  // namespace tavo::test
