// Start-up, the health check, the router's answers and the abort convention, against the real
// binary over raw HTTP.

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

TEST(HealthCheck, AnswersEveryMethodWithTwoBytes) {
  TavoServer server;
  // A loop over methods shows that the handler does not look at the method; the two bytes, the
  // type and the length must be the same for each.
  for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    auto r = request(method, "/healthz");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, "OK") << method;
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(r->header("Content-Length"), "2") << method;
    EXPECT_TRUE(r->header("Date")) << method;
  }
  // HEAD gets the header fields of the GET answer with no body: Content-Length still says 2, the
  // size a GET would bring, while the body read is empty.
  auto head = request("HEAD", "/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "2");
  EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head->body, "");
}

// All requests share one connection, so their order matters. The plain HTTP/1.0 request has to
// come last: without keep-alive that version closes after its answer, and nothing more could be
// asked here.
TEST(HealthCheck, KeepsTheConnectionAliveAcrossRequests) {
  TavoServer server;
  Connection c;
  for (int i = 0; i < 3; ++i) {
    c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "OK");
  }
  // HTTP/1.0 with keep-alive asked for gets it, and says so.
  c.send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  c.send("GET /healthz HTTP/1.0\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

// The location is compared with the optional the header lookup gives, so nullopt means that the
// Location field must be absent, not merely empty.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::optional<std::string> location;
  std::string body;  // exact body, or "*" for "do not check"
};

TEST(Router, TheServiceTableRedirectsAndRefusesAsRegistered) {
  TavoServer server;
  const std::vector<RouteCase> cases = {
      {"GET", "/me/images", 301, "/me/images/", "<a href=\"/me/images/\">Moved Permanently</a>.\n\n"},
      {"GET", "/upload?a=1&b=2", 301, "/upload/?a=1&b=2",
       "<a href=\"/upload/?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/i", 301, "/i/", "*"},
      {"GET", "/a", 301, "/a/", "*"},
      {"GET", "/assets", 301, "/assets/", "*"},
      {"GET", "/i//Qm3x_w", 301, "/i/Qm3x_w", "*"},
      {"GET", "/a/../i/Qm3x_w", 301, "/i/Qm3x_w", "*"},
      {"GET", "/%69/Qm3x_w", 404, std::nullopt, "404 page not found\n"},
      {"POST", "/me/images", 301, "/me/images/", ""},
      {"HEAD", "/me/images", 301, "/me/images/", ""},
  };
  // In the query case the ampersand stands raw in the Location field but escaped in the HTML body,
  // as one is a header value and the other markup. The "%69" case expects the plain 404, although
  // the escape stands for the letter i of a registered prefix.
  for (const auto& c : cases) {
    auto r = request(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->header("Location"), c.location) << c.target;
    if (c.body != "*") {
      EXPECT_EQ(r->body, c.body) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
    // A redirect carries a Content-Type for GET and HEAD only. The POST redirect has an empty body
    // and must have no type at all, so the test is for the presence of the field, not its value.
    const bool typed = c.status == 301 && (c.method == "GET" || c.method == "HEAD");
    if (c.status == 301) {
      EXPECT_EQ(r->header("Content-Type").has_value(), typed) << c.method << " " << c.target;
    }
  }
  // "/healthz/" is not the health check: it falls through to the image files.
  auto r = request("GET", "/healthz/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body, "OK");
}

TEST(Router, AnswersTheAsteriskTargetWith400) {
  TavoServer server;
  auto r = request("OPTIONS", "*");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "");

  // The HTTP/1.0 request carries no Host field, which that version does not demand, so the 400 is
  // owed to the target and not to a missing host.
  Connection c;
  c.send("OPTIONS * HTTP/1.0\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(Server, RejectsOversizedHeaderBlocksWith431) {
  TavoServer server;
  Connection c;
  // Just under the limit is served; over it is refused and the connection closes.
  std::string fits(1024 * 1024, 'a');
  // The block comes to 43 bytes of request line, Host, field name and line ends plus 1,048,576 of
  // filler, 1,048,619 in all. The refused block below has 8,192 more bytes of filler.
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + fits + "\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  Connection big;
  std::string over(1024 * 1024 + 8192, 'a');
  big.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + over + "\r\n\r\n");
  r = big.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(big.closedByPeer());
}

TEST(Server, AnswersMalformedRequestsWith400AndCloses) {
  TavoServer server;
  // In turn: no request line at all, HTTP/1.1 without a Host, a broken percent escape, and two
  // lengths that contradict each other. Each needs a connection of its own because the answer ends
  // it.
  for (const std::string bad :
       {"GARBAGE\r\n\r\n", "GET /healthz HTTP/1.1\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}) {
    Connection c;
    c.send(bad);
    auto r = c.read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(c.closedByPeer()) << bad;
  }
}

TEST(Server, AnswersExpectContinueWhenTheBodyIsRead) {
  TavoServer server;
  // The health check never reads its body: no 100 Continue, and the connection closes after.
  Connection c;
  // The client announces five bytes and holds them back until told to go on. The service cannot
  // know whether they will still come, so the connection cannot be used for another request and
  // has to close.
  c.send("POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
}

TEST(Server, DrainsASmallUnreadBodyAndKeepsTheConnection) {
  TavoServer server;
  Connection c;
  // All three requests are sent before any answer is read. Were "hello" or the chunks left in the
  // stream, they would be taken for the start of the next request line and the second or third
  // answer would not be "OK".
  c.send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  c.send("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "OK") << i;
  }
}

TEST(Startup, ExitsWithStatus2WithoutAKnownDatabaseDriver) {
  // The last value has a trailing blank: driver names are matched exactly, not trimmed.
  for (const std::string driver : {"", "mysql", "postgres "}) {
    TavoServer::Options options;
    options.env["TAVO_DATABASE_TYPE"] = driver;
    options.waitUntilListening = false;
    TavoServer server(options);
    EXPECT_EQ(server.process().waitExit(10s), 2) << "driver '" << driver << "'";
    EXPECT_NE(server.process().stderrText().find("unknown database driver"), std::string::npos);
  }
  TavoServer::Options unset;
  // A variable that is not set is a separate case from one set to the empty string, which the loop
  // covers; both must end in status 2.
  unset.unset = {"TAVO_DATABASE_TYPE"};
  unset.waitUntilListening = false;
  TavoServer server(unset);
  EXPECT_EQ(server.process().waitExit(10s), 2);
}

TEST(Startup, StartsWithUnreachableDatabaseAndRedis) {
  TavoServer::Options options;
  // Nothing is expected to answer on port 1. The health check still gives 200, so a working
  // database is no condition for starting up or for being healthy.
  options.env["TAVO_DATABASE_URL"] = "postgresql://nobody@127.0.0.1:1/none";
  options.unset = {"TAVO_REDIS_ADDRESS"};
  TavoServer server(options);
  auto r = request("GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Startup, ASecondInstanceExitsWithStatus2) {
  // The first instance must be up before the second starts, since it is the one holding the port.
  // The second has to fail by itself, name the port on stderr and leave the first running.
  TavoServer first;
  TavoServer::Options options;
  options.waitUntilListening = false;
  TavoServer second(options);
  EXPECT_EQ(second.process().waitExit(10s), 2);
  EXPECT_NE(second.process().stderrText().find("8080"), std::string::npos);
  EXPECT_TRUE(first.process().running());
}

TEST(Abort, BeforeOutputTheClientGetsNothingAndTheServerLogsIt) {
  TavoServer::Options options;
  options.binary = requiredEnv("TAVO_ABORT_BINARY");
  TavoServer server(options);
  Connection c;
  c.send("GET /test/abort HTTP/1.1\r\nHost: x\r\n\r\n");
  // An empty result means that the connection ended without a single byte, not even a status line.
  // The log is read only after this, once the request is over.
  EXPECT_EQ(c.readAll(), "");
  auto log = server.process().stderrText();
  EXPECT_NE(log.find("test abort before output"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("abortBeforeOutput"), std::string::npos) << "stack trace where it was made:\n" << log;
  // "YYYY/MM/DD HH:MM:SS " prefix.
  ASSERT_GE(log.size(), 20u);
  // The positions count from the start of everything written to stderr, so the first line there
  // must carry the prefix: slashes at 4 and 7, a colon at 13, and the blank that ends it at 19.
  // The size check before keeps the indexing in range.
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[7], '/');
  EXPECT_EQ(log[13], ':');
  EXPECT_EQ(log[19], ' ');
  // The process goes on.
  auto r = request("GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "OK");
}

TEST(Abort, AfterOutputTheBodyBreaksOff) {
  TavoServer::Options options;
  options.binary = requiredEnv("TAVO_ABORT_BINARY");
  TavoServer server(options);
  Connection c;
  c.send("GET /test/abort-after-output HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string raw = c.readAll();
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.substr(0, 100);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
  // The zero-size chunk is what tells a client that a chunked body is whole. Its absence lets the
  // client see that the answer was cut short, which the 200 already sent can no longer say.
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "the chunked body must not be completed";
  EXPECT_NE(server.process().stderrText().find("test abort after output"), std::string::npos);
}

}  // namespace
}  // namespace tavo::test
