// Where the service looks for templates/ and assets/: the setting when there is one, the data an
// installation put beside the program, and otherwise the working directory.

#include "service/home.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tavo::service {
namespace {

namespace fs = std::filesystem;

TEST(ShippedFolders, FromTheSettingTheInstallationOrTheWorkingDirectory) {
  test::TempDir dir;
  // An installation (PREFIX/bin beside PREFIX/share/tavo/templates), a build tree with nothing
  // beside its program, and an installation that lost its templates.
  const std::string installed = dir.file("usr");
  // Only folders are created, never the program files, so the expected answers cannot depend on
  // the program itself being there.
  fs::create_directories(installed + "/bin");
  fs::create_directories(installed + "/share/tavo/templates");
  fs::create_directories(installed + "/share/tavo/assets");
  const std::string build = dir.file("build");
  fs::create_directories(build + "/src/service");
  const std::string broken = dir.file("broken");
  fs::create_directories(broken + "/bin");
  // This one has assets but no templates. The templates folder decides for both: without it the
  // assets found here are passed over too, so the two paths cannot come from different homes.
  fs::create_directories(broken + "/share/tavo/assets");
  const std::string data = installed + "/share/tavo";

  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::string program;
    // Taken from the folder of the program: usr/bin/tavo with ../share/tavo leads to
    // usr/share/tavo. With ../lib/tavo nothing is found there and the working directory is used.
    std::string installedData;
    std::string templates;
    std::string assets;
  };
  // The expected paths are compared as text, so they also fix the form: no ".." left over from the
  // program's path, no doubled slash after a setting that ends in one. A setting is taken without
  // looking for it, as /srv/tavo is not created here. An empty setting still counts as set, so it
  // beats the installation and leaves plain relative paths.
  const Case cases[] = {
      {"unset, installed", std::nullopt, installed + "/bin/tavo", "../share/tavo", data + "/templates",
       data + "/assets"},
      {"unset, installed, reached through ..", std::nullopt, installed + "/bin/../bin/tavo", "../share/tavo",
       data + "/templates", data + "/assets"},
      {"unset, in a build tree", std::nullopt, build + "/src/service/tavo", "../share/tavo", "templates", "assets"},
      {"unset, the installation has no templates", std::nullopt, broken + "/bin/tavo", "../share/tavo", "templates",
       "assets"},
      {"unset, the program's path unknown", std::nullopt, "", "../share/tavo", "templates", "assets"},
      {"unset, a program without a folder", std::nullopt, "tavo", "../share/tavo", "templates", "assets"},
      {"unset, built for another layout", std::nullopt, installed + "/bin/tavo", "../lib/tavo", "templates", "assets"},
      {"set, beats the installation", "/srv/tavo", installed + "/bin/tavo", "../share/tavo", "/srv/tavo/templates",
       "/srv/tavo/assets"},
      {"set with a trailing slash", "/srv/tavo/", "", "../share/tavo", "/srv/tavo/templates", "/srv/tavo/assets"},
      {"set to the root", "/", "", "../share/tavo", "/templates", "/assets"},
      {"set relative: from the working directory", "ui", "", "../share/tavo", "ui/templates", "ui/assets"},
      {"set empty: the working directory, installed or not", "", installed + "/bin/tavo", "../share/tavo", "templates",
       "assets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShippedFolders folders = shippedFolders(c.setting, c.program, c.installedData);
    EXPECT_EQ(folders.Templates, c.templates);
    EXPECT_EQ(folders.Assets, c.assets);
  }
}

// The home itself is what the two folders are below: "" for the working directory.
TEST(ShippedFolders, NamesTheHome) {
  test::TempDir dir;
  fs::create_directories(dir.file("p/bin"));
  fs::create_directories(dir.file("p/share/tavo/templates"));
  EXPECT_EQ(shippedFolders(std::nullopt, dir.file("p/bin/tavo"), "../share/tavo").Home, dir.file("p/share/tavo"));
  // Nothing is created under q, so the search beside the program fails and the home is empty.
  EXPECT_EQ(shippedFolders(std::nullopt, dir.file("q/bin/tavo"), "../share/tavo").Home, "");
  EXPECT_EQ(shippedFolders("/opt/ui", "", "../share/tavo").Home, "/opt/ui");
}

}  // namespace
}  // namespace tavo::service
