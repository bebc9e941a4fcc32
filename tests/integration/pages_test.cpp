// The three catalogue pages (image list, image detail with update and delete, album detail)
// against the real binary and a real PostgreSQL. Each test plants its rows in a schema of its own
// and renders through small templates of its own that print the record in a form easy to compare.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;
namespace fs = std::filesystem;

// A whole header line, ready for the header lists that as() and plus() build. postForm() adds it
// by itself; tests that need another content type, or none, call request() directly.
const std::string kUrlEncoded = "Content-Type: application/x-www-form-urlencoded";
const std::string kText = "text/plain; charset=utf-8";

// Printed fields, separated so that a missing or swapped one shows.
const std::string kImageFields =
    "[{{ i.Id }}|{{ i.Title }}|{{ i.Description }}|{{ i.CreatedAt }}|{{ i.OriginalName }}|{{ i.MimeType }}]";

// The user id comes first, so a page rendered for the wrong caller differs even when the images
// match. The for loop's else branch prints "none" for an empty list, which keeps "no images" apart
// from a loop that printed nothing by mistake.
std::string imageListTemplate() {
  return "{% block content %}user={{ User.Id }};{% for i in Images %}" + kImageFields +
         "{% else %}none{% endfor %}{% endblock %}";
}

// The page templates only define the content block and name no parent themselves. The base places
// that block between header and footer, which are empty here, so a response body is exactly what
// the content block prints and tests can compare it whole.
const std::vector<std::pair<std::string, std::string>>& testTemplates() {
  // Built on the first call and shared by the tests of the process, so callers get a reference
  // that stays valid. Tests that remove a template restore it from this list.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"_base.html", R"({% include "_header.html" %}{% block content %}{% endblock %}{% include "_footer.html" %})"},
      {"_header.html", ""},
      {"_navigation.html", ""},
      {"_footer.html", ""},
      {"image_list.html", imageListTemplate()},
      {"image_detail.html",
       "{% block content %}[{{ Image.Id }}|{{ Image.Title }}|{{ Image.Description }}|{{ Image.CreatedAt }}|"
       "{{ Image.OriginalName }}|{{ Image.MimeType }}] mine={{ IsMine }}{% endblock %}"},
      {"album_detail.html",
       "{% block content %}[{{ Album.Id }}|{{ Album.Title }}|{{ Album.Description }}|{{ Album.CreatedAt }}] "
       "mine={{ IsMine }}{% for e in Album.Images %}({{ e.Id }}|{{ e.Title }}|{{ e.Description }}|{{ e.Position }})"
       "{% else %} empty{% endfor %}{% endblock %}"},
      {"upload.html", "{% block content %}upload page{% endblock %}"},
  };
  return files;
}

// Builds the JSON list for TAVO_SIZES, one entry per suffix, all with the same 64x64 jpeg size,
// because these tests only look at the suffix. The suffix is inserted as it stands, so it must not
// contain characters that JSON needs escaped. An empty vector gives "[]".
std::string sizesJson(const std::vector<std::string>& suffixes) {
  std::string json = "[";
  for (const auto& suffix : suffixes) {
    // The opening bracket alone makes the length 1, so anything longer means an entry is already
    // there and a comma has to come first.
    if (json.size() > 1) json += ",";
    json += R"({"size":{"width":64,"height":64,"format":"jpeg"},"suffix":")" + suffix + "\"}";
  }
  return json + "]";
}

// as("") still sends the header, with an empty value. That is a different request from sending no
// header at all, which tests write as {}, and several tests check that both are treated alike.
std::vector<std::string> as(const std::string& user) { return {"X-Auth-Subject: " + user}; }

// Takes the first list by value, so the caller's list is unchanged. The added lines come after the
// existing ones.
std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The body is sent as given: callers write percent escapes themselves, which lets the tests send
// malformed ones as well.
std::optional<HttpResponse> postForm(const std::string& target, const std::string& body,
                                     const std::vector<std::string>& headers) {
  return request("POST", target, plus(headers, {kUrlEncoded}), body);
}

// The content does not matter to these tests; they only check afterwards whether the file is still
// there.
void touch(const std::string& path) { writeFile(path, "processed bytes"); }

// What a GET for the target got back before the server closed the connection; "" when the
// connection closed without even a status line.
std::string rawAnswer(const std::string& target) {
  // The request carries no "Connection: close", so after a normal answer an HTTP/1.1 server may
  // keep the connection open. The marker appended in that case makes the result differ from ""
  // even when no byte arrived, so "" can only mean that the peer closed without answering.
  Connection c;
  c.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string raw = c.readAll(5s);
  return c.closedByPeer(0ms) ? raw : raw + "<the connection stayed open>";
}

// Shared ground for the page tests. A test plants its rows through sql(), calls start() with the
// settings it needs, and then compares answers, rows, files and output. start() is left to the
// test rather than done in SetUp so that settings and rows can be chosen first; helpers that use
// server_ must not be called before it.
class Pages : public ::testing::Test {
 protected:
  // The schema's session stays in the schema, so every statement of the test lands there.
  Pages() { schema_.run("SET TimeZone TO 'UTC'"); }

  // Lets go of the server while the schema and the folders it works on still exist.
  void TearDown() override { server_.reset(); }

  // The service over this test's schema (sessions in UTC, so times print with "Z") and its
  // templates, with TAVO_TARGET_FOLDER and TAVO_SOURCE_FOLDER in folders of the test.
  TavoServer& start(std::map<std::string, std::string> env = {}) {
    TavoServer::Options options;
    options.shippedFiles = false;
    options.env["TAVO_DATABASE_URL"] = databaseUrl();
    options.env["TAVO_TARGET_FOLDER"] = target();
    options.env["TAVO_SOURCE_FOLDER"] = source();
    // Applied after the defaults, so a test can replace any of them. The delete test passes an
    // untidy TAVO_TARGET_FOLDER this way, and another test a database address that does not
    // answer.
    for (auto& [name, value] : env) options.env[name] = value;
    server_ = std::make_unique<TavoServer>(options);
    // Something else on the port would answer in our place.
    EXPECT_TRUE(server_->process().running()) << server_->process().stderrText();
    // Written only now because the paths come from server_. The service therefore has to read its
    // templates when it renders, not once at startup, and the test of missing templates depends on
    // the same thing.
    for (const auto& [name, text] : testTemplates()) writeTemplate(name, text);
    return *server_;
  }

  // Needs start() to have run, since the folder belongs to the server object. A later request sees
  // the new text.
  void writeTemplate(const std::string& name, const std::string& text) {
    writeFile(server_->path("templates/" + name), text);
  }
  void removeTemplate(const std::string& name) { fs::remove(server_->path("templates/" + name)); }

  // Points the service at the same schema that sql() works in, so rows planted by the test are the
  // ones the service reads, and its changes can be checked from the test's own session.
  std::string databaseUrl() const {
    return withSearchPath(requiredEnv("TAVO_TEST_DATABASE_URL"), schema_.name(), "-c TimeZone=UTC");
  }

  std::string target() const { return files_.file("target"); }
  // Joins without any cleaning: target("abc_s.jpg") is the target folder, a slash and that name.
  // Processed files are named by image id followed directly by the suffix of a size.
  std::string target(const std::string& name) const { return target() + "/" + name; }
  std::string source() const { return files_.file("source"); }

  // Runs a statement in the test's schema. A query for one value returns it as text, and a NULL
  // comes back as an empty optional, which title() turns into "<null>".
  std::optional<std::string> sql(const std::string& statement) { return schema_.run(statement); }

  // The title of the image, "<gone>" once its row is deleted, "<null>" for a null title.
  std::string title(const std::string& id) {
    // The count is asked first so that a deleted row and a row with a null title give different
    // words.
    auto exists = sql("SELECT count(*) FROM images WHERE id = '" + id + "'");
    if (exists != "1") return "<gone>";
    return sql("SELECT title FROM images WHERE id = '" + id + "'").value_or("<null>");
  }

  // The output gathered since the server started, not just the latest part. A test that wants the
  // message of one request has to cut off what was there before.
  std::string stdoutText() { return server_->process().stdoutText(); }
  std::string stderrText() { return server_->process().stderrText(); }

  // The order of these members matters: they are destroyed in reverse, so the server goes before
  // the folders and the schema it uses.
  CatalogueSchema schema_{requiredEnv("TAVO_TEST_DATABASE_URL"), "pages"};
  TempDir files_;
  std::unique_ptr<TavoServer> server_;
};

// ---------------------------------------------------------------------------------------------
// Image detail

class PagesImageDetail : public Pages {
 protected:
  // Three rows for three situations: "abc" has every field filled, "bare" has an owner and
  // otherwise only nulls, and "anon" belongs to the empty owner, which is what a caller without a
  // user header counts as.
  void SetUp() override {
    Pages::SetUp();
    sql("INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, type) VALUES "
        "('abc', 'owner-1', 'A title', 'A text', '2021-03-05 14:02:07.5+00', '2021-03-05 14:02:07.5+00', "
        "'holiday.jpg', 'image/jpeg'), "
        "('bare', 'owner-1', NULL, NULL, NULL, NULL, NULL, NULL), "
        "('anon', '', 'Nobody''s', NULL, NULL, NULL, NULL, NULL)");
  }

  // The page of the untouched "abc" row as its owner sees it; any other caller gets mine=false at
  // the end. The stored fraction .5 prints as ".5", without padding zeros.
  const std::string abcPage = "[abc|A title|A text|2021-03-05T14:02:07.5Z|holiday.jpg|image/jpeg] mine=true";
};

TEST_F(PagesImageDetail, ShowsTheImageNamedByTheLastPathElement) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The path is decoded before it is split, so "x%2Fabc" ends in "abc" just like "x/abc", and the
  // query plays no part. A trailing slash leaves an empty last element, which names no image. Ids
  // are case-sensitive. For "bare", null texts print as empty and a null time prints as the Unix
  // epoch.
  const std::vector<Case> cases = {
      {"/i/abc", 200, abcPage},
      {"/i/x/abc", 200, abcPage},
      {"/i/x/y/abc", 200, abcPage},
      {"/i/x%2Fabc", 200, abcPage},
      {"/i/abc?action=delete", 200, abcPage},
      {"/i/bare", 200, "[bare|||1970-01-01T00:00:00Z||] mine=true"},
      {"/i/abc/", 404, "Image Not Found"},
      {"/i/", 404, "Image Not Found"},
      {"/i/ABC", 404, "Image Not Found"},
      {"/i/abc/x", 404, "Image Not Found"},
  };
  for (const auto& c : cases) {
    auto r = request("GET", c.target, as("owner-1"));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    // The 404 is a short plain text and not a rendered page; "Image Not Found" is 15 bytes long.
    if (c.status == 404) {
      EXPECT_EQ(r->header("Content-Type"), kText) << c.target;
      EXPECT_EQ(r->header("Content-Length"), "15") << c.target;
    }
  }
  // One of the targets above carried action=delete in its query, so the row has to be looked at
  // once more.
  EXPECT_EQ(title("abc"), "A title");
}

TEST_F(PagesImageDetail, ActionsComeFromTheBodyAloneAndMatchExactly) {
  // A size with an existing file makes a wrongly accepted delete visible twice, by the missing row
  // and by the missing file.
  start({{"TAVO_SIZES", sizesJson({"_s.jpg"})}});
  touch(target("abc_s.jpg"));
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ";
  // Each case misses a valid action in one respect: it sits in the query, the method or content
  // type keeps a URL-encoded body from being read, or the name or value differs by case, by a
  // trailing space or by being empty. All of them must fall back to showing the page.
  const std::vector<Case> cases = {
      {"GET", "/i/abc?action=delete", {}, ""},
      {"POST", "/i/abc?action=delete", {}, ""},
      {"POST", "/i/abc?action=delete", {kUrlEncoded}, "title=ignored"},
      {"GET", "/i/abc", {kUrlEncoded}, "action=delete"},  // URL-encoded bodies only for POST, PUT, PATCH
      {"DELETE", "/i/abc", {kUrlEncoded}, "action=delete"},
      {"POST", "/i/abc", {"Content-Type: text/plain"}, "action=delete"},
      {"POST", "/i/abc", {kUrlEncoded}, "action=Delete"},
      {"POST", "/i/abc", {kUrlEncoded}, "action=UPDATE&title=changed"},
      {"POST", "/i/abc", {kUrlEncoded}, "action=delete%20"},
      {"POST", "/i/abc", {kUrlEncoded}, "Action=delete"},
      {"POST", "/i/abc", {kUrlEncoded}, "action="},
      {"POST", "/i/abc", {kUrlEncoded}, "action=show&action=delete"},  // the first value counts
      {"POST", "/i/abc", {kUrlEncoded}, "action=delete&x=%zz"},        // unparsable: no fields
      {"POST",
       "/i/abc",
       {multipart},
       "--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nDELETE\r\n--XyZ--\r\n"},
  };
  // The cases share one row, so it is checked after every request; otherwise a later case could be
  // blamed for an earlier change.
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target + " " + c.body;
    auto r = request(c.method, c.target, plus(as("owner-1"), c.headers), c.body);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 200) << label;
    EXPECT_EQ(r->body, abcPage) << label;
    EXPECT_EQ(title("abc"), "A title") << label;
  }
  EXPECT_TRUE(fs::exists(target("abc_s.jpg")));
}

TEST_F(PagesImageDetail, ReadsTheFieldsOfEveryKindOfFormBody) {
  start();
  struct Case {
    std::string method;
    std::string contentType;
    std::string body;
    std::string title;
    std::string description;
  };
  // Makes one multipart part. The closing "--XyZ--" line is not included, so each case appends it
  // after its last part.
  auto part = [](const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  // With repeated fields the first value counts, so "title=two&title=ignored" stores "two". In
  // URL-encoded text a plus is a space and %2B is a plus, so "a+b%2Bc" becomes "a b+c". A form
  // without a description stores an empty one. Unlike a URL-encoded body, a multipart body is read
  // for GET too.
  const std::vector<Case> cases = {
      {"POST", "application/x-www-form-urlencoded", "action=update&title=one&description=d1&from_js=true", "one", "d1"},
      {"PUT", "application/x-www-form-urlencoded", "action=update&title=two&title=ignored&from_js=true", "two", ""},
      {"PATCH", "application/x-www-form-urlencoded; charset=utf-8", "from_js=true&title=a+b%2Bc&action=update", "a b+c",
       ""},
      {"POST", multipart,
       part("action", "update") + part("title", "four") + part("description", "<d4>") + part("from_js", "true") +
           "--XyZ--\r\n",
       "four", "<d4>"},
      {"GET", multipart, part("action", "update") + part("title", "five") + part("from_js", "true") + "--XyZ--\r\n",
       "five", ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.body;
    auto r = request(c.method, "/i/abc", plus(as("owner-1"), {"Content-Type: " + c.contentType}), c.body);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 200) << label;
    EXPECT_EQ(r->body, "true") << label;
    EXPECT_EQ(r->header("Content-Type"), "application/json") << label;
    // The answer is "true" for any update sent with from_js=true, so only the stored row shows
    // whether the fields were read correctly.
    EXPECT_EQ(title("abc"), c.title) << label;
    EXPECT_EQ(sql("SELECT description FROM images WHERE id = 'abc'"), c.description) << label;
  }
}

TEST_F(PagesImageDetail, AnUrlEncodedBodyOver10MiBHasNoFields) {
  start();
  // These 33 bytes count towards the limit. A body of exactly 10,485,760 bytes therefore leaves
  // room for a title of 10,485,727 letters, and the second request sends one letter more. from_js
  // comes before the long title, and the JSON answer shows that the fields were read.
  const std::string form = "action=update&from_js=true&title=";
  const std::size_t limit = 10 * 1024 * 1024;
  // At the limit the fields count; one byte more and the request only shows the page.
  auto r = postForm("/i/abc", form + std::string(limit - form.size(), 'a'), as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "true");
  EXPECT_EQ(title("abc").size(), limit - form.size());
  // The first request replaced the title and, having no description field, emptied the
  // description. Both are put back so that the second answer can be compared with abcPage and an
  // unwanted update would show in the title.
  sql("UPDATE images SET title = 'A title', description = 'A text' WHERE id = 'abc'");
  r = postForm("/i/abc", form + std::string(limit + 1 - form.size(), 'a'), as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, abcPage);
  EXPECT_EQ(title("abc"), "A title");
}

TEST_F(PagesImageDetail, ADeleteByAStrangerTouchesNothing) {
  start({{"TAVO_SIZES", sizesJson({"_s.jpg", "_l.jpg"})}});
  touch(target("abc_s.jpg"));
  touch(target("abc_l.jpg"));
  // Callers close to the owner's name and callers with no name at all: different case, extra text,
  // no header, empty header. None of them equals "owner-1" byte for byte.
  for (const auto& caller : std::vector<std::vector<std::string>>{as("Owner-1"), as("owner-1 x"), {}, as("")}) {
    const std::string label = caller.empty() ? "no headers" : caller[0];
    auto r = postForm("/i/abc", "action=delete", caller);
    ASSERT_TRUE(r) << label;
    // The stranger gets the same redirect as an owner whose delete succeeded, so the answer alone
    // proves nothing; the row and the files have to be checked.
    EXPECT_EQ(r->status, 302) << label;
    EXPECT_EQ(r->header("Location"), "/me/images") << label;
    EXPECT_EQ(r->body, "") << label;
    EXPECT_EQ(title("abc"), "A title") << label;
  }
  EXPECT_TRUE(fs::exists(target("abc_s.jpg")));
  EXPECT_TRUE(fs::exists(target("abc_l.jpg")));
}

TEST_F(PagesImageDetail, ADeleteByTheOwnerRemovesTheRowAndEachProcessedFile) {
  // "_m.jpg" has no file; "/../abc-x.png" is joined and cleaned lexically to target/abc-x.png
  // although no folder "abc" exists; "_e" is an empty folder, which goes like a file. The folder
  // setting itself needs cleaning too.
  start({{"TAVO_SIZES", sizesJson({"_s.jpg", "_m.jpg", "/../abc-x.png", "_e"})},
         {"TAVO_TARGET_FOLDER", target() + "//./"}});
  // Left empty on purpose: a folder with something in it cannot be removed like a file, as the
  // next test shows.
  fs::create_directories(target("abc_e"));
  // The image is also placed in an album, so the delete is tried on a row that another table
  // refers to.
  sql("INSERT INTO albums (id, owner) VALUES ('al', 'owner-1');"
      "INSERT INTO album_images (album, image, title, description, position) VALUES ('al', 'abc', 't', 'd', 1)");
  // The first two names belong to configured sizes and must go; the others only resemble them and
  // must stay. "abc" is a plain file here, so the path "abc/../abc-x.png" would fail if it were
  // left to the file system; it works only when cleaned as text first.
  for (const std::string name : {"abc_s.jpg", "abc-x.png", "abc", "abcd_s.jpg", "abc_s.jpg.1", "bare_s.jpg"})
    touch(target(name));
  touch(source() + "/abc");

  auto r = postForm("/i/abc", "action=delete", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/me/images");
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(title("abc"), "<gone>");
  EXPECT_FALSE(fs::exists(target("abc_s.jpg")));
  EXPECT_FALSE(fs::exists(target("abc-x.png")));
  EXPECT_FALSE(fs::exists(target("abc_e")));
  // The bare id without a suffix, another id that starts the same, a longer file name, and a file
  // of another image: removal goes by exact name, not by prefix.
  for (const std::string name : {"abc", "abcd_s.jpg", "abc_s.jpg.1", "bare_s.jpg"})
    EXPECT_TRUE(fs::exists(target(name))) << name;
  EXPECT_TRUE(fs::exists(source() + "/abc")) << "the source file stays";
  // Failures are reported on stdout, so empty output shows that the missing "_m.jpg" file did not
  // count as one.
  EXPECT_EQ(stdoutText(), "");

  // Deleted once; the second delete finds no row.
  r = postForm("/i/abc", "action=delete", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Image Not Found");
}

TEST_F(PagesImageDetail, AFileThatCannotBeRemovedStopsTheRemoval) {
  // The order of the sizes is what the test relies on: the first file can be removed, the second
  // cannot, and the third shows whether the removal went on after the failure.
  start({{"TAVO_SIZES", sizesJson({"_1", "_2", "_3"})}});
  touch(target("abc_1"));
  // The file inside keeps abc_2 from being removed.
  touch(target("abc_2/inside"));  // a folder where a file is expected
  touch(target("abc_3"));

  auto r = postForm("/i/abc", "action=delete", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error");
  EXPECT_EQ(r->header("Content-Type"), kText);
  EXPECT_EQ(title("abc"), "<gone>") << "the row stays deleted";
  EXPECT_FALSE(fs::exists(target("abc_1")));
  EXPECT_TRUE(fs::exists(target("abc_2/inside")));
  EXPECT_TRUE(fs::exists(target("abc_3"))) << "sizes after the failure are not tried";
  // The row is deleted before the files, so a failure here cannot bring it back. The message names
  // the path that could not be removed and ends without a newline.
  const std::string out = stdoutText();
  EXPECT_EQ(out.rfind("An error occured: ", 0), 0u) << out;
  EXPECT_NE(out.find("abc_2"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), std::string::npos) << out;
}

TEST_F(PagesImageDetail, ADeleteWithNoSizesConfiguredOnlyDeletesTheRow) {
  // An empty setting means no sizes at all, not one size with an empty suffix; in the latter case
  // the file named just "abc" would be removed.
  start({{"TAVO_SIZES", ""}});
  touch(target("abc"));
  touch(target("abc_s.jpg"));
  auto r = postForm("/i/abc", "action=delete", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/me/images");
  EXPECT_EQ(title("abc"), "<gone>");
  EXPECT_TRUE(fs::exists(target("abc")));
  EXPECT_TRUE(fs::exists(target("abc_s.jpg")));
}

TEST_F(PagesImageDetail, AnUpdateWithoutFieldsWritesEmptyTextsAndKeepsUpdatedAt) {
  // An old updated_at, so that any write to the column would show, and a description that the
  // update has to replace with an empty text.
  sql("UPDATE images SET updated_at = '2020-01-01 00:00:00+00', description = 'old' WHERE id = 'abc'");
  start();
  auto r = postForm("/i/abc", "action=update", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "abc");
  EXPECT_EQ(r->body, "");
  // concat_ws leaves out NULL arguments but keeps empty strings, so a null title would shorten the
  // line. The expected text reads: title not null, title empty, description not null, description
  // empty, updated_at unchanged, then created_at, printed with +00 because the test's session runs
  // in UTC.
  EXPECT_EQ(sql("SELECT concat_ws('|', title IS NULL, title, description IS NULL, description, "
                "updated_at = '2020-01-01 00:00:00+00', created_at) FROM images WHERE id = 'abc'"),
            "f||f||t|2021-03-05 14:02:07.5+00");
}

TEST_F(PagesImageDetail, OnlyFromJsExactlyTrueIsAnsweredWithJson) {
  start();
  struct Case {
    std::string extra;  // appended to the form
    bool json;
  };
  // The value must be "true" exactly, the field name is case-sensitive, and with repeated fields
  // only the first value counts: "true" then "x" gives JSON, while "no" then "true" gives a
  // redirect.
  const std::vector<Case> cases = {
      {"&from_js=true", true},
      {"&from_js=TRUE", false},
      {"&from_js=1", false},
      {"&from_js=true%20", false},
      {"&from_js=", false},
      {"", false},
      {"&From_js=true", false},
      {"&from_js=true&from_js=x", true},
      {"&from_js=no&from_js=true", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new title for each case proves that the update took place whichever way it was answered; a
    // fixed title would already be there from the case before.
    const std::string newTitle = "title " + std::to_string(++n);
    auto r = postForm("/i/abc", "action=update&title=" + newTitle + c.extra, as("owner-1"));
    ASSERT_TRUE(r) << c.extra;
    if (c.json) {
      EXPECT_EQ(r->status, 200) << c.extra;
      EXPECT_EQ(r->body, "true") << c.extra;
      EXPECT_EQ(r->header("Content-Type"), "application/json") << c.extra;
    } else {
      EXPECT_EQ(r->status, 302) << c.extra;
      EXPECT_EQ(r->header("Location"), "abc") << c.extra;
      // The redirect has no body, so it declares no content type either.
      EXPECT_FALSE(r->header("Content-Type")) << c.extra;
    }
    EXPECT_EQ(title("abc"), newTitle) << c.extra;
  }
}

TEST_F(PagesImageDetail, AnUpdateByAStrangerGetsTheSameAnswerAndChangesNothing) {
  start();
  for (const auto& caller : std::vector<std::vector<std::string>>{as("Owner-1"), as("someone"), {}}) {
    const std::string label = caller.empty() ? "no headers" : caller[0];
    // Sent in both forms, with and without from_js, because each has its own answer and neither
    // may reveal that nothing was changed.
    auto r = postForm("/i/abc", "action=update&title=stolen&description=stolen&from_js=true", caller);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 200) << label;
    EXPECT_EQ(r->body, "true") << label;
    EXPECT_EQ(r->header("Content-Type"), "application/json") << label;
    r = postForm("/i/abc", "action=update&title=stolen", caller);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 302) << label;
    EXPECT_EQ(r->header("Location"), "abc") << label;
  }
  EXPECT_EQ(title("abc"), "A title");
  EXPECT_EQ(sql("SELECT description FROM images WHERE id = 'abc'"), "A text");
}

TEST_F(PagesImageDetail, AnUpdateRedirectsRelativeToThePage) {
  start();
  struct Case {
    std::string target;
    std::string location;
  };
  // The location is the path after "/i/", preceded by that path's own folders: "x/abc" has the
  // folder "x/", which gives "x/x/abc". Resolved against /i/x/abc this leads to /i/x/x/x/abc,
  // which still ends in "abc" and so shows the same image. The query is dropped.
  const std::vector<Case> cases = {
      {"/i/abc", "abc"},
      {"/i/x/abc", "x/x/abc"},
      {"/i/x/y/abc", "x/y/x/y/abc"},
      {"/i/abc?q=1", "abc"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string newTitle = "t" + std::to_string(++n);
    auto r = postForm(c.target, "action=update&title=" + newTitle, as("owner-1"));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 302) << c.target;
    EXPECT_EQ(r->header("Location"), c.location) << c.target;
    EXPECT_EQ(r->body, "") << c.target;
    EXPECT_EQ(title("abc"), newTitle) << c.target;
  }
}

TEST_F(PagesImageDetail, IsMineComparesTheOwnerByteForByte) {
  start();
  struct Case {
    std::string id;
    std::vector<std::string> headers;
    bool mine;
  };
  // Header names ignore case while their values do not. When the header is repeated the first one
  // counts. The empty owner of "anon" is matched by a missing header as well as by an empty one.
  const std::vector<Case> cases = {
      {"abc", as("owner-1"), true},
      {"abc", as("Owner-1"), false},
      {"abc", as("owner-1x"), false},
      {"abc", {}, false},
      {"abc", {"x-auth-subject: owner-1"}, true},
      {"abc", {"X-Auth-Subject: owner-1", "X-Auth-Subject: other"}, true},
      {"abc", {"X-Auth-Subject: other", "X-Auth-Subject: owner-1"}, false},
      {"anon", {}, true},
      {"anon", as(""), true},
      {"anon", as("owner-1"), false},
  };
  for (const auto& c : cases) {
    const std::string label = c.id + (c.headers.empty() ? " without headers" : " as " + c.headers[0]);
    auto r = request("GET", "/i/" + c.id, c.headers);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 200) << label;
    const std::string mine = c.mine ? "mine=true" : "mine=false";
    // The template prints mine= last, so the end of the body is enough and the image's own fields
    // need not be spelled out.
    EXPECT_TRUE(r->body.ends_with(mine)) << label << ": " << r->body;
  }
}

TEST_F(PagesImageDetail, CrossSiteUpdatesAndDeletesAreForbidden) {
  start({{"TAVO_SIZES", sizesJson({"_s.jpg"})}});
  touch(target("abc_s.jpg"));
  struct Case {
    std::vector<std::string> headers;
    std::string form;
  };
  // Every request here comes with the owner's name, so the refusal can only be due to the added
  // header. An origin whose host merely begins with "localhost" is refused too, which rules out a
  // comparison by prefix.
  const std::vector<Case> forbidden = {
      {{"Sec-Fetch-Site: cross-site"}, "action=delete"},
      {{"Sec-Fetch-Site: cross-site"}, "action=update&title=x&from_js=true"},
      {{"Origin: http://evil.example"}, "action=delete"},
      {{"Origin: http://evil.example"}, "action=update&title=x"},
      {{"Origin: null"}, "action=delete"},
      {{"Origin: http://localhost.evil.example"}, "action=delete"},
  };
  for (const auto& c : forbidden) {
    const std::string label = c.headers[0] + " " + c.form;
    auto r = postForm("/i/abc", c.form, plus(as("owner-1"), c.headers));
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 403) << label;
    EXPECT_EQ(r->body, "Forbidden") << label;
    EXPECT_EQ(title("abc"), "A title") << label;
  }
  EXPECT_TRUE(fs::exists(target("abc_s.jpg")));

  // Showing the page from anywhere is fine, and so are changes from the site itself.
  auto r = postForm("/i/abc", "action=show", plus(as("owner-1"), {"Sec-Fetch-Site: cross-site"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, abcPage);
  r = postForm("/i/abc", "action=update&title=same-origin&from_js=true",
               plus(as("owner-1"), {"Sec-Fetch-Site: same-origin", "Origin: http://localhost"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "true");
  EXPECT_EQ(title("abc"), "same-origin");
  // The host of an origin is compared without regard to case. The delete comes last because it
  // removes the row that the earlier steps need.
  r = postForm("/i/abc", "action=delete", plus(as("owner-1"), {"Origin: http://LOCALHOST"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(title("abc"), "<gone>");
  EXPECT_FALSE(fs::exists(target("abc_s.jpg")));
}

TEST_F(PagesImageDetail, AFailingStatementOrRowIsAnErrorAnswer) {
  // Failures only a foreign writer could cause: a null owner, and triggers that refuse changes.
  sql("ALTER TABLE images ALTER COLUMN owner DROP NOT NULL;"
      "INSERT INTO images (id, owner) VALUES ('orphan', NULL);"
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused %', TG_OP; "
      "END $$;"
      "CREATE TRIGGER refuse BEFORE UPDATE OR DELETE ON images FOR EACH ROW EXECUTE FUNCTION refuse()");
  start({{"TAVO_SIZES", sizesJson({"_s.jpg"})}});
  touch(target("abc_s.jpg"));
  struct Case {
    std::string target;
    std::string form;
    std::string message;  // a part of the logged failure
  };
  // The empty form has no action and only asks for the page, so that failure comes from reading
  // the null owner rather than from the trigger.
  const std::vector<Case> cases = {
      {"/i/orphan", "", "owner"},
      {"/i/abc", "action=delete", "refused DELETE"},
      {"/i/abc", "action=update&title=x&from_js=true", "refused UPDATE"},
  };
  std::string before;
  for (const auto& c : cases) {
    auto r = postForm(c.target, c.form, as("owner-1"));
    ASSERT_TRUE(r) << c.target << " " << c.form;
    EXPECT_EQ(r->status, 500) << c.form;
    EXPECT_EQ(r->body, "Internal Server Error") << c.form;
    // The output keeps growing and the messages have no line ends between them. What earlier cases
    // printed must still be the beginning, and cutting it off leaves the message of this case
    // alone.
    const std::string out = stdoutText();
    ASSERT_EQ(out.rfind(before, 0), 0u) << out;
    const std::string added = out.substr(before.size());
    EXPECT_EQ(added.rfind("An error occured: ", 0), 0u) << added;
    EXPECT_NE(added.find(c.message), std::string::npos) << added;
    EXPECT_NE(added.back(), '\n') << added;
    before = out;
  }
  EXPECT_EQ(title("abc"), "A title");
  // The database is asked first and files are removed only after the row is gone, so a refused
  // delete leaves the image complete.
  EXPECT_TRUE(fs::exists(target("abc_s.jpg"))) << "a failed delete touches no file";
}

TEST_F(PagesImageDetail, TwoFailuresInARowLeaveTheirMessagesOnOneLine) {
  // Nothing is expected to listen on this port, so each request fails to connect. start() still
  // expects a running process, so the service has to come up without its database.
  start({{"TAVO_DATABASE_URL", "postgresql://postgres@127.0.0.1:1/tavo"}});
  for (const std::string target : {"/i/abc", "/i/x/bare"}) {
    auto r = request("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500) << target;
    EXPECT_EQ(r->body, "Internal Server Error") << target;
    EXPECT_EQ(r->header("Content-Type"), kText) << target;
  }
  const std::string out = stdoutText();
  const std::string prefix = "An error occured: ";
  EXPECT_EQ(occurrences(out, prefix), 2u) << out;
  EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
  // The search starts behind the first prefix, otherwise it would find the first message again.
  const std::size_t second = out.find(prefix, prefix.size());
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_NE(out[second - 1], '\n') << "the second message follows the first on its line:\n" << out;
  EXPECT_NE(out.back(), '\n') << out;
  // With exactly two messages, cutting at the second prefix gives two halves. They are equal
  // although the requests named different images, so the message holds nothing about the request.
  EXPECT_EQ(out.substr(0, second), out.substr(second)) << "the same failure twice";
}

// ---------------------------------------------------------------------------------------------
// Image list

class PagesImageList : public Pages {};

TEST_F(PagesImageList, ListsTheCallersImagesNewestFirst) {
  // The rows of "other", "Lister" and "lister " are the newest with a date, so an owner comparison
  // that ignored case or trailing spaces would put them near the top of the page.
  sql("INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, type) VALUES "
      "('old', 'lister', 'Old', 'o', '2020-01-01 00:00:00+00', NULL, 'old.png', 'image/png'),"
      "('new', 'lister', 'New', 'n', '2021-03-05 14:02:07+00', NULL, 'new.jpg', 'image/jpeg'),"
      "('twin1', 'lister', NULL, NULL, '2020-06-01 12:00:00.25+00', NULL, NULL, NULL),"
      "('undated', 'lister', NULL, NULL, NULL, NULL, NULL, NULL),"
      "('twin2', 'lister', NULL, NULL, '2020-06-01 12:00:00.25+00', NULL, NULL, NULL),"
      "('theirs', 'other', 'T', 'T', '2022-01-01 00:00:00+00', NULL, NULL, NULL),"
      "('cased', 'Lister', 'T', 'T', '2022-01-01 00:00:00+00', NULL, NULL, NULL),"
      "('spaced', 'lister ', 'T', 'T', '2022-01-01 00:00:00+00', NULL, NULL, NULL)");
  start();
  auto r = request("GET", "/me/images/", as("lister"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // PostgreSQL sorts nulls first in descending order, so the undated image leads the list although
  // it prints as 1970.
  const std::string head =
      "user=lister;[undated|||1970-01-01T00:00:00Z||][new|New|n|2021-03-05T14:02:07Z|new.jpg|image/jpeg]";
  const std::string twin1 = "[twin1|||2020-06-01T12:00:00.25Z||]";
  const std::string twin2 = "[twin2|||2020-06-01T12:00:00.25Z||]";
  const std::string tail = "[old|Old|o|2020-01-01T00:00:00Z|old.png|image/png]";
  // The twins share one creation time and nothing else decides between them, so both orders are
  // accepted.
  EXPECT_THAT(r->body, AnyOf(Eq(head + twin1 + twin2 + tail), Eq(head + twin2 + twin1 + tail)));
}

TEST_F(PagesImageList, EveryMethodPathAndQueryRendersTheSamePage) {
  sql("INSERT INTO images (id, owner, title, created_at) VALUES ('one', 'lister', 'One', '2021-01-01 00:00:00+00'),"
      "('two', 'lister', 'Two', '2021-01-02 00:00:00+00')");
  start();
  const std::string page = "user=lister;[two|Two||2021-01-02T00:00:00Z||][one|One||2021-01-01T00:00:00Z||]";
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
  };
  // The list does not look at the method, the rest of the path, the query or the body: neither
  // "owner=other" nor a delete action has an effect, and the caller's name alone selects the
  // images.
  const std::vector<Case> cases = {
      {"GET", "/me/images/", {}, ""},
      {"GET", "/me/images/?page=2&owner=other", {}, ""},
      {"GET", "/me/images/anything/below", {}, ""},
      {"POST", "/me/images/", {kUrlEncoded}, "action=delete&owner=other"},
      {"POST", "/me/images/one?action=delete", {}, ""},
      {"PUT", "/me/images/x", {}, "body"},
      {"DELETE", "/me/images/", {}, ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target;
    auto r = request(c.method, c.target, plus(as("lister"), c.headers), c.body);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 200) << label;
    EXPECT_EQ(r->body, page) << label;
  }
  EXPECT_EQ(title("one"), "One");
}

TEST_F(PagesImageList, APageOfTensOfKiBGoesOutWholeAndALongerOneStreams) {
  // About 45 bytes per image: 400 images are far past the writer's few KiB yet held back whole,
  // so the page carries its length; 5,000 are past what a page is held for, so it streams.
  sql("INSERT INTO images (id, owner, title, created_at) SELECT 'n' || n, 'few', 'Title ' || n, "
      "timestamptz '2021-01-01 00:00:00+00' + n * interval '1 second' FROM generate_series(1, 400) AS n;"
      "INSERT INTO images (id, owner, title, created_at) SELECT 'm' || n, 'many', 'Title ' || n, "
      "timestamptz '2021-01-01 00:00:00+00' + n * interval '1 second' FROM generate_series(1, 5000) AS n");
  start();
  struct Case {
    std::string owner;
    std::size_t images;
    bool chunked;
  };
  // Both owners' rows are in the same table, so the two pages differ only in how many images they
  // print.
  const std::vector<Case> cases = {{"few", 400, false}, {"many", 5000, true}};
  for (const auto& c : cases) {
    auto r = request("GET", "/me/images/", as(c.owner));
    ASSERT_TRUE(r) << c.owner;
    EXPECT_EQ(r->status, 200) << c.owner;
    EXPECT_EQ(r->chunked, c.chunked) << c.owner << ": " << r->body.size() << " bytes";
    // A streamed page must not carry a length, and a page held back whole must state exactly the
    // size of its body.
    EXPECT_EQ(r->header("Content-Length"),
              c.chunked ? std::nullopt : std::optional<std::string>(std::to_string(r->body.size())))
        << c.owner;
    // Each image prints "|Title " once, so the count shows that no entry was lost or doubled where
    // the output was split.
    EXPECT_EQ(occurrences(r->body, "|Title "), c.images) << c.owner;
    EXPECT_EQ(r->body.rfind("user=" + c.owner + ";[", 0), 0u) << c.owner;
    // Image number n is dated n seconds after midnight. Newest first therefore puts number 1 last,
    // and finding it there shows that the page arrived to its end.
    EXPECT_TRUE(r->body.ends_with("|Title 1||2021-01-01T00:00:01Z||]")) << c.owner;
  }
}

TEST_F(PagesImageList, ACallerWithoutHeadersListsTheEmptyOwnersImages) {
  sql("INSERT INTO images (id, owner, title, created_at) VALUES ('anon1', '', 'Anonymous', '2021-01-01 00:00:00+00'),"
      "('mine', 'lister', 'Mine', '2021-01-01 00:00:00+00')");
  start();
  struct Case {
    std::vector<std::string> headers;
    std::string body;
  };
  // A missing name is not an error: it lists the images of the empty owner. A name without images
  // gets a normal page with "none".
  const std::vector<Case> cases = {
      {{}, "user=;[anon1|Anonymous||2021-01-01T00:00:00Z||]"},
      {as(""), "user=;[anon1|Anonymous||2021-01-01T00:00:00Z||]"},
      {as("nobody"), "user=nobody;none"},
  };
  for (const auto& c : cases) {
    auto r = request("GET", "/me/images/", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
  }
}

// ---------------------------------------------------------------------------------------------
// Album detail

class PagesAlbumDetail : public Pages {
 protected:
  void SetUp() override {
    Pages::SetUp();
    // Album "al1" has entries inserted out of order, a negative position, two equal positions and
    // the same image twice. The position 9007199254740993 is 2^53 + 1, which a double cannot hold,
    // so it prints correctly only if it stays an integer throughout. "i1" is also in the album
    // "other", and that entry must not appear in "al1".
    sql("INSERT INTO images (id, owner) SELECT 'i' || n, 'owner-1' FROM generate_series(1, 5) AS n;"
        "INSERT INTO albums (id, owner, title, description, created_at) VALUES "
        "('al1', 'owner-1', 'Trip', 'Summer', '2021-03-05 14:02:07+00'), ('al2', 'owner-1', NULL, NULL, NULL),"
        "('al0', '', 'Shared', '', '2021-01-01 00:00:00+00'), ('other', 'owner-2', NULL, NULL, NULL);"
        "INSERT INTO album_images (album, image, title, description, position) VALUES "
        "('al1', 'i1', 't1', 'd1', 3), ('al1', 'i2', 't2', 'd2', -5), ('other', 'i1', 'x', 'x', 2),"
        "('al1', 'i3', 't3', 'd3', 1), ('al1', 'i5', 't5', '', 9007199254740993), ('al1', 'i4', 't4', 'd4', 1),"
        "('al1', 'i1', 'again', 'twice', 4)");
  }

  // Already includes the entry at position -5. The two entries that share position 1 are left out
  // of head and tail so that a test can put them between in either order.
  const std::string al1Head = "[al1|Trip|Summer|2021-03-05T14:02:07Z] mine=true(i2|t2|d2|-5)";
  const std::string al1Tail = "(i1|t1|d1|3)(i1|again|twice|4)(i5|t5||9007199254740993)";
  std::string al1Page() const { return al1Head + "(i3|t3|d3|1)(i4|t4|d4|1)" + al1Tail; }
};

TEST_F(PagesAlbumDetail, ShowsTheEntriesInAscendingPosition) {
  start();
  auto r = request("GET", "/a/al1", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Equal positions come as the database returns them.
  EXPECT_THAT(r->body, AnyOf(Eq(al1Page()), Eq(al1Head + "(i4|t4|d4|1)(i3|t3|d3|1)" + al1Tail)));

  // An album with no entries and only null fields still has a page, with empty texts and the epoch
  // as its time.
  r = request("GET", "/a/al2", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[al2|||1970-01-01T00:00:00Z] mine=true empty");
}

TEST_F(PagesAlbumDetail, TheIdIsTheLastElementOfTheDecodedPath) {
  start();
  struct Case {
    std::string method;
    std::string target;
    bool found;
  };
  // The encoded slash is decoded before the path is split: "x%2Fal2" ends in "al2", while "al2%2F"
  // ends in an empty element and finds nothing. The method makes no difference, so even DELETE
  // only shows the album.
  const std::vector<Case> cases = {
      {"GET", "/a/al2", true},     {"GET", "/a/x/al2", true},     {"GET", "/a/x%2Fal2", true},
      {"GET", "/a/al2?x=1", true}, {"POST", "/a/al2", true},      {"DELETE", "/a/x/y/al2", true},
      {"GET", "/a/al2/", false},   {"GET", "/a/", false},         {"GET", "/a/AL2", false},
      {"GET", "/a/al2%2F", false}, {"POST", "/a/nothing", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target;
    auto r = request(c.method, c.target, as("owner-1"));
    ASSERT_TRUE(r) << label;
    if (c.found) {
      EXPECT_EQ(r->status, 200) << label;
      EXPECT_EQ(r->body, "[al2|||1970-01-01T00:00:00Z] mine=true empty") << label;
      continue;
    }
    EXPECT_EQ(r->status, 404) << label;
    EXPECT_EQ(r->body, "Album not found") << label;
    EXPECT_EQ(r->header("Content-Type"), kText) << label << ": sniffed";
    EXPECT_EQ(r->header("Content-Length"), "15") << label;
    EXPECT_FALSE(r->header("X-Content-Type-Options")) << label << ": the handler sets no header";
  }
}

TEST_F(PagesAlbumDetail, IsMineComparesTheOwnerByteForByte) {
  start();
  struct Case {
    std::string album;
    std::vector<std::string> headers;
    bool mine;
  };
  // The empty owner of "al0" matches a caller without a name, sent either way. "other" belongs to
  // someone else but is shown all the same, only with mine=false.
  const std::vector<Case> cases = {
      {"al2", as("owner-1"), true},
      {"al2", as("OWNER-1"), false},
      {"al2", {}, false},
      {"al0", {}, true},
      {"al0", as(""), true},
      {"al0", as("owner-1"), false},
      {"other", as("owner-1"), false},
  };
  for (const auto& c : cases) {
    const std::string label = c.album + (c.headers.empty() ? " without headers" : " as " + c.headers[0]);
    auto r = request("GET", "/a/" + c.album, c.headers);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, 200) << label;
    // The entries of an album follow the mine= field, so unlike the image page this cannot look at
    // the end of the body. The leading bracket ties the match to the end of the album's own
    // fields.
    EXPECT_NE(r->body.find(c.mine ? "] mine=true" : "] mine=false"), std::string::npos) << label << ": " << r->body;
  }
}

TEST_F(PagesAlbumDetail, AnEntryWithAMissingFieldAbortsTheRequest) {
  // The columns normally refuse nulls, so the constraints are dropped first. Each album starts
  // with a good entry and breaks on the second, so the failure comes only after one entry has been
  // read.
  sql("ALTER TABLE album_images ALTER COLUMN title DROP NOT NULL, ALTER COLUMN description DROP NOT NULL,"
      "  ALTER COLUMN position DROP NOT NULL;"
      "INSERT INTO albums (id, owner) VALUES ('nt', 'owner-1'), ('nd', 'owner-1'), ('np', 'owner-1');"
      "INSERT INTO album_images (album, image, title, description, position) VALUES "
      "('nt', 'i1', 'fine', 'fine', 1), ('nt', 'i2', NULL, 'd', 2),"
      "('nd', 'i1', 'fine', 'fine', 1), ('nd', 'i2', 't', NULL, 2),"
      "('np', 'i1', 'fine', 'fine', 1), ('np', 'i2', 't', 'd', NULL)");
  start();
  for (const auto& [album, column] :
       std::vector<std::pair<std::string, std::string>>{{"nt", "title"}, {"nd", "description"}, {"np", "position"}}) {
    // Not even the status line may arrive, although the first entry was good. This differs from
    // the failures of the image page, which are answered with a 500.
    EXPECT_EQ(rawAnswer("/a/" + album), "") << album;
    // With its quotes, so that the word elsewhere in the log does not match. Each album lacks a
    // different column, so a message left by an earlier round cannot satisfy a later one.
    const std::string named = '"' + column + '"';  // the failure names the column
    // The entry may be written a moment after the client saw the connection close.
    EXPECT_TRUE(eventually([&] { return stderrText().find(named) != std::string::npos; }, 5s)) << album << ":\n"
                                                                                               << stderrText();
  }
  auto r = request("GET", "/a/al2", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "the service goes on";
}

// ---------------------------------------------------------------------------------------------
// Missing template files

class PagesTemplates : public Pages {};

TEST_F(PagesTemplates, AMissingFileAbortsEveryPageThatRendersIt) {
  sql("INSERT INTO images (id, owner) VALUES ('abc', 'owner-1');"
      "INSERT INTO albums (id, owner) VALUES ('al1', 'owner-1')");
  start();
  // The three results a request can have: a rendered page, a 404, or a connection closed without
  // any answer.
  enum Outcome { page, notFound, nothing };
  const std::vector<std::string> targets = {"/me/images/", "/i/abc", "/i/none", "/a/al1", "/a/none", "/upload/"};
  struct Case {
    std::string removed;
    // Must follow the order of targets and have the same number of entries, since the loop below
    // uses one index for both.
    std::vector<Outcome> outcomes;  // one per target
  };
  // The first case removes nothing and shows that every target works to begin with. The two
  // not-found targets stay the same throughout because their plain text needs no template, while
  // the base and the footer are needed by every rendered page, the upload page included.
  const std::vector<Case> cases = {
      {"", {page, page, notFound, page, notFound, page}},
      {"_footer.html", {nothing, nothing, notFound, nothing, notFound, nothing}},
      {"_base.html", {nothing, nothing, notFound, nothing, notFound, nothing}},
      {"image_list.html", {nothing, page, notFound, page, notFound, page}},
      {"image_detail.html", {page, nothing, notFound, page, notFound, page}},
      {"album_detail.html", {page, page, notFound, nothing, notFound, page}},
  };
  for (const auto& c : cases) {
    // The server keeps running while the file goes away, so the next request has to notice that it
    // is missing.
    if (!c.removed.empty()) removeTemplate(c.removed);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::string label = "without " + c.removed + ": " + targets[i];
      if (c.outcomes[i] == nothing) {
        EXPECT_EQ(rawAnswer(targets[i]), "") << label;
        continue;
      }
      auto r = request("GET", targets[i], as("owner-1"));
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(r->status, c.outcomes[i] == page ? 200 : 404) << label;
    }
    // Puts the file back before the next case, so that each case lacks exactly one. The empty name
    // of the first case matches no template and writes nothing.
    for (const auto& [name, text] : testTemplates())
      if (name == c.removed) writeTemplate(name, text);
  }
  // Looks for one shared and one page template, to see that the log names the file that was
  // missing.
  const std::string log = stderrText();
  EXPECT_NE(log.find("templates/_footer.html"), std::string::npos) << log;
  EXPECT_NE(log.find("templates/album_detail.html"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavo::test
