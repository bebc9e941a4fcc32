// What a killed worker leaves in the target folder goes at the next start, and nothing else: not
// a processed image, not a file that merely looks alike, not a file another worker is writing.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support.hpp"
#include "worker/stale_files.hpp"
#include "worker/temporary_file.hpp"

namespace tavo::worker {
namespace {

using test::ScratchFolder;

const std::vector<core::SizeDefinition> sizes = {{{160, 160, "jpeg"}, "_s"}, {{1024, 1024, "webp"}, ""}};

TEST(IsTemporaryName, TakesOnlyTheWorkersOwnPattern) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".Qm3x_w_s.Ab12Cd", true},
      {".Qm3x_w.Ab12Cd", true},  // the empty suffix
      {".-_AbCd_s.000000", true},
      {"Qm3x_w_s", false},           // a processed image
      {"Qm3x_w", false},             // the image of the empty suffix
      {".Qm3x_w_m.Ab12Cd", false},   // a suffix not configured
      {".Qm3x_w_s.Ab12C", false},    // five unique letters
      {".Qm3x_w_s.Ab12Cde", false},  // seven, or the suffix would be "_s.A"
      {".Qm3x_w_s.Ab-2Cd", false},   // mkstemp puts in letters and digits only
      {".Qm3x_w_sXAb12Cd", false},
      {".Qm3x!w_s.Ab12Cd", false},  // not an image id
      {".Qm3x.Ab12Cd", false},  // an id too short
      {".gitkeep", false},
      {"..", false},
      {".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTemporaryName(c.name, sizes), c.temporary) << c.name;
}

TEST(RemoveStaleTemporaryFiles, RemovesWhatNoWriterHoldsAndNothingElse) {
  ScratchFolder folder;
  core::Config config;
  config.TargetFolder = folder.path();
  config.Sizes = sizes;
  for (const char* name : {".Qm3x_w_s.Ab12Cd", ".Qm3x_w.Zz99Yy", "Qm3x_w_s", "Qm3x_w", ".Qm3x_w_m.Ab12Cd", ".gitkeep"})
    test::writeFile(folder.file(name), "bytes");
  // A link and a folder of that name are not files a worker wrote.
  std::filesystem::create_symlink(folder.file("Qm3x_w_s"), folder.file(".LinkAA_s.Ab12Cd"));
  std::filesystem::create_directory(folder.file(".DirAAA_s.Ab12Cd"));
  // A file another worker is writing right now.
  auto inProgress = TemporaryFile::create(folder.path(), ".Busy00_s.");
  ASSERT_TRUE(inProgress) << inProgress.error().message;

  std::vector<std::string> removed = removeStaleTemporaryFiles(config);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".Qm3x_w.Zz99Yy", ".Qm3x_w_s.Ab12Cd"}));
  std::vector<std::string> kept{".DirAAA_s.Ab12Cd", ".LinkAA_s.Ab12Cd", ".Qm3x_w_m.Ab12Cd", ".gitkeep", "Qm3x_w",
                                "Qm3x_w_s", std::filesystem::path(inProgress->path()).filename().string()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(folder.list(""), kept);

  // Once written and renamed into place the lock is gone with the temporary name.
  ASSERT_TRUE(inProgress->commit(folder.file("Busy00_s")));
  EXPECT_TRUE(removeStaleTemporaryFiles(config).empty());
  EXPECT_TRUE(std::filesystem::exists(folder.file("Busy00_s")));
}

TEST(RemoveStaleTemporaryFiles, AFolderThatCannotBeReadRemovesNothing) {
  core::Config config;
  config.TargetFolder = "/nonexistent/target";
  config.Sizes = sizes;
  EXPECT_TRUE(removeStaleTemporaryFiles(config).empty());
}

}  // namespace
}  // namespace tavo::worker
