// Stopping in order: SIGTERM or SIGINT against the real binary, with clients in every state a
// connection can be in when the signal comes. The process must answer what is under way, close
// what idles, take nothing new, and leave with 0; what a client stalls is cut at the grace's end,
// and the process then leaves with 1.

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

TavoServer::Options withEnv(std::map<std::string, std::string> env) {
  TavoServer::Options options;
  options.env = std::move(env);
  return options;
}
using ::testing::HasSubstr;

const std::string kBoundary = "drain-4b1e";

// An upload that keeps its connection open afterwards.
std::string keepAliveUpload(const std::string& content) {
  const std::string form = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           content + "\r\n--" + kBoundary + "--\r\n";
  return "POST /upload/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";

// The accepted connections the process holds, once they are as many as asked.
bool holdsClients(pid_t pid, int n) {
  return eventually([&] { return takeCensus(pid).clients == n; });
}

// The listener has closed: a new connection is refused.
bool refusesConnections() {
  return eventually([] { return !Connection().ok(); });
}

class DrainTest : public UploadFixture {
 protected:
  DrainTest() : UploadFixture("drain") {}
};

// The whole drain with a client in each state: an upload waiting for its result (answered after
// the signal, with "Connection: close"), an idle keep-alive connection (closed at once), a
// connection accepted before the signal whose request comes after it (served, /readyz saying
// 503), and a new connection (refused). The process leaves with 0 once the upload is answered.
TEST_F(DrainTest, AnswersWhatIsUnderWayClosesWhatIdlesAndExitsZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string label = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    Backend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
    TavoServer server = start();
    const pid_t pid = server.process().pid();

    Connection idle;
    idle.send(kHealth);
    auto first = idle.read();
    ASSERT_TRUE(first) << label;
    EXPECT_EQ(first->header("Connection"), std::nullopt) << label;

    Connection upload;
    upload.send(keepAliveUpload(pngLetters(2000, 1)));
    ASSERT_TRUE(backend.waitForTasks(1)) << label;
    const std::string id = taskId(backend.tasks().front());

    Connection early;  // accepted, but its request is sent after the signal
    ASSERT_TRUE(holdsClients(pid, 3)) << label << "\n" << takeCensus(pid).listing;

    server.process().signal(signal);
    EXPECT_TRUE(idle.closedByPeer(5s)) << label << ": an idle keep-alive connection is closed at once";
    EXPECT_TRUE(refusesConnections()) << label;

    early.send("GET /readyz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto readiness = early.read();
    ASSERT_TRUE(readiness) << label;
    EXPECT_EQ(readiness->status, 503) << label;
    EXPECT_EQ(readiness->body, "draining") << label;
    EXPECT_EQ(readiness->header("Connection"), "close") << label;
    EXPECT_TRUE(early.closedByPeer()) << label;

    // The upload is still waiting, and so is the process.
    EXPECT_TRUE(server.process().running()) << label;
    redis_.publish(channel_, successReply(id));
    auto answer = upload.read();
    expectJsonReply(answer, successReply(id), label);
    ASSERT_TRUE(answer) << label;
    EXPECT_EQ(answer->header("Connection"), "close") << label;
    EXPECT_TRUE(upload.closedByPeer()) << label;

    EXPECT_EQ(server.process().waitExit(10s), 0) << label << "\n" << server.process().stderrText();
    EXPECT_THAT(server.process().stdoutText(), HasSubstr("Returned task " + id)) << label;
    const std::string log = server.process().stderrText();
    EXPECT_THAT(log, HasSubstr("tavo: " + label + ": draining: no new connections; waiting up to 30000 ms")) << label;
    EXPECT_THAT(log, HasSubstr("tavo: drained: every connection has ended\n")) << label;
  }
}

TEST_F(DrainTest, WithNothingOpenExitsZeroAtOnce) {
  TavoServer server = start();
  ASSERT_TRUE(request("GET", "/healthz"));
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(10s), 0) << server.process().stderrText();
}

// Clients that stall anywhere hold the process no longer than the grace: then everything left is
// cut and the process leaves with 1, saying so. A second signal cuts at once, whatever the grace.
TEST_F(DrainTest, StalledClientsAreCutAtTheGracesEnd) {
  struct Case {
    std::string label;
    std::string bytes;  // what the client sends before it stops
    bool secondSignal = false;
  };
  const std::string body(64, 'x');
  const std::vector<Case> cases = {
      {"mid-header", "GET /healthz HTTP/1.1\r\nHost: loc"},
      {"mid-body", "POST /upload/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" +
                       kBoundary + "\r\nContent-Length: 100000\r\n\r\n--" + kBoundary + "\r\n" + body},
      {"mid-response (never reads)", "GET /assets/large.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"mid-header, second signal", "GET /healthz HTTP/1.1\r\nHost: loc", true},
  };
  for (const Case& c : cases) {
    const std::string grace = c.secondSignal ? "1h" : "1s";
    TavoServer server = start({{"TAVO_SHUTDOWN_GRACE", grace}});
    writeFile(server.path("assets/large.bin"), std::string(64 << 20, 'z'));
    const pid_t pid = server.process().pid();
    Connection stalled;
    stalled.send(c.bytes);
    ASSERT_TRUE(holdsClients(pid, 1)) << c.label;
    server.process().signal(SIGTERM);
    EXPECT_TRUE(refusesConnections()) << c.label;
    if (c.secondSignal) {
      ASSERT_TRUE(eventually([&] { return server.process().stderrText().find("draining") != std::string::npos; }));
      server.process().signal(SIGTERM);
    }
    EXPECT_EQ(server.process().waitExit(20s), 1) << c.label << "\n" << server.process().stderrText();
    const std::string log = server.process().stderrText();
    if (c.secondSignal)
      EXPECT_THAT(log, HasSubstr("tavo: SIGTERM while draining: closing 1 connections now\n")) << c.label;
    else
      EXPECT_THAT(log, HasSubstr("tavo: shutdown grace of 1000 ms over: closing 1 connections\n")) << c.label;
    EXPECT_TRUE(stalled.closedByPeer()) << c.label;
  }
}

TEST(DrainStartup, ShutdownGraceIsADurationOrStartUpStops) {
  for (const std::string value : {"ten", "-1", "1.5s", "5 s", "s", "10d", "1e3", "99999999999999999999", "169h"}) {
    TavoServer::Options options;
    options.env["TAVO_SHUTDOWN_GRACE"] = value;
    options.waitUntilListening = false;
    TavoServer server(options);
    EXPECT_EQ(server.process().waitExit(10s), 2) << value;
    EXPECT_THAT(server.process().stderrText(),
                HasSubstr("tavo: fatal: TAVO_SHUTDOWN_GRACE: \"" + value +
                          "\" is not a duration (digits with ms, s, m or h, at most a week)\n"))
        << value;
  }
  for (const std::string value : {"", "0", "45", "45s", "1500ms", "2m", "168h"}) {
    TavoServer server(withEnv({{"TAVO_SHUTDOWN_GRACE", value}}));
    auto health = request("GET", "/healthz");
    ASSERT_TRUE(health) << value;
    EXPECT_EQ(health->body, "OK") << value;
  }
}

}  // namespace
}  // namespace tavo::test
