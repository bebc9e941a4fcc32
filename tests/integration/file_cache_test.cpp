// Processed files are kept open between requests; what a kept descriptor serves must always be
// the file its path names now. Every case warms the file on connections spread over all the
// service's loops (each loop keeps files of its own), changes it behind the service's back, and
// asks again on the very same connections.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_fixture.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;

// Connections accepted in turn go to the loops in turn: this many reach every loop of any
// machine the tests run on, several times over.
constexpr int kConnections = 48;

// The sizes the image page removes on a delete.
const std::string kSizes = R"([{"size":{"width":160,"height":160,"format":"webp"},"suffix":"_s"},)"
                           R"({"size":{"width":480,"height":480,"format":"jpeg"},"suffix":"_m"},)"
                           R"({"size":{"width":1280,"height":1280,"format":"png"},"suffix":"_l"}])";

const std::string kOld = std::string("\x89PNG\r\n\x1a\n", 8) + "the old bytes of the image";
const std::string kNew = "GIF89a" + std::string("the new bytes, of another length and type");

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

class FileCache : public ServiceFixture {
 protected:
  FileCache() : ServiceFixture("filecache") {
    fs::create_directories(target_);
    schema_.run(
        "INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, type) VALUES "
        "('pic', 'owner-1', 'Pic', '', now(), now(), 'a.png', 'image/png')");
  }

  void start(std::optional<rlim_t> openFileLimit = std::nullopt) {
    TavoServer::Options options;
    options.env = serviceEnv();
    options.env["TAVO_SIZES"] = kSizes;
    options.openFileLimit = openFileLimit;
    server_ = std::make_unique<TavoServer>(options);
    ASSERT_TRUE(server_->listening()) << server_->process().stderrText();
  }

  // Asks for the target once on each connection; every answer must be `status` with `body`.
  void askEverywhere(std::vector<std::unique_ptr<Connection>>& connections, const std::string& target, int status,
                     const std::string& body, const std::string& label) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      connections[i]->send(get(target));
      auto r = connections[i]->read();
      ASSERT_TRUE(r) << label << ": connection " << i;
      EXPECT_EQ(r->status, status) << label << ": connection " << i;
      if (status == 200) {
        EXPECT_EQ(r->body, body) << label << ": connection " << i;
        EXPECT_EQ(r->header("Content-Length"), std::to_string(body.size())) << label << ": connection " << i;
      }
    }
  }

  std::vector<std::unique_ptr<Connection>> connect() {
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < kConnections; ++i) {
      connections.push_back(std::make_unique<Connection>());
      EXPECT_TRUE(connections.back()->ok());
    }
    return connections;
  }

  std::size_t openDescriptors() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(server_->process().pid()) + "/fd"))
      ++n;
    return n;
  }

  std::unique_ptr<TavoServer> server_;
};

TEST_F(FileCache, AKeptFileIsNeverServedOnceItsPathNamesSomethingElse) {
  const std::string path = target_ + "/pic_m";
  struct Case {
    std::string label;
    std::function<void()> change;
    int status;
    std::string body;  // after the change
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(path); }, 404, ""},
      {"replaced by a rename",
       [&] {
         writeFile(path + ".tmp", kNew);
         fs::rename(path + ".tmp", path);
       },
       200, kNew},
      {"truncated in place", [&] { fs::resize_file(path, 8); }, 200, kOld.substr(0, 8)},
      {"grown in place",
       [&] {
         std::FILE* file = std::fopen(path.c_str(), "ab");
         std::fputs("+more", file);
         std::fclose(file);
       },
       200, kOld + "+more"},
      {"rewritten in place, same length",
       [&] {
         std::FILE* file = std::fopen(path.c_str(), "r+b");
         std::fputs("\x89PNG\r\n\x1a\nTHE", file);
         std::fclose(file);
       },
       200, std::string("\x89PNG\r\n\x1a\nTHE", 11) + kOld.substr(11)},
      {"replaced by a folder",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       404, ""},
      {"replaced by a link to another file",
       [&] {
         writeFile(target_ + "/elsewhere", kNew);
         fs::remove(path);
         fs::create_symlink(target_ + "/elsewhere", path);
       },
       200, kNew},
  };
  start();
  for (const Case& c : cases) {
    fs::remove_all(path);
    writeFile(path, kOld);
    auto connections = connect();
    // Twice: the second answer comes from the kept descriptor.
    askEverywhere(connections, "/pic_m.png", 200, kOld, c.label + ", before");
    askEverywhere(connections, "/pic_m", 200, kOld, c.label + ", before, again");
    c.change();
    askEverywhere(connections, "/pic_m.png", c.status, c.body, c.label);
    // And once more, now that the cache has seen the change.
    askEverywhere(connections, "/pic_m.png", c.status, c.body, c.label + ", again");
  }
}

TEST_F(FileCache, TheImagePagesDeleteAnswers404AtOnce) {
  for (const char* suffix : {"_s", "_m", "_l"}) writeFile(target_ + "/pic" + suffix, kOld);
  start();
  auto connections = connect();
  for (const char* suffix : {"_s", "_m", "_l"}) {
    askEverywhere(connections, std::string("/pic") + suffix + ".png", 200, kOld, std::string("before ") + suffix);
    askEverywhere(connections, std::string("/pic") + suffix + ".png", 200, kOld, std::string("kept ") + suffix);
  }
  auto deleted = request("POST", "/i/pic", {"X-Auth-Subject: owner-1", "Content-Type: application/x-www-form-urlencoded"},
                         "action=delete");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 302) << deleted->body;
  for (const char* suffix : {"_s", "_m", "_l"})
    askEverywhere(connections, std::string("/pic") + suffix + ".png", 404, "", std::string("after the delete ") + suffix);
}

TEST_F(FileCache, ManyMoreFilesThanItKeepsAreServedWithBoundedDescriptors) {
  // 256 descriptors: the cache keeps 4 files per loop, and 300 files go through it.
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) writeFile(target_ + "/f" + std::to_string(i), "file number " + std::to_string(i));
  start(256);
  auto connections = connect();
  // Every connection accepted and answered before the service's descriptors are counted.
  for (auto& connection : connections) {
    connection->send(get("/healthz"));
    ASSERT_TRUE(connection->read());
  }
  const std::size_t before = openDescriptors();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      auto& connection = *connections[static_cast<std::size_t>(i) % connections.size()];
      connection.send(get("/f" + std::to_string(i)));
      auto r = connection.read();
      ASSERT_TRUE(r) << i;
      ASSERT_EQ(r->status, 200) << i;
      EXPECT_EQ(r->body, "file number " + std::to_string(i)) << i;
    }
  }
  // At most 4 kept files on each loop (one per CPU) above what the connections need.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_LE(openDescriptors(), before + 4 * static_cast<std::size_t>(CPU_COUNT(&cpus)))
      << "descriptors before: " << before;
  // Every file deleted: each answers 404 at once, whether it was kept or not.
  for (int i = 0; i < kFiles; ++i) fs::remove(target_ + "/f" + std::to_string(i));
  for (int i = 0; i < kFiles; ++i) {
    auto& connection = *connections[static_cast<std::size_t>(i) % connections.size()];
    connection.send(get("/f" + std::to_string(i)));
    auto r = connection.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 404) << i;
  }
}

}  // namespace
}  // namespace tavo::test
