// Colours as a browser shows them: every size comes out as untagged sRGB, whatever profile or
// colour space the source was in, and still turned upright by its orientation tag.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support.hpp"
#include "worker/processor.hpp"

namespace tavo::worker {
namespace {

using test::ScratchFolder;
using vips::VImage;

// A flat image of one colour, 8-bit, read as `interpretation`.
VImage flat(int width, int height, std::vector<double> pixel, VipsInterpretation interpretation) {
  const int bands = static_cast<int>(pixel.size());
  return (VImage::black(width, height, VImage::option()->set("bands", bands)) + pixel)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", interpretation));
}

int freeProfile(void* data, void*) {
  g_free(data);
  return 0;
}

// The image with these bytes as its ICC profile, the pixels unchanged.
VImage withProfile(const VImage& image, const void* profile, std::size_t length) {
  VImage copy = image.copy();
  copy.set(VIPS_META_ICC_NAME, freeProfile, g_memdup2(profile, length), length);
  return copy;
}

// The image with the profile of `profileOwner` attached as its own.
VImage tagged(const VImage& image, const VImage& profileOwner) {
  std::size_t length = 0;
  const void* profile = profileOwner.get_blob(VIPS_META_ICC_NAME, &length);
  return withProfile(image, profile, length);
}

// libvips' built-in Display P3 profile, carried by a 1x1 image converted into it.
VImage displayP3Profile() { return flat(1, 1, {128, 128, 128}, VIPS_INTERPRETATION_sRGB).icc_transform("p3"); }

// Saves without touching the pixels: quality 100, no chroma subsampling for JPEG.
void save(const VImage& image, const std::string& path, const char* format) {
  if (std::string(format) == "jpeg") {
    image.jpegsave(path.c_str(),
                   VImage::option()->set("Q", 100)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
  } else {
    image.pngsave(path.c_str());
  }
}

class Colours : public ::testing::Test {
 protected:
  Colours() {
    std::filesystem::create_directory(folder_.file("source"));
    std::filesystem::create_directory(folder_.file("target"));
    settings_.config.SourceFolder = folder_.file("source");
    settings_.config.TargetFolder = folder_.file("target");
    // JPEG at 100 without subsampling and PNG: what is measured is the conversion, not the codec.
    settings_.config.Quality = {100, {1, 1, 1}};
    settings_.config.Sizes = {{{64, 64, "jpeg"}, "_j"}, {{64, 64, "png"}, "_p"}};
  }

  std::string source(const std::string& id) const { return folder_.file("source/" + id); }
  VImage output(const std::string& name) const { return VImage::new_from_file(folder_.file("target/" + name).c_str()); }

  ScratchFolder folder_;
  Settings settings_;
};

TEST_F(Colours, EverySizeComesOutAsUntaggedSrgb) {
  const VImage p3 = displayP3Profile();
  // sRGB (200,40,40) in the generic CMYK profile, with and without that profile embedded.
  const VImage cmyk = flat(32, 32, {200, 40, 40}, VIPS_INTERPRETATION_sRGB).icc_transform("cmyk");
  VImage bareCmyk = cmyk.copy();
  bareCmyk.remove(VIPS_META_ICC_NAME);
  const VImage grey = flat(32, 32, {100}, VIPS_INTERPRETATION_B_W);
  const std::string junk(300, '\x07');
  const VImage junkProfile = withProfile(flat(32, 32, {234, 51, 35}, VIPS_INTERPRETATION_sRGB), junk.data(), junk.size());
  const VImage p3Red16 = (flat(32, 32, {234, 51, 35}, VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_USHORT) * 257)
                             .cast(VIPS_FORMAT_USHORT)
                             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  struct Case {
    const char* name;
    VImage image;
    const char* format;
    std::vector<double> expected;  // the pixel of every size, in untagged sRGB
    double tolerance;
  };
  const Case cases[] = {
      // The red a phone takes: (234,51,35) in P3 is (255,1,3) in sRGB; read as sRGB it is dull.
      {"display p3 jpeg", tagged(flat(32, 32, {234, 51, 35}, VIPS_INTERPRETATION_sRGB), p3), "jpeg", {255, 1, 3}, 3},
      {"display p3 png", tagged(flat(32, 32, {234, 51, 35}, VIPS_INTERPRETATION_sRGB), p3), "png", {255, 1, 3}, 3},
      {"display p3 png, 16 bits", tagged(p3Red16, p3), "png", {255, 1, 3}, 3},
      {"display p3 with alpha", tagged(flat(32, 32, {234, 51, 35, 255}, VIPS_INTERPRETATION_sRGB), p3), "png",
       {255, 1, 3}, 3},
      // A CMYK JPEG comes back to the colour it was made from, not to inverted or raw ink values.
      // The round trip through ink loses a little; read as raw ink values it would be (0,232,251).
      {"cmyk jpeg with its profile", cmyk, "jpeg", {200, 40, 40}, 12},
      {"cmyk jpeg without a profile", bareCmyk, "jpeg", {200, 40, 40}, 12},
      // Without a profile, or with one that does not fit, sRGB is assumed: nothing changes.
      {"untagged srgb", flat(32, 32, {234, 51, 35}, VIPS_INTERPRETATION_sRGB), "png", {234, 51, 35}, 0},
      {"unreadable profile", junkProfile, "png", {234, 51, 35}, 0},
      {"grey", grey, "png", {100}, 0},
      {"grey jpeg", grey, "jpeg", {100}, 1},
      {"grey with a colour profile", tagged(grey, p3), "png", {100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.image, source("ColAAA"), c.format);
    ASSERT_TRUE(processImage(settings_, "ColAAA").succeeded());
    for (const char* suffix : {"_j", "_p"}) {
      SCOPED_TRACE(suffix);
      const VImage written = output(std::string("ColAAA") + suffix);
      EXPECT_EQ(written.get_typeof(VIPS_META_ICC_NAME), 0u) << "a profile is left";
      std::vector<double> pixel = written.getpoint(10, 10);
      if (c.expected.size() == 3 && pixel.size() == 4) pixel.pop_back();  // the alpha, opaque
      ASSERT_EQ(pixel.size(), c.expected.size()) << "grey stays grey, colour stays colour";
      for (std::size_t band = 0; band < pixel.size(); ++band)
        EXPECT_NEAR(pixel[band], c.expected[band], c.tolerance) << "band " << band;
    }
  }
}

TEST_F(Colours, ConvertsAndStillTurnsTheImageUpright) {
  // Red at the top, grey below, in P3, to be turned 90 degrees clockwise for display.
  settings_.config.Sizes = {{{200, 200, "jpeg"}, "_j"}, {{200, 200, "png"}, "_p"}};
  const VImage p3 = displayP3Profile();
  const VImage top = flat(80, 20, {234, 51, 35}, VIPS_INTERPRETATION_sRGB);
  const VImage bottom = flat(80, 20, {128, 128, 128}, VIPS_INTERPRETATION_sRGB);
  VImage picture = tagged(top.join(bottom, VIPS_DIRECTION_VERTICAL), p3);
  picture.set(VIPS_META_ORIENTATION, 6);
  save(picture, source("RotAAA"), "jpeg");
  ASSERT_TRUE(processImage(settings_, "RotAAA").succeeded());
  for (const char* suffix : {"_j", "_p"}) {
    SCOPED_TRACE(suffix);
    const VImage written = output(std::string("RotAAA") + suffix);
    EXPECT_EQ(written.width(), 40);
    EXPECT_EQ(written.height(), 80);
    EXPECT_EQ(written.get_typeof(VIPS_META_ORIENTATION), 0u);
    // Turned clockwise, the top of the picture is its right-hand side.
    const std::vector<double> right = written.getpoint(35, 40);
    EXPECT_NEAR(right[0], 255, 3);
    EXPECT_NEAR(right[1], 1, 3);
    EXPECT_NEAR(right[2], 3, 3);
    const std::vector<double> left = written.getpoint(4, 40);
    EXPECT_NEAR(left[0], left[1], 2) << "P3 grey is sRGB grey";
  }
}

}  // namespace
}  // namespace tavo::worker
