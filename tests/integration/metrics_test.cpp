// The scrape endpoint of the real binary, over raw sockets, with a real PostgreSQL and Redis: a
// known load adds up exactly in every figure, scrapes taken while it runs parse and never go
// back, the listener is off when unset and refuses to start on a malformed address, and hostile
// scrapers get their answers without reaching the service or disturbing what it counts.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/answers.hpp"
#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int kMetricsPort = 9464;
const std::string kMetricsAddress = "127.0.0.1:" + std::to_string(kMetricsPort);

// One scrape on a connection of its own, read strictly; fails the test when it does not parse.
Exposition scrape() {
  auto response = request("GET", "/metrics", {}, {}, kMetricsPort);
  if (!response) {
    ADD_FAILURE() << "no answer from the metrics listener";
    return {};
  }
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto read = parseExposition(response->body);
  EXPECT_EQ(read.error, "") << response->body;
  return read.exposition;
}

// Every sample the scrape holds, by name and labels, for comparing two scrapes.
std::map<std::pair<std::string, MetricLabels>, double> samples(const Exposition& e) {
  std::map<std::pair<std::string, MetricLabels>, double> all;
  for (const auto& family : e.families)
    for (const auto& s : family.samples) all[{s.name, s.labels}] = s.value;
  return all;
}

// What every counter of `after` minus its value in `before` is; gauges are left out.
std::map<std::pair<std::string, MetricLabels>, double> counterDeltas(const Exposition& before,
                                                                     const Exposition& after) {
  const auto was = samples(before);
  std::map<std::pair<std::string, MetricLabels>, double> deltas;
  for (const auto& family : after.families) {
    if (family.type == "gauge") continue;
    for (const auto& s : family.samples) {
      auto it = was.find({s.name, s.labels});
      const double d = s.value - (it == was.end() ? 0 : it->second);
      if (d != 0) deltas[{s.name, s.labels}] = d;
    }
  }
  return deltas;
}

// The bytes on a new connection to the metrics listener, read until it closes.
Answer fetchScrape(const std::string& bytes) {
  Connection connection(kMetricsPort);
  if (!connection.ok()) return {};
  connection.send(bytes);
  return classify(connection.readAll(10s));
}

// Once the start-up probe's connection (the one that told the test the service listens) has been
// accepted and closed, figures move only with what the test sends.
bool settled() {
  return eventually([] {
    const Exposition e = scrape();
    return e.value("tavo_http_connections_total") == 1 && e.value("tavo_http_connections_open") == 0;
  });
}

bool connectable(int port) {
  Connection probe(port);
  return probe.ok();
}

class MetricsTest : public UploadFixture {
 protected:
  MetricsTest() : UploadFixture("metrics", {{"TAVO_METRICS_ADDRESS", kMetricsAddress}}) {}
};

// The load: each row a request on a fresh connection that asks to close, so the bytes read up to
// the close are every byte the service sent for it.
struct Load {
  std::string method, target;
  std::string route;   // the label it must count under
  std::string status;  // empty: aborted
  int times = 1;
};

TEST_F(MetricsTest, AKnownLoadAddsUpExactly) {
  ProcessingBackend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
  TavoServer server = start();
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(settled());
  const Exposition before = scrape();

  const std::vector<Load> load = {
      {"GET", "/healthz", "/healthz", "200", 4},
      {"HEAD", "/healthz", "/healthz", "200", 1},
      {"GET", "/", "/", "302", 2},
      {"GET", "/nope", "/", "404", 3},
      {"GET", "/metrics", "/", "404", 1},  // the scrape is not reachable through the service's port
      {"GET", "/assets/app.css", "/assets/", "200", 1},
      {"GET", "/assets/missing.css", "/assets/", "404", 2},
      {"GET", "/upload", "none", "301", 2},
      {"GET", "/a/../healthz", "none", "301", 1},
      {"OPTIONS", "*", "none", "400", 1},
      {"GET", "/i/unknown", "/i/", "404", 2},
      {"GET", "/a/unknown", "/a/", "404", 1},
      {"GET", "/me/images/", "/me/images/", "200", 3},
      {"GET", "/upload/", "/upload/", "200", 1},
  };
  std::map<std::pair<std::string, std::string>, double> requests;  // route, status
  std::map<std::string, double> bytes, aborted;
  int connections = 0;
  for (const Load& row : load) {
    for (int i = 0; i < row.times; ++i) {
      const Answer answer = fetchAnswer(closingRequest(row.method, row.target), 10s);
      ++connections;
      ASSERT_EQ(answer.kind, Answer::Kind::Complete) << row.method << " " << row.target << ": " << answer.raw;
      ASSERT_EQ(std::to_string(answer.response.status), row.status) << row.method << " " << row.target;
      requests[{row.route, row.status}] += 1;
      bytes[row.route] += static_cast<double>(answer.raw.size());
    }
  }

  // Uploads, one at a time: while each waits, a scrape sees it waiting on its subscription; a
  // result for another upload comes first, so each reads two results and matches one.
  constexpr int kUploads = 3;
  for (int i = 0; i < kUploads; ++i) {
    Connection client;
    ASSERT_TRUE(client.ok());
    client.send(uploadRequest(pngLetters(1500, static_cast<unsigned>(i))));
    ++connections;
    ASSERT_TRUE(backend.waitForTasks(static_cast<std::size_t>(i + 1)));
    // The connections before it may take a moment to finish closing on the service's side.
    ASSERT_TRUE(eventually([] { return scrape().value("tavo_http_connections_open") == 1; })) << i;
    const Exposition during = scrape();
    EXPECT_EQ(during.value("tavo_uploads_waiting"), 1) << i;
    // The upload's subscription and the pool connection that pushed its task.
    EXPECT_EQ(during.value("tavo_redis_connections"), 2) << i;
    EXPECT_EQ(during.value("tavo_upload_results_received_total") - before.value("tavo_upload_results_received_total"),
              2 * i);
    const std::string id = taskId(backend.tasks().back());
    redis_.publish(channel_, R"({"id":"someone-else","success":true,"errors":[]})");
    redis_.publish(channel_, successReply(id));
    const std::string raw = client.readAll(10s);
    const Answer answer = classify(raw);
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << raw;
    EXPECT_EQ(answer.response.body, successReply(id));
    requests[{"/upload/", "200"}] += 1;
    bytes["/upload/"] += static_cast<double>(raw.size());
  }

  // An abort: the album statement fails once its table is gone, and the page throws.
  ASSERT_EQ(schema_.run("ALTER TABLE album_images RENAME TO album_images_gone; "
                        "ALTER TABLE albums RENAME TO albums_gone"),
            std::nullopt);
  const Answer abort = fetchAnswer(closingRequest("GET", "/a/whatever"));
  ++connections;
  EXPECT_EQ(abort.kind, Answer::Kind::Nothing) << abort.raw;
  aborted["/a/"] += 1;
  bytes["/a/"] += static_cast<double>(abort.raw.size());

  ASSERT_TRUE(eventually([] {
    const Exposition e = scrape();
    return e.value("tavo_http_connections_open") == 0 && e.value("tavo_uploads_waiting") == 0 &&
           e.value("tavo_redis_connections") == 1;
  })) << "connections left open";
  const Exposition after = scrape();
  const auto deltas = counterDeltas(before, after);

  // Every counter that moved, and nothing else.
  std::map<std::pair<std::string, MetricLabels>, double> expected;
  for (const auto& [key, n] : requests)
    expected[{"tavo_http_requests_total", {{"route", key.first}, {"status", key.second}}}] = n;
  for (const auto& [route, n] : bytes)
    if (n > 0) expected[{"tavo_http_response_bytes_total", {{"route", route}}}] = n;
  for (const auto& [route, n] : aborted) expected[{"tavo_http_aborted_requests_total", {{"route", route}}}] = n;
  expected[{"tavo_http_connections_total", {}}] = connections;
  expected[{"tavo_upload_results_received_total", {}}] = 2 * kUploads;
  expected[{"tavo_upload_results_matched_total", {}}] = kUploads;
  // Pages that render a template: the list and the upload page.
  const double renders = 3 + 1;
  std::map<std::pair<std::string, MetricLabels>, double> rest;
  for (const auto& [key, d] : deltas) {
    if (key.first.starts_with("tavo_http_request_duration_seconds") || key.first.starts_with("tavo_template_cache") ||
        key.first.starts_with("tavo_database_"))
      continue;
    rest[key] = d;
  }
  EXPECT_EQ(rest, expected);

  // Latency: one observation per answered request of each route, none for the abort.
  std::map<std::string, double> answered;
  for (const auto& [key, n] : requests) answered[key.first] += n;
  for (const auto& [route, n] : answered) {
    EXPECT_EQ(after.value("tavo_http_request_duration_seconds_count", {{"route", route}}) -
                  before.value("tavo_http_request_duration_seconds_count", {{"route", route}}),
              n)
        << route;
    EXPECT_GT(after.value("tavo_http_request_duration_seconds_sum", {{"route", route}}), 0) << route;
  }
  EXPECT_EQ(after.value("tavo_http_request_duration_seconds_count", {{"route", "/a/"}}) -
                before.value("tavo_http_request_duration_seconds_count", {{"route", "/a/"}}),
            1);  // the 404 only
  // Uploads waited for a result the test published after a scrape: none was over in 0.5 ms, so
  // only the upload page can be in the first bucket.
  EXPECT_LE(after.value("tavo_http_request_duration_seconds_bucket", {{"route", "/upload/"}, {"le", "0.0005"}}) -
                before.value("tavo_http_request_duration_seconds_bucket", {{"route", "/upload/"}, {"le", "0.0005"}}),
            1);

  const double hits = after.value("tavo_template_cache_hits_total") - before.value("tavo_template_cache_hits_total");
  const double reloads =
      after.value("tavo_template_cache_reloads_total") - before.value("tavo_template_cache_reloads_total");
  EXPECT_EQ(hits + reloads, renders);
  EXPECT_GE(reloads, 1);

  // The database: statements one at a time never wait, and the pool keeps what it opened.
  EXPECT_EQ(after.value("tavo_database_waits_total"), 0);
  EXPECT_GE(after.value("tavo_database_connects_total"), 1);
  EXPECT_EQ(after.value("tavo_database_connections_open"), after.value("tavo_database_connections_idle"));
  EXPECT_GE(after.value("tavo_database_connections_idle"), 1);
  EXPECT_LE(after.value("tavo_database_connections_idle"), 2);

  // Every family is there with its type.
  const std::map<std::string, std::string> families = {
      {"tavo_http_requests_total", "counter"},
      {"tavo_http_request_duration_seconds", "histogram"},
      {"tavo_http_response_bytes_total", "counter"},
      {"tavo_http_aborted_requests_total", "counter"},
      {"tavo_http_connections_open", "gauge"},
      {"tavo_http_connections_total", "counter"},
      {"tavo_uploads_waiting", "gauge"},
      {"tavo_upload_results_received_total", "counter"},
      {"tavo_upload_results_matched_total", "counter"},
      {"tavo_redis_connections", "gauge"},
      {"tavo_template_cache_hits_total", "counter"},
      {"tavo_template_cache_reloads_total", "counter"},
      {"tavo_database_connections_open", "gauge"},
      {"tavo_database_connections_idle", "gauge"},
      {"tavo_database_waits_total", "counter"},
      {"tavo_database_connects_total", "counter"},
  };
  std::map<std::string, std::string> seen;
  for (const auto& family : after.families) seen[family.name] = family.type;
  EXPECT_EQ(seen, families);
  // The route label holds patterns only, whatever paths were asked for.
  for (const auto& s : after.family("tavo_http_requests_total")->samples)
    EXPECT_THAT((std::vector<std::string>{"/upload/", "/i/", "/a/", "/me/images/", "/assets/", "/", "/healthz", "none"}),
                ::testing::Contains(s.labels.at("route")));
}

// Scrapes while clients on every loop keep requests coming: each parses, no counter ever goes
// back, and once the clients are done the sums are exact.
TEST_F(MetricsTest, ScrapesDuringLoadNeverGoBackAndEndExact) {
  TavoServer server = start();
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(settled());
  const Exposition before = scrape();
  constexpr int kClients = 6;
  constexpr int kRequests = 150;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::map<std::pair<std::string, MetricLabels>, double>> seen;
  std::thread scraper([&] {
    while (!done.load()) {
      seen.push_back(samples(scrape()));
      std::this_thread::sleep_for(2ms);
    }
  });
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Connection connection;  // keep-alive: one connection, many requests
        for (int i = 0; i < kRequests; ++i) {
          connection.send((c + i) % 2 == 0 ? "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
                                           : "GET /assets/nothing HTTP/1.1\r\nHost: t\r\n\r\n");
          auto response = connection.read();
          if (!response || (response->status != 200 && response->status != 404)) ++failures;
        }
      });
    }
  }
  done = true;
  scraper.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i)
    for (const auto& [key, value] : seen[i - 1]) {
      if (!key.first.ends_with("_total") && !key.first.ends_with("_bucket") && !key.first.ends_with("_count")) continue;
      auto now = seen[i].find(key);
      const double later = now == seen[i].end() ? 0 : now->second;
      EXPECT_GE(later, value) << key.first << " went back between scrapes " << i - 1 << " and " << i;
    }

  ASSERT_TRUE(eventually([] { return scrape().value("tavo_http_connections_open") == 0; }));
  const auto deltas = counterDeltas(before, scrape());
  const double each = kClients * kRequests / 2.0;
  EXPECT_EQ(deltas.at({"tavo_http_requests_total", {{"route", "/healthz"}, {"status", "200"}}}), each);
  EXPECT_EQ(deltas.at({"tavo_http_requests_total", {{"route", "/assets/"}, {"status", "404"}}}), each);
  EXPECT_EQ(deltas.at({"tavo_http_connections_total", {}}), kClients);
  EXPECT_EQ(deltas.at({"tavo_http_request_duration_seconds_count", {{"route", "/healthz"}}}), each);
}

TEST(Metrics, TheListenerIsOffWhenUnsetOrEmpty) {
  PortLock hold;  // one turn on the port for every start here
  for (const bool empty : {false, true}) {
    TavoServer::Options options;
    if (empty)
      options.env["TAVO_METRICS_ADDRESS"] = "";
    else
      options.unset = {"TAVO_METRICS_ADDRESS"};
    TavoServer server(options);
    ASSERT_TRUE(server.listening()) << empty;
    EXPECT_FALSE(connectable(kMetricsPort)) << empty;
    auto response = request("GET", "/metrics");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(server.process().stderrText(), "");
  }
}

TEST(Metrics, AMalformedOrTakenAddressStopsTheStart) {
  struct Case {
    std::string address;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"9464", "no port"},
      {"localhost:9464", "not an IP address"},
      {"127.0.0.1:", "the port is not a number"},
      {"127.0.0.1:0", "between 1 and 65535"},
      {"127.0.0.1:70000", "between 1 and 65535"},
      {"::1:9464", "an IPv6 address must be in brackets"},
      {"[127.0.0.1]:9464", "brackets hold IPv6 only"},
      {"127.0.0.1:9464 ", "the port is not a number"},
      {"192.0.2.1:9464", "metrics: listen tcp 192.0.2.1:9464: Cannot assign requested address"},
  };
  PortLock hold;  // one turn on the port for every start here
  for (const Case& c : cases) {
    TavoServer::Options options;
    options.env["TAVO_METRICS_ADDRESS"] = c.address;
    options.waitUntilListening = false;
    TavoServer server(options);
    EXPECT_EQ(server.process().waitExit(10s), 2) << c.address;
    const std::string err = server.process().stderrText();
    EXPECT_THAT(err, HasSubstr("tavo: fatal: ")) << c.address;
    EXPECT_THAT(err, HasSubstr(c.message)) << c.address << ": " << err;
    EXPECT_THAT(err, HasSubstr("the service did not start")) << c.address;
    EXPECT_FALSE(connectable(8080)) << c.address;
  }

  // A port someone else holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // Past connections' TIME_WAIT on the port must not stop the bind; a listener still does.
  const int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kMetricsPort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  TavoServer::Options options;
  options.env["TAVO_METRICS_ADDRESS"] = kMetricsAddress;
  options.waitUntilListening = false;
  TavoServer server(options);
  EXPECT_EQ(server.process().waitExit(10s), 2);
  EXPECT_THAT(server.process().stderrText(), HasSubstr("metrics: listen tcp 127.0.0.1:9464: Address already in use"));
  EXPECT_FALSE(connectable(8080));
  ::close(holder);
}

// Scrapers that do not play by the rules: other methods and paths, malformed requests, clients
// that stall at any byte or leave mid-answer. Each gets its answer (or nothing, having left),
// other scrapes go on meanwhile, and none of it reaches the service's routes or its figures.
TEST(Metrics, HostileScrapesGetTheirAnswersAndDisturbNothing) {
  TavoServer::Options options;
  options.env["TAVO_METRICS_ADDRESS"] = kMetricsAddress;
  TavoServer server(options);
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(settled());
  const Exposition before = scrape();

  struct Case {
    std::string request;
    int status;
    std::string body;  // a part of it; empty: not checked
  };
  const std::vector<Case> cases = {
      {closingRequest("POST", "/metrics", {}, "x=1"), 405, "405 method not allowed"},
      {closingRequest("PUT", "/metrics"), 405, ""},
      {closingRequest("DELETE", "/metrics"), 405, ""},
      {closingRequest("GET", "/"), 404, "404 page not found"},
      {closingRequest("GET", "/healthz"), 404, ""},
      {closingRequest("GET", "/upload/"), 404, ""},
      {closingRequest("GET", "/me/images/"), 404, ""},
      {closingRequest("GET", "/metrics/"), 404, ""},
      {closingRequest("GET", "/metrics.txt"), 404, ""},
      {closingRequest("GET", "/metrics?format=json"), 200, "# TYPE tavo_http_requests_total counter"},
      {"GARBAGE\r\n\r\n", 400, ""},
      {"GET /metrics HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    const Answer answer = fetchScrape(c.request);
    ASSERT_EQ(answer.kind, Answer::Kind::Complete) << c.request << ": " << answer.raw;
    EXPECT_EQ(answer.response.status, c.status) << c.request;
    if (!c.body.empty()) {
      EXPECT_THAT(answer.response.body, HasSubstr(c.body)) << c.request;
    }
    if (c.status == 405) {
      EXPECT_EQ(answer.response.header("Allow"), "GET, HEAD");
    }
  }

  // HEAD: the header GET would have, no body; then GET on the same connection.
  {
    Connection keep(kMetricsPort);
    keep.send("HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    auto head = keep.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    ASSERT_TRUE(head->header("Content-Length"));
    keep.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    auto get = keep.read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(parseExposition(get->body).error, "");
  }

  // Clients that stall at every byte of a request keep their connections; scrapes go on past
  // them, and each stalled request, finished at last, is answered.
  const std::string whole = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> stalled;
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    stalled.push_back(std::make_unique<Connection>(kMetricsPort));
    ASSERT_TRUE(stalled.back()->ok());
    if (cut > 0) stalled.back()->send(whole.substr(0, cut));
  }
  EXPECT_EQ(scrape().value("tavo_http_connections_open"), 0);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    stalled[cut]->send(whole.substr(cut));
    auto response = stalled[cut]->read();
    ASSERT_TRUE(response) << cut;
    EXPECT_EQ(response->status, 200) << cut;
  }
  stalled.clear();

  // Clients that ask and leave without reading, some resetting the connection.
  for (int i = 0; i < 20; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kMetricsPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const std::string asks = whole + whole + whole;
    ASSERT_EQ(::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asks.size()));
    if (i % 2 == 0) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }

  // None of that was the service's: its figures are those of the start.
  const Exposition after = scrape();
  EXPECT_TRUE(counterDeltas(before, after).empty());
  EXPECT_EQ(after.value("tavo_http_connections_open"), 0);
  EXPECT_TRUE(server.process().running());
  auto health = request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK");
}

}  // namespace
}  // namespace tavo::test
