// The installed program: `cmake --install` of this build into a folder of the test's own, the
// program started from there in a working directory without templates, and what it serves from
// the installed share/tavo, from TAVO_HOME or from its working directory. Also what the install
// writes besides the programs: units naming the installed paths, and settings it never
// overwrites.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// `cmake --install` of the build these tests belong to; empty when it succeeded, else what it said.
std::string install(const std::string& prefix) {
  TempDir output;
  ChildProcess cmake({.argv = {TAVO_CMAKE_COMMAND, "--install", TAVO_BUILD_DIR, "--prefix", prefix},
                      .env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}},
                      .stdoutPath = output.file("out.txt"),
                      .stderrPath = output.file("out.txt")});
  const std::optional<int> status = cmake.waitExit(120s);
  if (status == 0) return {};
  return "cmake --install exited with " + (status ? std::to_string(*status) : std::string("nothing (timed out)")) +
         ":\n" + cmake.stdoutText();
}

// A line added to the footer every page includes, naming the folder the page came from.
void markFooter(const std::string& templates, const std::string& name) {
  const std::string footer = templates + "/_footer.html";
  writeFile(footer, readFile(footer) + "<p>home: " + name + "</p>\n");
}

class Installed : public ::testing::Test {
 protected:
  // One installation for the suite: the install copies the programs, which takes longer than a case.
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    installFailure_ = new std::string(install(prefix_->path()));
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete installFailure_;
    prefix_ = nullptr;
    installFailure_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(*installFailure_, ""); }

  static std::string installed(const std::string& name) { return prefix_->file(name); }

 private:
  static TempDir* prefix_;
  static std::string* installFailure_;
};
TempDir* Installed::prefix_ = nullptr;
std::string* Installed::installFailure_ = nullptr;

// The programs, the data and the documentation where the package has them, relative to the prefix.
TEST_F(Installed, PutsEveryFileInItsPlace) {
  const char* files[] = {
      "bin/tavo",
      "bin/tavo-worker",
      "share/tavo/schema.sql",
      "share/tavo/templates/_base.html",
      "share/tavo/templates/upload.html",
      "share/tavo/assets/app.css",
      "share/tavo/assets/favicon.ico",
      "share/doc/tavo/README.md",
      "share/doc/tavo/examples/tavo.env",
      "lib/systemd/system/tavo.service",
      "lib/systemd/system/tavo-worker.service",
      "etc/tavo/tavo.env",
  };
  for (const char* file : files) EXPECT_TRUE(fs::is_regular_file(installed(file))) << file;
  for (const char* program : {"bin/tavo", "bin/tavo-worker"})
    EXPECT_NE(fs::status(installed(program)).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  // The settings may hold the database's password.
  EXPECT_EQ(fs::status(installed("etc/tavo/tavo.env")).permissions() & fs::perms::others_read, fs::perms::none);
  EXPECT_EQ(readFile(installed("share/tavo/schema.sql")), readFile(requiredEnv("TAVO_SOURCE_DIR") + "/db/schema.sql"));
}

// The units are written for the prefix installed to, not for the one the build was configured
// with: a folder of one's own gets units that start its own programs.
TEST_F(Installed, UnitsNameTheInstalledPaths) {
  const struct {
    const char* unit;
    std::string execStart;
  } units[] = {
      {"tavo.service", "ExecStart=" + installed("bin/tavo") + "\n"},
      {"tavo-worker.service", "ExecStart=" + installed("bin/tavo-worker") + "\n"},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.unit);
    const std::string text = readFile(installed(std::string("lib/systemd/system/") + u.unit));
    EXPECT_THAT(text, HasSubstr(u.execStart));
    EXPECT_THAT(text, HasSubstr("EnvironmentFile=" + installed("etc/tavo/tavo.env") + "\n"));
    EXPECT_THAT(text, Not(HasSubstr("@TAVO_")));  // nothing left unreplaced
  }
}

// Installing again, an upgrade by hand, keeps the settings the operator wrote.
TEST_F(Installed, AnotherInstallKeepsTheSettings) {
  TempDir prefix;
  ASSERT_EQ(install(prefix.path()), "");
  const std::string settings = prefix.file("etc/tavo/tavo.env");
  writeFile(settings, "TAVO_DATABASE_URL='host=db.example'\n");
  ASSERT_EQ(install(prefix.path()), "");
  EXPECT_EQ(readFile(settings), "TAVO_DATABASE_URL='host=db.example'\n");
}

// Which folder the pages and assets come from, the program started in a working directory of
// its own (holding the repository's templates and assets only where a case says so).
TEST_F(Installed, ServesTheShippedFilesFromItsHome) {
  TempDir other;  // a home of the operator's choosing
  fs::copy(installed("share/tavo"), other.path(), fs::copy_options::recursive);
  markFooter(installed("share/tavo/templates"), "installed");
  markFooter(other.file("templates"), "other");
  writeFile(installed("share/tavo/assets/which.txt"), "installed");
  writeFile(other.file("assets/which.txt"), "other");
  TempDir empty;  // a home without templates or assets

  struct Case {
    const char* name;
    std::optional<std::string> home;  // TAVO_HOME; nullopt: unset
    bool filesInWorkingDirectory;
    std::optional<std::string> from;  // the home the files come from; nullopt: none
  };
  const Case cases[] = {
      {"unset: the installation's share/tavo", std::nullopt, false, "installed"},
      {"unset, files in the working directory too: still the installation's", std::nullopt, true, "installed"},
      {"set: that folder", other.path(), false, "other"},
      {"set empty: the working directory", "", true, "working directory"},
      {"set to a folder without them: no page, and no other folder's", empty.path(), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TavoServer::Options options;
    options.binary = installed("bin/tavo");
    options.shippedFiles = c.filesInWorkingDirectory;
    if (c.home) options.env["TAVO_HOME"] = *c.home;
    TavoServer server(options);
    ASSERT_TRUE(server.listening()) << server.process().stderrText();
    if (c.filesInWorkingDirectory) {
      markFooter(server.path("templates"), "working directory");
      writeFile(server.path("assets/which.txt"), "working directory");
    }

    auto health = request("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "OK");

    auto page = request("GET", "/upload/");
    auto asset = request("GET", "/assets/which.txt");
    ASSERT_TRUE(asset);
    if (!c.from) {
      // A page that cannot be rendered is aborted: the client gets no answer at all.
      EXPECT_FALSE(page) << page->status << "\n" << page->body;
      EXPECT_EQ(asset->status, 404);
      continue;
    }
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->header("Content-Type").value_or(""), HasSubstr("text/html"));
    EXPECT_THAT(page->body, HasSubstr("<title>Upload · tavo</title>"));
    EXPECT_THAT(page->body, HasSubstr("<p>home: " + *c.from + "</p>"));
    EXPECT_EQ(asset->status, 200);
    EXPECT_EQ(asset->body, *c.from);
    auto css = request("GET", "/assets/app.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->body, readFile(requiredEnv("TAVO_SOURCE_DIR") + "/assets/app.css"));
  }
}

}  // namespace
}  // namespace tavo::test
