// The static file server through a real socket, over a temporary folder: redirects, folders,
// errors, conditional and range requests, media types, and names that try to leave the root.

#include <filesystem>
#include <map>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/file_server.hpp"
#include "http/http_date.hpp"
#include "http/router.hpp"
#include "support/http_client.hpp"
#include "support/local_server.hpp"
#include "support/process.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::Connection;
using test::HttpResponse;
using test::LocalServer;
using test::TempDir;
using test::writeFile;

constexpr std::time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string kAt = formatHttpDate(kModified);
// One second apart, the smallest step an HTTP date can show, so the pair tests both sides of a
// comparison with a file's time.
const std::string kBefore = formatHttpDate(kModified - 1);
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";
const std::string kGif = "GIF89a\x01\x00\x01\x00";
// Names come in byte order: c&d before café, because & is lower than a. In the link a name is
// percent-encoded, then escaped for HTML, while the visible text is only escaped, so it's.txt has
// %27 in one and &#39; in the other. The name x:y needs ./ in front, or a browser would read x: as
// a scheme. A link to a folder gets a slash as a folder does.
const std::string kListing =
    "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<ul>\n"
    "<li><a href=\"a%20file.txt\">a file.txt</a></li>\n"
    "<li><a href=\"b.txt\">b.txt</a></li>\n"
    "<li><a href=\"c&amp;d%3Ce%3E.txt\">c&amp;d&lt;e&gt;.txt</a></li>\n"
    "<li><a href=\"caf%C3%A9.txt\">caf\xC3\xA9.txt</a></li>\n"
    "<li><a href=\"folder/\">folder/</a></li>\n"
    "<li><a href=\"it%27s.txt\">it&#39;s.txt</a></li>\n"
    "<li><a href=\"link/\">link/</a></li>\n"
    "<li><a href=\"./x:y\">x:y</a></li>\n"
    "</ul>\n";

// Sets the access and the modification time to a whole second, as a fraction would be lost in an
// HTTP date. For a link its own time is changed, not that of its target. The assertion leaves this
// function only, so a failure is recorded and the caller goes on.
void setModified(const std::string& path, std::time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets a header before the file server runs, as the caching headers are set in production.
asio::awaitable<void> serveWithEarlierHeader(Handler next, ResponseWriter& w, Request& r) {
  // Set before next runs, so rows that expect X-Before show that error replies keep the headers
  // set further out.
  w.header().set("X-Before", "kept");
  co_await next(w, r);
}

// The lambda is not a coroutine itself: it calls one that takes the handler by value, so the copy
// lives in the coroutine's frame. If the lambda were the coroutine, it would reach next through
// the closure, which would then have to live until the request is done.
Handler withEarlierHeader(Handler next) {
  return [next](ResponseWriter& w, Request& r) { return serveWithEarlierHeader(next, w, r); };
}

// The folder next to the root holds what must never be served.
class FileServerTest : public ::testing::Test {
 protected:
  // The servers are members and so already exist when this body runs; the files are put in place
  // afterwards, before the first request.
  FileServerTest() {
    writeFile(base.file("outside-secret.txt"), "TOP SECRET");
    // The folder's name starts with the root's own name, so a check that merely compares the
    // beginnings of paths would let it pass.
    writeFile(base.file("root-sibling/x.txt"), "TOP SECRET");
    writeFile(base.file("linked.txt"), "linked from inside");

    writeFile(file("Qm3x_w"), kPng);
    writeFile(file("hello.txt"), "hello, world\n");
    writeFile(file("digits.txt"), "0123456789");
    writeFile(file("page.HTML"), "<p>hi</p>");
    writeFile(file("noext"), "just some text\n");
    writeFile(file("image.unknownext"), kGif);
    writeFile(file("binary"), std::string("\x00\x01\x02\x03", 4));
    // The name and the content disagree. The row expects image/png, so the extension decides
    // before the bytes are looked at.
    writeFile(file("pic.png"), "not really a png\n");
    // The dot is in the folder's name. A search for the last dot in the whole path would take
    // v1/readme for the extension.
    writeFile(file("folder.v1/readme"), "plain words\n");
    writeFile(file("empty"), "");
    writeFile(file("epoch.txt"), "old");
    writeFile(file("sp ace"), "spaced");
    writeFile(file("unreadable.txt"), "locked");
    writeFile(file("sub/inner.txt"), "inner");
    writeFile(file("withindex/index.html"), "<h1>index</h1>");
    writeFile(file("withindex/other.txt"), "other");
    writeFile(file("listing/b.txt"), "b");
    writeFile(file("listing/a file.txt"), "a");
    writeFile(file("listing/c&d<e>.txt"), "c");
    writeFile(file("listing/caf\xC3\xA9.txt"), "e");
    writeFile(file("listing/it's.txt"), "i");
    writeFile(file("listing/x:y"), "x");
    writeFile(file("listing/folder/deep.txt"), "deep");
    fs::create_directories(file("colon:dir"));
    fs::create_symlink("folder", file("listing/link"));
    fs::create_symlink(base.file("linked.txt"), file("link-out"));
    // A link to itself cannot be resolved. The open fails with an error other than not found, and
    // the table expects 500, not 404.
    fs::create_symlink("loop", file("loop"));
    ::mkfifo(file("pipe").c_str(), 0600);
    ::chmod(file("unreadable.txt").c_str(), 0);

    // Times are set last, since making an entry changes the time of the folder around it. Links
    // are left out, and the iterator does not enter linked folders.
    for (auto& entry : fs::recursive_directory_iterator(root))
      if (!entry.is_symlink()) setModified(entry.path().string(), kModified);
    // A time of 0 counts as unknown: the rows for this file expect no Last-Modified, and a whole
    // reply even to If-Modified-Since.
    setModified(file("epoch.txt"), 0);
    // The iterator gives what is in the root but not the root itself.
    setModified(root, kModified);
  }

  std::string file(const std::string& name) const { return root + "/" + name; }

  int port(const std::string& server) const { return servers.at(server)->port(); }

  // The order of these three members matters. The later initializers use the earlier members, and
  // destruction runs the other way, so the servers go before the folder they serve.
  TempDir base;
  std::string root = base.file("root");
  // Three ways to serve the same root: folders treated as missing, folders served, and the latter
  // under a prefix that is stripped before the file server sees the path.
  std::map<std::string, std::unique_ptr<LocalServer>> servers = [this] {
    std::map<std::string, std::unique_ptr<LocalServer>> made;
    made["files"] = std::make_unique<LocalServer>(withEarlierHeader(fileServer(root)));  // folders off by default
    made["folders"] = std::make_unique<LocalServer>(withEarlierHeader(fileServer(root, {.serveFolders = true})));
    made["prefixed"] = std::make_unique<LocalServer>(
        withEarlierHeader(stripPrefix("/assets/", fileServer(root, {.serveFolders = true}))));
    return made;
  }();
};

// Writes the request as text on a connection of its own, so the target goes out as it stands; a
// client that tidied up /../ would spoil the tests of such names. Each header is given without its
// line end. The result is empty if no reply could be read.
std::optional<HttpResponse> fetch(int port, const std::string& method, const std::string& target,
                                  const std::vector<std::string>& headers = {}) {
  Connection c(port);
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
  for (const auto& line : headers) text += line + "\r\n";
  c.send(text + "\r\n");
  // A HEAD reply may announce a Content-Length with no body after it, so the reader has to know
  // the method or it would wait for bytes that do not come.
  return c.read(method == "HEAD");
}

// Expected header values; nullopt means the header must be absent.
using HeaderExpectations = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Case {
  std::string server;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  int status;
  HeaderExpectations expect;
  std::optional<std::string> body;  // exact when given
};

const std::string kText = "text/plain; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
const std::string kNotFound = "404 page not found\n";
const std::string k416 = "416 Requested Range Not Satisfiable\n";
// Shared by the rows for missing files, folders that are not served, a pipe and a path below a
// file, so these must all look alike to the client.
const HeaderExpectations kNotFoundHeaders = {
    {"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"X-Before", "kept"}};

// Rows that combine headers show the order of the checks: a range together with a date condition
// that fails gives 412 or 304, and the range plays no part. Out of ten bytes, 8-100 is cut to 8-9;
// 1-1,50-60 keeps one range and is sent as a plain 206; 0-9,0-9 asks for twenty bytes, more than
// the file has, and gets the whole file with 200. One malformed range such as 5-4 spoils the list
// with 416, whichever place it has. POST ignores ranges.
TEST_F(FileServerTest, AnswersAsTheTableSays) {
  const std::string png = kPng;
  const std::string pngLength = std::to_string(kPng.size());
  // Redirects are relative, so they also work behind the prefix, which is stripped before the file
  // server runs. From /hello.txt/ the target ../hello.txt leads to /hello.txt. The name colon:dir
  // needs ./ for the same reason as x:y in the listing.
  const std::vector<Case> cases = {
      // a file, whole
      {"files",
       "GET",
       "/Qm3x_w",
       {},
       200,
       {{"Content-Type", "image/png"},
        {"Content-Length", pngLength},
        {"Accept-Ranges", "bytes"},
        {"Last-Modified", kAt},
        {"X-Before", "kept"},
        {"ETag", std::nullopt}},
       png},
      {"files",
       "HEAD",
       "/Qm3x_w",
       {},
       200,
       {{"Content-Type", "image/png"}, {"Content-Length", pngLength}, {"Accept-Ranges", "bytes"}},
       ""},
      {"files", "POST", "/hello.txt", {}, 200, {{"Content-Type", kText}}, "hello, world\n"},
      {"files", "DELETE", "/hello.txt", {}, 200, {}, "hello, world\n"},
      {"files", "GET", "/sub/inner.txt", {}, 200, {}, "inner"},
      {"files", "GET", "/epoch.txt", {}, 200, {{"Last-Modified", std::nullopt}}, "old"},
      {"files", "GET", "/empty", {}, 200, {{"Content-Length", "0"}}, ""},
      {"folders", "GET", "/link-out", {}, 200, {}, "linked from inside"},  // links are followed
      // "/index.html" goes to "./" before anything is opened
      {"folders", "GET", "/index.html", {}, 301, {{"Location", "./"}}, ""},
      {"folders", "GET", "/withindex/index.html?x=1&y", {}, 301, {{"Location", "./?x=1&y"}}, ""},
      {"folders", "GET", "/missing/index.html", {}, 301, {{"Location", "./"}}, ""},
      {"files", "GET", "/sub/index.html", {}, 301, {{"Location", "./"}}, ""},
      {"prefixed", "GET", "/assets/index.html", {}, 301, {{"Location", "./"}}, ""},
      // files asked as folders
      {"files", "GET", "/hello.txt/", {}, 301, {{"Location", "../hello.txt"}, {"X-Before", "kept"}}, ""},
      {"folders", "GET", "/hello.txt/?a=b", {}, 301, {{"Location", "../hello.txt?a=b"}}, ""},
      {"folders", "GET", "/sp%20ace/", {}, 301, {{"Location", "../sp%20ace"}}, ""},
      {"prefixed", "GET", "/assets/sub/inner.txt/", {}, 301, {{"Location", "../inner.txt"}}, ""},
      // folders where they are not served are missing files
      {"files", "GET", "/", {}, 404, kNotFoundHeaders, kNotFound},
      {"files", "GET", "/sub", {}, 404, kNotFoundHeaders, kNotFound},
      {"files", "GET", "/sub/", {}, 404, kNotFoundHeaders, kNotFound},
      {"files", "GET", "/withindex/", {}, 404, kNotFoundHeaders, kNotFound},
      // folders where they are served
      {"folders", "GET", "/sub", {}, 301, {{"Location", "sub/"}}, ""},
      {"folders", "GET", "/sub?q=1", {}, 301, {{"Location", "sub/?q=1"}}, ""},
      {"folders", "GET", "/colon:dir", {}, 301, {{"Location", "./colon:dir/"}}, ""},
      {"prefixed", "GET", "/assets/sub", {}, 301, {{"Location", "sub/"}}, ""},
      {"folders", "GET", "/withindex/", {}, 200, {{"Content-Type", kHtml}, {"Last-Modified", kAt}}, "<h1>index</h1>"},
      {"folders", "GET", "/listing/", {}, 200, {{"Content-Type", kHtml}, {"Last-Modified", kAt}}, kListing},
      {"folders", "GET", "/listing/", {"If-Modified-Since: " + kAt}, 304, {{"Content-Type", std::nullopt}}, ""},
      {"folders", "HEAD", "/listing/", {}, 200, {{"Content-Type", kHtml}}, ""},
      {"prefixed", "GET", "/assets/listing/", {}, 200, {{"Content-Type", kHtml}}, kListing},
      {"prefixed", "GET", "/assets/", {}, 200, {{"Content-Type", kHtml}}, std::nullopt},
      // failures
      {"files", "GET", "/missing", {}, 404, kNotFoundHeaders, kNotFound},
      {"files", "GET", "/hello.txt/more", {}, 404, kNotFoundHeaders, kNotFound},
      {"files", "GET", "/pipe", {}, 404, kNotFoundHeaders, kNotFound},
      {"folders",
       "GET",
       "/loop",
       {},
       500,
       {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"X-Before", "kept"}},
       "500 Internal Server Error\n"},
      {"files",
       "GET",
       "/unreadable.txt",
       {},
       403,
       {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"X-Before", "kept"}},
       "403 Forbidden\n"},
      // conditional requests
      {"files",
       "GET",
       "/hello.txt",
       {"If-Modified-Since: " + kAt},
       304,
       {{"Content-Type", std::nullopt}, {"Content-Length", std::nullopt}, {"Last-Modified", kAt}, {"X-Before", "kept"}},
       ""},
      {"files", "HEAD", "/hello.txt", {"If-Modified-Since: " + kAt}, 304, {{"Content-Type", std::nullopt}}, ""},
      {"files", "GET", "/hello.txt", {"If-Modified-Since: " + kBefore}, 200, {}, "hello, world\n"},
      {"files", "GET", "/hello.txt", {"If-Modified-Since: not a date"}, 200, {}, "hello, world\n"},
      {"files", "POST", "/hello.txt", {"If-Modified-Since: " + kAt}, 200, {}, "hello, world\n"},
      {"files", "GET", "/epoch.txt", {"If-Modified-Since: " + kAt}, 200, {}, "old"},
      {"files", "GET", "/hello.txt", {"If-Unmodified-Since: " + kBefore}, 412, {{"Content-Type", std::nullopt}}, ""},
      {"files", "GET", "/hello.txt", {"If-Unmodified-Since: " + kAt}, 200, {}, "hello, world\n"},
      {"files", "GET", "/hello.txt", {"If-Match: \"abc\""}, 412, {}, ""},
      {"files", "GET", "/hello.txt", {"If-Match: *"}, 200, {}, "hello, world\n"},
      {"files", "GET", "/hello.txt", {"If-Match: \"abc\"", "If-Match: *"}, 200, {}, "hello, world\n"},
      {"files", "GET", "/hello.txt", {"If-None-Match: *"}, 304, {}, ""},
      {"files", "PUT", "/hello.txt", {"If-None-Match: *"}, 412, {}, ""},
      {"files",
       "GET",
       "/hello.txt",
       {"If-None-Match: \"abc\"", "If-Modified-Since: " + kAt},
       200,
       {},
       "hello, world\n"},
      {"files", "GET", "/missing", {"If-None-Match: *"}, 404, {}, kNotFound},
      // ranges
      {"files",
       "GET",
       "/digits.txt",
       {"Range: bytes=2-4"},
       206,
       {{"Content-Range", "bytes 2-4/10"},
        {"Content-Length", "3"},
        {"Content-Type", kText},
        {"Accept-Ranges", "bytes"}},
       "234"},
      {"files", "GET", "/digits.txt", {"Range: bytes=-3"}, 206, {{"Content-Range", "bytes 7-9/10"}}, "789"},
      {"files", "GET", "/digits.txt", {"Range: bytes=7-"}, 206, {{"Content-Range", "bytes 7-9/10"}}, "789"},
      {"files", "GET", "/digits.txt", {"Range: bytes=8-100"}, 206, {{"Content-Range", "bytes 8-9/10"}}, "89"},
      {"files",
       "GET",
       "/digits.txt",
       {"Range: bytes=1-1,50-60"},
       206,
       {{"Content-Range", "bytes 1-1/10"}, {"Content-Type", kText}},
       "1"},
      {"files",
       "HEAD",
       "/digits.txt",
       {"Range: bytes=2-4"},
       206,
       {{"Content-Range", "bytes 2-4/10"}, {"Content-Length", "3"}},
       ""},
      {"files",
       "GET",
       "/digits.txt",
       {"Range: bytes=10-"},
       416,
       {{"Content-Range", "bytes */10"}, {"Content-Type", kText}, {"X-Before", "kept"}},
       k416},
      {"files", "GET", "/digits.txt", {"Range: bytes=x-y"}, 416, {{"Content-Range", "bytes */10"}}, k416},
      {"files", "GET", "/digits.txt", {"Range: bytes=5-4"}, 416, {{"Content-Range", "bytes */10"}}, k416},
      {"files", "GET", "/digits.txt", {"Range: lines=1-2"}, 200, {{"Content-Range", std::nullopt}}, "0123456789"},
      {"files", "GET", "/digits.txt", {"Range: bytes=0-9,0-9"}, 200, {{"Content-Length", "10"}}, "0123456789"},
      {"files", "POST", "/digits.txt", {"Range: bytes=2-4"}, 200, {}, "0123456789"},
      {"files", "GET", "/digits.txt", {"Range: bytes=2-4", "If-Range: " + kAt}, 206, {}, "234"},
      {"files", "GET", "/digits.txt", {"Range: bytes=2-4", "If-Range: " + kBefore}, 200, {}, "0123456789"},
      {"files", "GET", "/digits.txt", {"Range: bytes=2-4", "If-Range: \"etag\""}, 200, {}, "0123456789"},
      {"files", "GET", "/digits.txt", {"Range: bytes=2-4", "If-Modified-Since: " + kAt}, 304, {}, ""},
      {"files", "GET", "/digits.txt", {"Range: bytes=2-4", "If-Unmodified-Since: " + kBefore}, 412, {}, ""},
      {"files", "GET", "/digits.txt", {"Range: bytes=0-1,5-4"}, 416, {{"Content-Range", "bytes */10"}}, k416},
      {"files", "GET", "/digits.txt", {"Range: bytes=5-4,0-1"}, 416, {{"Content-Range", "bytes */10"}}, k416},
      // an empty file has no byte to offer any range
      {"files", "GET", "/empty", {"Range: bytes=0-"}, 416, {{"Content-Range", "bytes */0"}}, k416},
      {"files", "GET", "/empty", {"Range: bytes=0-0"}, 416, {{"Content-Range", "bytes */0"}}, k416},
      {"files", "GET", "/empty", {"Range: bytes=-1"}, 416, {{"Content-Range", "bytes */0"}}, k416},
      {"files", "HEAD", "/empty", {"Range: bytes=0-0"}, 416, {{"Content-Range", "bytes */0"}}, ""},
      {"files", "GET", "/empty", {"Range: bytes=oops"}, 416, {{"Content-Range", "bytes */0"}}, k416},
      {"files", "GET", "/empty", {"Range: lines=0-0"}, 200, {{"Content-Length", "0"}}, ""},
      {"files", "POST", "/empty", {"Range: bytes=0-0"}, 200, {{"Content-Length", "0"}}, ""},
      {"files", "GET", "/empty", {"Range: bytes=0-0", "If-Range: \"etag\""}, 200, {{"Content-Length", "0"}}, ""},
      // media types: the extension of the name, then the sniffed bytes
      {"files", "GET", "/page.HTML", {}, 200, {{"Content-Type", kHtml}}, "<p>hi</p>"},
      {"files", "GET", "/noext", {}, 200, {{"Content-Type", kText}}, "just some text\n"},
      {"files", "GET", "/image.unknownext", {}, 200, {{"Content-Type", "image/gif"}}, kGif},
      {"files",
       "GET",
       "/binary",
       {},
       200,
       {{"Content-Type", "application/octet-stream"}},
       std::string("\x00\x01\x02\x03", 4)},
      {"files", "GET", "/pic.png", {}, 200, {{"Content-Type", "image/png"}}, "not really a png\n"},
      {"files", "GET", "/folder.v1/readme", {}, 200, {{"Content-Type", kText}}, "plain words\n"},
      {"files", "GET", "/empty", {}, 200, {{"Content-Type", kText}}, ""},
  };
  const bool asRoot = ::geteuid() == 0;
  for (const auto& c : cases) {
    if (asRoot && c.target == "/unreadable.txt") continue;  // root reads everything
    const std::string label = c.server + " " + c.method + " " + c.target;
    auto r = fetch(port(c.server), c.method, c.target, c.headers);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, c.status) << label;
    // Both sides are optional, so nullopt equals only a header that is absent, not one that is
    // empty.
    for (const auto& [name, value] : c.expect) EXPECT_EQ(r->header(name), value) << label << ": " << name;
    if (c.body) {
      EXPECT_EQ(r->body, *c.body) << label;
    }
    // An error reply that added its own type beside one already set for the file would send two.
    EXPECT_LE(r->count("Content-Type"), 1u) << label;
  }
}

// The last range, -1, is the final byte, so it is answered as 9-9/10. Both methods must announce
// the same length, though HEAD sends no body.
TEST_F(FileServerTest, SendsSeveralRangesAsMultipartByteranges) {
  for (const std::string method : {"GET", "HEAD"}) {
    auto r = fetch(port("files"), method, "/digits.txt", {"Range: bytes=0-1, 4-5,-1"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    // Each part carries its own Content-Range; the reply as a whole covers no single range.
    EXPECT_FALSE(r->header("Content-Range"));
    std::smatch match;
    // The text needs a name: match keeps iterators into it, and a temporary would be gone when
    // match[1] is read.
    const std::string type = r->header("Content-Type").value_or("");
    ASSERT_TRUE(std::regex_match(type, match, std::regex("multipart/byteranges; boundary=([0-9a-f]{32})"))) << type;
    const std::string boundary = match[1];
    const std::string part = "Content-Type: text/plain; charset=utf-8\r\nContent-Range: bytes ";
    // The boundary is random, so the expected body is built from the one received. The line break
    // before each later boundary belongs to the boundary, not to the part's data.
    const std::string expected = "--" + boundary + "\r\n" + part + "0-1/10\r\n\r\n01" +  //
                                 "\r\n--" + boundary + "\r\n" + part + "4-5/10\r\n\r\n45" + "\r\n--" + boundary +
                                 "\r\n" + part + "9-9/10\r\n\r\n9" +  //
                                 "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r->header("Content-Length"), std::to_string(expected.size())) << method;
    EXPECT_EQ(r->body, method == "GET" ? expected : "") << method;
  }
  auto first = fetch(port("files"), "GET", "/digits.txt", {"Range: bytes=0-1,4-5"});
  auto second = fetch(port("files"), "GET", "/digits.txt", {"Range: bytes=0-1,4-5"});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->header("Content-Type"), second->header("Content-Type")) << "boundaries are drawn at random";
}

// The status is left open, since a redirect, a 404 or no reply at all will do; what counts is that
// nothing from outside the root appears in a body.
TEST_F(FileServerTest, NeverServesAnythingAboveTheRoot) {
  // The step up is written with plain dots, encoded dots, encoded slashes and backslashes, and
  // next to a zero byte. Near misses such as /... and /..; are ordinary names and must not be
  // taken for it.
  const std::vector<std::string> targets = {
      "/../outside-secret.txt",
      "/..%2foutside-secret.txt",
      "/%2e%2e/outside-secret.txt",
      "/%2e%2e%2foutside-secret.txt",
      "/.%2e/outside-secret.txt",
      "/sub/../../outside-secret.txt",
      "/sub/%2e%2e/%2e%2e/outside-secret.txt",
      "/%2F..%2F..%2Foutside-secret.txt",
      "/..\\outside-secret.txt",
      "/..%5coutside-secret.txt",
      "/%2e%2e%5coutside-secret.txt",
      "/sub\\..\\..\\outside-secret.txt",
      "//../outside-secret.txt",
      "/./../outside-secret.txt",
      "/../root-sibling/x.txt",
      "/..%2froot-sibling%2fx.txt",
      "/..",
      "/../",
      "/..%2f",
      "/%2e%2e%2f",
      "/..%00",
      "/..%00/",
      "/..%00/outside-secret.txt",
      "/%00/../outside-secret.txt",
      "/...",
      "/..;/outside-secret.txt",
  };
  for (const std::string server : {"files", "folders", "prefixed"})
    for (const auto& path : targets) {
      const std::string target = server == "prefixed" ? "/assets" + path : path;
      auto r = fetch(port(server), "GET", target);
      if (!r) continue;  // a target the server refuses to parse is as good as a 404
      EXPECT_EQ(r->body.find("TOP SECRET"), std::string::npos) << server << " " << target;
      // These two names catch a listing of the folder above the root, which would hold no secret
      // text but would still show what is there.
      EXPECT_EQ(r->body.find("outside-secret"), std::string::npos) << server << " " << target;
      EXPECT_EQ(r->body.find("root-sibling"), std::string::npos) << server << " " << target;
    }
}

TEST_F(FileServerTest, StreamsALargeFileWholeAndBySlices) {
  std::string large(8 << 20, '\0');
  // The start value must not be zero, or each step would give zero again.
  std::uint32_t state = 2463534242u;
  for (char& byte : large) {  // xorshift: bytes that differ everywhere, so any shift shows
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  writeFile(file("large.bin"), large);

  Connection c(port("files"));  // one connection: framing must leave it usable after each body
  // Each header passed in has to bring its own line end; the blank line that closes the request is
  // added here.
  auto ask = [&c](const std::string& headers) {
    c.send("GET /large.bin HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
    return c.read(false, std::chrono::seconds(30));
  };
  auto whole = ask("");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Length"), std::to_string(large.size()));
  EXPECT_FALSE(whole->chunked);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would try to print both large strings on a
  // difference.
  EXPECT_TRUE(whole->body == large) << "the whole file differs";

  // Both ends count, so the slice has 5000000 - 1000001 + 1 = 4000000 bytes, and it starts at no
  // round offset.
  auto slice = ask("Range: bytes=1000001-5000000\r\n");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->status, 206);
  EXPECT_EQ(slice->header("Content-Range"), "bytes 1000001-5000000/8388608");
  EXPECT_TRUE(slice->body == large.substr(1000001, 4000000)) << "the slice differs";

  // Three parts: the first 100 bytes, 6291455 - 4194304 + 1 = 2097152 from the middle, and the
  // last 100, which start at 8388608 - 100 = 8388508.
  auto parts = ask("Range: bytes=0-99,4194304-6291455,-100\r\n");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->status, 206);
  const std::string type = parts->header("Content-Type").value_or("");
  // With no = in the type, find gives npos and npos + 1 wraps to 0; the whole type is then taken
  // as the boundary, and the comparison fails without an exception.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string head = "Content-Type: application/octet-stream\r\nContent-Range: bytes ";
  const std::string expected = "--" + boundary + "\r\n" + head + "0-99/8388608\r\n\r\n" + large.substr(0, 100) +
                               "\r\n--" + boundary + "\r\n" + head + "4194304-6291455/8388608\r\n\r\n" +
                               large.substr(4194304, 2097152) + "\r\n--" + boundary + "\r\n" + head +
                               "8388508-8388607/8388608\r\n\r\n" + large.substr(8388508) + "\r\n--" + boundary +
                               "--\r\n";
  EXPECT_EQ(parts->header("Content-Length"), std::to_string(expected.size()));
  EXPECT_TRUE(parts->body == expected) << "the multipart body differs";

  // A small request after the large ones: had the multipart body been a byte longer or shorter
  // than announced, this reply would be read from the wrong place.
  auto after = ask("Range: bytes=-5\r\n");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->body == large.substr(large.size() - 5));
}

}  // namespace
}  // namespace tavo::http
