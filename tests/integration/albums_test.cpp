// Albums people make: the list and create form under /me/albums/, the owner's editor and its
// actions under /me/albums/<id>, the image list's multi-select under /me/batch/, and what the
// image page shows of albums. The real binary against a real PostgreSQL, spoken to over raw
// sockets; each test plants its rows in a schema of its own and renders through small templates
// that print the records, except where the shipped templates themselves are what is tested.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;

// A complete header line as the raw-socket client sends it. post() adds it to every form it sends;
// a test that calls request() itself has to add it when it wants its body read as a form.
const std::string kUrlEncoded = "Content-Type: application/x-www-form-urlencoded";
// Asks for the script's answer. The same accepted action is then answered with 200 and a JSON body
// where a plain form gets a 303 and an empty body.
const std::string kJson = "Accept: application/json";

// One small template for each page, printing the record's fields between fixed separators so that
// a test can compare a whole body with one string. The empty "_navigation.html" has to be there
// although "_base.html" does not include it: every render loads the base, header, navigation,
// footer and page files together. The list is built on the first call and shared after that.
const std::vector<std::pair<std::string, std::string>>& testTemplates() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"_base.html", R"({% include "_header.html" %}{% block content %}{% endblock %}{% include "_footer.html" %})"},
      {"_header.html", ""},
      {"_navigation.html", ""},
      {"_footer.html", ""},
      {"image_list.html",
       "{% block content %}list:{% for i in Images %}{{ i.Id }},{% endfor %} albums:"
       "{% for a in Albums %}{{ a.Id }},{% endfor %}{% endblock %}"},
      {"image_detail.html",
       "{% block content %}image {{ Image.Id }} in:{% for a in Albums %}{{ a.Id }},{% endfor %} choices:"
       "{% for a in AlbumChoices %}{{ a.Id }},{% endfor %}{% endblock %}"},
      {"album_detail.html",
       "{% block content %}album {{ Album.Id }}{% for e in Album.Images %}({{ e.Id }}|{{ e.Title }}){% endfor %}"
       "{% endblock %}"},
      {"album_list.html",
       "{% block content %}user={{ User.Id }};{% for a in Albums %}[{{ a.Id }}|{{ a.Title }}|{{ a.Description }}|"
       "{{ a.Count }}|{{ a.HasCover }}|{{ a.Cover.Id }}|{{ a.Cover.Thumbnail.Exists }}]{% endfor %}{% endblock %}"},
      {"album_edit.html",
       "{% block content %}[{{ Album.Id }}|{{ Album.Title }}|{{ Album.Description }}]"
       "{% for e in Album.Images %}({{ e.Id }}|{{ e.Title }}|{{ e.Description }}|{{ e.Number }}|{{ e.Earlier }}|"
       "{{ e.Later }}){% endfor %} add:{% for i in Images %}{{ i.Id }},{% endfor %}{% endblock %}"},
      {"upload.html", "{% block content %}upload page{% endblock %}"},
  };
  return files;
}

// The headers of a signed-in caller. as("") still sends the subject header, with no value, whereas
// {} sends no identity header at all; the ownership tests use both, since both must end up as
// nobody.
std::vector<std::string> as(const std::string& user) { return {"X-Auth-Subject: " + user}; }

// Takes the first list by value and extends that copy, so a caller's header list can be used again
// in the next round of a loop.
std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Sends one form as POST. The result is empty when no answer came back, so the tests assert on it
// before they read status or body.
std::optional<HttpResponse> post(const std::string& target, const std::string& body,
                                 const std::vector<std::string>& headers) {
  return request("POST", target, plus(headers, {kUrlEncoded}), body);
}

// The value for TAVO_SIZES: one 64 by 64 JPEG size per suffix, so the sizes differ in nothing but
// the file name ending. {"_s.jpg", "_l.jpg"} gives an array of two objects. The suffix goes in
// unescaped and must therefore hold no quote or backslash.
std::string sizesJson(const std::vector<std::string>& suffixes) {
  std::string json = "[";
  for (const auto& suffix : suffixes) {
    // The text starts as "[", one character long, so a greater length means that an element is
    // already there and a comma is due.
    if (json.size() > 1) json += ",";
    json += R"({"size":{"width":64,"height":64,"format":"jpeg"},"suffix":")" + suffix + "\"}";
  }
  return json + "]";
}

// The rows are planted in the constructor, but the server is started by each test through start(),
// because tests differ in their environment and in the templates they need. A test may still add
// rows or files after start(): the pages are rendered from what the database and the folders hold
// at that moment.
class Albums : public ::testing::Test {
 protected:
  Albums() {
    schema_.run("SET TimeZone TO 'UTC'");
    // Five images of owner-1, one of another owner and one of the empty owner; album "al" holds
    // three of them at spaced positions, as rows written by hand would.
    sql("INSERT INTO images (id, owner, title, created_at) VALUES "
        "('i1', 'owner-1', 'one', '2024-01-01 00:00:01+00'), ('i2', 'owner-1', 'two', '2024-01-01 00:00:02+00'), "
        "('i3', 'owner-1', 'three', '2024-01-01 00:00:03+00'), ('i4', 'owner-1', 'four', '2024-01-01 00:00:04+00'), "
        "('i5', 'owner-1', 'five', '2024-01-01 00:00:05+00'), ('o1', 'owner-2', 'theirs', now()), "
        "('e1', '', 'nobody''s', now());"
        "INSERT INTO albums (id, owner, title, description, created_at) VALUES "
        "('al', 'owner-1', 'Holiday', 'Sun', '2024-02-01 00:00:00+00'), "
        "('old', 'owner-1', 'Older', '', '2023-02-01 00:00:00+00'), "
        "('theirs', 'owner-2', 'Not yours', '', now()), ('anon', '', 'Nobody''s album', '', now());"
        "INSERT INTO album_images (album, image, title, description, position) VALUES "
        "('al', 'i1', 'first', 'd1', 10), ('al', 'i2', 'second', 'd2', 20), ('al', 'i3', 'third', 'd3', 30), "
        "('anon', 'e1', '', '', 0)");
  }

  // Stops the server while its schema and folders still exist. A test that never called start()
  // has a null pointer here, for which reset() does nothing.
  void TearDown() override { server_.reset(); }

  // Has to run before the first request of a test. `env` adds to the defaults or replaces them;
  // `shipped` keeps the templates that come with the service in place of the small printing ones.
  void start(std::map<std::string, std::string> env = {}, bool shipped = false) {
    TavoServer::Options options;
    options.shippedFiles = shipped;
    // The search path makes the service's plain table names resolve to this test's schema, so the
    // server works on the rows that sql() plants and reads.
    options.env["TAVO_DATABASE_URL"] = withSearchPath(requiredEnv("TAVO_TEST_DATABASE_URL"), schema_.name());
    options.env["TAVO_TARGET_FOLDER"] = files_.file("target");
    options.env["TAVO_SOURCE_FOLDER"] = files_.file("source");
    // Comes after the defaults, so that a variable given by the test wins over the one set above.
    for (auto& [name, value] : env) options.env[name] = value;
    fs::create_directories(files_.file("target"));
    fs::create_directories(files_.file("source"));
    server_ = std::make_unique<TavoServer>(options);
    // A server that gave up during start-up is reported here with its own error output rather than
    // as a row of unanswered requests later.
    ASSERT_TRUE(server_->process().running()) << server_->process().stderrText();
    // Can wait until the server runs: templates are read from disk on rendering, and no page has
    // been asked for yet. It also has to wait, because the folder's path is asked of the server
    // object.
    if (!shipped)
      for (const auto& [name, text] : testTemplates()) writeFile(server_->path("templates/" + name), text);
  }

  // Results come back as text whatever the column's type, which is why counts are compared with
  // strings such as "4".
  std::optional<std::string> sql(const std::string& statement) { return schema_.run(statement); }

  // The album's entries as "image:position" in stored order; "" for none.
  std::string entries(const std::string& album) {
    // string_agg over no rows is NULL, which coalesce turns into the empty text. Ordering by image
    // after position keeps the text the same from run to run even if two entries share a position.
    return sql("SELECT coalesce(string_agg(image || ':' || position, ',' ORDER BY position, image), '') "
               "FROM album_images WHERE album = '" +
               album + "'")
        .value_or("");
  }

  // Everything the album tables hold, to show that a refused request changed nothing.
  std::string everything() {
    // In SQL, || yields NULL as soon as one operand is NULL, hence the coalesce around an album's
    // title and description. For the same reason each of the three tables needs at least one row,
    // or the whole text becomes "" and two different states would compare equal; the planted rows
    // see to that. Sorting by key makes equal contents give equal text.
    return sql("SELECT (SELECT string_agg(id || '|' || owner || '|' || coalesce(title, '') || '|' || "
               "coalesce(description, ''), ';' ORDER BY id) FROM albums) || ' / ' || "
               "(SELECT string_agg(album || '|' || image || '|' || title || '|' || description || '|' || position, "
               "';' ORDER BY album, image) FROM album_images) || ' / ' || "
               "(SELECT string_agg(id, ',' ORDER BY id) FROM images)")
        .value_or("");
  }

  // The path of a processed file, whose name is the image's id followed by a size's suffix:
  // target("i2_s.jpg") is the "_s.jpg" output of i2.
  std::string target(const std::string& name) const { return files_.file("target") + "/" + name; }

  // Members are destroyed in reverse order, so the server goes first, then the folders, then the
  // schema. Keep server_ last: it uses both of the others.
  CatalogueSchema schema_{requiredEnv("TAVO_TEST_DATABASE_URL"), "albums"};
  TempDir files_;
  std::unique_ptr<TavoServer> server_;
};

// ---------------------------------------------------------------------------------------------
// Who may change an album

TEST_F(Albums, OnlyTheOwnerReachesTheEditorAndNoOneElseChangesAnything) {
  start();
  const std::string before = everything();
  // Another caller, one differing in letter case or by one more byte, the empty subject, no
  // headers at all; "anon" is owned by the empty text and still nobody's to edit.
  const std::vector<std::vector<std::string>> callers = {as("owner-2"), as("Owner-1"), as("owner-1x"), as(""), {}};
  // One well-formed body for each action of the editor. On "al" each of them would be accepted
  // from owner-1, so a 404 can only come from who is asking.
  const std::vector<std::string> bodies = {
      "action=update&title=x",       "action=add&image=i4",   "action=remove&image=i1",
      "action=caption&image=i1&title=x", "action=move&image=i1&position=2", "action=order&image=i3&image=i1",
      "action=delete",
  };
  // An album of someone else, one owned by the empty text and one that does not exist must all
  // give the same status and body, so that the answer does not tell whether an id is in use.
  for (const std::string album : {"al", "anon", "missing"}) {
    for (const auto& caller : callers) {
      const std::string who = caller.empty() ? "<no headers>" : caller[0];
      auto shown = request("GET", "/me/albums/" + album, caller);
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->status, 404) << album << " " << who;
      EXPECT_EQ(shown->body, "Album not found") << album << " " << who;
      for (const auto& body : bodies) {
        // The refusal is the same plain text with and without the JSON header; only accepted
        // actions change their form of answer.
        for (const auto& accept : std::vector<std::vector<std::string>>{{}, {kJson}}) {
          auto r = post("/me/albums/" + album, body, plus(caller, accept));
          ASSERT_TRUE(r) << body;
          EXPECT_EQ(r->status, 404) << album << " " << who << " " << body;
          EXPECT_EQ(r->body, "Album not found") << album << " " << who << " " << body;
        }
      }
      // e1 belongs to the empty owner, so for the callers without an identity the batch does name
      // an image held under their own owner text. It is the album that makes the request fail.
      auto batch = post("/me/batch/", "action=add&album=" + album + "&image=i4&image=e1", caller);
      ASSERT_TRUE(batch);
      EXPECT_EQ(batch->status, 404) << album << " " << who;
    }
  }
  // Covers all 240 requests above: 3 albums, 5 callers, and for each pair one GET, 7 bodies sent
  // twice and one batch.
  EXPECT_EQ(everything(), before);

  // Nobody without an identity makes an album either.
  for (const auto& caller : std::vector<std::vector<std::string>>{as(""), {}}) {
    auto r = post("/me/albums/", "action=create&title=x", caller);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "Forbidden");
    // An empty album field asks the batch for a new album. Without an identity that ends in the
    // batch's 404, not in the 403 that the create form gives.
    r = post("/me/batch/", "action=add&album=&title=x&image=e1", caller);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    auto list = request("GET", "/me/albums/", caller);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->body, "user=;") << "the empty owner's album is not listed";
  }
  EXPECT_EQ(everything(), before);

  auto mine = request("GET", "/me/albums/al", as("owner-1"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  // The last three fields of an entry are its place counted from 1 and the positions, counted from
  // 0, that moving it earlier or later would use. The middle entry i2 has 2, 0 and 2; i1 cannot go
  // below 0 and i3 cannot go past 2. The stored positions 10, 20 and 30 do not appear. After
  // "add:" come the owner's images not in the album, newest first.
  EXPECT_EQ(mine->body,
            "[al|Holiday|Sun](i1|first|d1|1|0|1)(i2|second|d2|2|0|2)(i3|third|d3|3|1|2) add:i5,i4,");
}

// All requests are sent as owner-1, who may do everything asked for here, so the 403 is due to the
// origin headers alone.
TEST_F(Albums, CrossSitePostsAreForbiddenAndChangeNothing) {
  start();
  const std::string before = everything();
  // Each header is sent on its own and has to be enough to refuse the request. The last origin
  // merely begins with the server's host name, which shows that the host is compared as a whole.
  const std::vector<std::string> crossSite = {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example",
                                              "Origin: null", "Origin: http://localhost.evil.example"};
  // Each of the three addresses that change albums or images is tried, since each has to make this
  // check for itself.
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"/me/albums/", "action=create&title=x&image=i1"},
      {"/me/albums/al", "action=update&title=x"},
      {"/me/albums/al", "action=add&image=i4"},
      {"/me/albums/al", "action=order&image=i3"},
      {"/me/albums/al", "action=delete"},
      {"/me/batch/", "action=delete&image=i1"},
      {"/me/batch/", "action=add&album=al&image=i4"},
  };
  for (const auto& header : crossSite) {
    for (const auto& [path, body] : posts) {
      auto r = post(path, body, plus(as("owner-1"), {header}));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403) << header << " " << path << " " << body;
      EXPECT_EQ(r->body, "Forbidden") << header << " " << path << " " << body;
    }
  }
  EXPECT_EQ(everything(), before);

  // A page of the same site may, as the editor's script does.
  auto r = post("/me/albums/al", "action=update&title=Same+site",
                plus(as("owner-1"), {"Origin: http://localhost", "Sec-Fetch-Site: same-origin"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  // The "+" in the form body arrives as a blank, so the stored title has none.
  EXPECT_EQ(sql("SELECT title FROM albums WHERE id = 'al'"), "Same site");
}

// ---------------------------------------------------------------------------------------------
// Making and listing albums

TEST_F(Albums, CreateRedirectsToTheNewAlbumsEditorAndTheListShowsItNewestFirst) {
  start({{"TAVO_SIZES", sizesJson({"_s.jpg"})}});
  // Only i2 gets a processed file. In the list below, the album whose cover is i2 therefore
  // reports an existing thumbnail and the one with cover i1 does not.
  writeFile(target("i2_s.jpg"), "thumbnail");
  auto r = post("/me/albums/", "action=create&title=Trip+%3Cone%3E&description=By+the+sea&image=i2&image=o1&image=i1",
                as("owner-1"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 303);
  EXPECT_EQ(r->body, "");
  const std::string location = r->header("Location").value_or("");
  // Asserted because the next step cuts off this prefix by its length: "/me/albums/" is 11
  // characters, and what follows is the new id.
  ASSERT_EQ(location.rfind("/me/albums/", 0), 0u) << location;
  const std::string id = location.substr(11);
  EXPECT_EQ(id.size(), 6u) << "drawn like an image id";
  // The title is stored as typed, with its angle brackets; they become &lt; and &gt; only when the
  // list page prints it.
  EXPECT_EQ(sql("SELECT owner || '|' || title || '|' || description || '|' || (created_at IS NOT NULL) "
                "FROM albums WHERE id = '" + id + "'"),
            "owner-1|Trip <one>|By the sea|true");
  // Entries follow the order of the form fields. o1 stood between the two accepted images and
  // leaves no gap: i2 is 0 and i1 is 1, not 2.
  EXPECT_EQ(entries(id), "i2:0,i1:1") << "the other owner's image is not added";

  auto list = request("GET", "/me/albums/", as("owner-1"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  // The new album was created just now and precedes those of 2024 and 2023. Its cover is its first
  // entry, i2. An album without entries shows a count of 0, no cover, an empty cover id and no
  // thumbnail.
  EXPECT_EQ(list->body, "user=owner-1;[" + id + "|Trip &lt;one&gt;|By the sea|2|true|i2|true][al|Holiday|Sun|3|true|i1|false]"
                        "[old|Older||0|false||false]");

  // JSON for the script; "/me/albums" without the slash is the list as well.
  r = post("/me/albums/", "action=create&title=", plus(as("owner-1"), {kJson}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  // The answer opens with {"id":" which is 7 characters, and the id takes the next 6. The
  // comparison below then checks the whole body around it. An empty title was accepted.
  const std::string second = r->body.substr(7, 6);
  EXPECT_EQ(r->body, R"({"id":")" + second + R"(","editor":"/me/albums/)" + second + R"("})");
  auto moved = request("GET", "/me/albums", as("owner-1"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->header("Location"), "/me/albums/");

  // Anything but a create shows the list.
  for (const std::string body : {"action=Create&title=x", "title=x", "action=delete"}) {
    auto other = post("/me/albums/", body, as("owner-1"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200) << body;
    // rfind with start 0 can only match at the very beginning, so this asks whether the body
    // starts with the text. The rest holds ids drawn at random and is left out.
    EXPECT_EQ(other->body.rfind("user=owner-1;", 0), 0u) << body;
  }
  // The two planted albums and the two created above; the three posts in the loop added none.
  EXPECT_EQ(sql("SELECT count(*) FROM albums WHERE owner = 'owner-1'"), "4");
}

// ---------------------------------------------------------------------------------------------
// The editor's actions, one after another on one album

TEST_F(Albums, EachActionChangesTheAlbumAndAnswersWithASeeOther) {
  start();
  struct Case {
    std::string body;
    std::string entries;  // afterwards
  };
  // The cases build on each other: each starts from the entries the one before left, so they
  // cannot be reordered or dropped singly. The first add also turns the planted positions 10, 20,
  // 30 into 0, 1, 2. A move takes the image out and then inserts it at the position:
  // i5,i1,i2,i3,i4 with i5 to 2 becomes i1,i2,i3,i4 and then i1,i2,i5,i3,i4. An order puts the
  // named entries first, skipping repeats and unknown ids.
  const std::vector<Case> cases = {
      {"action=add&image=i4", "i1:0,i2:1,i3:2,i4:3"},
      {"action=add&image=i4", "i1:0,i2:1,i3:2,i4:3"},                        // twice is a no-op
      {"action=add&image=o1&image=e1&image=nope", "i1:0,i2:1,i3:2,i4:3"},    // not the caller's
      {"action=add&image=i5&image=i5&image=i4", "i1:0,i2:1,i3:2,i4:3,i5:4"}, // each once
      {"action=move&image=i5&position=0", "i5:0,i1:1,i2:2,i3:3,i4:4"},
      {"action=move&image=i5&position=2", "i1:0,i2:1,i5:2,i3:3,i4:4"},
      {"action=move&image=i1&position=99999999999999999999999999", "i2:0,i5:1,i3:2,i4:3,i1:4"},
      {"action=move&image=o1&position=0", "i2:0,i5:1,i3:2,i4:3,i1:4"},       // not in the album
      {"action=order&image=i3&image=i1", "i3:0,i1:1,i2:2,i5:3,i4:4"},        // the rest keep their order
      {"action=order&image=i4&image=i4&image=x&image=i3&image=i5&image=i2&image=i1", "i4:0,i3:1,i5:2,i2:3,i1:4"},
      {"action=remove&image=i3", "i4:0,i5:1,i2:2,i1:3"},
      {"action=remove&image=i3", "i4:0,i5:1,i2:2,i1:3"},
      {"action=caption&image=i2&title=In+the+album&description=Its+own+words", "i4:0,i5:1,i2:2,i1:3"},
      {"action=update&title=Renamed&description=Longer&action=delete", "i4:0,i5:1,i2:2,i1:3"},  // first counts
  };
  for (const auto& c : cases) {
    auto r = post("/me/albums/al", c.body, as("owner-1"));
    ASSERT_TRUE(r) << c.body;
    // After a 303 the browser fetches the editor with GET, so reloading that page does not send
    // the action again. Actions that change nothing are answered the same way.
    EXPECT_EQ(r->status, 303) << c.body << "\n" << r->body;
    EXPECT_EQ(r->header("Location"), "/me/albums/al") << c.body;
    EXPECT_EQ(r->body, "") << c.body;
    EXPECT_EQ(entries("al"), c.entries) << c.body;
  }
  EXPECT_EQ(sql("SELECT title || '|' || description FROM album_images WHERE image = 'i2'"), "In the album|Its own words");
  EXPECT_EQ(sql("SELECT title FROM images WHERE id = 'i2'"), "two") << "the image keeps its own title";
  EXPECT_EQ(sql("SELECT title || '|' || description FROM albums WHERE id = 'al'"), "Renamed|Longer");
  EXPECT_EQ(sql("SELECT title FROM album_images WHERE image = 'i4'"), "") << "a new entry starts without a caption";

  // The script's answer: the album as it now is.
  auto r = post("/me/albums/al", "action=move&image=i1&position=0", plus(as("owner-1"), {kJson}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  // The loop left i4,i5,i2,i1, so i1 moves from last to first. Captions travel with their entries:
  // i1 still has its planted one and i2 the one set above, while the entries added by the test
  // have none.
  EXPECT_EQ(r->body,
            R"({"id":"al","title":"Renamed","description":"Longer","entries":[{"image":"i1","title":"first",)"
            R"("description":"d1"},{"image":"i4","title":"","description":""},{"image":"i5","title":"",)"
            R"("description":""},{"image":"i2","title":"In the album","description":"Its own words"}]})");

  // From the image page, "return" names where to go back to, and nothing else is taken.
  r = post("/me/albums/al", "action=add&image=i3&return=image", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Location"), "/i/i3");
  // "image" is a keyword, from which the service builds the address with the posted image id. Any
  // other value is dropped and the answer leads to the editor as usual, so a form cannot choose an
  // address elsewhere.
  r = post("/me/albums/al", "action=remove&image=i3&return=//evil.example/", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Location"), "/me/albums/al");

  // Delete: the album and its entries, never the images.
  r = post("/me/albums/al", "action=delete", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->header("Location"), "/me/albums/");
  EXPECT_EQ(sql("SELECT count(*) FROM albums WHERE id = 'al'"), "0");
  EXPECT_EQ(entries("al"), "");
  // The seven planted images: five of owner-1, one of owner-2 and one of the empty owner.
  EXPECT_EQ(sql("SELECT count(*) FROM images"), "7");
  auto gone = request("GET", "/me/albums/al", as("owner-1"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  r = post("/me/albums/al", "action=add&image=i1", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(Albums, HostileFormBodiesAreRefusedOrChangeNothingTheyShouldNot) {
  start();
  // Numbered as the service numbers them, so that a change which only renumbers would show.
  sql("UPDATE album_images SET position = position / 10 - 1 WHERE album = 'al'");
  // The planted positions 10, 20 and 30 are now 0, 1 and 2, so the accepted requests below, which
  // may write the numbers anew, must reproduce this text exactly.
  const std::string before = everything();
  struct Case {
    std::string body;
    int status;
  };
  // 400 stands for a request that cannot be understood, 303 for one that is well formed but names
  // nothing it could change. In "position=+1" the plus decodes to a blank, so the service gets the
  // same text as from "%201". An id with quotes or braces is looked up as one odd id and matches
  // no image.
  const std::vector<Case> cases = {
      {"", 400},
      {"action=", 400},
      {"action=Move&image=i1&position=0", 400},
      {"action=move&image=i1", 400},                 // no position
      {"action=move&position=0", 400},               // no image
      {"action=move&image=i1&position=-1", 400},
      {"action=move&image=i1&position=+1", 400},
      {"action=move&image=i1&position=1.5", 400},
      {"action=move&image=i1&position=%201", 400},
      {"action=move&image=i1&position=0x1", 400},
      {"action=remove", 400},
      {"action=caption&title=x", 400},
      {"action=caption&image=i1&title=a%00b", 400},  // a NUL the catalogue cannot hold
      {"action=update&title=%FF", 400},              // not UTF-8: the form has no fields
      {"action=update&title=%zz", 400},              // not URL-encoding either
      // Array syntax in an id adds nothing it names: each id is one quoted element.
      {"action=add&image=i4%22%2C%22i5", 303},
      {"action=add&image=%7Bi4%2Ci5%7D", 303},
      {"action=add&image=i4%5C%22", 303},
      {"action=order&image=i3%22%2C%22i1", 303},
      {"action=remove&image=i1%27%20OR%20%27%27%3D%27", 303},
      {"action=caption&image=i9&title=x", 303},      // no such entry
  };
  for (const auto& c : cases) {
    auto r = post("/me/albums/al", c.body, as("owner-1"));
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body << "\n" << r->body;
    // Compared after each case, so a failure names the body that caused it. As none may change
    // anything, the one snapshot serves them all.
    EXPECT_EQ(everything(), before) << c.body;
  }
  // Form fields in the query string are never read.
  auto r = request("POST", "/me/albums/al?action=delete", plus(as("owner-1"), {kUrlEncoded}), "");
  ASSERT_TRUE(r);
  // The posted body is empty, so no action was given, just as in the first case of the table.
  EXPECT_EQ(r->status, 400);
  r = request("GET", "/me/albums/al?action=delete", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(everything(), before);

  // Many fields: a thousand ids, most not the caller's, one of them new.
  std::string many = "action=add";
  for (int i = 0; i < 1000; ++i) many += "&image=x" + std::to_string(i);
  many += "&image=i4";
  r = post("/me/albums/al", many, as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  // The unknown ids use up no positions: i4, the 1001st id in the form, gets 3.
  EXPECT_EQ(entries("al"), "i1:0,i2:1,i3:2,i4:3");
  // A position past every 64-bit number is the last place, not an overflow.
  r = post("/me/albums/al", "action=move&image=i1&position=" + std::string(5000, '9'), as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(entries("al"), "i2:0,i3:1,i4:2,i1:3");
}

// ---------------------------------------------------------------------------------------------
// Two editors at once

TEST_F(Albums, ConcurrentReordersFromTwoClientsLeaveAPermutation) {
  start();
  // Brings the album to five entries, which are all the images of owner-1, so that a full order
  // names every one of them.
  sql("INSERT INTO album_images (album, image, title, description, position) VALUES "
      "('al', 'i4', '', '', 40), ('al', 'i5', '', '', 50)");
  const std::vector<std::string> images = {"i1", "i2", "i3", "i4", "i5"};
  // Atomic because three threads count into it. They only count; the expectation is checked once
  // they have ended.
  std::atomic<int> failures = 0;
  // A fixed seed makes each client send the same requests on every run, although how the three
  // interleave still varies. `images` and `failures` are captured by reference and outlive the
  // threads.
  auto editor = [&](unsigned seed, bool moves) {
    std::mt19937 random(seed);
    std::vector<std::string> order = images;
    for (int round = 0; round < 40; ++round) {
      std::string body;
      if (moves) {
        // Positions run from 0 to 5 while the last place among five entries is 4, so some of the
        // moves also aim past the end.
        body = "action=move&image=" + images[random() % images.size()] + "&position=" + std::to_string(random() % 6);
      } else {
        std::shuffle(order.begin(), order.end(), random);
        body = "action=order";
        for (const auto& id : order) body += "&image=" + id;
      }
      // Keep-alive would hold one connection; each request here has its own, like two tabs.
      auto r = post("/me/albums/al", body, as("owner-1"));
      if (!r || r->status != 303) ++failures;
    }
  };
  {
    // The block exists for its closing brace: each jthread joins when it is destroyed, so all 120
    // requests are answered before the checks below run.
    std::jthread a(editor, 1u, false);
    std::jthread b(editor, 2u, false);
    std::jthread c(editor, 3u, true);
  }
  EXPECT_EQ(failures.load(), 0);
  // Two changes that mixed would leave a repeated or missing number here, or a lost image in the
  // next check. Which order wins depends on timing and is not tested.
  EXPECT_EQ(sql("SELECT string_agg(position::text, ',' ORDER BY position) FROM album_images WHERE album = 'al'"),
            "0,1,2,3,4");
  EXPECT_EQ(sql("SELECT string_agg(image, ',' ORDER BY image) FROM album_images WHERE album = 'al'"), "i1,i2,i3,i4,i5");
}

TEST_F(Albums, ConcurrentAddsRemovesAndReordersLoseNoEntry) {
  start();
  sql("INSERT INTO images (id, owner) SELECT 'n' || g, 'owner-1' FROM generate_series(1, 30) g");
  std::atomic<int> failures = 0;
  // One client adds thirty images one by one while another keeps reversing the order and a third
  // removes and re-adds i1: in the end every image is there once, numbered 0..n-1.
  std::jthread adder([&] {
    for (int i = 1; i <= 30; ++i) {
      auto r = post("/me/albums/al", "action=add&image=n" + std::to_string(i), as("owner-1"));
      if (!r || r->status != 303) ++failures;
    }
  });
  std::jthread reorderer([&] {
    for (int i = 0; i < 30; ++i) {
      // Only two entries are named, so the others, including those the adder has just put in, have
      // to be carried over behind them. An order worked out from an outdated list would lose one.
      auto r = post("/me/albums/al", i % 2 ? "action=order&image=i3&image=i2" : "action=order&image=i2&image=i3",
                    as("owner-1"));
      if (!r || r->status != 303) ++failures;
    }
  });
  std::jthread toggler([&] {
    for (int i = 0; i < 30; ++i) {
      // Even rounds remove and odd rounds add. The last round is 29, an add, so i1 is in the album
      // at the end whatever the other clients did in between.
      auto r = post("/me/albums/al", i % 2 ? "action=add&image=i1" : "action=remove&image=i1", as("owner-1"));
      if (!r || r->status != 303) ++failures;
    }
  });
  // The threads live until the end of the test, so they are joined by hand here; otherwise the
  // checks would run while requests are still under way.
  adder.join();
  reorderer.join();
  toggler.join();
  EXPECT_EQ(failures.load(), 0);
  // Three planted and thirty added images make 33. Equal counts of rows, images and positions rule
  // out a repeat, and 33 different positions between 0 and 32 leave no gap.
  EXPECT_EQ(sql("SELECT count(*) || '|' || count(DISTINCT image) || '|' || count(DISTINCT position) || '|' || "
                "min(position) || '|' || max(position) FROM album_images WHERE album = 'al'"),
            "33|33|33|0|32");
}

// ---------------------------------------------------------------------------------------------
// The image list's multi-select

TEST_F(Albums, ABulkDeleteDoesWhatTheImagePagesDeleteDoesForEachImage) {
  start({{"TAVO_SIZES", sizesJson({"_s.jpg", "_l.jpg"})}});
  // Each image gets a file for both configured sizes, so that a delete which removed only one of
  // them would be noticed, and a source file, which has to survive.
  for (const std::string id : {"i1", "i2", "i3", "i4", "o1"}) {
    writeFile(target(id + "_s.jpg"), "small");
    writeFile(target(id + "_l.jpg"), "large");
    writeFile(files_.file("source") + "/" + id, "source");
  }
  // The image page's delete of i4, for comparison.
  auto single = post("/i/i4", "action=delete", as("owner-1"));
  ASSERT_TRUE(single);
  // The image page answers its delete with 302, the batch with 303; what the two must share is the
  // effect on rows and files, checked for i4 together with i1 and i2.
  EXPECT_EQ(single->status, 302);

  // A repeated id, another owner's image and one that does not exist.
  auto r = post("/me/batch/", "action=delete&image=i1&image=i2&image=i1&image=o1&image=nope", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->header("Location"), "/me/images/");
  EXPECT_EQ(r->body, "");
  for (const std::string id : {"i1", "i2", "i4"}) {
    EXPECT_EQ(sql("SELECT count(*) FROM images WHERE id = '" + id + "'"), "0") << id;
    EXPECT_FALSE(fs::exists(target(id + "_s.jpg"))) << id;
    EXPECT_FALSE(fs::exists(target(id + "_l.jpg"))) << id;
    EXPECT_TRUE(fs::exists(files_.file("source") + "/" + id)) << id << ": the source file stays, as from the page";
  }
  for (const std::string id : {"i3", "o1"}) {
    EXPECT_EQ(sql("SELECT count(*) FROM images WHERE id = '" + id + "'"), "1") << id;
    EXPECT_TRUE(fs::exists(target(id + "_s.jpg"))) << id;
  }
  // Deleting images does not renumber the album: i3 keeps its planted 30, where an action of the
  // editor would have made it 0.
  EXPECT_EQ(entries("al"), "i3:30") << "the album loses the deleted images' entries, as from the page";

  // JSON counts what went; a stranger deletes nothing.
  r = post("/me/batch/", "action=delete&image=i3", plus(as("owner-2"), {kJson}));
  ASSERT_TRUE(r);
  // The count is of images really deleted, not of ids sent: i3 exists but belongs to someone else.
  EXPECT_EQ(r->body, R"({"deleted":0})");
  EXPECT_TRUE(fs::exists(target("i3_s.jpg")));
  r = post("/me/batch/", "action=delete&image=i3", plus(as("owner-1"), {kJson}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"deleted":1})");

  // Anything but a POST goes to the list; an unknown action is refused.
  auto shown = request("GET", "/me/batch/", as("owner-1"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 303);
  EXPECT_EQ(shown->header("Location"), "/me/images/");
  // Sent by the owner of o1, so the image would be gone if "Delete" were taken for "delete".
  r = post("/me/batch/", "action=Delete&image=o1", as("owner-2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(sql("SELECT count(*) FROM images WHERE id = 'o1'"), "1");
}

TEST_F(Albums, ABulkAddPutsTheSelectedImagesIntoAnAlbumOrANewOne) {
  start();
  auto r = post("/me/batch/", "action=add&album=al&image=i5&image=i1&image=o1&image=i4", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->header("Location"), "/me/albums/al");
  // i1 is already in the album and keeps its place, o1 is not the caller's. The other two follow
  // in the order of the form, i5 before i4, and the old positions are renumbered on the way.
  EXPECT_EQ(entries("al"), "i1:0,i2:1,i3:2,i5:3,i4:4");

  r = post("/me/batch/", "action=add&album=&title=Picked&image=i4&image=i2", as("owner-1"));
  ASSERT_TRUE(r);
  // Asserted, because without a Location the substr below would start past the end of an empty
  // text and throw. It cuts off the 11 characters of "/me/albums/".
  ASSERT_EQ(r->status, 303);
  const std::string id = r->header("Location").value_or("").substr(11);
  EXPECT_EQ(sql("SELECT title || '|' || owner FROM albums WHERE id = '" + id + "'"), "Picked|owner-1");
  EXPECT_EQ(entries(id), "i4:0,i2:1");

  // The image page's "Add to album" comes back to the image.
  r = post("/me/batch/", "action=add&album=old&image=i3&return=image", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Location"), "/i/i3");
  EXPECT_EQ(entries("old"), "i3:0");

  // Someone else's album is not found.
  r = post("/me/batch/", "action=add&album=theirs&image=i3", as("owner-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(entries("theirs"), "");
}

// ---------------------------------------------------------------------------------------------
// Albums on the other pages

TEST_F(Albums, TheImagePageListsTheAlbumsHoldingItAndTheOwnerCanAddItToOthers) {
  start();
  // Puts i1 of owner-1 into the album of owner-2. The image page must not list that album even for
  // owner-2, to whom it belongs.
  sql("INSERT INTO album_images (album, image, title, description, position) VALUES ('theirs', 'i1', '', '', 0)");
  struct Case {
    std::vector<std::string> caller;
    std::string body;
  };
  // Only the owner's albums count as holding it ("theirs" is another's row, written by hand).
  const std::vector<Case> cases = {
      {as("owner-1"), "image i1 in:al, choices:old,"},
      {as("owner-2"), "image i1 in:al, choices:"},
      {{}, "image i1 in:al, choices:"},
  };
  // Choices are the owner's albums without the image: "al" already holds i1, which leaves "old".
  // Any other caller, signed in or not, gets none.
  for (const auto& c : cases) {
    auto r = request("GET", "/i/i1", c.caller);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
  }
  // The list offers the caller's albums; every method still shows it.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    // The text after "/me/images/" makes no difference either. Images and albums both come newest
    // first.
    auto r = request(method, "/me/images/anything", as("owner-1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, "list:i5,i4,i3,i2,i1, albums:al,old,") << method;
  }
  // Without headers the caller's id is the empty text. The images owned by that text are listed,
  // but its album "anon" is not offered.
  auto r = request("GET", "/me/images/", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "list:e1, albums:") << "the empty owner has no albums to add to";
}

TEST_F(Albums, TheShippedPagesRenderForOwnerAndVisitor) {
  // The second argument keeps the shipped templates. Their markup may change freely as long as the
  // texts looked for below stay.
  start({{"TAVO_SIZES", sizesJson({"_s.jpg"})}}, true);
  writeFile(target("i1_s.jpg"), "thumbnail");
  struct Case {
    std::string path;
    std::vector<std::string> caller;
    int status;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  // `shows` must all occur in the page and `hides` must not. The hidden "position 10" and ">10<"
  // guard against printing the stored position of i1, where the page should say "1 of 3". The
  // visitor's rows check that the owner's controls are left out, not just refused when used.
  const std::vector<Case> cases = {
      {"/me/albums/", as("owner-1"), 200, {"My albums", "Create album", "/me/albums/al", "Holiday", "3 images"}, {}},
      {"/me/albums/", {}, 200, {"sign in to make one"}, {"Create album"}},
      {"/me/albums/al",
       as("owner-1"),
       200,
       {"Edit “Holiday”", "1 of 3", "data-entry", "name=\"position\"", "Save caption", "Delete album", "Add selected"},
       {"position 10", ">10<"}},
      {"/a/al", as("owner-1"), 200, {"Edit album", "/me/albums/al", "Share", "data-lightbox", "1 of 3"}, {"position "}},
      {"/a/al", as("owner-2"), 200, {"Share"}, {"Edit album", "position "}},
      {"/i/i1", as("owner-1"), 200, {"Add to album", "In albums", "/a/al", "Older", "Create and add"}, {}},
      {"/i/i1", as("owner-2"), 200, {"In albums", "/a/al"}, {"Add to album"}},
      {"/me/images/", as("owner-1"), 200, {"My albums", "/me/batch/", "Add to album", "Delete selected", "Holiday"}, {}},
  };
  for (const auto& c : cases) {
    auto r = request("GET", c.path, c.caller);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    // The message names the page and the text, since one page is searched for several.
    for (const auto& text : c.shows) EXPECT_NE(r->body.find(text), std::string::npos) << c.path << " lacks " << text;
    for (const auto& text : c.hides) EXPECT_EQ(r->body.find(text), std::string::npos) << c.path << " has " << text;
  }
}

}  // namespace
}  // namespace tavo::test
