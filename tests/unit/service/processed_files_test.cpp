// What the target folder says about an image: the processing state's rule, the files found for
// each configured size, and the fields the templates get from them.

#include "service/processed_files.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "html/template_set.hpp"
#include "media/dimensions_cache.hpp"
#include "service/template_data.hpp"

namespace tavo::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the seconds alone; the other fields keep their defaults, so equal arguments give equal
// times.
Timestamp at(std::chrono::sys_seconds when) {
  Timestamp t;
  t.seconds = when;
  return t;
}

// The rule is handed the present instead of reading a clock, so with a fixed one the cases can
// stand exactly on the time limit.
const Timestamp kNow = at(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));

// Makes one record per flag, in the order of the configured sizes. Only the existence differs
// between them, so that and the times are all the rule has to go on.
std::vector<ProcessedFile> files(std::initializer_list<bool> exist) {
  std::vector<ProcessedFile> list;
  for (bool e : exist) list.push_back(ProcessedFile{"_x", {}, e, std::nullopt});
  return list;
}

TEST(ProcessingState, TheRule) {
  struct Case {
    const char* name;
    std::vector<ProcessedFile> files;
    std::optional<Timestamp> uploadedAt;
    ProcessingState expected;
  };
  // The first size decides: if its file is there, or no size is configured, the image is
  // processed. A later file without the first means failed, however recent the upload. With no
  // file the age counts: one second short of kProcessingTime is pending, exactly kProcessingTime
  // is failed. An upload time 30 seconds ahead is still pending, one a day ahead or missing is
  // failed.
  const Case cases[] = {
      {"no sizes configured", files({}), std::nullopt, ProcessingState::processed},
      {"the first size's file is there", files({true, false, false}), at(kNow.seconds - 1h),
       ProcessingState::processed},
      {"all there", files({true, true}), kNow, ProcessingState::processed},
      {"a later one without the first, just now", files({false, true}), kNow, ProcessingState::failed},
      {"none, just uploaded", files({false, false}), kNow, ProcessingState::pending},
      {"none, a minute ago", files({false, false}), at(kNow.seconds - 1min), ProcessingState::pending},
      {"none, just inside the time", files({false}), at(kNow.seconds - kProcessingTime + 1s), ProcessingState::pending},
      {"none, at the time", files({false}), at(kNow.seconds - kProcessingTime), ProcessingState::failed},
      {"none, an hour ago", files({false}), at(kNow.seconds - 1h), ProcessingState::failed},
      {"none, uploaded at the epoch (no time stored)", files({false}), unixEpoch(), ProcessingState::failed},
      {"none, a little in the future", files({false}), at(kNow.seconds + 30s), ProcessingState::pending},
      {"none, far in the future", files({false}), at(kNow.seconds + 24h), ProcessingState::failed},
      {"none, no upload time known", files({false}), std::nullopt, ProcessingState::failed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stateName(processingState(c.files, c.uploadedAt, kNow)), stateName(c.expected)) << c.name;
}

// Gives each test its own target and source folders, a configuration of three sizes and an empty
// cache. A test writes files into the folders, calls findProcessedFiles, and checks the outcome as
// template text through render.
class ProcessedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavo-processed-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer, and
    // the pattern holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "target");
    fs::create_directories(dir_ / "source");
    config_.TargetFolder = (dir_ / "target").string();
    config_.SourceFolder = (dir_ / "source").string();
    // The order matters: "_s" comes first, so its file decides the state and serves as the
    // thumbnail. The first entry spells out std::tuple so that the bare braces after it can be
    // converted to the same type.
    for (auto [suffix, box, format] : {std::tuple{"_s", 160u, "webp"}, {"_m", 480u, "jpeg"}, {"_l", 1280u, "png"}})
      config_.Sizes.push_back(SizeDefinition{Size{box, box, format}, suffix});
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed cleanup does not fail a test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A GIF header of that size under the target folder: the reader needs no more.
  void gif(const std::string& name, std::uint16_t width, std::uint16_t height) const {
    // Six bytes of signature, then width and height in 16 bits each with the low byte first, then
    // three zero bytes that complete the screen descriptor: 13 in all. A width of 400 is 0x0190
    // and is written as 0x90, 0x01.
    std::string bytes = "GIF89a";
    for (std::uint16_t v : {width, height}) {
      bytes += static_cast<char>(v & 0xFF);
      bytes += static_cast<char>(v >> 8);
    }
    bytes += std::string(3, '\0');
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before anything reads it.
    std::ofstream(dir_ / "target" / name, std::ios::binary) << bytes;
  }

  // The fields the templates see, printed by a template.
  std::string render(const ProcessedImage& processed, const std::string& text) const {
    Image image;
    image.Id = "abc";
    // Goes through the same conversion that fills the page data, so the tests check the field
    // names templates use as well as the values.
    html::Value value = toValue(ImageDetailData{{}, image, false, processed});
    html::TemplateSet set;
    EXPECT_TRUE(set.add("page", text));
    EXPECT_TRUE(set.prepare("page"));
    auto out = set.renderToString("page", value);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    // ASSERT cannot be used in a function that returns a value, so a failed rendering is recorded
    // above and gives an empty text here.
    return out ? *out : "";
  }

  fs::path dir_;
  Config config_;
  media::DimensionsCache cache_;
};

// Prints the format read from the file beside the configured one. They differ in these tests
// because the files are GIFs whatever the size asks for, as in "GIF up to 160 webp".
const std::string kFiles =
    "{{ Image.State }}:{% for f in Image.Files %}[{{ f.Suffix }} {{ f.Exists }} {{ f.Width }}x{{ f.Height }} "
    "{{ f.Format }} up to {{ f.Size.Width }} {{ f.Size.Format }}]{% endfor %}";
// The space after each candidate is inside the loop, so with no candidates "srcset=" runs straight
// into "thumb=".
const std::string kChosen =
    "avail={% for f in Image.Available %}{{ f.Suffix }}{% endfor %} "
    "srcset={% for f in Image.Candidates %}{{ f.Suffix }}:{{ f.Width }}w {% endfor %}"
    "thumb={{ Image.Thumbnail.Suffix }}/{{ Image.Thumbnail.Exists }} largest={{ Image.Largest.Suffix }}/"
    "{{ Image.Largest.Exists }}";

TEST_F(ProcessedFilesTest, ASmallUploadHasTwoFilesOfOneWidth) {
  // 400x300 fitted into 160, 480 and 1280: never enlarged, so the last two are alike.
  gif("abc_s", 160, 120);
  gif("abc_m", 400, 300);
  gif("abc_l", 400, 300);
  const ProcessedImage processed = findProcessedFiles(config_, cache_, "abc", kNow, kNow);
  EXPECT_EQ(render(processed, kFiles),
            "processed:[_s true 160x120 GIF up to 160 webp][_m true 400x300 GIF up to 480 jpeg]"
            "[_l true 400x300 GIF up to 1280 png]");
  // One candidate per width, the first configured; the largest is that one.
  EXPECT_EQ(render(processed, kChosen), "avail=_s_m_l srcset=_s:160w _m:400w thumb=_s/true largest=_m/true");
}

TEST_F(ProcessedFilesTest, MissingAndUnreadableFiles) {
  gif("abc_s", 160, 90);
  // The file exists but has no readable header, so its size prints as 0x0 and its format as
  // nothing, which leaves two spaces before "up to".
  std::ofstream(dir_ / "target" / "abc_m") << "not an image";
  const ProcessedImage processed = findProcessedFiles(config_, cache_, "abc", kNow, kNow);
  EXPECT_EQ(render(processed, kFiles),
            "processed:[_s true 160x90 GIF up to 160 webp][_m true 0x0  up to 480 jpeg][_l false 0x0  up to 1280 png]");
  // The unreadable file is linked (it exists) but is no srcset candidate; the largest known
  // width wins over it.
  EXPECT_EQ(render(processed, kChosen), "avail=_s_m srcset=_s:160w thumb=_s/true largest=_s/true");
}

TEST_F(ProcessedFilesTest, NoFilesAtAll) {
  // With no file on disk the thumbnail and the largest still name the first configured size, with
  // Exists false, so a template can ask without a check of its own.
  EXPECT_EQ(render(findProcessedFiles(config_, cache_, "abc", kNow, kNow), kChosen),
            "avail= srcset=thumb=_s/false largest=_s/false");
  EXPECT_EQ(render(findProcessedFiles(config_, cache_, "abc", at(kNow.seconds - 1h), kNow), "{{ Image.State }}"),
            "failed");
  EXPECT_EQ(render(findProcessedFiles(config_, cache_, "abc", kNow, kNow), "{{ Image.State }}"), "pending");
  // Nothing configured: nothing to wait for, and the records are still there to ask.
  config_.Sizes.clear();
  EXPECT_EQ(render(findProcessedFiles(config_, cache_, "abc", kNow, kNow), "{{ Image.State }} " + kChosen),
            "processed avail= srcset=thumb=/false largest=/false");
}

TEST_F(ProcessedFilesTest, ALaterSizeWithoutTheFirstIsAFailure) {
  // The missing first file makes the state failed even for an upload of this moment. The thumbnail
  // stays with the first size though it does not exist, while the largest moves to the one file
  // that does.
  gif("abc_l", 640, 480);
  const ProcessedImage processed = findProcessedFiles(config_, cache_, "abc", kNow, kNow);
  EXPECT_EQ(render(processed, "{{ Image.State }} " + kChosen),
            "failed avail=_l srcset=_l:640w thumb=_s/false largest=_l/true");
}

TEST_F(ProcessedFilesTest, TheSourceFileStandsInForTheUploadTime) {
  // Nothing has been written yet, so there is no time to give.
  EXPECT_FALSE(sourceFileTime(config_, "abc"));
  std::ofstream(dir_ / "source" / "abc") << "uploaded bytes";
  auto written = sourceFileTime(config_, "abc");
  ASSERT_TRUE(written);
  // The file system's time and the system clock need not agree exactly, so the age may be up to a
  // minute off in either direction.
  const auto age = std::chrono::system_clock::now() - written->seconds;
  EXPECT_LT(age, 1min);
  EXPECT_GT(age, -1min);
  fs::create_directory(dir_ / "source" / "folder");
  EXPECT_FALSE(sourceFileTime(config_, "folder")) << "only a file is a source";
}

}  // namespace
}  // namespace tavo::service
