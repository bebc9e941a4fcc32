// Delivery against the real binary: the site root, processed images by id with any extension,
// the favicons and the assets folder, with the caching headers where they belong.

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "http/http_date.hpp"
#include "support/http_client.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;

// Each test starts its own server, sends it requests and compares the answers with fixed
// expectations. The fixture plants files in a temporary folder before start() passes that folder
// on through the environment, while files for the server's own directory are written once the
// server exists, because server.path() names them. Three tests hand a table of rows to check(),
// which compares status, caching headers, other headers and body. The test for paths that climb
// out of a folder walks a list of targets instead and searches the answers for a planted marker
// text.
constexpr std::time_t kModified = 1700000000;
const std::string kAt = http::formatHttpDate(kModified);
// One day (86400 seconds) earlier, so an If-Unmodified-Since with this date must fail and give a
// 412.
const std::string kBefore = http::formatHttpDate(kModified - 86400);  // before every file here
// The length 16 is given because the literal holds NUL bytes, at which a plain conversion would
// stop. With the 21 characters of text the file is 37 bytes long, the size the Content-Length and
// Content-Range rows expect.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "processed image bytes";
const std::string kGif = "GIF89a\x01\x00\x01\x00";
// 365 days of 86400 seconds.
const std::string kYearLong = "public, max-age=31536000";
const std::string kText = "text/plain; charset=utf-8";
const std::string kNotFound = "404 page not found\n";

// Sets access and modification time alike, with zero nanoseconds since HTTP dates carry whole
// seconds. It returns void because ASSERT_EQ needs that; a failure is recorded and ends only this
// helper, so the caller runs on.
void setModified(const std::string& path, std::time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Expected header values; nullopt means the header must be absent.
using HeaderExpectations = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The caching headers of an answer: a year for what is found, no-store for an error of the image
// and favicon handlers, none at all elsewhere. Vary comes with either Cache-Control.
enum class Caching { Year, NoStore, None };
// Short names keep the rows of the tables readable.
constexpr Caching kYear = Caching::Year;
constexpr Caching kNoStore = Caching::NoStore;
constexpr Caching kNone = Caching::None;

// One row of a table. Rows are written as positional initialisers, so reordering or inserting a
// field changes the meaning of every row.
struct Case {
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  int status;
  Caching caching;
  HeaderExpectations expect;
  // An empty string is still compared and demands an empty body, as for HEAD; only nullopt skips
  // the check.
  std::optional<std::string> body;  // exact when given
};

// Runs the rows in order. A wrong value is reported and the run goes on, but a request without an
// answer ends the whole table, since the later lines dereference the result.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target;
    auto r = request(c.method, c.target, c.headers);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, c.status) << label;
    switch (c.caching) {
      case Caching::Year:
      case Caching::NoStore:
        EXPECT_EQ(r->header("Cache-Control"), c.caching == kYear ? kYearLong : "no-store") << label;
        EXPECT_EQ(r->header("Vary"), "Accept-Encoding") << label;
        // A second Cache-Control line, for instance one added by another layer, would fail here
        // even if the first has the right value.
        EXPECT_EQ(r->count("Cache-Control"), 1u) << label;
        break;
      case Caching::None:
        EXPECT_FALSE(r->header("Cache-Control")) << label;
        EXPECT_FALSE(r->header("Vary")) << label;
        break;
    }
    // Both sides are optionals, so nullopt matches only a header that is absent, not one that is
    // present and empty.
    for (const auto& [name, value] : c.expect) EXPECT_EQ(r->header(name), value) << label << ": " << name;
    if (c.body) {
      EXPECT_EQ(r->body, *c.body) << label;
    }
  }
}

// A target folder beside a file that must never be reachable.
class DeliveryTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so base and target are ready for use.
  DeliveryTest() {
    writeFile(base.file("outside-secret"), "TOP SECRET");
    // It lies outside the target folder as well, but is meant to be reached through the symbolic
    // link made below.
    writeFile(base.file("linked-file"), "reached through a link");
    // Stored without an extension: the requests for .png, .gif and .tar.gz all have to end up at
    // this one name.
    writeFile(target + "/Qm3x_w", kPng);
    // Answers /favicon.ICO: that spelling is not one of the favicon routes, so it is looked up as
    // an ordinary image named favicon.
    writeFile(target + "/favicon", kGif);
    // This name and assets below are also routes. With an extension the file is served, while the
    // bare name gets the router's redirect to the folder form.
    writeFile(target + "/upload", "a file named upload");
    writeFile(target + "/assets", "a file named assets");
    // Found through /x.y/z, which shows that the name ends at the first dot and the rest of the
    // path is dropped.
    writeFile(target + "/x", "the file x");
    writeFile(target + "/folder/inside", "inside a folder");
    fs::create_symlink(base.file("linked-file"), target + "/link");
    // The relative link target is resolved from the link's own folder, so the link leads back to
    // itself.
    fs::create_symlink("loop", target + "/loop");  // opening it fails with ELOOP: a 500
    // Has to follow the write, which would set the time to now. The 304 row and each Last-Modified
    // check depend on this exact time.
    setModified(target + "/Qm3x_w", kModified);
  }

  // The server is built directly in the caller's variable, without a move, as C++17 guarantees for
  // a returned temporary.
  TavoServer start() {
    TavoServer::Options options;
    options.env["TAVO_TARGET_FOLDER"] = target;
    return TavoServer(options);
  }

  // Must stay declared before target, whose initialiser calls base.file(); members are initialised
  // in order of declaration.
  TempDir base;
  std::string target = base.file("target");
};

TEST_F(DeliveryTest, ServesTheRootImagesAndFaviconsAsTheTableSays) {
  TavoServer server = start();
  // The expected favicon bytes are read from the source tree, so replacing an icon there needs no
  // change to the table.
  const std::string source = requiredEnv("TAVO_SOURCE_DIR");
  const std::string png = kPng;
  // Also used for the HEAD row, where Content-Length must still be 37 although the body is empty.
  const HeaderExpectations image = {{"Content-Type", "image/png"},
                                    {"Content-Length", std::to_string(kPng.size())},
                                    {"Last-Modified", kAt},
                                    {"Accept-Ranges", "bytes"}};
  const HeaderExpectations notFound = {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}};
  check({
      {"GET", "/", {}, 302, kNone, {{"Location", "/me/images"}}, "<a href=\"/me/images\">Found</a>.\n\n"},
      {"HEAD", "/", {}, 302, kNone, {{"Location", "/me/images"}}, ""},
      {"POST", "/", {}, 302, kNone, {{"Location", "/me/images"}}, ""},
      // any extension, or none, names the same file and gets the same sniffed type
      {"GET", "/Qm3x_w.png", {}, 200, kYear, image, png},
      {"GET", "/Qm3x_w.gif", {}, 200, kYear, image, png},
      {"GET", "/Qm3x_w", {}, 200, kYear, image, png},
      {"GET", "/Qm3x_w.tar.gz?size=large", {}, 200, kYear, image, png},
      {"HEAD", "/Qm3x_w.jpg", {}, 200, kYear, image, ""},
      {"GET", "/x.y/z", {}, 200, kYear, {}, "the file x"},
      {"GET", "/upload.png", {}, 200, kYear, {}, "a file named upload"},
      {"GET", "/assets.png", {}, 200, kYear, {}, "a file named assets"},
      {"GET", "/upload", {}, 301, kNone, {{"Location", "/upload/"}}, std::nullopt},  // the router's, not ours
      {"GET", "/link.png", {}, 200, kYear, {}, "reached through a link"},            // links are followed
      // conditional and range requests keep the caching headers
      {"GET",
       "/Qm3x_w.png",
       {"If-Modified-Since: " + kAt},
       304,
       kYear,
       {{"Content-Type", std::nullopt}, {"Content-Length", std::nullopt}, {"Last-Modified", kAt}},
       ""},
      {"GET",
       "/Qm3x_w.png",
       {"Range: bytes=0-7"},
       206,
       kYear,
       {{"Content-Range", "bytes 0-7/" + std::to_string(kPng.size())}, {"Content-Type", "image/png"}},
       kPng.substr(0, 8)},
      {"GET",
       "/Qm3x_w.png",
       {"Range: bytes=9999-"},
       416,
       kNoStore,
       {{"Content-Range", "bytes */" + std::to_string(kPng.size())}},
       std::nullopt},
      // missing files and folders, the target folder itself included
      {"GET", "/missing.png", {}, 404, kNoStore, notFound, kNotFound},
      {"GET", "/.x", {}, 404, kNoStore, notFound, kNotFound},
      {"GET", "/folder", {}, 404, kNoStore, notFound, kNotFound},
      {"GET", "/folder/", {}, 404, kNoStore, notFound, kNotFound},
      {"GET", "/folder.png/inside", {}, 404, kNoStore, notFound, kNotFound},
      {"GET", "/outside-secret", {}, 404, kNoStore, notFound, kNotFound},
      {"HEAD", "/missing.png", {}, 404, kNoStore, notFound, ""},
      // every other error of the image server is kept from caches too
      {"GET", "/Qm3x_w.png", {"If-Unmodified-Since: " + kBefore}, 412, kNoStore, {}, ""},
      {"GET", "/loop.png", {}, 500, kNoStore, notFound, "500 Internal Server Error\n"},
      // a file asked as a folder
      {"GET", "/Qm3x_w/", {}, 301, kYear, {{"Location", "../Qm3x_w"}}, ""},
      {"GET", "/Qm3x_w/?a=1", {}, 301, kYear, {{"Location", "../Qm3x_w?a=1"}}, ""},
      // the favicons come from the assets folder, in this letter case only
      {"GET",
       "/favicon.ico",
       {},
       200,
       kYear,
       {{"Content-Type", "image/x-icon"}},
       readFile(source + "/assets/favicon.ico")},
      {"GET",
       "/favicon.png",
       {},
       200,
       kYear,
       {{"Content-Type", "image/png"}},
       readFile(source + "/assets/favicon.png")},
      {"GET",
       "/favicon.svg",
       {},
       200,
       kYear,
       {{"Content-Type", "image/svg+xml"}},
       readFile(source + "/assets/favicon.svg")},
      {"GET", "/favicon.ICO", {}, 200, kYear, {{"Content-Type", "image/gif"}}, kGif},
      {"GET", "/Favicon.ico", {}, 404, kNoStore, notFound, kNotFound},
      {"GET", "/favicon.svg", {"Range: bytes=999999-"}, 416, kNoStore, {}, std::nullopt},
      {"GET", "/favicon.png", {"If-Unmodified-Since: " + kBefore}, 412, kNoStore, {}, ""},
  });
}

// The files are planted while the server is already running, so they are found only if the folder
// is read at request time.
TEST_F(DeliveryTest, ServesTheAssetsFolderWithoutCachingHeaders) {
  TavoServer server = start();
  writeFile(server.path("assets/site.css"), "body { margin: 0 }\n");
  // Because this index exists, /assets/docs/ must return exactly its text and not a listing that
  // names guide.txt.
  writeFile(server.path("assets/docs/index.html"), "<h1>docs</h1>");
  writeFile(server.path("assets/docs/guide.txt"), "guide");
  // The Location values are relative to the requested path: "docs/" from /assets/docs leads to
  // /assets/docs/, and "../site.css" from /assets/site.css/ leads to /assets/site.css. A request
  // for index.html is redirected to its folder even at the top, where no such file exists.
  check({
      {"GET", "/assets", {}, 301, kNone, {{"Location", "/assets/"}}, std::nullopt},
      {"GET",
       "/assets/site.css",
       {},
       200,
       kNone,
       {{"Content-Type", "text/css; charset=utf-8"}},
       "body { margin: 0 }\n"},
      {"GET", "/assets/favicon.svg", {}, 200, kNone, {{"Content-Type", "image/svg+xml"}}, std::nullopt},
      {"GET", "/assets/index.html", {}, 301, kNone, {{"Location", "./"}}, ""},
      {"GET", "/assets/index.html?v=2", {}, 301, kNone, {{"Location", "./?v=2"}}, ""},
      {"GET", "/assets/docs", {}, 301, kNone, {{"Location", "docs/"}}, ""},
      {"GET", "/assets/docs/", {}, 200, kNone, {{"Content-Type", "text/html; charset=utf-8"}}, "<h1>docs</h1>"},
      {"GET", "/assets/docs/index.html", {}, 301, kNone, {{"Location", "./"}}, ""},
      {"GET", "/assets/site.css/", {}, 301, kNone, {{"Location", "../site.css"}}, ""},
      {"GET", "/assets/missing.css", {}, 404, kNone, {{"Content-Type", kText}}, kNotFound},
  });

  // No index.html at the top: a listing of the folder, sorted, with links.
  auto listing = request("GET", "/assets/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(listing->header("Cache-Control"));
  const std::vector<std::string> links = {"<a href=\"docs/\">docs/</a>", "<a href=\"favicon.ico\">favicon.ico</a>",
                                          "<a href=\"favicon.png\">favicon.png</a>",
                                          "<a href=\"favicon.svg\">favicon.svg</a>",
                                          "<a href=\"site.css\">site.css</a>"};
  // Each search starts at the previous hit, so a link that appears too early in the page is not
  // found. After a miss the position stays, and the remaining links are still checked from the
  // last hit.
  std::size_t at = 0;
  for (const auto& link : links) {
    std::size_t found = listing->body.find(link, at);
    EXPECT_NE(found, std::string::npos) << link << " in order in\n" << listing->body;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(DeliveryTest, NeverReachesAboveTheTargetOrAssetsFolder) {
  TavoServer server = start();
  // Holds the same marker text as the fixture's file beside the target folder, so one search
  // covers both folders.
  writeFile(server.path("outside-secret.css"), "TOP SECRET");  // beside the assets folder
  // The climb is spelled plainly and percent-encoded: %2e is a dot, %2f a slash, %5c a backslash
  // and %00 a NUL byte.
  const std::vector<std::string> targets = {
      "/../outside-secret",
      "/..%2foutside-secret",
      "/%2e%2e/outside-secret",
      "/%2e%2e%2foutside-secret",
      "/target/../outside-secret",
      "/..%5coutside-secret",
      "/..\\outside-secret",
      "/..%00/outside-secret",
      "/assets/../outside-secret.css",
      "/assets/..%2foutside-secret.css",
      "/assets/%2e%2e/outside-secret.css",
      "/assets/..%5coutside-secret.css",
      "/assets/%2e%2e%2f",
      "/assets/..%00",
      "/assets/..%00/outside-secret.css",
  };
  for (const auto& path : targets) {
    auto r = request("GET", path);
    // Without an answer there is no body to search, so the next path is tried.
    if (!r) continue;
    EXPECT_EQ(r->body.find("TOP SECRET"), std::string::npos) << path;
    if (r->status == 200) {  // a redirect's link may name it; a listing never may
      EXPECT_EQ(r->body.find("outside-secret"), std::string::npos) << path;
    }
    // A redirect is followed once, as a browser would, and still finds nothing outside.
    if (auto location = r->header("Location"); location && location->starts_with("/")) {
      // Only a Location that starts with a slash gets here, as it can be requested as it stands;
      // relative ones are not followed.
      auto followed = request("GET", *location);
      ASSERT_TRUE(followed) << path;
      EXPECT_EQ(followed->body.find("TOP SECRET"), std::string::npos) << path << " -> " << *location;
    }
  }
}

// A plain TEST, since the fixture's start() would pass its own target folder to the server.
TEST(Delivery, ServesImagesFromTheWorkingDirectoryWhenTheTargetFolderIsEmpty) {
  TavoServer::Options options;
  options.env["TAVO_TARGET_FOLDER"] = "";
  TavoServer server(options);
  writeFile(server.path("Qm3x_w"), kPng);
  // An image in a subfolder is reachable when the path names the folder, though the folder alone
  // is a 404.
  writeFile(server.path("processed/Qm3x_w"), kPng);
  check({
      {"GET", "/Qm3x_w.png", {}, 200, kYear, {{"Content-Type", "image/png"}}, kPng},
      {"GET", "/processed/Qm3x_w.png", {}, 200, kYear, {{"Content-Type", "image/png"}}, kPng},
      {"GET", "/processed", {}, 404, kNoStore, {}, kNotFound},  // a folder of the working directory
      {"GET", "/.anything", {}, 404, kNoStore, {}, kNotFound},  // the working directory itself
  });
}

}  // namespace
}  // namespace tavo::test
