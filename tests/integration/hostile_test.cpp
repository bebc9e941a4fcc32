// Hostile input against the real binary: header blocks at the limit, very long paths, NUL and
// control bytes, path traversal in every spelling against both file servers, malformed chunked
// bodies, requests hidden in bodies that cannot be framed, Host fields and absolute-form targets
// that name no host, trailers posing as header fields, chunk lines and trailers that never end,
// a client that sends a byte at a time, forms of 100,000 parts, boundaries that never
// end, and stored values aimed at every escaping context of the pages. Each request gets a clean
// answer (a status, an error reply, or the abort its page gives), the process stays up, and
// nothing outside the two file roots is ever opened: a secret planted beside each root never
// shows, and the kernel reports no open of anything there.

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/answers.hpp"
#include "support/http_client.hpp"
#include "support/service_fixture.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Comes to 1,052,672 bytes for a whole header block. The cases at and just over the limit are
// computed from it, so it has to match the limit the service enforces.
constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;
// Looked for in whole raw answers, so it must be a text that no legitimate answer could contain.
const std::string kSecret = "HOSTILE-SECRET-5b9c0e";
// Shared by the Content-Type field below and the part builders; a form built with another boundary
// would not be recognized as having any parts.
const std::string kBoundary = "hostile-b0undary";
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=" + kBoundary;
const std::string kUrlEncoded = "Content-Type: application/x-www-form-urlencoded";
// The identity field of a request. The planted image and album rows belong to this same owner, so
// requests with it see them.
const std::string kOwner = "X-Auth-Subject: owner-1";
// The length is given because the signature block holds NULs: 8 bytes of signature, 4 of chunk
// length and 4 of chunk name make 16. Without it the string would end at the first NUL.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "processed image bytes";

// A literal with its NULs: every byte but the terminating one.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  // The array size counts the terminating zero, so a literal of a, NUL and b has N = 4 and gives 3
  // bytes. Building from the pointer alone would stop at the NUL and give 1.
  return std::string(text, N - 1);
}

// With a file name this is a file part, without one a plain field. Nothing is escaped, so a test
// can put a NUL or any other byte into the name. The line end after the content belongs to the
// next boundary, and the form stays open until closing() is added.
std::string part(const std::string& name, const std::optional<std::string>& filename, const std::string& content) {
  std::string text = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (filename) text += "; filename=\"" + *filename + "\"";
  return text + "\r\n\r\n" + content + "\r\n";
}

std::string closing() { return "--" + kBoundary + "--\r\n"; }

// Reports every open or read of an entry directly inside the watched folders. Opening a root
// folder itself (for a listing, or to find it is a folder) is allowed; anything else there is
// outside the roots.
class OpenWatch {
 public:
  // Takes the folders to watch and the bare names of the roots inside them. An inotify watch
  // covers a folder and its direct entries but not what lies deeper, so files served from within a
  // root raise no event, while a secret beside it does.
  OpenWatch(const std::vector<std::string>& folders, std::set<std::string> roots) : roots_(std::move(roots)) {
    // Non-blocking, so that outside() can read until the queue is empty instead of waiting for an
    // event that should never come. Close-on-exec keeps the descriptor out of programs started
    // later.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& folder : folders) {
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
      if (wd >= 0) folders_[wd] = folder;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number a second time, perhaps
  // after it had been given to something else.
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // A check to make before relying on an empty result from outside(): with no watch in place
  // nothing would ever be reported.
  bool watching() const { return fd_ >= 0 && !folders_.empty(); }

  // What was opened outside the roots since the last call, one path per entry.
  std::vector<std::string> outside() {
    std::vector<std::string> found;
    // The buffer is read as event structures, so it needs their alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // With the queue drained, the non-blocking read returns -1, which ends the collection.
      // Events read here are consumed, so the next call starts afresh.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The kernel pads the name with NULs and counts the padding in len, so the name is taken
        // up to its first NUL. An event about the watched folder itself has len 0 and no name.
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        // Both conditions are needed: a plain file that happened to be called like a root would
        // still be reported, as would a folder of another name.
        const bool rootItself = (event->mask & IN_ISDIR) && roots_.contains(name);
        // If the kernel drops events it queues an overflow notice with descriptor -1, which has no
        // folder; it ends up here as a bare slash, so lost events make the list non-empty too.
        if (!rootItself) found.push_back(folders_[event->wd] + "/" + name);
        // Events vary in length: the fixed structure is followed by len bytes of padded name, and
        // the next event starts right after them.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return found;
  }

 private:
  int fd_ = -1;
  std::map<int, std::string> folders_;
  std::set<std::string> roots_;
};

// A processed-images root with a secret beside it, planted rows in a schema of the test's own,
// and the service over both; its working directory holds the assets root with a secret beside.
class Hostile : public ServiceFixture {
 protected:
  Hostile() : ServiceFixture("hostile") {
    // The image server finds this file for "/Qm3x_w.png" as well, dropping the extension. So the
    // secrets are planted both with and without one, directly beside the target folder, one level
    // above what may be served.
    writeFile(target_ + "/Qm3x_w", kPng);
    writeFile(target_ + "/folder/inside", "inside a folder");
    writeFile(base_.file("secret"), kSecret);
    writeFile(base_.file("secret.css"), kSecret);
    // One image in one album, both of owner-1. Tests compare the image count with this single row
    // and the title with "Planted title" to show that a refused request changed nothing.
    schema_.run(
        "INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, type) VALUES "
        "('abc', 'owner-1', 'Planted title', 'Planted text', now(), now(), 'a.png', 'image/png');"
        "INSERT INTO albums (id, owner, title, description, created_at) VALUES ('alb', 'owner-1', 'Planted album', "
        "'About it', now());"
        "INSERT INTO album_images (album, image, title, description, position) VALUES ('alb', 'abc', 'Entry', "
        "'Entry text', 1)");
  }

  // Settings in `more` win over those of the fixture, as they are written last. With shippedFiles
  // off, a test supplies its own templates. The reference returned is good until server_ is
  // replaced.
  TavoServer& start(std::map<std::string, std::string> more = {}, bool shippedFiles = true) {
    TavoServer::Options options;
    options.shippedFiles = shippedFiles;
    options.env = serviceEnv();
    for (auto& [name, value] : more) options.env[name] = value;
    server_ = std::make_unique<TavoServer>(options);
    EXPECT_TRUE(server_->listening());
    // Planted only now because the working directory belongs to the server object, which did not
    // exist before.
    writeFile(server_->path("secret"), kSecret);  // beside the assets folder
    writeFile(server_->path("secret.css"), kSecret);
    return *server_;
  }

  // A failed ASSERT leaves only this helper, not the calling test, so callers go on; the label
  // tells which step the failure belongs to.
  void expectServing(const std::string& label) {
    auto health = request("GET", "/healthz");
    ASSERT_TRUE(health) << label << ": the service stopped answering";
    EXPECT_EQ(health->body, "OK") << label;
    EXPECT_TRUE(server_->process().running()) << label;
  }

  std::string stderrText() { return server_->process().stderrText(); }

  std::unique_ptr<TavoServer> server_;
};

// ---------------------------------------------------------------------------------------------
// Header blocks and request lines

// A GET for the health check whose whole header block, request line and final blank line
// included, is exactly `total` bytes, its filler in fields of `fieldSize` bytes each.
std::string headerBlock(std::size_t total, std::size_t fieldSize) {
  std::string block = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::string end = "\r\n";
  // Each round adds exactly `size` bytes and never more than the room left, so the loop ends with
  // the block and its blank line at the total to the byte.
  while (block.size() + end.size() < total) {
    std::size_t room = total - block.size() - end.size();
    std::size_t size = std::min(fieldSize, room);
    // The longest name, such as "X-F99999: ", takes 10 bytes and the line end 2, so a remainder
    // below 12 might not hold a field. This field then takes it too: with 45 bytes of room and
    // fields of 40, one field of 45 is written. Field size and room must start out at 12 or more,
    // or the filler length below would wrap around.
    if (room - size < 12 && room - size > 0) size = room;  // no field too short to be one
    // The offset in the block serves as a number, so neighbouring fields differ in name; the
    // remainder keeps it to five digits, which the 12 bytes above count on.
    const std::string name = "X-F" + std::to_string(block.size() % 100000) + ": ";
    block += name + std::string(size - name.size() - 2, 'v') + "\r\n";
  }
  return block + end;
}

TEST_F(Hostile, HeaderBlocksJustUnderAndOverTheLimit) {
  start();
  struct Case {
    std::string label;
    std::string request;
    bool refused;  // 431 and the connection closed, else the health check's answer
  };
  // Never followed by a line end, so a service that waited for the end of the header before
  // judging its size would never answer this one.
  const std::string open = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Endless: ";
  // A health check with `count` fields, Host among them.
  auto fields = [](std::size_t count) {
    std::string block = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    // Counts from 1 because Host is already the first field. 32,768 fields make 131,102 bytes,
    // about an eighth of the byte limit, so the refusal of one more can only come from the count.
    for (std::size_t i = 1; i < count; ++i) block += "a:\r\n";
    return block + "\r\n";
  };
  const std::vector<Case> cases = {
      {"one field, the whole limit", headerBlock(kHeaderLimit, kHeaderLimit), false},
      {"26,000 fields, the whole limit", headerBlock(kHeaderLimit, 40), false},
      {"one field, 1 KiB over", headerBlock(kHeaderLimit + 1024, kHeaderLimit + 1024), true},
      {"26,000 fields, 1 KiB over", headerBlock(kHeaderLimit + 1024, 40), true},
      {"a field that never ends", open + std::string(kHeaderLimit + 1024 - open.size(), 'v'), true},
      // Tiny fields well within the byte limit: each costs a list entry, so their number is bounded.
      {"32,768 tiny fields", fields(32 * 1024), false},
      {"32,769 tiny fields", fields(32 * 1024 + 1), true},
      {"a target under the limit",
       "GET /healthz?" + std::string(kHeaderLimit - 64, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a target over the limit",
       "GET /healthz?" + std::string(kHeaderLimit + 1024, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, since a refusal closes it. The target that is just allowed
    // makes a block 29 bytes below the limit, counting its request line and Host field.
    Connection client;
    client.send(c.request);
    auto response = client.read();
    ASSERT_TRUE(response) << c.label;
    if (c.refused) {
      EXPECT_EQ(response->statusLine, "HTTP/1.1 431 Request Header Fields Too Large") << c.label;
      EXPECT_TRUE(client.closedByPeer()) << c.label;
    } else {
      EXPECT_EQ(response->status, 200) << c.label;
      EXPECT_EQ(response->body, "OK") << c.label;
    }
  }
  expectServing("after the header blocks");
}

TEST_F(Hostile, VeryLongPathsGetTheirPagesAnswer) {
  start();
  // 1,048,576 bytes leave 4,096 of the header limit for everything else in the request, so these
  // reach the pages instead of being refused as too large.
  const std::string long1m(1 << 20, 'a');
  struct Case {
    std::string label;
    std::string target;
    int status;
    std::string body;  // exact, or a part of the page for 200
  };
  // 300,000 times two bytes is 600,000, and the climb below takes 900,000; both stay within the
  // header limit.
  std::string deep;
  for (int i = 0; i < 300000; ++i) deep += "b/";
  std::string climb;
  for (int i = 0; i < 300000; ++i) climb += "../";
  const std::vector<Case> cases = {
      {"an image id of 1 MiB", "/i/" + long1m, 404, "Image Not Found"},
      {"an album id of 1 MiB", "/a/" + long1m, 404, "Album not found"},
      {"below the list page", "/me/images/" + long1m, 200, "My images"},
      {"below the upload page", "/upload/" + long1m, 200, "<form"},
      {"a file name of 1 MiB", "/" + long1m, 500, "500 Internal Server Error\n"},
      {"an asset name of 1 MiB", "/assets/" + long1m, 500, "500 Internal Server Error\n"},
      {"300,000 folders deep", "/" + deep + "x", 500, "500 Internal Server Error\n"},
      {"a query of 1 MiB", "/healthz?" + long1m, 200, "OK"},
  };
  // The names and the deep path answered with 500 go beyond what Linux takes for a file name (255
  // bytes) or a path (4,096): they cannot name a file at all, and the expected answer differs from
  // the 404 of a file that is merely missing.
  for (const auto& c : cases) {
    const Answer answer = fetchAnswer(closingRequest("GET", c.target, {kOwner}));
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << c.label << ": " << answer.raw.substr(0, 200);
    EXPECT_EQ(answer.response.status, c.status) << c.label;
    // Pages served with 200 are long and only need to contain the text. Error answers are compared
    // whole, so nothing of the megabyte in the target may be echoed in them.
    if (c.status == 200) {
      EXPECT_THAT(answer.response.body, HasSubstr(c.body)) << c.label;
    } else {
      EXPECT_EQ(answer.response.body, c.body) << c.label;
    }
  }
  // Climbing 300,000 levels above the root only reaches the root: the router's redirect.
  const Answer climbed = fetchAnswer(closingRequest("GET", "/" + climb + "Qm3x_w"));
  ASSERT_EQ(climbed.kind, Answer::Kind::Complete);
  EXPECT_EQ(climbed.response.status, 301);
  // Climbing above the top stays at the top, so the whole climb shrinks to nothing and the
  // redirect names just the last segment.
  EXPECT_EQ(climbed.response.header("Location"), "/Qm3x_w");
  expectServing("after the long paths");
}

TEST_F(Hostile, NulAndControlBytesInRequestLinesAndHeaders) {
  start();
  struct Case {
    std::string label;
    std::string request;
    int status;
  };
  // The field is inserted as it is, with its own line end and the blank line after it, so a stray
  // CR, LF or NUL in it reaches the parser untouched.
  auto get = [](const std::string& target, const std::string& field = "X-A: b") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n";
  };
  // Some literals are split after the control byte because a hex escape in C++ takes every hex
  // digit that follows: in one piece, the a of "althz" would become part of the escape.
  const std::vector<Case> refused = {
      {"NUL in the target", get(bytes("/healthz\0x")), 400},
      {"SOH in the target",
       get("/he\x01"
           "althz"),
       400},
      {"DEL in the target",
       get("/he\x7f"
           "althz"),
       400},
      {"CR in the target", get("/he\ralthz"), 400},
      {"NUL in the method", bytes("G\0T /healthz HTTP/1.1\r\nHost: x\r\n\r\n"), 400},
      {"NUL in a field value", get("/healthz", bytes("X-A: a\0b")), 400},
      {"SOH in a field value",
       get("/healthz",
           "X-A: a\x01"
           "b"),
       400},
      {"DEL in a field value",
       get("/healthz",
           "X-A: a\x7f"
           "b"),
       400},
      {"a bare CR in a field value", get("/healthz", "X-A: a\rb"), 400},
      {"a bare LF in a field value", get("/healthz", "X-A: a\nb"), 400},
      {"NUL in a field name", get("/healthz", bytes("X\0A: b")), 400},
      {"a blank in a field name", get("/healthz", "X A: b"), 400},
      {"a blank before the colon", get("/healthz", "X-A : b"), 400},
      {"an empty field name", get("/healthz", ": b"), 400},
      {"NUL in the Host", bytes("GET /healthz HTTP/1.1\r\nHost: x\0y\r\n\r\n"), 400},
      {"bare LF line ends", "GET /healthz HTTP/1.1\nHost: x\n\n", 400},
      {"two blanks after the method", "GET  /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"an unknown version", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : refused) {
    Connection client;
    client.send(c.request);
    auto response = client.read();
    ASSERT_TRUE(response) << c.label;
    // The whole status line is compared, and the connection must close: after a request line or
    // field that cannot be parsed there is no known point where the next request would start.
    EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request") << c.label;
    EXPECT_TRUE(client.closedByPeer()) << c.label;
  }
  // Bytes a field may carry: a tab, bytes above 0x7f, a folded continuation line.
  const std::vector<Case> served = {
      {"a tab and high bytes in a value", get("/healthz", "X-A: a\tb\xff\xfe"), 200},
      {"a folded field", get("/healthz", "X-A: a\r\n folded"), 200},
      {"high bytes in the target", get("/Qm3x_w\xff.png"), 404},
  };
  for (const auto& c : served) {
    Connection client;
    client.send(c.request);
    auto response = client.read();
    ASSERT_TRUE(response) << c.label;
    EXPECT_EQ(response->status, c.status) << c.label;
  }

  // A NUL that arrives percent-encoded never shortens a name: "abc%00x" is not "abc".
  struct Encoded {
    std::string label;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    std::optional<int> status;  // nullopt: the request is aborted
    std::string answer;
  };
  // The raw NUL sits inside the quoted file name, so the reader of the form has to reject it; cut
  // at the NUL, the name would be a harmless looking "a".
  const std::string nulName = part("file", bytes("a\0b.png"), pngBytes(1000, 1)) + closing();
  const std::vector<Encoded> encoded = {
      {"an image id with a NUL", "GET", "/i/abc%00x", {kOwner}, "", 500, "Internal Server Error"},
      {"an album id with a NUL", "GET", "/a/alb%00x", {kOwner}, "", std::nullopt, ""},
      {"a processed file with a NUL", "GET", "/Qm3x_w%00.png", {}, "", 404, "404 page not found\n"},
      {"an asset with a NUL", "GET", "/assets/app.css%00.png", {}, "", 404, "404 page not found\n"},
      {"a title with a NUL",
       "POST",
       "/i/abc",
       {kOwner, kUrlEncoded},
       "action=update&title=a%00b",
       500,
       "Internal Server Error"},
      {"a file name with a NUL",
       "POST",
       "/upload/",
       {kOwner, kMultipart},
       nulName,
       200,
       errorReply("multipart: file name holds a NUL byte")},
      {"an owner that is not UTF-8", "GET", "/me/images/", {"X-Auth-Subject: \xff\xfe"}, "", std::nullopt, ""},
  };
  for (const auto& c : encoded) {
    const Answer answer = fetchAnswer(closingRequest(c.method, c.target, c.headers, c.body));
    // An aborted request sends nothing at all, so there is no response to compare and the rest of
    // the loop body is skipped.
    if (!c.status) {
      EXPECT_EQ(answer.kind, Answer::Kind::Nothing) << c.label << ": " << answer.raw.substr(0, 300);
      continue;
    }
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << c.label << ": " << answer.raw.substr(0, 300);
    EXPECT_EQ(answer.response.status, *c.status) << c.label;
    // Compared as a plain truth value so that a failure prints at most 300 bytes of the page given
    // in the message, not both texts in full.
    EXPECT_TRUE(answer.response.body == c.answer) << c.label << ": " << answer.response.body.substr(0, 300);
  }
  // Neither form may leave a trace. A title cut at the NUL would have been stored as "a", and the
  // upload would have added a second row.
  EXPECT_EQ(schema_.run("SELECT title FROM images WHERE id = 'abc'"), "Planted title");
  EXPECT_EQ(schema_.imageRows(), 1);
  // PostgreSQL reports a byte it cannot accept in a text by its hex value. Finding 0x00 in the log
  // shows that the NUL reached the database as part of the value and was refused there, not cut
  // off on the way.
  EXPECT_THAT(server_->process().stdoutText(), HasSubstr("0x00"));

  // Encoded line breaks stay encoded in the redirects that echo them: no header is injected.
  for (const std::string target : {"/upload?%0d%0aSet-Cookie:%20a=1", "/me/images?%0D%0ASet-Cookie:%20a=1",
                                   "/i//abc%0d%0aSet-Cookie:%20a=1", "/x/../%0d%0aSet-Cookie:%20a=1"}) {
    // "%0d%0a" is an encoded line end. Decoded into the Location field, it would end that field,
    // and the client would read what follows as a Set-Cookie header.
    const Answer answer = fetchAnswer(closingRequest("GET", target));
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << target;
    EXPECT_EQ(answer.response.status, 301) << target;
    EXPECT_FALSE(answer.response.header("Set-Cookie")) << target;
    // The common start of "%0d" and "%0D", so the check holds for either case of the digits and
    // proves that the break was kept in its encoded form and not simply dropped.
    EXPECT_THAT(answer.response.header("Location").value_or(""), HasSubstr("%0")) << target;
  }
  expectServing("after the control bytes");
}

// ---------------------------------------------------------------------------------------------
// Path traversal

TEST_F(Hostile, TraversalInEverySpellingNeverLeavesTheRoots) {
  start();
  // Set up after start(), so that what the service opens while starting is not counted. The two
  // folders are the parents of the roots; "target" and "assets" are the only entries in them that
  // may be opened, and only as folders.
  OpenWatch watch({base_.path(), server_->workdir()}, {"target", "assets"});
  ASSERT_TRUE(watch.watching());
  // Spellings of "..", of "/", and of both in one, as encoders, decoders and other systems
  // know them: percent-encoded in either case, double-encoded, overlong UTF-8, backslashes,
  // full-width forms, with NULs, blanks and semicolons.
  const std::vector<std::string> dots = {
      "..",
      "%2e%2e",
      "%2E%2E",
      ".%2e",
      "%2e.",
      "%252e%252e",
      "%c0%ae%c0%ae",
      "%e0%80%ae%e0%80%ae",
      "%f0%80%80%ae%f0%80%80%ae",
      "%uff0e%uff0e",
      "%ef%bc%8e%ef%bc%8e",
      "...",
      "....",
      "..%00",
      "..%20",
      "..;",
      "%2e%2e%00",
      ".%00.",
  };
  // Each of these is paired with each spelling of the dots, including pairs no single encoder
  // would produce, since a decoder may handle one half and not the other.
  const std::vector<std::string> slashes = {
      "/",      "%2f",       "%2F",    "%252f",     "\\", "%5c", "%5C",    "%255c",
      "%c0%af", "%e0%80%af", "%c1%9c", "%ef%bc%8f", "//", "/./", "%2f%2f", "/%2e/",
  };
  std::vector<std::string> targets;
  // Two roots, 18 spellings of the dots, 16 of the slash and two depths make 1,152 climbs; with
  // both secret names that is 2,304 targets before the hand-written ones.
  for (const std::string root : {"", "/assets"})
    for (const auto& dot : dots)
      for (const auto& slash : slashes)
        for (int depth = 1; depth <= 2; ++depth) {
          std::string climb;
          // For "%2e%2e" with "%2f" at depth 2 below the assets this gives
          // "/assets/%2e%2e%2f%2e%2e%2fsecret". One level up from either root is the folder with
          // the secret; the second goes past it.
          for (int i = 0; i < depth; ++i) climb += dot + slash;
          targets.push_back(root + "/" + climb + "secret");
          targets.push_back(root + "/" + climb + "secret.css");
        }
  // The router's prefix in disguise, absolute-form targets, and trailing forms.
  for (const std::string extra : {"/assets%2f..%2fsecret.css",
                                  "/assets%2f%2e%2e%2fsecret.css",
                                  "/%61ssets/../secret.css",
                                  "/assets/..",
                                  "/assets/../",
                                  "/assets/%2e%2e",
                                  "/assets/%2e%2e/",
                                  "/..",
                                  "/%2e%2e",
                                  "/%2e%2e/",
                                  "/.",
                                  "/.x",
                                  "http://localhost/../secret",
                                  "http://localhost/assets/../secret.css",
                                  "http://localhost/%2e%2e/secret",
                                  "http://../secret",
                                  "//../secret",
                                  "/assets//../secret.css",
                                  "/assets/./../secret.css",
                                  "/assets/folder/../../secret.css",
                                  "/folder/../../secret",
                                  "/target/../secret",
                                  "/assets/secret.css",
                                  "/secret",
                                  "/secret.css",
                                  "/assets/../templates/_base.html",
                                  "/../templates/_base.html"})
    targets.push_back(extra);

  int answered = 0;
  for (const auto& target : targets) {
    const Answer answer = fetchAnswer(closingRequest("GET", target));
    ASSERT_NE(answer.kind, Answer::Kind::Open) << target;
    // Looked for in everything received, header fields included, and before the kind of answer is
    // judged, so that a broken-off answer holding the secret is caught as well.
    EXPECT_EQ(answer.raw.find(kSecret), std::string::npos) << target;
    // The templates lie in the working directory next to the assets, so their block marker in an
    // answer means that a file outside the root was sent.
    EXPECT_EQ(answer.raw.find("{% block"), std::string::npos) << target << ": a template was served";
    if (answer.kind != Answer::Kind::Complete) {
      ADD_FAILURE() << target << ": " << kindName(answer.kind) << " " << answer.raw.substr(0, 200);
      continue;
    }
    ++answered;
    const int status = answer.response.status;
    // No 200 is accepted for any of the targets: each is redirected, refused as malformed or not
    // found.
    EXPECT_TRUE(status == 301 || status == 400 || status == 404) << target << ": " << status;
    // A redirect is followed once, as a browser would, and finds nothing outside either.
    if (auto location = answer.response.header("Location"); location && location->starts_with("/")) {
      const Answer followed = fetchAnswer(closingRequest("GET", *location));
      EXPECT_EQ(followed.raw.find(kSecret), std::string::npos) << target << " -> " << *location;
      EXPECT_EQ(followed.raw.find("{% block"), std::string::npos) << target << " -> " << *location;
    }
  }
  // Asked once after all the targets, so the redirects followed are covered too. It catches what
  // the answers cannot show: a file that was opened outside the roots and then not sent.
  const auto opened = watch.outside();
  EXPECT_TRUE(opened.empty()) << "opened outside the roots: " << ::testing::PrintToString(opened);
  std::cout << "  " << targets.size() << " targets, " << answered << " answered\n";
  // The roots themselves still serve.
  const Answer image = fetchAnswer(closingRequest("GET", "/Qm3x_w.png"));
  // The counterpart of the refusals: a service that answered 404 to everything would pass all the
  // checks above.
  EXPECT_EQ(image.response.body, kPng);
  const Answer asset = fetchAnswer(closingRequest("GET", "/assets/app.css"));
  EXPECT_EQ(asset.response.status, 200);
  expectServing("after the traversals");
}

// ---------------------------------------------------------------------------------------------
// Bodies

TEST_F(Hostile, MalformedChunkedBodiesGetOneAnswerAndClose) {
  start();
  struct Body {
    std::string label;
    std::string chunks;
    std::string uploadMessage;  // what the upload's error reply says
    bool framed;                // the chunking itself is sound: the connection may carry on
  };
  // The message depends on where parsing stops. In "0x3" the size is the 0, and what follows is no
  // valid extension; "3 " fails at the blank in the same way. With "abcdef" after size 3, the line
  // end is expected where the d stands. The last body is chunked correctly, but its "abc" is no
  // form, so the complaint comes from the multipart reader.
  const std::vector<Body> bodies = {
      {"a size that is not hex", "zz\r\nabc\r\n0\r\n\r\n", "bad chunk", false},
      {"a size past 64 bits", "ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", "bad chunk", false},
      {"a negative size", "-1\r\nabc\r\n0\r\n\r\n", "bad chunk", false},
      {"a signed size", "+3\r\nabc\r\n0\r\n\r\n", "bad chunk", false},
      {"a size in C notation", "0x3\r\nabc\r\n0\r\n\r\n", "bad chunk extension", false},
      {"more data than the size", "3\r\nabcdef\r\n0\r\n\r\n", "bad chunk", false},
      {"an empty size line", "\r\n3\r\nabc\r\n0\r\n\r\n", "bad chunk", false},
      {"a control byte in an extension", "3;\x01\r\nabc\r\n0\r\n\r\n", "bad chunk extension", false},
      {"a blank after the size", "3 \r\nabc\r\n0\r\n\r\n", "bad chunk extension", false},
      {"a malformed trailer", "3\r\nabc\r\n0\r\nX Y: z\r\n\r\n", "bad field", false},
      {"extensions and a trailer", "3;a=b;c\r\nabc\r\n0\r\nX-Y: z\r\n\r\n", "multipart: unexpected end of body", true},
  };
  // Sent right behind every body. If a body is sound this request must be answered; if it is
  // broken, an answer to it would mean that the service guessed where the body ended.
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const auto& b : bodies) {
    // The upload reads the body as a form and answers with the reader's message.
    {
      Connection client;
      client.send("POST /upload/ HTTP/1.1\r\nHost: x\r\n" + kMultipart + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  b.chunks + next);
      auto response = client.read();
      ASSERT_TRUE(response) << b.label;
      // The upload reports its errors inside a JSON reply with status 200, so only the message
      // tells a bad chunk from a form that ended early.
      EXPECT_EQ(response->status, 200) << b.label;
      EXPECT_EQ(response->body, errorReply(b.uploadMessage)) << b.label;
      if (b.framed) {
        auto second = client.read();
        ASSERT_TRUE(second) << b.label;
        EXPECT_EQ(second->body, "OK") << b.label;
      } else {
        EXPECT_EQ(response->header("Connection"), "close") << b.label;
        EXPECT_TRUE(client.closedByPeer()) << b.label << ": the request after the broken body is not read";
      }
    }
    // The health check never reads it, the image page reads it as a form: one answer each, and
    // nothing after a body that cannot be framed is taken for a request.
    for (const std::string& head : std::vector<std::string>{
             "POST /healthz HTTP/1.1\r\nHost: x\r\n", "POST /i/abc HTTP/1.1\r\nHost: x\r\n" + kUrlEncoded + "\r\n"}) {
      // The result holds the first answer, with whatever arrived after it in `rest`. The health
      // check has to find the fault while skipping the body, the image page while reading it.
      const Answer answer = fetchAnswer(head + "Transfer-Encoding: chunked\r\n\r\n" + b.chunks + next);
      ASSERT_EQ(answer.kind, Answer::Kind::Complete) << b.label << ": " << head << answer.raw.substr(0, 200);
      EXPECT_EQ(answer.response.status, 200) << b.label << ": " << head;
      if (b.framed) {
        // The remaining bytes are themselves a full answer, the one to the health check that
        // followed the body, so they are parsed again.
        EXPECT_EQ(classify(answer.rest).response.body, "OK") << b.label << ": " << head;
      } else {
        EXPECT_EQ(answer.rest, "") << b.label << ": " << head;
      }
    }
  }
  // The one planted row, an empty upload folder and the old title: no body here, sound or broken,
  // had any lasting effect.
  EXPECT_EQ(schema_.imageRows(), 1);
  EXPECT_TRUE(fs::is_empty(source_));
  EXPECT_EQ(schema_.run("SELECT title FROM images WHERE id = 'abc'"), "Planted title");
  expectServing("after the chunked bodies");
}

// ---------------------------------------------------------------------------------------------
// Framing: where one request ends and the next begins

// What the pages would show if the bytes were taken for a request of the trusted proxy's: the
// owner's images, under an identity the client gave itself.
const std::string kHidden = "GET /me/images/ HTTP/1.1\r\nHost: x\r\n" + kOwner + "\r\n\r\n";

// The bytes that follow a header under test: the hidden request as one chunk, then as it stands,
// so whichever way a peer in front reads the body, a request follows it.
std::string hiddenBody() { return fmt::format("{:x}\r\n", kHidden.size()) + kHidden + "\r\n0\r\n\r\n" + kHidden; }

// Every request of these is answered once, with the status the header earns, and the connection
// closes: nothing after such a header is ever read as a request.
void expectRefusedWhole(const std::string& label, const std::string& requestText, const std::string& statusLine) {
  // The text holds a faulty request with the hidden one behind it. Three signs together show that
  // only the first was handled: the answer announces the close, nothing follows it, and the title
  // that owner-1's image list would show is nowhere in the bytes.
  const Answer answer = fetchAnswer(requestText);
  ASSERT_EQ(answer.kind, Answer::Kind::Complete)
      << label << ": " << kindName(answer.kind) << " " << answer.raw.substr(0, 200);
  EXPECT_EQ(answer.response.statusLine, statusLine) << label;
  EXPECT_EQ(answer.response.header("Connection"), "close") << label;
  EXPECT_EQ(answer.rest, "") << label << ": the hidden request was answered";
  EXPECT_EQ(answer.raw.find("Planted title"), std::string::npos) << label;
}

TEST_F(Hostile, RequestsHiddenInBodiesThatCannotBeFramedAreNeverServed) {
  start();
  struct Case {
    std::string label;
    std::string fields;  // between the request line and the blank line
    std::string statusLine;
  };
  const std::string bad = "HTTP/1.1 400 Bad Request";
  // Except in the last case, the length of the body is unknown or stated in two ways, which is a
  // bad request. "gzip, chunked" can be framed, because chunked comes last, but the inner coding
  // is not supported, hence 501; it has to close the connection all the same.
  const std::vector<Case> cases = {
      {"Transfer-Encoding gzip", "Transfer-Encoding: gzip\r\n", bad},
      {"Transfer-Encoding identity", "Transfer-Encoding: identity\r\n", bad},
      {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", bad},
      {"chunked, then gzip in a second field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", bad},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", bad},
      {"an empty Transfer-Encoding", "Transfer-Encoding:\r\n", bad},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", bad},
      {"a length and chunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", bad},
      {"gzip and a length", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n", bad},
      {"two lengths that differ", "Content-Length: 4\r\nContent-Length: 0\r\n", bad},
      {"a list of lengths that differ", "Content-Length: 5, 6\r\n", bad},
      {"gzip framed by chunks", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
  };
  // One page that ignores its body, one that reads a form and one that reads a multipart upload.
  // The answer must be the same for all, so the refusal cannot depend on the page reading
  // anything.
  const std::vector<std::string> heads = {
      "POST /healthz HTTP/1.1\r\nHost: x\r\n",
      "POST /i/abc HTTP/1.1\r\nHost: x\r\n" + kOwner + "\r\n" + kUrlEncoded + "\r\n",
      "POST /upload/ HTTP/1.1\r\nHost: x\r\n" + kMultipart + "\r\n"};
  int tried = 0;
  for (const auto& c : cases)
    for (const auto& head : heads) {
      // The search starts at 5, just past "POST ", and finds the blank after the target, so the
      // label reads for instance "POST /healthz".
      expectRefusedWhole(c.label + ": " + head.substr(0, head.find(' ', 5)), head + c.fields + "\r\n" + hiddenBody(),
                         c.statusLine);
      ++tried;
    }
  // HTTP/1.0 has no transfer codings: whatever it names, the framing is faulty.
  for (const std::string coding : {"chunked", "gzip", "gzip, chunked"}) {
    // The request asks for keep-alive, so the close that is expected comes from the faulty framing
    // and not from the default of HTTP/1.0.
    expectRefusedWhole(
        "HTTP/1.0 with " + coding,
        "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + hiddenBody(),
        bad);
    ++tried;
  }
  std::cout << "  " << tried << " requests refused whole\n";
  EXPECT_EQ(schema_.run("SELECT title FROM images WHERE id = 'abc'"), "Planted title");
  EXPECT_EQ(schema_.imageRows(), 1);
  EXPECT_TRUE(fs::is_empty(source_));
  expectServing("after the unframed bodies");
}

TEST_F(Hostile, HostFieldsMustNameOneHost) {
  start();
  const std::string get = "GET /healthz HTTP/1.1\r\n";
  // The reason text tells a repeated Host field from a malformed one, so each case also proves
  // which rule refused it. Two fields are too many even when they agree or when one is empty.
  const std::string many = "HTTP/1.1 400 Bad Request: too many Host headers";
  const std::string malformed = "HTTP/1.1 400 Bad Request: malformed Host header";
  struct Case {
    std::string label;
    std::string fields;
    std::string statusLine;
  };
  const std::vector<Case> refused = {
      {"two alike", "Host: x\r\nHost: x\r\n", many},
      {"two that differ", "Host: x\r\nHost: elsewhere\r\n", many},
      {"an empty one and another", "Host:\r\nHost: x\r\n", many},
      {"a blank inside", "Host: x y\r\n", malformed},
      {"a list", "Host: x, y\r\n", malformed},
      {"user information", "Host: owner-1@x\r\n", malformed},
      {"a path", "Host: x/healthz\r\n", malformed},
      {"a query", "Host: x?y\r\n", malformed},
      {"a port that is not a number", "Host: x:http\r\n", malformed},
      {"a port past 65535", "Host: x:65536\r\n", malformed},
      {"two ports", "Host: x:80:80\r\n", malformed},
      {"a port without a host", "Host: :8080\r\n", malformed},
      {"an unclosed IP literal", "Host: [::1\r\n", malformed},
      {"a bare IPv6 address", "Host: ::1\r\n", malformed},
      {"a bad escape", "Host: x%zz\r\n", malformed},
      {"a backslash", "Host: x\\y\r\n", malformed},
  };
  // These requests have no body, so the hidden one stands directly after the blank line, where a
  // service that kept the connection would read it next.
  for (const auto& c : refused) expectRefusedWhole(c.label, get + c.fields + "\r\n" + kHidden, c.statusLine);
  int served = 0;
  // The port may be left out after its colon, as in "x.example:", and the whole value may be
  // empty; only a missing field is an error. An IPv6 address needs its brackets.
  for (const std::string host :
       {"x", "localhost:8080", "127.0.0.1:8080", "[::1]:8080", "x.example:", "", "EXAMPLE.ORG"}) {
    Connection client;
    client.send(get + "Host: " + host + "\r\n\r\n");
    auto response = client.read();
    ASSERT_TRUE(response) << host;
    EXPECT_EQ(response->body, "OK") << host;
    ++served;
  }
  std::cout << "  " << refused.size() << " Host fields refused, " << served << " served\n";
  expectServing("after the Host fields");
}

TEST_F(Hostile, AbsoluteFormTargetsGetTheAnswerOfTheirOriginForm) {
  start();
  // Each origin-form target against the same target in absolute-form, whose authority, not the
  // Host field, names the host.
  const std::vector<std::pair<std::string, std::vector<std::string>>> targets = {
      {"/healthz", {}},    {"/i/abc", {kOwner}},   {"/i/missing", {}},        {"/me/images/", {kOwner}},
      {"/me/images", {}},  {"/a/alb", {kOwner}},   {"/upload/", {}},          {"/assets/app.css", {}},
      {"/Qm3x_w.png", {}}, {"/folder/inside", {}}, {"/x/../healthz?q=1", {}}, {"/%2e%2e/secret", {}},
  };
  // The origin-form answer serves as the expected value, whatever it is, so pages, files,
  // redirects and errors all go through the same four comparisons.
  for (const auto& [target, fields] : targets) {
    const Answer origin = fetchAnswer(closingRequest("GET", target, fields));
    std::vector<std::string> elsewhere = fields;
    // Names a host other than the one in the target, so an answer that depended on the Host field
    // could differ from the origin-form one.
    elsewhere.push_back("Host: elsewhere.example");
    std::string absolute = "GET http://x" + target + " HTTP/1.1\r\n";
    for (const auto& field : elsewhere) absolute += field + "\r\n";
    const Answer other = fetchAnswer(absolute + "Connection: close\r\n\r\n");
    ASSERT_EQ(origin.kind, Answer::Kind::Complete) << target;
    ASSERT_EQ(other.kind, Answer::Kind::Complete) << target << ": " << other.raw.substr(0, 200);
    EXPECT_EQ(other.response.status, origin.response.status) << target;
    EXPECT_EQ(other.response.header("Location"), origin.response.header("Location")) << target;
    EXPECT_EQ(other.response.header("Content-Type"), origin.response.header("Content-Type")) << target;
    EXPECT_TRUE(other.response.body == origin.response.body) << target;
  }
  // An empty path is the root's.
  const Answer root = fetchAnswer(closingRequest("GET", "/"));
  const Answer empty = fetchAnswer("GET http://x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(empty.response.status, root.response.status);
  EXPECT_TRUE(empty.response.body == root.response.body);

  // A change from the page is judged against the target's host: the same origin is allowed.
  const Answer updated = fetchAnswer("POST http://x/i/abc HTTP/1.1\r\nHost: elsewhere.example\r\n" + kOwner +
                                     "\r\nOrigin: http://x\r\n" + kUrlEncoded +
                                     "\r\nContent-Length: 25\r\nConnection: close\r\n\r\naction=update&title=Sameo");
  // The target's host x matches the Origin, although the Host field says otherwise. Judged by the
  // Host field, this change would be refused. The form is exactly the 25 bytes announced.
  EXPECT_EQ(updated.response.status, 302) << updated.raw.substr(0, 200);
  EXPECT_EQ(schema_.run("SELECT title FROM images WHERE id = 'abc'"), "Sameo");
  const Answer crossed = fetchAnswer("POST http://elsewhere.example/i/abc HTTP/1.1\r\nHost: x\r\n" + kOwner +
                                     "\r\nOrigin: http://x\r\n" + kUrlEncoded +
                                     "\r\nContent-Length: 25\r\nConnection: close\r\n\r\naction=update&title=Other");
  // The same request with the two hosts swapped: the Host field now matches the Origin but the
  // target does not, so the change is refused and the title of the step before stays.
  EXPECT_EQ(crossed.response.status, 403) << crossed.raw.substr(0, 200);
  EXPECT_EQ(schema_.run("SELECT title FROM images WHERE id = 'abc'"), "Sameo");

  // An authority that names no host the way a Host field must.
  const std::vector<std::string> bad = {
      "http://owner-1@x/healthz", "http://u:p@x/healthz", "http://x:65536/healthz", "http://x:http/healthz",
      "http:///healthz",          "http://:8080/healthz", "http://[::1/healthz",    "http://x%zz/healthz",
      "ftp://x/healthz",          "http:/healthz",        "mailto:owner-1@x",       "http://x:80x/healthz",
  };
  // Each request has a correct Host field, so the refusal is owed to the target alone: user
  // information, a bad port, no host, a broken escape or a scheme that is not served.
  for (const auto& target : bad)
    expectRefusedWhole(target, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden, "HTTP/1.1 400 Bad Request");
  // The one added is the target with the empty path, which is checked apart from the list.
  std::cout << "  " << targets.size() + 1 << " absolute-form targets answered as their origin-form, " << bad.size()
            << " refused\n";
  expectServing("after the absolute-form targets");
}

TEST_F(Hostile, TrailerFieldsNeverReachAPage) {
  start();
  // Takes the queued task and reports success, so that the upload further down can finish; it uses
  // the same queue and channel as the service under test.
  ProcessingBackend backend(requiredEnv("TAVO_TEST_REDIS_ADDRESS"), queueKey(), channel_, ProcessingBackend::succeed());
  auto chunked = [](const std::string& body, const std::string& trailer) {
    // Builds one chunk with its size in hex, the zero chunk, then the trailer fields and the blank
    // line that ends them. A body of 26 bytes starts with "1a".
    return fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n" + trailer + "\r\n\r\n";
  };
  // The image page checks where a change comes from after it has read the form: a trailer that
  // said "cross-site" would refuse what the header allowed.
  for (const std::string trailer : {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"}) {
    Connection client;
    // The trailers are 26 and 27 bytes long, so the titles are Trailed26 and Trailed27. As they
    // differ, the second round cannot pass on the title stored by the first.
    const std::string title = "Trailed" + std::to_string(trailer.size());
    client.send("POST /i/abc HTTP/1.1\r\nHost: x\r\n" + kOwner + "\r\n" + kUrlEncoded +
                "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("action=update&title=" + title, trailer) +
                "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = client.read();
    ASSERT_TRUE(response) << trailer;
    // The redirect marks a change that was carried out. A trailer merged into the header fields
    // would have made the request look cross-site and brought a refusal.
    EXPECT_EQ(response->status, 302) << trailer;
    EXPECT_EQ(schema_.run("SELECT title FROM images WHERE id = 'abc'"), title) << trailer;
    auto next = client.read();
    ASSERT_TRUE(next) << trailer << ": the connection carries on after the trailer";
    EXPECT_EQ(next->body, "OK");
  }
  // An identity in a trailer is no identity: the upload belongs to nobody, and the owner's list
  // shows nothing of theirs.
  const std::string form = part("file", "t.png", pngBytes(300, 9)) + closing();
  const Answer uploaded = fetchAnswer("POST /upload/ HTTP/1.1\r\nHost: x\r\n" + kMultipart +
                                      "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                      chunked(form, "X-Auth-Subject: intruder\r\nX-Auth-Roles: admin"));
  ASSERT_EQ(uploaded.kind, Answer::Kind::Complete) << uploaded.raw.substr(0, 300);
  // Exactly one upload was queued, and the id in its task is the one the reply and the stored row
  // must carry.
  ASSERT_EQ(backend.tasks().size(), 1u);
  const std::string id = taskId(backend.tasks()[0]);
  EXPECT_EQ(uploaded.response.body, R"({"id":")" + id + R"(","success":true,"errors":[]})");
  // The row exists with an empty owner: neither the name nor the role in the trailer was taken for
  // an identity.
  EXPECT_EQ(schema_.run("SELECT owner FROM images WHERE id = '" + id + "'"), "");
  const Answer listed = fetchAnswer(
      "GET /me/images/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n" +
      chunked("", kOwner));
  ASSERT_EQ(listed.kind, Answer::Kind::Complete);
  EXPECT_EQ(listed.response.status, 200);
  EXPECT_EQ(listed.response.body.find("Trailed"), std::string::npos);
  expectServing("after the trailers");
}

// The resident memory of the process, in bytes.
std::size_t residentBytes(pid_t pid) {
  // The line reads like "VmRSS:   2048 kB". Six characters skip the label, the conversion passes
  // over the blanks and stops before the unit, and 2048 times 1024 gives 2,097,152 bytes. Without
  // such a line the result is 0.
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoul(status.substr(at + 6)) * 1024;
}

TEST_F(Hostile, ChunkLinesAndTrailersThatNeverEndLeaveMemoryBounded) {
  TavoServer& server = start();
  const pid_t pid = server.process().pid();
  // Four times the growth allowed below, so a service that kept what it read would exceed the
  // bound clearly and not by a margin that ordinary allocation could explain.
  constexpr std::size_t kEndless = 64 << 20;
  struct Case {
    std::string label;
    std::string head;
    std::string opening;  // the chunked body up to where it never ends
    std::string filler;   // repeated to 64 MiB
    std::string body;     // what the page answers
  };
  const std::string upload = "POST /upload/ HTTP/1.1\r\nHost: x\r\n" + kMultipart + "\r\n";
  const std::string health = "POST /healthz HTTP/1.1\r\nHost: x\r\n";
  // The upload reads its body and reports the limit it ran into. The health check answers without
  // reading, so there the limit has to hold while the unread body is being skipped, and the answer
  // is still "OK".
  const std::vector<Case> cases = {
      {"an extension, to the upload", upload, "3;", "e", errorReply("chunk line too long")},
      {"an extension, to the health check", health, "3;", "e", "OK"},
      {"an extension after a chunk", upload, "3\r\nabc\r\n3;x=\"", "q", errorReply("chunk line too long")},
      {"a size of zeros", health, "", "0", "OK"},
      {"a trailer value, to the upload", upload, "3\r\nabc\r\n0\r\nX-T: ", "t",
       errorReply("trailer section too large")},
      {"trailer fields, to the health check", health, "0\r\n", "X-T: t\r\n", "OK"},
  };
  // Warmed up, so that the baseline holds what serving anything at all takes.
  for (int i = 0; i < 3; ++i) expectServing("warming up");
  for (const auto& c : cases) {
    const std::size_t before = residentBytes(pid);
    // The extension, size line or trailer opened here is only ever lengthened by the filler, so
    // the body never comes to a point where it could end.
    std::string endless = c.head + "Transfer-Encoding: chunked\r\n\r\n" + c.opening;
    while (endless.size() < kEndless) endless += c.filler;
    Connection client;
    client.send(endless);  // ends early when the service hangs up
    auto response = client.read();
    // Measured while the connection may still hold what it read.
    const std::size_t after = residentBytes(pid);
    // The baseline is taken anew for each case, so what one case leaves behind does not count
    // against the next; each may add less than 16 MiB.
    EXPECT_LT(after, before + (16 << 20))
        << c.label << ": " << before / 1024 << " KiB, then " << after / 1024 << " KiB";
    ASSERT_TRUE(response) << c.label;
    EXPECT_EQ(response->status, 200) << c.label;
    EXPECT_EQ(response->body, c.body) << c.label;
    // The end of the body was never seen, so the connection cannot carry another request.
    EXPECT_EQ(response->header("Connection"), "close") << c.label;
    expectServing(c.label);
  }
  std::cout << "  " << cases.size() << " endless chunk lines and trailers, resident memory "
            << residentBytes(pid) / 1024 << " KiB after\n";
}

TEST_F(Hostile, AClientSendingAByteAtATimeIsServedWithoutHoldingOthersUp) {
  start();
  ProcessingBackend backend(requiredEnv("TAVO_TEST_REDIS_ADDRESS"), queueKey(), channel_, ProcessingBackend::succeed());
  // Each byte is sent on its own with 2 ms of sleep after it. The GET below has 186 bytes, so it
  // alone takes at least 372 ms, and the upload follows it.
  auto dribble = [](const std::string& text) {
    Connection client;
    for (char byte : text) {
      client.send(std::string(1, byte));
      std::this_thread::sleep_for(2ms);
    }
    return client.read();
  };
  const std::string get =
      "GET /healthz HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow\r\nAccept: */*\r\n"
      "X-Padding: " +
      std::string(100, 'p') + "\r\n\r\n";
  const std::string form = part("file", "s.png", pngBytes(60, 3)) + closing();
  const std::string post = "POST /upload/ HTTP/1.1\r\nHost: localhost\r\n" + kMultipart +
                           "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
  // Written by the slow thread and read here only after the join. They are declared before the
  // thread, so when an ASSERT leaves the test early, the thread is joined by its destructor while
  // they still exist.
  std::optional<HttpResponse> slowGet, slowPost;
  std::jthread slow([&] {
    slowGet = dribble(get);
    slowPost = dribble(post);
  });
  // Meanwhile others are answered at once.
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto health = request("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "OK");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    std::this_thread::sleep_for(20ms);
  }
  // Joined by hand, as the results must not be looked at while the thread may still be writing
  // them.
  slow.join();
  ASSERT_TRUE(slowGet);
  EXPECT_EQ(slowGet->body, "OK");
  ASSERT_TRUE(slowPost);
  ASSERT_EQ(backend.tasks().size(), 1u);
  EXPECT_EQ(slowPost->body, R"({"id":")" + taskId(backend.tasks()[0]) + R"(","success":true,"errors":[]})");
  // Guards the test itself: with more than 200 bytes to send, the slow client is busy for over 400
  // ms, long enough for the checks alongside it to mean something.
  EXPECT_GT(get.size() + post.size(), 200u);
}

TEST_F(Hostile, FormsOfAHundredThousandTinyParts) {
  start();
  ProcessingBackend backend(requiredEnv("TAVO_TEST_REDIS_ADDRESS"), queueKey(), channel_, ProcessingBackend::succeed());
  // A part without a file name takes 67 bytes here and one with "t.txt" 85, so the forms come to
  // about 6.7 and 8.5 MB. It is the number of parts, not their size, that is being tried.
  auto many = [](const std::optional<std::string>& filename) {
    std::string parts;
    for (int i = 0; i < 100000; ++i) parts += part("f", filename, "x");
    return parts;
  };
  const std::string fields = many(std::nullopt);
  const std::string files = many(std::string("t.txt"));
  const std::string png = pngBytes(2000, 4);

  // An upload counts every part, kept or not: past a thousand the form is refused before
  // anything is stored, whatever the parts are.
  for (const auto& [label, parts] : {std::pair{"fields", &fields}, std::pair{"file parts", &files}}) {
    // A proper image comes last, after all the tiny parts. Had the form been read to its end,
    // there would have been a file to store, so the empty queue and folder checked below show that
    // it was refused first.
    auto refused = fetchAnswer(
        closingRequest("POST", "/upload/", {kMultipart}, *parts + part("file", "z.png", png) + closing()), 30s);
    ASSERT_EQ(refused.kind, Answer::Kind::Complete) << label << ": " << refused.raw.substr(0, 300);
    EXPECT_EQ(refused.response.body, errorReply("multipart: too many parts")) << label;
  }
  EXPECT_TRUE(backend.tasks().empty());
  EXPECT_TRUE(fs::is_empty(source_));

  // The image page reads such a form too; its first fields decide.
  auto updated = fetchAnswer(
      closingRequest("POST", "/i/abc", {kOwner, kMultipart},
                     part("action", std::nullopt, "update") + part("title", std::nullopt, "Tiny") + fields + closing()),
      30s);
  // The action and the title stand ahead of the 100,000 fields. Unlike the upload, this page
  // accepts the long form and carries out the change.
  ASSERT_EQ(updated.kind, Answer::Kind::Complete) << updated.raw.substr(0, 300);
  EXPECT_EQ(updated.response.status, 302);
  EXPECT_EQ(schema_.run("SELECT title FROM images WHERE id = 'abc'"), "Tiny");
  EXPECT_EQ(schema_.imageRows(), 1);
  EXPECT_TRUE(fs::is_empty(tmp_));
  expectServing("after the tiny parts");
}

TEST_F(Hostile, BoundariesThatNeverEndLeaveNothingBehind) {
  TavoServer& server = start();
  ProcessingBackend backend(requiredEnv("TAVO_TEST_REDIS_ADDRESS"), queueKey(), channel_, ProcessingBackend::succeed());
  // A connection of the test's own, used at the end to count who still listens on the channel of
  // the results.
  RedisSession redis(requiredEnv("TAVO_TEST_REDIS_ADDRESS"));
  const pid_t pid = server.process().pid();
  // The steady state, once a few uploads have gone through at once.
  {
    // Eight uploads at once, each with its own image, bring the service to the number of
    // descriptors it holds under load. A count taken before that would make ordinary growth look
    // like something left behind.
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<Connection>());
      const std::string body = part("file", "w.png", pngBytes(500, 10 + static_cast<unsigned>(i))) + closing();
      clients.back()->send(closingRequest("POST", "/upload/", {kMultipart}, body));
    }
    // All must be answered before the count is taken. The clients are closed at the end of this
    // block, so their connections are not meant to be part of the steady state.
    for (auto& client : clients) ASSERT_TRUE(client->read());
  }
  const std::size_t uploaded = backend.tasks().size();
  const DescriptorCensus before = takeCensus(pid);

  // A complete part header, after which content may begin. No boundary follows it in the bodies
  // built from it, so the part has no end.
  const std::string opened = "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e.png\"\r\n\r\n";
  struct Case {
    std::string label;
    std::string body;
    std::string contentType;
    std::string message;
  };
  // The first three bodies stop without a closing boundary; the others fail in a part header or in
  // the boundary itself. The limit for a boundary is 70 characters, so 71 is the shortest one that
  // must be refused.
  const std::vector<Case> cases = {
      {"5 MiB after the last boundary", opened + pngBytes(5 << 20, 5), kMultipart, "multipart: unexpected end of body"},
      {"40 MiB after the last boundary", opened + pngBytes(40 << 20, 6), kMultipart,
       "multipart: unexpected end of body"},
      {"no boundary at all", pngBytes(1 << 20, 7), kMultipart, "multipart: unexpected end of body"},
      {"a part header that never ends",
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(1 << 20, 'n'),
       kMultipart, "multipart: part header too large"},
      {"an unclosed quote in the part header",
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e.png\r\n\r\nabc\r\n" +
           closing(),
       kMultipart, "multipart: malformed Content-Disposition"},
      {"a boundary of 71 bytes", "--" + std::string(71, 'b') + "--\r\n",
       "Content-Type: multipart/form-data; boundary=" + std::string(71, 'b'),
       "multipart: boundary param in Content-Type is longer than 70 bytes"},
  };
  for (const auto& c : cases) {
    const Answer answer = fetchAnswer(closingRequest("POST", "/upload/", {c.contentType}, c.body), 30s);
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << c.label << ": " << answer.raw.substr(0, 300);
    EXPECT_EQ(answer.response.body, errorReply(c.message)) << c.label;
    // Checked without waiting: by the time the error has been read, the temporary file must
    // already be gone.
    EXPECT_TRUE(fs::is_empty(tmp_)) << c.label << ": a temporary file is left";
  }

  // Clients that stop in the middle of a body and hang up: the form, its temporary file and the
  // connection are let go, whichever page was reading it.
  auto chunked = [&](std::size_t size) {
    // The chunk itself is complete, but no zero chunk follows, so the service has taken in all the
    // data and still waits for more when the client leaves.
    const std::string chunk = opened + pngBytes(size, 8);
    return "POST /upload/ HTTP/1.1\r\nHost: x\r\n" + kMultipart + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  };
  // Two sizes of chunked upload, one with a length of which only the part header is sent, and an
  // image form that promises 100 bytes and delivers 10.
  for (const std::string& started : std::vector<std::string>{
           chunked(100 << 10),
           chunked(34 << 20),
           "POST /upload/ HTTP/1.1\r\nHost: x\r\n" + kMultipart + "\r\nContent-Length: 1000000\r\n\r\n" + opened,
           "POST /i/abc HTTP/1.1\r\nHost: x\r\n" + kOwner + "\r\n" + kUrlEncoded +
               "\r\nContent-Length: 100\r\n\r\naction=upd",
       }) {
    Connection client;
    client.send(started);
    // Leaves the service time to be in the middle of the body. The connection is dropped at the
    // end of each round, which is the hang-up being tested.
    std::this_thread::sleep_for(100ms);
  }
  // Data full of near-boundaries is content: it is stored byte for byte.
  std::string tricky = "\x89PNG\r\n\x1a\n";
  // One near miss differs from the boundary in its last character, the other goes on past it. A
  // round adds 41 bytes, an odd number, so over 3 MiB the near misses fall at ever different
  // places of a read buffer whose size is a power of two.
  while (tricky.size() < (3 << 20))
    tricky += "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "x\r\n--" + kBoundary + "x";
  const Answer stored = fetchAnswer(
      closingRequest("POST", "/upload/", {kMultipart}, part("file", "t.png", tricky) + closing()), 30s);
  // Only one more task than after the warm-up: none of the refused or abandoned forms was queued.
  ASSERT_EQ(backend.tasks().size(), uploaded + 1);
  const std::string id = taskId(backend.tasks().back());
  EXPECT_EQ(stored.response.body, R"({"id":")" + id + R"(","success":true,"errors":[]})");
  EXPECT_TRUE(readFile(source_ + "/" + id) == tricky) << "the stored file differs from the upload";

  // Hang-ups are noticed in the service's own time, so the comparison with the earlier count is
  // repeated until it holds and the temporary folder is empty, or the wait runs out.
  EXPECT_TRUE(eventually([&] { return nothingHeld(takeCensus(pid), before) && fs::is_empty(tmp_); }))
      << takeCensus(pid).listing;
  EXPECT_EQ(redis.subscribers(channel_), 0);
  // The planted row, the uploads of the warm-up and the one with the near-boundaries: with eight
  // warm-up uploads this is 10.
  EXPECT_EQ(schema_.imageRows(), static_cast<int>(uploaded) + 2);
  expectServing("after the endless bodies");
}

// ---------------------------------------------------------------------------------------------
// Escaping

// The inverses of the escapes, written from the formats (HTML character references, percent-
// encoding, JavaScript string escapes), so the check is that each inserted text means the value.

// A code point up to U+FFFF as UTF-8, three bytes at most.
void appendUtf8(std::string& out, unsigned long code) {
  // The ranges follow the number of payload bits: 7, 11 and 16. U+00E9 takes two bytes, c3 a9;
  // U+2028 takes three, e2 80 a8. A larger code point would need a fourth byte, so callers must
  // not pass one.
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

std::string decodeHtmlReferences(const std::string& text) {
  static const std::map<std::string, std::string> named = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
  // One pass from left to right, and decoded text is not looked at again: an escaped ampersand
  // followed by "lt;" gives the text of a reference, not the bracket. That is what makes this a
  // true inverse of escaping once.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = text[i] == '&' ? text.find(';', i) : std::string::npos;
    // An ordinary character, or an ampersand with no semicolon anywhere after it, stands for
    // itself.
    if (end == std::string::npos) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string name = text.substr(i + 1, end - i - 1);
    unsigned long code = 0;
    // The numeric forms give a code point: "#x22" in hex and "#34" in decimal are both the double
    // quote.
    if (name.starts_with("#x") || name.starts_with("#X")) {
      code = std::stoul(name.substr(2), nullptr, 16);
    } else if (name.starts_with("#")) {
      code = std::stoul(name.substr(1));
    } else if (named.contains(name)) {
      out += named.at(name);
      i = end + 1;
      continue;
    } else {
      // An unknown name yields only its ampersand, and reading goes on with the next character.
      // The semicolon found may belong to a real reference further on, which is still decoded this
      // way.
      out.push_back(text[i++]);
      continue;
    }
    appendUtf8(out, code);
    i = end + 1;
  }
  return out;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape counts only with both digits present. Anything else, such as "%zz" or a percent
    // sign at the very end, is kept as it stands, and a plus sign is not turned into a blank.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The value of a JavaScript string literal's body; nullopt when it holds a raw quote, a raw
// line terminator or a bad escape.
std::optional<std::string> decodeJsString(const std::string& body) {
  std::string out;
  auto appendCode = [&](unsigned long code) { appendUtf8(out, code); };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Each of these would end the literal or make it invalid if it stood there unescaped. The two
    // three-byte sequences are U+2028 and U+2029, which JavaScript has long counted as line ends.
    if (c == '"' || c == '\'' || c == '\n' || c == '\r' || body.compare(i, 3, "\xe2\x80\xa8") == 0 ||
        body.compare(i, 3, "\xe2\x80\xa9") == 0)
      return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash at the very end would escape the quote that closes the literal, so the script
    // would run on past it.
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case 'u':
        if (i + 4 >= body.size()) return std::nullopt;
        appendCode(std::stoul(body.substr(i + 1, 4), nullptr, 16));
        i += 4;
        break;
      case 'x':
        if (i + 2 >= body.size()) return std::nullopt;
        appendCode(std::stoul(body.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      // A backslash before any other character stands for that character, which covers escaped
      // quotes, slashes and the backslash itself.
      default: out.push_back(body[i]);
    }
  }
  return out;
}

bool hasUnsafeScheme(const std::string& value) {
  const std::size_t colon = value.find(':');
  // A colon counts as the end of a scheme only if no slash comes before it: in "/a:b" it is part
  // of a path. A value without a colon is relative and has no scheme.
  if (colon == std::string::npos || value.substr(0, colon).find('/') != std::string::npos) return false;
  std::string scheme = value.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A list of what is allowed, so an unknown scheme is refused. Nothing is trimmed: " JaVaScRiPt"
  // becomes " javascript", which is none of the three and counts as unsafe, as does
  // "red;background".
  return scheme != "http" && scheme != "https" && scheme != "mailto";
}

TEST_F(Hostile, StoredValuesAimedAtEveryEscapingContextStayValues) {
  // Without the shipped files, since the test writes its own templates, reduced to the contexts it
  // wants to look at.
  TavoServer& server = start({}, false);
  // Every context in one page, each line fenced by literal text the escaped value cannot hold.
  struct Context {
    std::string name;
    std::string before;
    std::string after;
    std::function<void(const std::string& value, const std::string& inserted, const std::string& label)> check;
  };
  // `extra` names characters forbidden in addition to brackets and quotes; the unquoted attribute
  // needs it, because there a blank or an equals sign already ends the value or starts another.
  auto asHtml = [](const std::string& extra) {
    return [extra](const std::string& value, const std::string& inserted, const std::string& label) {
      // Two checks that need each other: without the first, a value inserted raw would pass the
      // decoding, and without the second, an escape that dropped or altered characters would go
      // unnoticed.
      EXPECT_EQ(inserted.find_first_of("<>\"'" + extra), std::string::npos) << label << ": " << inserted;
      EXPECT_EQ(decodeHtmlReferences(inserted), value) << label;
    };
  };
  auto asUrl = [](const std::string& value, const std::string& inserted, const std::string& label) {
    EXPECT_EQ(inserted.find_first_of("<>\"' \t\n"), std::string::npos) << label << ": " << inserted;
    // An unsafe address is replaced as a whole by a fixed harmless one, not escaped, since no
    // escaping changes what its scheme does.
    if (hasUnsafeScheme(value)) {
      EXPECT_EQ(inserted, "#unsafe-url") << label;
    } else {
      // Undone in the opposite order of its making: the address was percent-encoded first and then
      // escaped for the attribute, so the references are decoded first.
      EXPECT_EQ(percentDecoded(decodeHtmlReferences(inserted)), value) << label;
    }
  };
  auto asUrlPart = [](const std::string& value, const std::string& inserted, const std::string& label) {
    // Stricter than for a whole address: after "/i/" the value is a single segment, so slashes,
    // colons and question marks have to be encoded too, or they would change the path.
    EXPECT_TRUE(std::regex_match(inserted, std::regex("([A-Za-z0-9._~-]|%[0-9A-Fa-f]{2})*")))
        << label << ": " << inserted;
    EXPECT_EQ(percentDecoded(inserted), value) << label;
  };
  // `quoted` says that the template already supplies the quotes; `inAttribute`, that the script
  // sits in an HTML attribute and so carries a second layer of escaping.
  auto asJsString = [](bool quoted, bool inAttribute) {
    return [quoted, inAttribute](const std::string& value, const std::string& insertedText, const std::string& label) {
      // Nothing that could end its container: the attribute's quote, or a tag in a script.
      EXPECT_EQ(insertedText.find_first_of(inAttribute ? "<>\"'" : "<>&"), std::string::npos)
          << label << ": " << insertedText;
      // A browser resolves the references in an event handler before it runs the script, so they
      // are undone first here; in a script element no such decoding happens.
      std::string inserted = inAttribute ? decodeHtmlReferences(insertedText) : insertedText;
      // Without quotes in the template, the escaping must supply them, possibly with blanks
      // around. These are stripped so that the value red, inserted as a quoted string, is compared
      // as the three letters.
      if (!quoted) {
        while (!inserted.empty() && inserted.front() == ' ') inserted.erase(0, 1);
        while (!inserted.empty() && inserted.back() == ' ') inserted.pop_back();
        ASSERT_TRUE(inserted.size() >= 2 && inserted.front() == '"' && inserted.back() == '"')
            << label << ": " << inserted;
        inserted = inserted.substr(1, inserted.size() - 2);
      }
      EXPECT_EQ(decodeJsString(inserted), value) << label << ": " << inserted;
    };
  };
  auto asStyle = [](const std::string& value, const std::string& inserted, const std::string& label) {
    // There is no escaping for styles: a value made only of these characters passes unchanged and
    // any other is replaced as a whole. Of the values below only "red" passes.
    const bool plain = std::regex_match(value, std::regex("[A-Za-z0-9 #%.,_-]*"));
    EXPECT_EQ(inserted, plain ? value : std::string("unsafe-style")) << label;
  };
  const std::vector<Context> contexts = {
      {"text", "<b>", "</b>", asHtml("")},
      {"title", "<title>", "</title>", asHtml("")},
      {"textarea", "<textarea>", "</textarea>", asHtml("")},
      {"quoted attribute", "<p title=\"", "\">q</p>", asHtml("")},
      {"single-quoted attribute", "<p title='", "'>s</p>", asHtml("")},
      {"unquoted attribute", "<p title=", ">u</p>", asHtml(" \t\n=`")},
      {"link", "<a href=\"", "\">l</a>", asUrl},
      {"image source", "<img src=\"", "\">", asUrl},
      {"form action", "<form action=\"", "\"></form>", asUrl},
      {"after a path", "<a href=\"/i/", "\">p</a>", asUrlPart},
      {"event handler", "<button onclick=\"f(", ")\">e</button>", asJsString(false, true)},
      {"script value", "<script>var v = ", ";</script>", asJsString(false, false)},
      {"script string", "<script>var s = \"", "\";</script>", asJsString(true, false)},
      {"style attribute", "<p style=\"color: ", "\">c</p>", asStyle},
      {"style sheet", "<style>p { color: ", " }</style>", asStyle},
  };
  std::string page = "{% block content %}";
  // The same field fifteen times, once per context and each on a line of its own; the line end
  // after the closing fence is used below to find where the inserted text stops.
  for (const auto& c : contexts) page += c.before + "{{ Image.Title }}" + c.after + "\n";
  page += "{% endblock %}";
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"_base.html", "{% block content %}{% endblock %}"},
                                                        {"_header.html", ""},
                                                        {"_navigation.html", ""},
                                                        {"_footer.html", ""},
                                                        {"image_detail.html", page}})
    writeFile(server.path("templates/" + name), text);

  const std::vector<std::string> values = {
      "</script><script>alert(1)</script>",
      "\" onmouseover=\"alert(1)",
      "' onfocus='alert(1)' x='",
      " x onmouseover=alert(1) ",
      "</textarea></title><img src=x onerror=alert(1)>",
      "javascript:alert(1)",
      " JaVaScRiPt:alert(1)",
      "data:text/html;base64,PHNjcmlwdD4=",
      "vbscript:msgbox(1)",
      "http://example.com/?q=\"><script>alert(1)</script>",
      "expression(alert(1))",
      "red;background:url(javascript:alert(1))",
      "\xe2\x80\xa8\xe2\x80\xa9</ScRiPt >",
      "<!--<script>",
      "+ADw-script+AD4-",
      "${alert(1)}`",
      "&lt;b&gt;&#34;",
      "\\\"; alert(1); //",
      "red",
  };
  for (const auto& value : values) {
    // Dollar quoting takes the value as it is, quotes and backslashes included. It holds as long
    // as no value contains the tag itself.
    schema_.sql().run("UPDATE images SET title = " + std::string("$tavo$") + value + "$tavo$ WHERE id = 'abc'");
    const Answer answer = fetchAnswer(closingRequest("GET", "/i/abc", {kOwner}));
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << value << ": " << answer.raw.substr(0, 300);
    ASSERT_EQ(answer.response.status, 200) << value << ": " << answer.response.body;
    const std::string& body = answer.response.body;
    // The search only moves forward through the page, in the order of the contexts, so a fence
    // that occurs more than once, such as the start of a quoted title, is matched at its own line.
    std::size_t at = 0;
    for (const auto& c : contexts) {
      const std::string label = c.name + " <- " + value;
      const std::size_t start = body.find(c.before, at);
      ASSERT_NE(start, std::string::npos) << label << "\n" << body;
      const std::size_t from = start + c.before.size();
      // The line end is part of what is searched for. If a closing tag within the value came
      // through unescaped, the text up to the real fence would still be cut out, and the check
      // would see the raw tag.
      const std::size_t end = body.find(c.after + "\n", from);
      ASSERT_NE(end, std::string::npos) << label << "\n" << body;
      c.check(value, body.substr(from, end - from), label);
      at = end + c.after.size();
    }
  }
}

TEST_F(Hostile, StoredValuesNeverBreakOutOfTheShippedPages) {
  start();
  const std::vector<std::string> values = {
      "</script><script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "' onfocus='alert(1)' x='",
      "javascript:alert(1)",
      "</textarea></title><svg onload=alert(1)>",
  };
  // Every stored text the pages show, and an id that a foreign writer could have put there.
  const std::string hostileId = "x\"><img src=x onerror=alert(1)>";
  for (const auto& value : values) {
    const std::string v = "$tavo$" + value + "$tavo$";
    // The row with the hostile id is removed and inserted afresh in each round, as a second insert
    // under the same id would collide. The planted image stays, because the album entry refers to
    // it.
    schema_.sql().run(
        "DELETE FROM images WHERE id <> 'abc';"
        "UPDATE images SET title = " +
        v + ", description = " + v + ", original_name = " + v + ", type = " + v +
        ";"
        "UPDATE albums SET title = " +
        v + ", description = " + v +
        ";"
        "UPDATE album_images SET title = " +
        v + ", description = " + v +
        ";"
        "INSERT INTO images (id, owner, title, created_at) VALUES ($tavo$" +
        hostileId + "$tavo$, 'owner-1', " + v + ", now())");
    // The last target is the hostile id in percent-encoded form, so its own detail page is asked
    // for as well as the lists that link to it. The user name in the header is a further way for
    // the value into the pages.
    for (const std::string target :
         {"/i/abc", "/me/images/", "/a/alb", "/i/x%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E"}) {
      const Answer answer = fetchAnswer(closingRequest("GET", target, {kOwner, "X-Auth-Username: " + value}));
      const std::string label = target + " <- " + value;
      ASSERT_EQ(answer.kind, Answer::Kind::Complete) << label << ": " << answer.raw.substr(0, 300);
      EXPECT_EQ(answer.response.status, 200) << label;
      const std::string& body = answer.response.body;
      // A value without brackets or quotes, such as the one with the script scheme, may rightly
      // appear unchanged as text; for it, the check on addresses below is the one that matters.
      if (value.find_first_of("<>\"'") != std::string::npos) {
        EXPECT_EQ(body.find(value), std::string::npos) << label << ": the value stands unescaped";
      }
      EXPECT_EQ(body.find("<script>alert"), std::string::npos) << label;
      // Looks for the scheme at the start of a link, source or action, with either kind of quote
      // or none, blanks before it and any mix of upper and lower case.
      EXPECT_FALSE(
          std::regex_search(body, std::regex(R"((href|src|action)\s*=\s*["']?\s*javascript:)", std::regex::icase)))
          << label;
      // The id is meant to show in links and pages in encoded form only; its raw text would close
      // the attribute and open a tag of its own.
      EXPECT_EQ(body.find(hostileId), std::string::npos) << label;
    }
  }
}

}  // namespace
}  // namespace tavo::test
