#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support.hpp"
#include "worker/libvips.hpp"
#include "worker/processor.hpp"

namespace tavo::worker {
namespace {

using test::gradient;
using test::ScratchFolder;
using vips::VImage;

class ProcessImage : public ::testing::Test {
 protected:
  ProcessImage() {
    std::filesystem::create_directory(folder_.file("source"));
    std::filesystem::create_directory(folder_.file("target"));
    settings_.config.SourceFolder = folder_.file("source");
    settings_.config.TargetFolder = folder_.file("target") + "/";
  }

  std::string source(const std::string& id) const { return folder_.file("source/" + id); }
  std::string output(const std::string& name) const { return folder_.file("target/" + name); }
  std::vector<std::string> outputs() const { return folder_.list("target"); }

  ScratchFolder folder_;
  Settings settings_;
};

std::string loaderOf(const VImage& image) { return image.get_string(VIPS_META_LOADER); }

TEST_F(ProcessImage, WritesEverySizeFittedInsideItsBoxWithoutEnlarging) {
  struct Case {
    core::SizeDefinition size;
    int width, height;
    const char* loader;
  };
  std::vector<Case> cases = {
      {{{200, 200, "png"}, "_s"}, 200, 150, "pngload"},
      {{{1000, 1000, "jpeg"}, "_l"}, 800, 600, "jpegload"},  // never enlarged
      {{{300, 0, "webp"}, "_w"}, 300, 225, "webpload"},      // height free
      {{{0, 120, "JPG"}, "_h"}, 160, 120, "jpegload"},       // width free, format in any case
      {{{0, 0, "gif"}, "_g"}, 800, 600, "gifload"},
      {{{400, 100, "png"}, ""}, 133, 100, "pngload"},  // the empty suffix names "<id>" itself
  };
  if (hasOperation("heifsave")) cases.push_back({{{160, 160, "avif"}, "_a"}, 160, 120, "heifload"});

  for (const char* sourceFormat : {"png", "jpeg"}) {
    SCOPED_TRACE(sourceFormat);
    const std::string id = std::string(sourceFormat) == "png" ? "PngAAA" : "JpgAAA";
    if (id == "PngAAA")
      gradient(800, 600).pngsave(source(id).c_str());
    else
      gradient(800, 600).jpegsave(source(id).c_str());
    settings_.config.Sizes.clear();
    for (const Case& c : cases) settings_.config.Sizes.push_back(c.size);

    const ProcessingOutcome outcome = processImage(settings_, id);
    ASSERT_TRUE(outcome.succeeded()) << outcome.details.front();
    EXPECT_EQ(outcome.sizesWritten, cases.size());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size.Suffix);
      VImage written = VImage::new_from_file(output(id + c.size.Suffix).c_str());
      EXPECT_EQ(written.width(), c.width);
      EXPECT_EQ(written.height(), c.height);
      EXPECT_EQ(loaderOf(written), c.loader);
      struct stat status {};
      ASSERT_EQ(::stat(output(id + c.size.Suffix).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0644u);
    }
  }
  // Nothing else: every temporary file was renamed into place.
  std::vector<std::string> expected;
  for (const char* id : {"JpgAAA", "PngAAA"})
    for (const Case& c : cases) expected.push_back(id + c.size.Suffix);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(outputs(), expected);
}

TEST_F(ProcessImage, TurnsTheImageUprightAndStripsMetadata) {
  VImage tagged = gradient(200, 100).copy();
  tagged.set(VIPS_META_ORIENTATION, 6);  // to be turned 90 degrees clockwise for display
  tagged.jpegsave(source("RotAAA").c_str());
  ASSERT_EQ(VImage::new_from_file(source("RotAAA").c_str()).get_int(VIPS_META_ORIENTATION), 6);
  settings_.config.Sizes = {{{1000, 1000, "jpeg"}, "_j"}, {{50, 50, "png"}, "_p"}};

  const ProcessingOutcome outcome = processImage(settings_, "RotAAA");
  ASSERT_TRUE(outcome.succeeded()) << outcome.details.front();
  struct Case {
    const char* suffix;
    int width, height;
  };
  for (const Case& c : {Case{"_j", 100, 200}, Case{"_p", 25, 50}}) {
    SCOPED_TRACE(c.suffix);
    VImage written = VImage::new_from_file(output(std::string("RotAAA") + c.suffix).c_str());
    EXPECT_EQ(written.width(), c.width);
    EXPECT_EQ(written.height(), c.height);
    EXPECT_EQ(written.get_typeof(VIPS_META_EXIF_NAME), 0u);
    EXPECT_EQ(written.get_typeof(VIPS_META_ORIENTATION), 0u);
  }
}

TEST_F(ProcessImage, JpegChromaSubsamplingFollowsTheSamplingFactors) {
  struct Case {
    std::vector<double> factors;
    std::uint64_t quality;
    const char* expected;
  };
  const Case cases[] = {
      {{2, 1, 1}, 95, "4:2:0"},
      {{2, 2, 1, 1, 1, 1}, 95, "4:2:0"},
      {{2}, 95, "4:2:0"},
      {{1, 1, 1}, 50, "4:4:4"},
      {{1}, 50, "4:4:4"},
      // No factors: the encoder decides, subsampling below quality 90 only.
      {{}, 50, "4:2:0"},
      {{}, 95, "4:4:4"},
  };
  gradient(320, 240).pngsave(source("SubAAA").c_str());
  settings_.config.Sizes = {{{100, 100, "jpeg"}, "_j"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.factors) + " Q" + std::to_string(c.quality));
    settings_.config.Quality = {c.quality, c.factors};
    const ProcessingOutcome outcome = processImage(settings_, "SubAAA");
    ASSERT_TRUE(outcome.succeeded()) << outcome.details.front();
    EXPECT_EQ(VImage::new_from_file(output("SubAAA_j").c_str()).get_string("jpeg-chroma-subsample"),
              std::string(c.expected));
  }
}

TEST_F(ProcessImage, CompressionQualitySetsTheEncodersQuality) {
  gradient(640, 480).pngsave(source("QuaAAA").c_str());
  settings_.config.Sizes = {{{640, 640, "jpeg"}, "_j"}, {{640, 640, "webp"}, "_w"}};
  std::map<std::uint64_t, std::map<std::string, std::uintmax_t>> bytes;
  for (const std::uint64_t quality : {20u, 95u}) {
    settings_.config.Quality.CompressionQuality = quality;
    ASSERT_TRUE(processImage(settings_, "QuaAAA").succeeded());
    for (const char* suffix : {"_j", "_w"})
      bytes[quality][suffix] = std::filesystem::file_size(output(std::string("QuaAAA") + suffix));
  }
  for (const char* suffix : {"_j", "_w"}) {
    SCOPED_TRACE(suffix);
    EXPECT_LT(bytes[20][suffix] * 2, bytes[95][suffix]);
  }
}

TEST_F(ProcessImage, FlattensTransparencyOntoWhiteWhereTheFormatHasNoAlpha) {
  const VImage eightBit = gradient(200, 100, 4);
  const VImage sixteenBit = (eightBit.cast(VIPS_FORMAT_USHORT) * 257)
                                .cast(VIPS_FORMAT_USHORT)
                                .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  settings_.config.Sizes = {{{200, 200, "jpeg"}, "_j"}, {{200, 200, "png"}, "_p"}};
  for (const VImage& picture : {eightBit, sixteenBit}) {
    SCOPED_TRACE(picture.format() == VIPS_FORMAT_USHORT ? "16 bits" : "8 bits");
    picture.pngsave(source("AlpAAA").c_str());
    ASSERT_TRUE(processImage(settings_, "AlpAAA").succeeded());

    VImage jpeg = VImage::new_from_file(output("AlpAAA_j").c_str());
    EXPECT_EQ(jpeg.bands(), 3);
    for (double value : jpeg.getpoint(180, 50)) EXPECT_GT(value, 245);  // transparent: white
    EXPECT_LT(jpeg.getpoint(10, 10)[0], 100);                           // opaque: its own colour
    EXPECT_EQ(VImage::new_from_file(output("AlpAAA_p").c_str()).bands(), 4);
  }
}

TEST_F(ProcessImage, RefusesFilesThatAreNotImagesItReads) {
  auto encoded = [](const char* suffix) {
    void* buffer = nullptr;
    std::size_t length = 0;
    gradient(400, 300).write_to_buffer(suffix, &buffer, &length);
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
  };
  const std::string jpeg = encoded(".jpg");
  const std::string png = encoded(".png");
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"text", std::string(600, 'a')},
      {"empty", ""},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"jpeg header only", jpeg.substr(0, 200)},
      // Formats libvips knows but the worker does not take from strangers.
      {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>)"},
      {"ppm", "P6\n2 2\n255\n" + std::string(12, '\x7f')},
      {"vips", "\x08\xf2\xa6\xb6" + std::string(60, '\0')},
      // And two that libvips itself trusts: only the web photo formats are taken.
      {"tiff", encoded(".tif")},
      {"matrix", "2 2\n0 255\n255 0\n"},
  };
  settings_.config.Sizes = {{{100, 100, "png"}, "_p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(source("BadAAA"), c.content);
    const ProcessingOutcome outcome = processImage(settings_, "BadAAA");
    EXPECT_EQ(outcome.errors, std::vector<std::string>{"the file is not an image that can be read"});
    EXPECT_EQ(outcome.sizesWritten, 0u);
    EXPECT_TRUE(outputs().empty());
  }
}

TEST_F(ProcessImage, RefusesIdsThatAreNotImageIds) {
  // Images that a crafted id could reach, were it used as a path.
  std::filesystem::create_directory(folder_.file("source/sub"));
  for (const char* path : {"x", "source/sub/abcdef", "source/.hidden"})
    gradient(50, 50).pngsave(folder_.file(path).c_str());
  settings_.config.Sizes = {{{10, 10, "png"}, "_p"}};
  for (const char* id : {"../x", "../../x", "sub/abcdef", ".hidden", "", "abcdefg", "..", "/etc/passwd"}) {
    SCOPED_TRACE(id);
    const ProcessingOutcome outcome = processImage(settings_, id);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{"invalid image id"});
  }
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(folder_.list(""), (std::vector<std::string>{"source", "target", "x"}));
}

TEST_F(ProcessImage, RefusesSourcesThatAreNotRegularFiles) {
  gradient(50, 50).pngsave(folder_.file("elsewhere.png").c_str());
  std::filesystem::create_symlink(folder_.file("elsewhere.png"), source("LinkAA"));
  ASSERT_EQ(::mkfifo(source("FifoAA").c_str(), 0600), 0);
  std::filesystem::create_directory(source("DirAAA"));
  settings_.config.Sizes = {{{10, 10, "png"}, "_p"}};
  for (const char* id : {"LinkAA", "FifoAA", "DirAAA", "NoneAA"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(processImage(settings_, id).errors, std::vector<std::string>{"the source file cannot be read"});
  }
  EXPECT_TRUE(outputs().empty());
}

TEST_F(ProcessImage, RefusesImagesAboveThePixelLimitBeforeDecoding) {
  gradient(80, 60).pngsave(source("BigAAA").c_str());
  settings_.config.Sizes = {{{10, 10, "png"}, "_p"}};
  settings_.maxPixels = 80 * 60 - 1;
  EXPECT_EQ(processImage(settings_, "BigAAA").errors,
            std::vector<std::string>{"the image is too large: 80x60 pixels, the limit is 4799 pixels"});
  EXPECT_TRUE(outputs().empty());
  settings_.maxPixels = 80 * 60;
  EXPECT_TRUE(processImage(settings_, "BigAAA").succeeded());
}

TEST_F(ProcessImage, AFailingSizeDoesNotStopTheOthers) {
  gradient(80, 60).pngsave(source("MixAAA").c_str());
  settings_.config.Sizes = {
      {{40, 40, "bmp"}, "_b"}, {{40, 40, "png"}, "_p"}, {{40, 40, "png"}, "/../_x"}, {{40, 40, ""}, "_e"}};
  const ProcessingOutcome outcome = processImage(settings_, "MixAAA");
  EXPECT_EQ(outcome.errors, (std::vector<std::string>{"size \"_b\": unknown format \"bmp\"",
                                                      "size \"/../_x\": the suffix must not contain \"/\"",
                                                      "size \"_e\": unknown format \"\""}));
  EXPECT_EQ(outcome.sizesWritten, 1u);
  EXPECT_EQ(outputs(), std::vector<std::string>{"MixAAA_p"});
}

TEST_F(ProcessImage, ReplacesAnEarlierOutputWhole) {
  gradient(80, 60).pngsave(source("RepAAA").c_str());
  test::writeFile(output("RepAAA_p"), "an older, longer file that must not survive in part");
  settings_.config.Sizes = {{{40, 40, "png"}, "_p"}};
  ASSERT_TRUE(processImage(settings_, "RepAAA").succeeded());
  EXPECT_EQ(VImage::new_from_file(output("RepAAA_p").c_str()).width(), 40);
  EXPECT_EQ(outputs(), std::vector<std::string>{"RepAAA_p"});
}

TEST_F(ProcessImage, ReportsATargetFolderItCannotWriteTo) {
  gradient(80, 60).pngsave(source("TgtAAA").c_str());
  settings_.config.TargetFolder = folder_.file("missing");
  settings_.config.Sizes = {{{40, 40, "png"}, "_p"}, {{40, 40, "jpeg"}, "_j"}};
  const ProcessingOutcome outcome = processImage(settings_, "TgtAAA");
  EXPECT_EQ(outcome.errors, (std::vector<std::string>{"size \"_p\": the file cannot be written",
                                                      "size \"_j\": the file cannot be written"}));
  ASSERT_EQ(outcome.details.size(), 2u);
  EXPECT_NE(outcome.details[0].find("No such file or directory"), std::string::npos) << outcome.details[0];
}

}  // namespace
}  // namespace tavo::worker
