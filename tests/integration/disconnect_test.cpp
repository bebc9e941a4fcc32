// Clients that go away in the middle of their answer, and a service that has run out of
// descriptors. Every kind of answer the service gives (headers alone, a small body, a processed
// image from the kernel's sendfile whole and in ranges, an asset, a page long enough to stream in
// chunks, the JSON reply of an upload) meets clients that close, reset or half-close at once or
// after the first 4 KiB, ten at a time: each such client ends its own connection and nothing
// else, the service keeps answering, lets every connection go, and logs at most one line for it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system_call.hpp"
#include "support/answers.hpp"
#include "support/http_client.hpp"
#include "support/service_fixture.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kClientsPerCell = 10;
// The client's receive window: far smaller than the large answers, so the service is still
// writing when the client goes.
constexpr int kReceiveBuffer = 4096;
constexpr std::size_t kLargeFile = 768 * 1024;
constexpr int kListRows = 2000;

const std::string kBoundary = "disconnect-b0undary";

std::string randomBytes(std::string prefix, std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  while (prefix.size() < size) prefix.push_back(static_cast<char>(random() & 0xff));
  return prefix;
}

std::string requestText(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headerLines = {}, const std::string& body = {}) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& line : headerLines) text += line + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::string uploadForm() {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" +
         randomBytes("\x89PNG\r\n\x1a\n", 2000, 5) + "\r\n--" + kBoundary + "--\r\n";
}

// How a client goes away once it has sent its request and read `readFirst` bytes.
enum class Leave { Close, Reset, HalfClose };

struct Behaviour {
  const char* label;
  Leave leave;
  std::size_t readFirst;
};

const Behaviour kBehaviours[] = {
    {"close at once", Leave::Close, 0},
    {"close after 4 KiB", Leave::Close, 4096},
    {"reset at once", Leave::Reset, 0},
    {"reset after 4 KiB", Leave::Reset, 4096},
    // Stops sending but reads on: the whole answer still comes, then the service closes.
    {"half-close", Leave::HalfClose, 0},
};

// A raw client with a small receive buffer (set before connecting, so the window it offers is
// small from the start).
class LeavingClient {
 public:
  LeavingClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int size = kReceiveBuffer;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~LeavingClient() { close(); }
  LeavingClient(const LeavingClient&) = delete;
  LeavingClient& operator=(const LeavingClient&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The address the service sees, as its log entries name it.
  std::string address() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }

  bool send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = retryOnInterrupt(
          [&] { return ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until it holds `limit` bytes or a whole answer (when `untilComplete`), the service
  // closes, or the time runs out.
  std::string read(std::size_t limit, bool head, bool untilComplete, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[16 * 1024];
    while (received_.size() < limit) {
      if (untilComplete && classify(received_, head).kind == Answer::Kind::Complete) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const std::size_t want = std::min(sizeof buffer, limit - received_.size());
      const ssize_t n = retryOnInterrupt([&] { return ::recv(fd_, buffer, want, 0); });
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

  bool closedByPeer() const { return closedByPeer_; }

  void leave(Leave how) {
    switch (how) {
      case Leave::Close: close(); break;
      case Leave::Reset: {
        // A zero linger time makes close() send a reset instead of the orderly end.
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close();
        break;
      }
      case Leave::HalfClose: ::shutdown(fd_, SHUT_WR); break;
    }
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string received_;
  bool closedByPeer_ = false;
};

struct AnswerKind {
  std::string label;
  std::string request;
  int status;
  bool chunked = false;  // streamed: longer than the service holds back
  bool head = false;
};

// Lines of the service's standard error that are not one dated line each: a stack dump, or
// anything else an operator would have to read as a failure.
std::vector<std::string> undatedLines(const std::string& text) {
  static const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: .*)");
  std::vector<std::string> odd;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!std::regex_match(line, dated)) odd.push_back(line);
  }
  if (start < text.size()) odd.push_back(text.substr(start));
  return odd;
}

std::size_t countLines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The service with every kind of answer planted: a large processed image, a large asset, a list
// page of a couple of thousand rows, and uploads whose result is large.
class Disconnect : public ServiceFixture {
 protected:
  Disconnect() : ServiceFixture("disconnect") {
    writeFile(target_ + "/Large_w", randomBytes("\xff\xd8\xff\xe0", kLargeFile, 1));
    schema_.run(fmt::format(
        "INSERT INTO images (id, owner, title, description, created_at, updated_at, original_name, type) "
        "SELECT 'img' || g, 'owner-1', 'Image number ' || g, 'About image ' || g, now() - g * interval '1 minute', "
        "now(), 'image' || g || '.jpg', 'image/jpeg' FROM generate_series(1, {}) AS g",
        kListRows));
  }

  void start() {
    TavoServer::Options options;
    options.env = serviceEnv();
    server_ = std::make_unique<TavoServer>(options);
    ASSERT_TRUE(server_->listening());
    writeFile(server_->path("assets/large.js"), randomBytes("//", kLargeFile, 2));
  }

  ChildProcess& process() { return server_->process(); }

  std::unique_ptr<TavoServer> server_;
};

// The upload's result carries a long list of errors, so its JSON reply is large as well.
ProcessingBackend::Rule largeResults() {
  return [](const std::string& task) {
    std::string result = R"({"id":")" + taskId(task) + R"(","success":true,"errors":[)";
    for (int i = 0; i < 64; ++i) result += (i == 0 ? "\"" : ",\"") + std::string(4000, 'e') + "\"";
    return std::vector<std::string>{result + "]}"};
  };
}

TEST_F(Disconnect, ClientsLeavingAtAnyPointOfAnyAnswerCostOnlyTheirConnection) {
  ProcessingBackend backend(requiredEnv("TAVO_TEST_REDIS_ADDRESS"), "queue:" + queue_, channel_, largeResults());
  start();
  ASSERT_TRUE(server_);
  const auto image = request("HEAD", "/Large_w");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->status, 200);
  const std::string lastModified = image->header("Last-Modified").value_or("");
  ASSERT_FALSE(lastModified.empty());
  const std::string owner = "X-Auth-Subject: owner-1";

  const std::vector<AnswerKind> kinds = {
      {"headers only: HEAD", requestText("HEAD", "/healthz"), 200, false, true},
      {"headers only: 304", requestText("GET", "/Large_w", {"If-Modified-Since: " + lastModified}), 304},
      {"small body", requestText("GET", "/healthz"), 200},
      {"large image", requestText("GET", "/Large_w"), 200},
      {"large image, one range", requestText("GET", "/Large_w", {"Range: bytes=1000-"}), 206},
      {"large image, two ranges", requestText("GET", "/Large_w", {"Range: bytes=0-99,200000-"}), 206},
      {"large asset", requestText("GET", "/assets/large.js"), 200},
      {"streamed page", requestText("GET", "/me/images/", {owner}), 200, true},
      {"upload reply",
       requestText("POST", "/upload/", {owner, "Content-Type: multipart/form-data; boundary=" + kBoundary},
                   uploadForm()),
       200, true},
  };
  const DescriptorCensus before = takeCensus(process().pid());

  for (const AnswerKind& kind : kinds) {
    for (const Behaviour& behaviour : kBehaviours) {
      const std::string cell = kind.label + ", " + behaviour.label;
      const std::size_t logBefore = process().stderrText().size();
      std::vector<std::unique_ptr<LeavingClient>> clients;
      std::vector<std::string> addresses;
      for (std::size_t i = 0; i < kClientsPerCell; ++i) {
        clients.push_back(std::make_unique<LeavingClient>());
        ASSERT_TRUE(clients.back()->ok()) << cell;
        addresses.push_back(clients.back()->address());
        ASSERT_TRUE(clients.back()->send(kind.request)) << cell;
        if (behaviour.leave == Leave::HalfClose) clients.back()->leave(Leave::HalfClose);
      }
      for (auto& client : clients) {
        if (behaviour.leave == Leave::HalfClose) {
          const Answer answer = classify(client->read(SIZE_MAX, kind.head, false), kind.head);
          EXPECT_EQ(kindName(answer.kind), kindName(Answer::Kind::Complete)) << cell;
          EXPECT_EQ(answer.response.status, kind.status) << cell;
          EXPECT_EQ(answer.response.chunked, kind.chunked) << cell;
          EXPECT_EQ(answer.rest, "") << cell;
          EXPECT_TRUE(client->closedByPeer()) << cell << ": the connection stayed open";
          continue;
        }
        if (behaviour.readFirst > 0) {
          const std::string got = client->read(behaviour.readFirst, kind.head, true);
          EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 " + std::to_string(kind.status))) << cell;
        }
        client->leave(behaviour.leave);
      }
      clients.clear();

      const auto health = request("GET", "/healthz");
      ASSERT_TRUE(health && process().running())
          << cell << ": the service stopped answering; exit status " << process().waitExit(1s).value_or(-1) << "\n"
          << process().stderrText().substr(logBefore);
      EXPECT_EQ(health->body, "OK") << cell;
      DescriptorCensus now;
      EXPECT_TRUE(eventually([&] { return nothingHeld(now = takeCensus(process().pid()), before); }))
          << cell << ": still held\n"
          << now.listing;
      // A client that leaves is no failure of the service: at most one short line each. Lines
      // are counted by the client they name, since a slow build may log an earlier cell's
      // client after that cell was checked.
      const std::string logged = process().stderrText().substr(logBefore);
      std::size_t mostForOne = 0;
      for (const std::string& address : addresses)
        mostForOne = std::max(mostForOne, occurrences(logged, "serving " + address + ":"));
      EXPECT_TRUE(undatedLines(logged).empty() && mostForOne <= 1)
          << cell << ": " << countLines(logged) << " lines, " << undatedLines(logged).size()
          << " of them no entry, at most " << mostForOne << " for one client\n"
          << logged.substr(0, 2000);
    }
  }
  EXPECT_FALSE(backend.failed());
}

// ---------------------------------------------------------------------------------------------
// Out of descriptors

std::size_t acceptErrorLines(const std::string& log) {
  const std::string entry = "http: accept error";
  std::size_t n = 0;
  for (std::size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) ++n;
  return n;
}

// The service may hold few descriptors; more clients than that wait in the listen queue, and
// every accept fails until some go. The failures are retried after a pause that grows to a
// second, logged once a second at most, and serving resumes once descriptors are free again.
TEST(DisconnectAtTheDescriptorLimit, AcceptFailuresBackOffAndAreLoggedOnceASecond) {
#ifdef TAVO_UNDER_UBSAN
  // UBSan checks a virtual call's object, the first time it meets its type, by writing it to a
  // pipe. At the limit no pipe can be made, the check reports a false "invalid vptr" wherever the
  // service first compares an error category there (a client's EOF, an accept's failure), and
  // such a report cannot be suppressed. The release and TSan builds run this test.
  GTEST_SKIP() << "UBSan's vptr check needs a free descriptor";
#endif
  constexpr rlim_t kLimit = 128;
  TavoServer::Options options;
  options.openFileLimit = kLimit;
  TavoServer server(options);
  ASSERT_TRUE(server.listening());

  // Twice what the service may hold: the kernel completes these handshakes in the listen queue.
  std::vector<std::unique_ptr<Connection>> held;
  for (rlim_t i = 0; i < 2 * kLimit; ++i) {
    held.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(held.back()->ok()) << "connection " << i;
  }
  ASSERT_TRUE(eventually([&] { return acceptErrorLines(server.process().stderrText()) > 0; }))
      << server.process().stderrText();
  const auto firstFailure = std::chrono::steady_clock::now();
  // Doubling from 5 ms, the pause reaches its longest after about 1.3 s of failures in a row.
  EXPECT_TRUE(eventually([&] {
    return server.process().stderrText().find("retrying in 1000 ms") != std::string::npos;
  })) << server.process().stderrText();
  std::this_thread::sleep_for(2s);
  const std::string log = server.process().stderrText();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstFailure).count();
  // One line at the first failure and at most one a second after it.
  EXPECT_LE(static_cast<double>(acceptErrorLines(log)), seconds + 2) << "over " << seconds << " s:\n"
                                                                     << log.substr(0, 4000);
  EXPECT_TRUE(server.process().running());

  held.clear();
  EXPECT_TRUE(eventually(
      [] {
        const auto health = request("GET", "/healthz", {}, {}, 8080);
        return health && health->body == "OK";
      },
      20s))
      << server.process().stderrText().substr(log.size());
  DescriptorCensus now;
  EXPECT_TRUE(eventually([&] { return (now = takeCensus(server.process().pid())).clients == 0; })) << "still held\n"
                                                                                                   << now.listing;
}

}  // namespace
}  // namespace tavo::test
