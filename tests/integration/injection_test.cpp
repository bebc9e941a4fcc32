// No request byte reaches a response header or a log entry raw, against the real binary: hostile
// paths that the image page, the router and the file servers turn into redirects; a handler
// that copies its input into a header; client text and a backend's text in log entries; and
// database messages on one line. Every redirect the service documents keeps its target.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/answers.hpp"
#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/url_resolve.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Scheme, host and port of the service as a browser would see it. Each hostile Location is
// resolved against this plus the request target, and the result must come back to exactly this
// string.
const std::string kOrigin = "http://localhost:8080";
const std::string kUrlEncoded = "Content-Type: application/x-www-form-urlencoded";
const std::string kOwner = "X-Auth-Subject: owner-1";
const std::string kBoundary = "injection-b0undary";
// The length 16 is required because the literal holds NUL bytes: 8 signature bytes, 4 length bytes
// and the 4 letters IHDR. Built without it, the string would end at the first NUL, after 8 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "processed image bytes";

// Splits at LF and drops it, but keeps any CR so that callers can look for one. A closing LF adds
// no empty last line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without LF ends at the end of the text; start then moves past the size and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The standard logger's prefix, "YYYY/MM/DD HH:MM:SS ".
bool startsAnEntry(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_search(line, prefix);
}

// The rows and files a redirect can come from, and the service over them.
class Injection : public ::testing::Test {
 protected:
  // Runs anew for each test, so every case list starts from fresh rows and empty folders. It
  // starts no server: a test calls start() itself, with the settings and binary it needs.
  Injection() {
    fs::create_directories(target_);
    fs::create_directories(source_);
    // Two rows, so that the delete cases can remove 'gone' while the update cases keep using
    // 'abc'. Both belong to the owner that kOwner names.
    schema_.run(
        "INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, type) VALUES "
        "('abc', 'owner-1', 'Planted', 'Planted', now(), now(), 'a.png', 'image/png'),"
        "('gone', 'owner-1', 'Deleted', 'Deleted', now(), now(), 'g.png', 'image/png')");
  }

  // Must run before anything that uses server_, which is null until then. Entries in `more`
  // replace the fixture's settings of the same name. The listening check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value.
  TavoServer& start(std::map<std::string, std::string> more = {}, std::string binary = {}) {
    TavoServer::Options options;
    options.binary = std::move(binary);
    options.env = {{"TAVO_DATABASE_URL", schema_.url()},
                   {"TAVO_TARGET_FOLDER", target_},
                   {"TAVO_SOURCE_FOLDER", source_},
                   {"TAVO_REDIS_IMAGE_QUEUE", queue_},
                   {"TAVO_REDIS_RESULT_CHANNEL", channel_}};
    for (auto& [name, value] : more) options.env[name] = value;
    server_ = std::make_unique<TavoServer>(options);
    EXPECT_TRUE(server_->listening()) << server_->process().stderrText();
    return *server_;
  }

  // The ASSERT leaves only this helper, not the test that called it, and keeps a missing answer
  // from being dereferenced.
  void expectServing(const std::string& label) {
    auto health = request("GET", "/healthz");
    ASSERT_TRUE(health) << label << ": the service stopped answering";
    EXPECT_EQ(health->body, "OK") << label;
  }

  std::string stdoutText() { return server_->process().stdoutText(); }
  std::string stderrText() { return server_->process().stderrText(); }

  // The order of these members matters. target_ and source_ are built from base_, so it has to
  // come first; server_ comes last, so it is destroyed before the folders and the schema its
  // settings point to.
  CatalogueSchema schema_{requiredEnv("TAVO_TEST_DATABASE_URL"), "inject"};
  TempDir base_;
  const std::string target_ = base_.file("target");
  const std::string source_ = base_.file("source");
  const std::string queue_ = uniqueName("images");
  const std::string channel_ = uniqueName("results");
  std::unique_ptr<TavoServer> server_;
};

// The case lists fill this by position, so the order of the fields is fixed. An empty body also
// means that no form Content-Type is sent, and location is compared byte for byte, including the
// case of the hex digits.
struct HostileTarget {
  std::string label;
  std::string method;
  std::string target;  // as sent on the request line
  std::string body;    // a URL-encoded form, for POST
  int status;
  std::string location;
};

// One answer, checked as a proxy reusing the connection would see it: a single header block, no
// field but the service's own, a Location of printable ASCII that stays on this host.
void expectOneCleanRedirect(const HostileTarget& c) {
  std::vector<std::string> headers = {kOwner};
  if (!c.body.empty()) headers.push_back(kUrlEncoded);
  // The request asks for the connection to be closed, so everything sent up to the close is read.
  // A second response smuggled in through a line break would show up in answer.rest instead of
  // staying unread.
  const Answer answer = fetchAnswer(closingRequest(c.method, c.target, headers, c.body));
  // This ends only the current case; the caller's loop goes on to the next one.
  ASSERT_EQ(answer.kind, Answer::Kind::Complete) << c.label << ": " << answer.raw.substr(0, 400);
  EXPECT_EQ(answer.rest, "") << c.label << ": a second response followed";
  // One blank line ends the header block. If the encoded CR LF CR LF of the first case came out
  // raw, there would be at least two.
  EXPECT_EQ(occurrences(answer.raw, "\r\n\r\n"), 1u) << c.label << ": " << answer.raw;
  EXPECT_EQ(answer.response.status, c.status) << c.label;
  EXPECT_EQ(answer.response.count("Set-Cookie"), 0u) << c.label;
  // Names are compared exactly, case included. A header the service newly adds to its redirects
  // must be listed here, or every case fails.
  for (const auto& [name, value] : answer.response.headers) {
    static const std::vector<std::string> kKnown = {
        "Location", "Content-Type", "Content-Length", "Date", "Connection", "Cache-Control", "Vary"};
    EXPECT_NE(std::find(kKnown.begin(), kKnown.end(), name), kKnown.end()) << c.label << ": a field " << name;
  }
  // The placeholder equals no expected target, so a missing Location fails the comparison and is
  // readable in the message.
  const std::string location = answer.response.header("Location").value_or("<none>");
  EXPECT_EQ(location, c.location) << c.label;
  EXPECT_TRUE(plainLocationBytes(location)) << c.label << ": " << location;
  // Plain ASCII is not enough: "//abc" is printable yet names another host. Resolving the value
  // against the requested URL, as a browser does, catches that.
  EXPECT_EQ(resolvedOrigin(kOrigin + c.target, location), kOrigin) << c.label << ": " << location;
}

TEST_F(Injection, HostileRedirectTargetsNeverWriteHeadersOrLeaveTheHost) {
  // The server comes first because the asset folders are made under server_->path(). The odd
  // folder and file names have to exist for the file servers to answer with a redirect rather than
  // a 404.
  start();
  fs::create_directories(server_->path("assets/https:evil.com"));
  fs::create_directories(server_->path("assets/a\tb"));
  fs::create_directories(server_->path("assets/\\\\evil.com"));
  writeFile(target_ + "/a\nb", kPng);
  writeFile(target_ + "/https:evil", kPng);

  const std::string update = "action=update&title=t";
  // The folder the image page doubles ("/i/x/abc" comes back to "x/x/abc").
  const std::string cookie = "%0D%0ASet-Cookie:%20x=1%0D%0A%0D%0A%3Cscript%3Ealert%281%29%3C";
  // Expected targets are the decoded path encoded again, so "%0a" returns as "%0A". The image page
  // repeats the folder: "/i/%0a/abc" gives "%0A/%0A/abc". Where the first segment holds a colon,
  // "./" goes in front, so that "https:evil.com" cannot be read as a scheme. Paths with doubled
  // slashes, encoded or raw, get a 301 to the cleaned path instead of the image page's 302.
  const std::vector<HostileTarget> cases = {
      {"CR LF, a cookie and a script", "POST", "/i/%0d%0aSet-Cookie:%20x=1%0d%0a%0d%0a<script>alert(1)</script>/abc",
       update, 302, "./" + cookie + "/script%3E/" + cookie + "/script%3E/abc"},
      {"a bare LF", "POST", "/i/%0a/abc", update, 302, "%0A/%0A/abc"},
      {"NUL", "POST", "/i/%00/abc", update, 302, "%00/%00/abc"},
      {"tab (dropped by browsers: \"\\t/\\t/abc\" is //abc)", "POST", "/i/%09/abc", update, 302, "%09/%09/abc"},
      {"DEL", "POST", "/i/%7f/abc", update, 302, "%7F/%7F/abc"},
      {"space", "POST", "/i/%20/abc", update, 302, "%20/%20/abc"},
      {"encoded backslashes", "POST", "/i/%5c%5cevil.com/abc", update, 302, "%5C%5Cevil.com/%5C%5Cevil.com/abc"},
      {"raw backslashes", "POST", "/i/\\\\evil.com/abc", update, 302, "%5C%5Cevil.com/%5C%5Cevil.com/abc"},
      {"a scheme", "POST", "/i/https:evil.com/abc", update, 302, "./https:evil.com/https:evil.com/abc"},
      {"a scheme with encoded slashes", "POST", "/i/https:%2f%2fevil.com/abc", update, 301, "/i/https:/evil.com/abc"},
      {"javascript", "POST", "/i/javascript:alert(1)/abc", update, 302,
       "./javascript:alert%281%29/javascript:alert%281%29/abc"},
      {"encoded slashes", "POST", "/i/%2f%2fevil.com/abc", update, 301, "/i/evil.com/abc"},
      {"raw slashes", "POST", "/i///evil.com/abc", update, 301, "/i/evil.com/abc"},
      {"non-ASCII", "POST", "/i/caf%C3%A9/abc", update, 302, "caf%C3%A9/caf%C3%A9/abc"},
      {"a byte that is not UTF-8", "POST", "/i/%ff/abc", update, 302, "%FF/%FF/abc"},
      {"query and fragment marks", "POST", "/i/a%3fb%23c/abc", update, 302, "a%3Fb%23c/a%3Fb%23c/abc"},
      {"a delete", "POST", "/i/%0d%0aSet-Cookie:%20x=1/gone", "action=delete", 302, "/me/images"},
      {"the router's own redirect", "GET", "/i//%0d%0aSet-Cookie:%20x=1/abc", "", 301,
       "/i/%0D%0ASet-Cookie:%20x=1/abc"},
      {"a router redirect with a backslash query", "GET", "/upload?\\\\evil.com", "", 301, "/upload/?%5C%5Cevil.com"},
      {"an asset folder named as a scheme", "GET", "/assets/https:evil.com", "", 301, "./https:evil.com/"},
      {"an asset folder with a tab", "GET", "/assets/a%09b", "", 301, "a%09b/"},
      {"an asset folder of backslashes", "GET", "/assets/%5c%5cevil.com", "", 301, "%5C%5Cevil.com/"},
      {"an index with a backslash query", "GET", "/assets/index.html?\\\\evil.com", "", 301, "./?%5C%5Cevil.com"},
      {"a processed file with a LF", "GET", "/a%0ab/", "", 301, "../a%0Ab"},
      {"a processed file named as a scheme", "GET", "/https:evil/", "", 301, "../https:evil"},
  };
  for (const auto& c : cases) expectOneCleanRedirect(c);
  // The title was 'Planted' and two rows existed. Finding "t" and one row shows that the requests
  // did their work and were not merely redirected.
  EXPECT_EQ(schema_.run("SELECT title FROM images WHERE id = 'abc'"), "t") << "the updates went through";
  EXPECT_EQ(schema_.imageRows(), 1) << "the delete went through";
  expectServing("after the hostile redirects");
}

// Every redirect the service's own description gives, with the target it gives.
TEST_F(Injection, EveryDocumentedRedirectKeepsItsTarget) {
  start();
  writeFile(target_ + "/Qm3x_w", kPng);
  fs::create_directories(server_->path("assets/folder"));
  // The page field tells two cases apart: an empty string demands an empty GET body, as for the
  // file servers' redirects, while nullopt skips that comparison. Other methods must have an empty
  // body whatever it holds.
  struct Documented {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string location;
    std::optional<std::string> page;  // the GET body; nullopt: none
  };
  const std::string update = "action=update&title=t";
  // The query is carried over unchanged in Location, but its "&" becomes "&amp;" inside the HTML
  // link. The paths with "//" or ".." redirect although no image row is called Qm3x_w. The from_js
  // values TRUE and 1 still get the ordinary redirect.
  const std::vector<Documented> cases = {
      {"GET", "/me/images", "", 301, "/me/images/", "<a href=\"/me/images/\">Moved Permanently</a>.\n\n"},
      {"GET", "/upload?a=1&b", "", 301, "/upload/?a=1&b", "<a href=\"/upload/?a=1&amp;b\">Moved Permanently</a>.\n\n"},
      {"GET", "/i", "", 301, "/i/", "<a href=\"/i/\">Moved Permanently</a>.\n\n"},
      {"GET", "/a", "", 301, "/a/", "<a href=\"/a/\">Moved Permanently</a>.\n\n"},
      {"GET", "/assets", "", 301, "/assets/", "<a href=\"/assets/\">Moved Permanently</a>.\n\n"},
      {"GET", "/i//Qm3x_w", "", 301, "/i/Qm3x_w", "<a href=\"/i/Qm3x_w\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/../i/Qm3x_w", "", 301, "/i/Qm3x_w", "<a href=\"/i/Qm3x_w\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/me/images", "", 301, "/me/images/", std::nullopt},
      {"POST", "/me/images", "", 301, "/me/images/", std::nullopt},
      {"GET", "/", "", 302, "/me/images", "<a href=\"/me/images\">Found</a>.\n\n"},
      {"POST", "/i/abc", update, 302, "abc", std::nullopt},
      {"POST", "/i/x/abc", update, 302, "x/x/abc", std::nullopt},
      {"POST", "/i/abc", update + "&from_js=TRUE", 302, "abc", std::nullopt},
      {"POST", "/i/abc", update + "&from_js=1", 302, "abc", std::nullopt},
      {"POST", "/i/gone", "action=delete", 302, "/me/images", std::nullopt},
      {"GET", "/assets/index.html", "", 301, "./", ""},
      {"GET", "/assets/index.html?q=1", "", 301, "./?q=1", ""},
      {"GET", "/assets/folder", "", 301, "folder/", ""},
      {"GET", "/assets/folder?q=1", "", 301, "folder/?q=1", ""},
      {"GET", "/Qm3x_w/", "", 301, "../Qm3x_w", ""},
      {"GET", "/Qm3x_w/?q=1", "", 301, "../Qm3x_w?q=1", ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target + " " + c.body;
    std::vector<std::string> headers = {kOwner};
    if (!c.body.empty()) headers.push_back(kUrlEncoded);
    const Answer answer = fetchAnswer(closingRequest(c.method, c.target, headers, c.body));
    // Unlike in expectOneCleanRedirect, this ASSERT sits in the test body, so one incomplete
    // answer ends the whole list.
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << label << ": " << answer.raw.substr(0, 300);
    EXPECT_EQ(answer.response.status, c.status) << label;
    EXPECT_EQ(answer.response.header("Location"), c.location) << label;
    if (c.page) {
      EXPECT_EQ(answer.response.body, *c.page) << label;
    }
    if (c.method != "GET") {
      EXPECT_EQ(answer.response.body, "") << label;
    }
  }
}

// A handler that copies request bytes into a header: the writer refuses it, nothing is sent, and
// the refusal is logged with the request's bytes escaped.
TEST_F(Injection, AHeaderHoldingALineBreakIsNeverSent) {
  // The /test/ routes used here are served by a separate binary, named by the environment.
  start({}, requiredEnv("TAVO_ABORT_BINARY"));
  // CR LF, a whole second response, LF alone, CR alone and NUL are each tried, since any one of
  // them must be enough for a refusal. The streamed route repeats two of them, to cover a handler
  // that answers in pieces.
  const std::vector<std::string> refused = {
      "/test/echo/a%0d%0aSet-Cookie:%20x=1",
      "/test/echo/a%0d%0a%0d%0aHTTP/1.1%20200%20OK%0d%0aContent-Length:%200%0d%0a%0d%0a",
      "/test/echo/a%0ab",
      "/test/echo/a%0db",
      "/test/echo/a%00b",
      "/test/echo-streamed/a%0d%0aSet-Cookie:%20x=1",
      "/test/echo-streamed/a%00b",
  };
  for (const auto& target : refused) {
    const Answer answer = fetchAnswer(closingRequest("GET", target));
    // Not even a status line may arrive: the connection closes without a byte.
    EXPECT_EQ(answer.kind, Answer::Kind::Nothing) << target << ": " << answer.raw.substr(0, 300);
    EXPECT_EQ(answer.raw, "") << target;
  }
  // An exact count, one entry per refused target, so seven here. A refusal that went unlogged or
  // was logged twice would fail.
  EXPECT_EQ(occurrences(stderrText(), "the response header \"X-Echo\" holds CR, LF or NUL"), refused.size())
      << stderrText();

  // Tabs and high bytes are field content; they go out as they came.
  const Answer plain = fetchAnswer(closingRequest("GET", "/test/echo/a%09b%C3%A9"));
  ASSERT_EQ(plain.kind, Answer::Kind::Complete) << plain.raw;
  EXPECT_EQ(plain.response.status, 200);
  EXPECT_EQ(plain.response.header("X-Echo"), "a\tb\xC3\xA9");
  EXPECT_EQ(plain.response.body, "echoed");
  expectServing("after the refused headers");
}

// Client text that would start an entry of its own: a path the file servers fail to open, and an
// abort whose message quotes the path. Every line that begins like an entry is one.
TEST_F(Injection, ClientTextNeverForgesALogEntry) {
  start({}, requiredEnv("TAVO_ABORT_BINARY"));
  // Decoded, this is a line break followed by the logger's own prefix, twice, once after LF and
  // once after CR LF. The year 2000 keeps it apart from real entries, which carry the current
  // time.
  const std::string forged = "%0a2000/01/01%2000:00:00%20forged%20entry%0d%0a2000/01/01%2000:00:01%20again";
  // A name longer than a file system allows fails with ENAMETOOLONG: a 500 that logs the path.
  const std::string longName(300, 'x');
  // The first path goes to the asset server and the second to the server of processed files, so
  // both ways of logging a failed open are covered.
  for (const std::string& target : {"/assets/" + longName + forged, "/" + longName + forged}) {
    auto r = request("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500) << target;
  }
  const Answer aborted = fetchAnswer(closingRequest("GET", "/test/abort-quoting/x" + forged));
  EXPECT_EQ(aborted.kind, Answer::Kind::Nothing);
  expectServing("after the forged entries");

  const std::string log = stderrText();
  // The doubled backslashes stand for a literal backslash and letter in the log. The text must
  // appear in this form three times: once for each of the two failed opens and once for the abort.
  EXPECT_EQ(occurrences(log, "\\n2000/01/01 00:00:00 forged entry\\r\\n2000/01/01 00:00:01 again"), 3u) << log;
  std::size_t entries = 0;
  for (const auto& line : lines(log)) {
    EXPECT_FALSE(line.starts_with("2000/01/01")) << "a forged entry:\n" << log;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // The two checks above apply to every line, stack trace included. Only lines with the logger's
    // prefix are counted and must be of a known kind.
    if (!startsAnEntry(line)) continue;
    ++entries;
    EXPECT_THAT(line, ::testing::AnyOf(HasSubstr("http: file server: open "), HasSubstr("http: abort serving ")))
        << line;
  }
  EXPECT_EQ(entries, 3u) << log;
  EXPECT_THAT(log, HasSubstr("test abort quoting /test/abort-quoting/x\\n2000/01/01"));
  EXPECT_THAT(log, HasSubstr("abortQuotingPath")) << "the stack trace keeps its own lines";
}

// A result whose id holds a line break, as anyone allowed to publish on the channel may send.
TEST_F(Injection, ABackendsTextNeverForgesAnOutputLine) {
  // The "\\n" here is a JSON escape, so the service decodes it to a real line break. The log must
  // then show it escaped again.
  const std::string hostileId = "x\\n2000/01/01 00:00:00 forged\\r\\nReturned task y";
  // The backend answers each task twice: first with the hostile id and a failure, then with the
  // task's own id and a success. The upload has to pass over the first to succeed. The queue
  // setting has no "queue:" prefix, but the key the backend reads does.
  ProcessingBackend backend(
      requiredEnv("TAVO_TEST_REDIS_ADDRESS"), "queue:" + queue_, channel_, [hostileId](const std::string& task) {
        return std::vector<std::string>{R"({"id":")" + hostileId + R"(","success":false,"errors":[]})",
                                        R"({"id":")" + taskId(task) + R"(","success":true,"errors":[]})"};
      });
  start();
  // Each delimiter is the boundary with two dashes in front, and the last has two more behind.
  // Joining std::string values keeps the NUL bytes of kPng.
  const std::string body = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           kPng + "\r\n--" + kBoundary + "--\r\n";
  auto r = request("POST", "/upload/", {kOwner, "Content-Type: multipart/form-data; boundary=" + kBoundary}, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_THAT(r->body, HasSubstr("\"success\":true")) << r->body;

  const std::string out = stdoutText();
  EXPECT_THAT(out, HasSubstr("Returned task x\\n2000/01/01 00:00:00 forged\\r\\nReturned task y at ")) << out;
  const std::regex expected(R"(^(Created|Submitted|Returned) task \S+ at \d+$)");
  for (const auto& line : lines(out)) {
    EXPECT_FALSE(line.starts_with("2000/01/01")) << out;
    // The hostile line is exempt because its escaped id still holds spaces, which \S+ does not
    // match.
    if (!line.starts_with("Returned task x")) {
      EXPECT_TRUE(std::regex_search(line, expected)) << line;
    }
  }
  std::size_t returned = 0;
  // The hostile id ends in "Returned task y", so a raw line break would start a third such line;
  // escaped, there are two.
  for (const auto& line : lines(out)) returned += line.starts_with("Returned task ") ? 1u : 0u;
  EXPECT_EQ(returned, 2u) << "one line per result: " << out;
}

// The image page's error entry carries the database's message on one line: libpq's text for two
// refused hosts spans four lines with tabs.
TEST_F(Injection, ADatabaseMessageIsOneLineInTheErrorEntry) {
  // This URL replaces the schema's. The service must still start listening, since the failure is
  // expected only when a page needs the database.
  start({{"TAVO_DATABASE_URL", "postgresql://postgres@127.0.0.1:1,127.0.0.1:2/tavo?connect_timeout=5"}});
  auto r = request("GET", "/i/abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error");
  const std::string out = stdoutText();
  EXPECT_EQ(out.rfind("An error occured: ", 0), 0u) << out;
  // This covers the whole of stdout, so the entry has no line break at its end either.
  EXPECT_EQ(out.find_first_of("\r\n\t"), std::string::npos) << out;
  // In libpq's text a line break and a tab stand before "Is the server running"; one space must
  // replace both.
  EXPECT_THAT(out, HasSubstr("port 1 failed: Connection refused Is the server running")) << out;
  EXPECT_THAT(out, HasSubstr("port 2 failed: Connection refused Is the server running")) << out;
  EXPECT_NE(out.back(), ' ') << out;
  EXPECT_EQ(occurrences(out, "  "), 0u) << "no run of spaces is left where lines were folded: " << out;
}

}  // namespace
}  // namespace tavo::test
