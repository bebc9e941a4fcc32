// The real binary while the parties around it fail: PostgreSQL stopped while pages load, Redis
// stopped and started again while uploads wait, a backend that publishes garbage or never
// answers while its clients go away, a full source folder, and template files that go missing
// while pages render. In every case the process stays up, each request gets the answer its page
// gives for the failure, nothing is held on to afterwards, and service resumes once the fault is
// gone. Servers that a test stops are its own; the shared test database and Redis keep running.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/answers.hpp"
#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPlanted =
    "INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, "
    "type) VALUES ('abc', 'owner-1', 'Planted title', 'Planted text', now(), now(), 'a.png', "
    "'image/png');"
    "INSERT INTO albums (id, owner, title, description, created_at) VALUES "
    "('alb', 'owner-1', 'Planted album', 'About it', now());"
    "INSERT INTO album_images (album, image, title, description, position) VALUES "
    "('alb', 'abc', 'Entry title', 'Entry text', 1)";

// A JSON reply with status 200, its body exactly as given.
void expectReply(const Answer& answer, const std::string& body, const std::string& label) {
  ASSERT_EQ(answer.kind, Answer::Kind::Complete) << label << ": " << answer.raw;
  EXPECT_EQ(answer.response.status, 200) << label;
  EXPECT_EQ(answer.response.header("Content-Type"), "application/json") << label;
  EXPECT_EQ(answer.response.body, body) << label;
}

std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Clients that load pages in a loop, each request on a connection of its own, until stopped;
// every answer is kept with the page it was for.
class PageLoad {
 public:
  struct Outcome {
    std::size_t page;
    Answer answer;
  };

  PageLoad(std::vector<std::string> requests, int clients) : requests_(std::move(requests)) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, c](std::stop_token stop) {
        for (std::size_t i = static_cast<std::size_t>(c); !stop.stop_requested(); ++i) {
          const std::size_t page = i % requests_.size();
          Answer answer = fetchAnswer(requests_[page], 5s);
          std::lock_guard lock(mutex_);
          outcomes_.push_back({page, std::move(answer)});
        }
      });
    }
  }

  std::vector<Outcome> stop() {
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();  // joins
    return outcomes_;
  }

 private:
  std::vector<std::string> requests_;
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::jthread> threads_;
};

// ---------------------------------------------------------------------------------------------

TEST(Faults, PostgresStoppedWhilePagesLoadAndBackAgain) {
  PrivateServer postgres;
  SqlSession(postgres.connectionString()).run(readFile(requiredEnv("TAVO_SOURCE_DIR") + "/db/schema.sql") + kPlanted);
  TempDir files;
  const std::string source = files.file("source");
  fs::create_directories(source);
  const std::string channel = uniqueName("results");
  TavoServer::Options options;
  options.env = {{"TAVO_DATABASE_URL", postgres.connectionString()},
                 {"TAVO_SOURCE_FOLDER", source},
                 {"TAVO_REDIS_IMAGE_QUEUE", uniqueName("images")},
                 {"TAVO_REDIS_RESULT_CHANNEL", channel}};
  TavoServer server(options);
  ASSERT_TRUE(server.listening());

  // What each page shows while the database is up, and how it fails while it is down: the image
  // page answers its error, the list and the album abort.
  struct Page {
    std::string target;
    std::string shows;
    bool abortsWhenDown;
  };
  const std::vector<Page> pages = {
      {"/i/abc", "Planted title", false},
      {"/me/images/", "Planted title", true},
      {"/a/alb", "Planted album", true},
  };
  std::vector<std::string> requests;
  for (const auto& page : pages) requests.push_back(closingRequest("GET", page.target, {"X-Auth-Subject: owner-1"}));
  auto expectShown = [&](const std::string& when) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const Answer answer = fetchAnswer(requests[i]);
      ASSERT_EQ(answer.kind, Answer::Kind::Complete) << when << " " << pages[i].target << ": " << answer.raw;
      EXPECT_EQ(answer.response.status, 200) << when << " " << pages[i].target;
      EXPECT_THAT(answer.response.body, ::testing::HasSubstr(pages[i].shows)) << when << " " << pages[i].target;
      EXPECT_TRUE(answer.response.body.ends_with("</html>\n")) << when << " " << pages[i].target;
    }
  };
  auto expectFailed = [&](std::size_t i, const Answer& answer, const std::string& when) {
    if (pages[i].abortsWhenDown) {
      EXPECT_EQ(answer.kind, Answer::Kind::Nothing) << when << " " << pages[i].target << ": " << answer.raw;
    } else {
      ASSERT_EQ(answer.kind, Answer::Kind::Complete) << when << " " << pages[i].target << ": " << answer.raw;
      EXPECT_EQ(answer.response.status, 500) << when << " " << pages[i].target;
      EXPECT_EQ(answer.response.body, "Internal Server Error") << when << " " << pages[i].target;
    }
  };

  for (int round = 0; round < 2; ++round) expectShown("before");
  const DescriptorCensus before = takeCensus(server.process().pid());

  // The server goes away while clients load every page.
  PageLoad load(requests, 3);
  std::this_thread::sleep_for(200ms);
  postgres.stop();
  std::this_thread::sleep_for(300ms);
  const auto outcomes = load.stop();
  std::map<std::string, int> seen;
  for (const auto& [page, answer] : outcomes) {
    const bool shown = answer.kind == Answer::Kind::Complete && answer.response.status == 200 &&
                       answer.response.body.find(pages[page].shows) != std::string::npos &&
                       answer.response.body.ends_with("</html>\n");
    if (shown) {
      ++seen[pages[page].target + " shown"];
      continue;
    }
    ++seen[pages[page].target + " failed"];
    expectFailed(page, answer, "while stopping");
  }
  for (const auto& page : pages) EXPECT_GT(seen[page.target + " shown"], 0) << page.target;
  for (const auto& [what, n] : seen) std::cout << "  " << what << ": " << n << "\n";

  // While it is down every page fails its own way, every time; the rest of the service serves.
  const std::size_t logged = occurrences(server.process().stdoutText(), "An error occured: ");
  for (std::size_t i = 0; i < pages.size(); ++i) expectFailed(i, fetchAnswer(requests[i]), "down");
  EXPECT_EQ(occurrences(server.process().stdoutText(), "An error occured: "), logged + 1);
  auto health = request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK");
  // An upload stores its file, then aborts at the insert: no reply, no task.
  const Answer upload = fetchAnswer(uploadRequest(pngLetters(2000, 1)));
  EXPECT_EQ(upload.kind, Answer::Kind::Nothing) << upload.raw;
  EXPECT_EQ(filesIn(source).size(), 1u);
  EXPECT_THAT(server.process().stderrText(), ::testing::HasSubstr("http: abort serving"));

  // Back again: the very next request of every page is served; no dead connection is reused.
  postgres.start();
  expectShown("after");
  EXPECT_TRUE(server.process().running());
  EXPECT_TRUE(eventually([&] { return nothingHeld(takeCensus(server.process().pid()), before); }))
      << takeCensus(server.process().pid()).listing;
}

// ---------------------------------------------------------------------------------------------

class FaultsUpload : public ::testing::Test {
 protected:
  FaultsUpload() {
    fs::create_directories(source_);
    fs::create_directories(tmp_);
  }

  TavoServer start(const std::string& redis, std::map<std::string, std::string> more = {}) {
    TavoServer::Options options;
    options.env = {{"TAVO_DATABASE_URL", schema_.url()}, {"TAVO_REDIS_ADDRESS", redis},
                   {"TAVO_SOURCE_FOLDER", source_},      {"TMPDIR", tmp_},
                   {"TAVO_REDIS_IMAGE_QUEUE", queue_},   {"TAVO_REDIS_RESULT_CHANNEL", channel_}};
    for (auto& [name, value] : more) options.env[name] = value;
    return TavoServer(options);
  }

  std::string queueKey() const { return "queue:" + queue_; }

  // Uploads at once, answered at once, so the pools of the service hold all the idle connections
  // they keep: what stays open after this is the steady state.
  void warmUp(const std::string& redis, int n) {
    ProcessingBackend backend(redis, queueKey(), channel_, ProcessingBackend::succeed());
    for (auto& client : postUploads(n, 900)) {
      auto response = client->read();
      ASSERT_TRUE(response);
      EXPECT_THAT(response->body, ::testing::HasSubstr("\"success\":true")) << "warming up";
    }
  }

  CatalogueSchema schema_{requiredEnv("TAVO_TEST_DATABASE_URL"), "faults"};
  const std::string queue_ = uniqueName("images");
  const std::string channel_ = uniqueName("results");
  TempDir scratch_;
  const std::string source_ = scratch_.file("source");
  const std::string tmp_ = scratch_.file("tmp");
};

TEST_F(FaultsUpload, RedisStoppedAndStartedAgainWhileUploadsWait) {
  RedisServer redis;
  TavoServer server = start(redis.address());
  const pid_t pid = server.process().pid();
  auto uploadSucceeds = [&](const std::string& label) {
    ProcessingBackend backend(redis.address(), queueKey(), channel_, ProcessingBackend::succeed());
    const std::size_t rows = static_cast<std::size_t>(schema_.imageRows());
    const Answer answer = fetchAnswer(uploadRequest(pngLetters(1000, 7)));
    ASSERT_EQ(backend.tasks().size(), 1u) << label;
    expectReply(answer, successReply(taskId(backend.tasks()[0])), label);
    EXPECT_EQ(static_cast<std::size_t>(schema_.imageRows()), rows + 1) << label;
  };
  uploadSucceeds("first");
  warmUp(redis.address(), 16);
  const DescriptorCensus before = takeCensus(pid);

  const std::string closed = "redis: " + redis.address() + " closed the connection";
  const std::string refused = "redis: connecting to " + redis.address() + ": Connection refused";
  const int waiting = 12;
  for (const int signal : {SIGTERM, SIGKILL}) {
    const std::string label = signal == SIGTERM ? "shut down" : "killed";
    const int rowsBefore = schema_.imageRows();
    auto clients = postUploads(waiting, 100);
    {
      RedisSession watch(redis.address());
      ASSERT_TRUE(eventually([&] {
        return watch.subscribers(channel_) == waiting && watch.listLength(queueKey()) == waiting;
      })) << label;
    }
    redis.stop(signal);
    // Each waiting upload ends with its own error reply; what it stored stays.
    for (auto& client : clients) {
      auto response = client->read();
      ASSERT_TRUE(response) << label;
      EXPECT_EQ(response->status, 200) << label;
      EXPECT_EQ(response->body, errorReply(closed)) << label;
    }
    EXPECT_EQ(schema_.imageRows(), rowsBefore + waiting) << label;

    // While it is down an upload gets the push's failure.
    expectReply(fetchAnswer(uploadRequest(pngLetters(1000, 8))), errorReply(refused), label + ", down");

    redis.start();
    uploadSucceeds(label + ", back");
    EXPECT_TRUE(eventually([&] { return nothingHeld(takeCensus(pid), before); })) << label << ":\n"
                                                                                  << takeCensus(pid).listing;
  }
  EXPECT_EQ(filesIn(source_).size(), static_cast<std::size_t>(schema_.imageRows()));
  EXPECT_TRUE(server.process().running());
}

TEST_F(FaultsUpload, GarbageOnTheResultChannelEndsEveryWaitingUpload) {
  RedisSession redis(requiredEnv("TAVO_TEST_REDIS_ADDRESS"));
  TavoServer server = start(requiredEnv("TAVO_TEST_REDIS_ADDRESS"));
  struct Case {
    std::string label;
    std::string payload;
    std::string message;
  };
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::vector<Case> cases = {
      {"empty", "", "json: incomplete JSON"},
      {"not JSON", "\x01\x02garbage\xff", "json: syntax error"},
      {"truncated", R"({"id":"abc","success":tr)", "json: incomplete JSON"},
      {"trailing bytes", R"({"id":"abc"} x)", "json: extra data"},
      {"a number", "12", "json: cannot decode number into the result object"},
      {"a string of 1 MiB, the longest message", "\"" + std::string((1 << 20) - 2, 'x') + "\"",
       "json: cannot decode string into the result object"},
      {"an id of another type", R"({"id":5})", "json: cannot decode number into field \"id\" of type string"},
      {"success as text", R"({"success":"yes"})", "json: cannot decode string into field \"success\" of type bool"},
      {"errors of numbers", R"({"errors":[1]})",
       "json: cannot decode number into an element of field \"errors\" of type string"},
      {"nested too deep", deep, "json: too deep"},
      {"nested arrays", std::string(9999, '[') + std::string(9999, ']'),
       "json: cannot decode array into the result object"},
  };
  unsigned seed = 200;
  for (const auto& c : cases) {
    auto clients = postUploads(2, seed += 2);
    ASSERT_TRUE(eventually([&] { return redis.subscribers(channel_) == 2; })) << c.label;
    redis.publish(channel_, c.payload);
    for (auto& client : clients) {
      auto response = client->read();
      ASSERT_TRUE(response) << c.label;
      EXPECT_EQ(response->body, errorReply(c.message)) << c.label;
    }
    EXPECT_TRUE(eventually([&] { return redis.subscribers(channel_) == 0; })) << c.label;
  }
  EXPECT_EQ(occurrences(server.process().stdoutText(), "Returned task "), 0u) << "nothing undecodable is logged";
  EXPECT_EQ(server.process().stderrText(), "");
  auto health = request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK");
}

TEST_F(FaultsUpload, ABackendThatNeverAnswersOutlivesItsClients) {
  RedisSession redis(requiredEnv("TAVO_TEST_REDIS_ADDRESS"));
  TavoServer server = start(requiredEnv("TAVO_TEST_REDIS_ADDRESS"));
  const pid_t pid = server.process().pid();
  warmUp(requiredEnv("TAVO_TEST_REDIS_ADDRESS"), 16);
  const DescriptorCensus before = takeCensus(pid);

  const int gone = 16;
  {
    auto clients = postUploads(gone, 300);
    ASSERT_TRUE(eventually([&] { return redis.listLength(queueKey()) == gone; }));
  }  // every client hangs up while its upload waits
  // The waits go on without their clients, and the service goes on serving.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(redis.subscribers(channel_), gone);
  auto health = request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK");

  // Late results end them all: each wait logs every result it sees, and lets go of everything.
  const std::size_t returnedBefore = occurrences(server.process().stdoutText(), "Returned task ");
  for (int i = 0; i < gone; ++i) {
    auto task = redis.command({"LPOP", queueKey()});
    ASSERT_EQ(task->type, REDIS_REPLY_STRING);
    redis.publish(channel_, successReply(taskId(std::string(task->str, task->len))));
  }
  EXPECT_TRUE(eventually([&] { return redis.subscribers(channel_) == 0; }));
  EXPECT_TRUE(eventually([&] {
    return occurrences(server.process().stdoutText(), "Returned task ") == returnedBefore + gone * (gone + 1) / 2;
  })) << "the n-th result is seen by the "
      << gone << " - n + 1 uploads still waiting";
  EXPECT_TRUE(eventually([&] { return nothingHeld(takeCensus(pid), before); })) << takeCensus(pid).listing;
  EXPECT_EQ(schema_.imageRows(), gone + 16);
  EXPECT_TRUE(server.process().running());
}

// ---------------------------------------------------------------------------------------------

// A tmpfs of the given options mounted on a fresh folder, unmounted when the object goes away.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& options) {
    if (::geteuid() != 0) {
      problem_ = "mounting needs root";
      return;
    }
    if (::mount("tavo-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      problem_ = std::string("mount -t tmpfs -o ") + options + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& problem() const { return problem_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string problem_;
};

TEST_F(FaultsUpload, AFullDiskGetsTheFileSystemsMessageAndRecovers) {
  SmallDisk space("size=1m,mode=0777");
  if (!space.problem().empty()) GTEST_SKIP() << "no small file system to fill: " << space.problem();
  SmallDisk inodes("nr_inodes=4,mode=0777");
  if (!inodes.problem().empty()) GTEST_SKIP() << "no small file system to fill: " << inodes.problem();
  SmallDisk temporary("size=1m,mode=0777");
  if (!temporary.problem().empty()) GTEST_SKIP() << "no small file system to fill: " << temporary.problem();
  // The tmpfs root takes one inode: with three files the fourth cannot be made.
  for (const char* name : {"x", "y", "z"}) writeFile(inodes.path() + "/" + name, "");

  const std::string address = requiredEnv("TAVO_TEST_REDIS_ADDRESS");
  ProcessingBackend backend(address, queueKey(), channel_, ProcessingBackend::succeed());
  struct Case {
    std::string label;
    std::string source;   // the source folder
    std::string tmp;      // TMPDIR, where large parts go
    std::size_t size;     // of the upload
    std::string pattern;  // of the one error message
    bool partialFileStays;
  };
  const std::string id = "[A-Za-z0-9_-]{5}[AQgw]";
  const std::vector<Case> cases = {
      {"no space left", space.path(), tmp_, 3 << 20, "write " + space.path() + "/" + id + ": no space left on device",
       true},
      {"no inode left", inodes.path(), tmp_, 1000, "open " + inodes.path() + "/" + id + ": no space left on device",
       false},
      {"no room for the temporary file", source_, temporary.path(), (32 << 20) + 1000,
       "multipart: temporary file: write: no space left on device", false},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    TavoServer server = start(address, {{"TAVO_SOURCE_FOLDER", c.source}, {"TMPDIR", c.tmp}});
    const auto filesBefore = filesIn(c.source);
    const int rowsBefore = schema_.imageRows();
    const Answer answer = fetchAnswer(uploadRequest(pngLetters(c.size, 10)));
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << c.label << ": " << answer.raw.substr(0, 300);
    EXPECT_EQ(answer.response.status, 200) << c.label;
    const std::regex reply(R"(\[\{"id":"","success":false,"errors":\[")" + c.pattern + R"("\]\}\])");
    EXPECT_TRUE(std::regex_match(answer.response.body, reply)) << c.label << ": " << answer.response.body;
    EXPECT_EQ(schema_.imageRows(), rowsBefore) << c.label;
    EXPECT_EQ(backend.tasks().size(), stored) << c.label;
    EXPECT_EQ(server.process().stdoutText(), "") << c.label;
    std::set<std::string> added;
    for (const auto& name : filesIn(c.source))
      if (!filesBefore.contains(name)) added.insert(name);
    EXPECT_EQ(added.size(), c.partialFileStays ? 1u : 0u) << c.label;
    for (const auto& name : added) {
      EXPECT_LT(fs::file_size(c.source + "/" + name), c.size) << c.label << ": the file holds what fitted";
      fs::remove(c.source + "/" + name);
    }
    EXPECT_TRUE(filesIn(c.tmp).empty()) << c.label << ": no temporary file is left behind";

    // With room again the same service stores the next upload.
    if (c.label == "no inode left") fs::remove(inodes.path() + "/x");
    const Answer after = fetchAnswer(uploadRequest(pngLetters(1000, 11)));
    ASSERT_EQ(backend.tasks().size(), ++stored) << c.label;
    expectReply(after, successReply(taskId(backend.tasks().back())), c.label + ", with room");
    fs::remove(c.source + "/" + taskId(backend.tasks().back()));
    if (c.label == "no inode left") writeFile(inodes.path() + "/x", "");
    EXPECT_TRUE(server.process().running()) << c.label;
  }
}

// ---------------------------------------------------------------------------------------------

// Template files removed or spoilt while clients load pages: while the damage lasts, every page
// that reads the file aborts before any output and the others render; once the file is back,
// every page renders again. A render never sends part of a page.
TEST(Faults, TemplateFilesGoneMidRunAbortOnlyThePagesThatReadThem) {
  CatalogueSchema schema(requiredEnv("TAVO_TEST_DATABASE_URL"), "faults");
  schema.run(kPlanted);
  TavoServer::Options options;
  options.env["TAVO_DATABASE_URL"] = schema.url();
  TavoServer server(options);
  ASSERT_TRUE(server.listening());
  const std::string templates = server.path("templates");

  struct Page {
    std::string target;
    std::string file;  // its page template
  };
  const std::vector<Page> pages = {
      {"/i/abc", "image_detail.html"},
      {"/me/images/", "image_list.html"},
      {"/a/alb", "album_detail.html"},
      {"/upload/", "upload.html"},
  };
  std::vector<std::string> requests;
  for (const auto& page : pages) requests.push_back(closingRequest("GET", page.target, {"X-Auth-Subject: owner-1"}));
  auto rendered = [](const Answer& answer) {
    return answer.kind == Answer::Kind::Complete && answer.response.status == 200 &&
           answer.response.body.starts_with("<!DOCTYPE html>") && answer.response.body.ends_with("</html>\n");
  };

  // Each damage is put in place at once (a rename or a removal), so a render sees the file
  // either whole or damaged.
  auto replace = [&](const std::string& name, const std::string& text) {
    writeFile(templates + "/.next", text);
    fs::rename(templates + "/.next", templates + "/" + name);
  };
  struct Damage {
    std::string label;
    std::string file;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"the footer removed", "_footer.html", [&] { fs::remove(templates + "/_footer.html"); }},
      {"a page removed", "image_detail.html", [&] { fs::remove(templates + "/image_detail.html"); }},
      {"the base a folder", "_base.html",
       [&] {
         fs::remove(templates + "/_base.html");
         fs::create_directory(templates + "/_base.html");
       }},
      {"the header unparsable", "_header.html", [&] { replace("_header.html", "{% if User %}never closed"); }},
      {"the navigation unsafe to escape", "_navigation.html",
       [&] { replace("_navigation.html", "<a href=\"{{ User.Name }}"); }},
  };
  for (const auto& damage : damages) {
    const std::string original = readFile(templates + "/" + damage.file);
    PageLoad load(requests, 3);
    std::this_thread::sleep_for(100ms);
    damage.apply();
    std::this_thread::sleep_for(150ms);
    // While damaged: the pages that read the file give nothing at all, the others render.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const bool reads = damage.file.starts_with("_") || damage.file == pages[i].file;
      const Answer answer = fetchAnswer(requests[i]);
      if (reads) {
        EXPECT_EQ(answer.kind, Answer::Kind::Nothing) << damage.label << ", " << pages[i].target << ": " << answer.raw;
      } else {
        EXPECT_TRUE(rendered(answer)) << damage.label << ", " << pages[i].target << ": " << answer.raw.substr(0, 300);
      }
    }
    if (fs::is_directory(templates + "/" + damage.file)) fs::remove(templates + "/" + damage.file);
    replace(damage.file, original);
    std::this_thread::sleep_for(100ms);
    int shown = 0, aborted = 0;
    for (const auto& [page, answer] : load.stop()) {
      if (rendered(answer)) {
        ++shown;
      } else {
        ++aborted;
        EXPECT_EQ(answer.kind, Answer::Kind::Nothing)
            << damage.label << ", " << pages[page].target << ": " << answer.raw.substr(0, 300);
      }
    }
    EXPECT_GT(shown, 0) << damage.label;
    EXPECT_GT(aborted, 0) << damage.label;
    for (std::size_t i = 0; i < pages.size(); ++i)
      EXPECT_TRUE(rendered(fetchAnswer(requests[i]))) << damage.label << ", restored: " << pages[i].target;
  }
  EXPECT_TRUE(server.process().running());
  EXPECT_EQ(server.process().stdoutText(), "");
}

}  // namespace
}  // namespace tavo::test
