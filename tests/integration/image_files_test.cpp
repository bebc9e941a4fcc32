// The shipped pages over processed files as the target folder holds them: real sizes in srcset,
// width and height and the direct links; images not processed yet or whose processing failed
// shown as such, with nothing linked that is not there; a replaced file seen at once.

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_fixture.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The sizes the browser tests use: smallest first, three formats.
const std::string kSizes = R"([{"size":{"width":160,"height":160,"format":"webp"},"suffix":"_s"},)"
                           R"({"size":{"width":480,"height":480,"format":"jpeg"},"suffix":"_m"},)"
                           R"({"size":{"width":1280,"height":1280,"format":"png"},"suffix":"_l"}])";

// A PNG header of that size: all the pages read of a file.
std::string png(std::uint32_t width, std::uint32_t height) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
  return b + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
}

class ImageFiles : public ServiceFixture {
 protected:
  ImageFiles() : ServiceFixture("imagefiles") {
    fs::create_directories(target_);
    // done: a 400x300 upload as the worker leaves it; fresh: just uploaded, nothing yet;
    // old: uploaded an hour ago, nothing; partial: a later size without the first.
    schema_.run(
        "INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, type) VALUES "
        "('done', 'owner-1', 'Done', '', now() - interval '10 seconds', now(), 'a.png', 'image/png'), "
        "('fresh', 'owner-1', 'Fresh', '', now(), now(), 'b.txt', 'text/plain'), "
        "('old', 'owner-1', 'Old', '', now() - interval '1 hour', now(), 'c.txt', 'text/plain'), "
        "('partial', 'owner-1', 'Partial', '', now(), now(), 'd.png', 'image/png');"
        "INSERT INTO albums (id, owner, title, description, created_at) VALUES ('alb', 'owner-1', 'Album', '', now());"
        "INSERT INTO album_images (album, image, title, description, position) VALUES "
        "('alb', 'done', 'E1', '', 1), ('alb', 'fresh', 'E2', '', 2), ('alb', 'old', 'E3', '', 3)");
    writeFile(target_ + "/done_s", png(160, 120));
    writeFile(target_ + "/done_m", png(400, 300));
    writeFile(target_ + "/done_l", png(400, 300));
    writeFile(target_ + "/partial_l", png(640, 480));
    // Album entries carry no upload time: the source file's stands in. "old" has none.
    writeFile(source_ + "/fresh", "some text");
  }

  void SetUp() override {
    TavoServer::Options options;
    options.env = serviceEnv();
    options.env["TAVO_SIZES"] = kSizes;
    server_ = std::make_unique<TavoServer>(options);
    ASSERT_TRUE(server_->listening()) << server_->process().stderrText();
  }

  std::string page(const std::string& target) {
    auto r = request("GET", target, {"X-Auth-Subject: owner-1"});
    EXPECT_TRUE(r) << target;
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << target << "\n" << r->body;
    return r->body;
  }

  // The markup of the list card that links to the image.
  std::string card(const std::string& list, const std::string& id) {
    const auto start = list.find("<a class=\"card-link\" href=\"/i/" + id + "\"");
    EXPECT_NE(start, std::string::npos) << id;
    if (start == std::string::npos) return "";
    return list.substr(start, list.find("</a>", start) - start);
  }

  std::unique_ptr<TavoServer> server_;
};

TEST_F(ImageFiles, TheImagePageShowsTheFilesAtTheirRealSizes) {
  const std::string body = page("/i/done");
  // The widest file, at its own size; one srcset candidate per width; sizes as the layout.
  EXPECT_THAT(body,
              HasSubstr(R"(<img data-image-view src="/done_m" width="400" height="300" )"
                        R"(srcset="/done_s 160w, /done_m 400w" sizes="(max-width: 72rem) calc(100vw - 2rem), 70rem")"));
  EXPECT_THAT(body, HasSubstr(R"(data-width="160" data-height="120")"));
  EXPECT_THAT(body, HasSubstr(R"(href="/done_s.webp">Smallest: 160 × 120, PNG</a>)"));
  EXPECT_THAT(body, HasSubstr(R"(href="/done_m.jpeg">Medium: 400 × 300, PNG</a>)"));
  EXPECT_THAT(body, HasSubstr(R"(href="/done_l.png">Largest: 400 × 300, PNG</a>)"));
  EXPECT_THAT(body, Not(HasSubstr("up to")));
  EXPECT_THAT(body, HasSubstr("data-embed-snippets"));
  EXPECT_THAT(body, Not(HasSubstr("Not processed yet")));
  EXPECT_THAT(body, Not(HasSubstr("Processing failed")));
}

TEST_F(ImageFiles, TheListAndTheAlbumShowTheFilesAtTheirRealSizes) {
  const std::string list = page("/me/images/");
  EXPECT_THAT(card(list, "done"), HasSubstr(R"(<img class="card-thumb" src="/done_s" width="160" height="120" )"));
  const std::string album = page("/a/alb");
  EXPECT_THAT(album, HasSubstr(R"(<img src="/done_s" width="400" height="300" srcset="/done_s 160w, /done_m 400w" )"
                               R"(sizes="(max-width: 39.25rem) calc(100vw - 2rem), (max-width: 58.5rem) )"
                               R"(calc(50vw - 1.625rem), (max-width: 72rem) calc(33.33vw - 1.5rem), 22.5rem")"));
}

TEST_F(ImageFiles, AnImageWithoutFilesIsNotProcessedYetThenFailed) {
  struct Case {
    std::string id;
    std::string state;
    std::string label;
  };
  for (const Case& c : {Case{"fresh", "pending", "Not processed yet"}, Case{"old", "failed", "Processing failed"}}) {
    const std::string body = page("/i/" + c.id);
    EXPECT_THAT(body, HasSubstr("data-state=\"" + c.state + "\"")) << c.id;
    EXPECT_THAT(body, HasSubstr("<strong>" + c.label + "</strong>")) << c.id;
    // Nothing that would point at a file that is not there.
    EXPECT_THAT(body, Not(HasSubstr("<img"))) << c.id;
    EXPECT_THAT(body, Not(HasSubstr("data-embed-link"))) << c.id;
    EXPECT_THAT(body, Not(HasSubstr("data-embed-snippets"))) << c.id;
    EXPECT_THAT(body, Not(HasSubstr("href=\"/" + c.id + "_"))) << c.id;
    // The way out is there: the owner's delete form.
    EXPECT_THAT(body, HasSubstr(R"(<input type="hidden" name="action" value="delete">)")) << c.id;

    const std::string thumb = card(page("/me/images/"), c.id);
    EXPECT_THAT(thumb, HasSubstr("data-state=\"" + c.state + "\"")) << c.id;
    EXPECT_THAT(thumb, HasSubstr("<strong>" + c.label + "</strong>")) << c.id;
    EXPECT_THAT(thumb, Not(HasSubstr("<img"))) << c.id;
  }
  EXPECT_THAT(page("/i/old"), HasSubstr("Delete it under “Manage”"));
  EXPECT_THAT(page("/i/fresh"), HasSubstr("Reload the page in a moment."));
}

TEST_F(ImageFiles, ALaterSizeWithoutTheFirstIsAFailureAndOnlyItIsLinked) {
  const std::string body = page("/i/partial");
  EXPECT_THAT(body, HasSubstr(R"(data-state="failed")"));
  EXPECT_THAT(body, Not(HasSubstr("<img")));
  EXPECT_THAT(body, HasSubstr(R"(href="/partial_l.png">Largest: 640 × 480, PNG</a>)"));
  EXPECT_THAT(body, Not(HasSubstr("/partial_s")));
  EXPECT_THAT(body, Not(HasSubstr("/partial_m")));
}

TEST_F(ImageFiles, AlbumEntriesTakeTheirTimeFromTheSourceFile) {
  const std::string album = page("/a/alb");
  EXPECT_THAT(album,
              HasSubstr(R"(<span class="placeholder image-state" data-state="pending"><strong>Not processed yet)"));
  EXPECT_THAT(album,
              HasSubstr(R"(<span class="placeholder image-state" data-state="failed"><strong>Processing failed)"));
  EXPECT_THAT(album, Not(HasSubstr("/fresh_")));
  EXPECT_THAT(album, Not(HasSubstr("/old_")));
}

TEST_F(ImageFiles, AReplacedFileIsSeenByTheNextPage) {
  EXPECT_THAT(page("/i/done"), HasSubstr(R"(src="/done_m" width="400" height="300")"));
  // The worker writes each size under a temporary name and renames it into place.
  writeFile(target_ + "/.done_m.tmp", png(480, 360));
  fs::rename(target_ + "/.done_m.tmp", target_ + "/done_m");
  EXPECT_THAT(page("/i/done"), HasSubstr(R"(src="/done_m" width="480" height="360")"));
  // And a deleted one.
  fs::remove(target_ + "/done_m");
  EXPECT_THAT(page("/i/done"),
              HasSubstr(R"(src="/done_l" width="400" height="300" srcset="/done_s 160w, /done_l 400w")"));
}

}  // namespace
}  // namespace tavo::test
