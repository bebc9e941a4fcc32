// The registry and its exposition: exact text for each type, escaping, histogram buckets, faulty
// definitions, sums over threads (more than the registry has slots for), the scrape endpoint's
// answers, its address setting, and the per-route HTTP figures over the real response writer.

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/http_metrics.hpp"
#include "metrics/registry.hpp"
#include "support/exposition.hpp"
#include "support/memory_request.hpp"
#include "support/recorder.hpp"

namespace tavo::metrics {
namespace {

using ::testing::HasSubstr;

// Both escapers double a backslash and turn a line feed into a backslash and an n. They part ways
// on the double quote, which ends a label value in the exposition format but means nothing in help
// text. Tabs, carriage returns and UTF-8 bytes pass through unchanged.
TEST(Exposition, EscapesLabelValuesAndHelpAsTheFormatSays) {
  struct Case {
    std::string in, label, help;
  };
  // Each row holds the input, then the expected label form, then the expected help form. The row a
  // "quote" is where the two differ: the label gains backslashes and the help stays as it was.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {R"(a "quote")", R"(a \"quote\")", R"(a "quote")"},
      {"line\nfeed", R"(line\nfeed)", R"(line\nfeed)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\")"
                             R"(\n)"},
      {"tab\tand cr\r stay", "tab\tand cr\r stay", "tab\tand cr\r stay"},
      {"ünïcödé {}=,", "ünïcödé {}=,", "ünïcödé {}=,"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(escapeHelp(c.in), c.help) << c.in;
  }
}

TEST(Exposition, WritesEachTypeExactly) {
  // Two slots are enough here, because one thread does all the adding.
  Registry registry(2);
  const auto requests = registry.family({.name = "t_requests_total",
                                         .help = "Requests \\ with\nlines.",
                                         .type = Type::counter,
                                         .labels = {"route", "status"}});
  const auto open = registry.family({.name = "t_open", .help = "Open.", .type = Type::gauge});
  // Bounds and observations are in raw units and are divided by scale when written, so the bound
  // 1'000'000 with a scale of 1e9 appears as le="0.001".
  const auto latency = registry.family({.name = "t_latency_seconds",
                                        .help = "Latency.",
                                        .type = Type::histogram,
                                        .labels = {"route"},
                                        .bounds = {1'000'000, 5'000'000, 10'000'000},
                                        .scale = 1e9});
  const auto sampled = registry.family({.name = "t_sampled", .help = "Sampled.", .type = Type::gauge});
  Counter home = registry.counter(requests, {"/", "200"});
  // The value holds a quote, a backslash and a line feed, so the scrape has to escape all three
  // within one label.
  Counter odd = registry.counter(requests, {"/a\"b\\c\nd", "404"});
  Gauge gauge = registry.gauge(open);
  Histogram histogram = registry.histogram(latency, {"/"});
  // This series has no handle to add to: its value comes from the callable, which returns -7.
  registry.sampled(sampled, {}, [] { return std::int64_t{-7}; });
  ASSERT_TRUE(registry.seal());

  // Counting starts after seal(). The counter for "/" gets 1 from the default step and then 2,
  // which gives the 3 in the text below.
  home.add();
  home.add(2);
  odd.add();
  gauge.add(2);
  // A gauge may fall below zero: 2 - 5 leaves -3.
  gauge.add(-5);
  // On a bound goes into that bucket; above the last, into +Inf only.
  for (std::uint64_t v : {0ull, 1'000'000ull, 1'000'001ull, 5'000'000ull, 9'999'999ull, 10'000'000ull, 10'000'001ull})
    histogram.observe(v);

  // Families come out in the order of definition, and series in the order in which they were added
  // to their family. Buckets are cumulative: of the seven values, two are at most 1'000'000, four
  // at most 5'000'000, six at most 10'000'000, and +Inf holds all seven. The sum is 37'000'001 raw
  // units, written as 0.037000001 after the scale.
  EXPECT_EQ(registry.scrape(),
            "# HELP t_requests_total Requests \\\\ with\\nlines.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/\",status=\"200\"} 3\n"
            "t_requests_total{route=\"/a\\\"b\\\\c\\nd\",status=\"404\"} 1\n"
            "# HELP t_open Open.\n"
            "# TYPE t_open gauge\n"
            "t_open -3\n"
            "# HELP t_latency_seconds Latency.\n"
            "# TYPE t_latency_seconds histogram\n"
            "t_latency_seconds_bucket{route=\"/\",le=\"0.001\"} 2\n"
            "t_latency_seconds_bucket{route=\"/\",le=\"0.005\"} 4\n"
            "t_latency_seconds_bucket{route=\"/\",le=\"0.01\"} 6\n"
            "t_latency_seconds_bucket{route=\"/\",le=\"+Inf\"} 7\n"
            "t_latency_seconds_sum{route=\"/\"} 0.037000001\n"
            "t_latency_seconds_count{route=\"/\"} 7\n"
            "# HELP t_sampled Sampled.\n"
            "# TYPE t_sampled gauge\n"
            "t_sampled -7\n");
  // Reading the text back shows that escaping loses nothing: the parser must return the label
  // value and the help with their original quote, backslashes and line feeds.
  const auto read = test::parseExposition(registry.scrape());
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.exposition.value("t_requests_total", {{"route", "/a\"b\\c\nd"}, {"status", "404"}}), 1);
  EXPECT_EQ(read.exposition.family("t_requests_total")->help, "Requests \\ with\nlines.");
}

// Sparse applies to a whole family and is decided series by series at the scrape. HELP and TYPE
// lines are written even when no series follows them.
TEST(Exposition, SparseFamiliesLeaveOutWhatIsStillZeroAndEmptyFamiliesKeepTheirHeader) {
  Registry registry(1);
  const auto sparse = registry.family(
      {.name = "t_hits_total", .help = "Hits.", .type = Type::counter, .labels = {"code"}, .sparse = true});
  const auto dense = registry.family({.name = "t_misses_total", .help = "Misses.", .type = Type::counter});
  // With no observations, a sparse histogram leaves out its buckets, sum and count together, so
  // only its header is expected.
  const auto hist = registry.family(
      {.name = "t_size", .help = "Size.", .type = Type::histogram, .bounds = {10}, .sparse = true});
  // No series is ever added to this family, which differs from a sparse one whose series are all
  // zero, yet the output has the same shape.
  registry.family({.name = "t_nothing", .help = "Nothing.", .type = Type::gauge});
  Counter a = registry.counter(sparse, {"a"});
  // Dropping the returned handle does not remove the series. It stays registered at zero, and it
  // is missing from the scrape because the family is sparse; the dense counter on the next line is
  // written as 0.
  registry.counter(sparse, {"b"});
  registry.counter(dense);
  registry.histogram(hist);
  ASSERT_TRUE(registry.seal());
  a.add();
  EXPECT_EQ(registry.scrape(),
            "# HELP t_hits_total Hits.\n# TYPE t_hits_total counter\nt_hits_total{code=\"a\"} 1\n"
            "# HELP t_misses_total Misses.\n# TYPE t_misses_total counter\nt_misses_total 0\n"
            "# HELP t_size Size.\n# TYPE t_size histogram\n"
            "# HELP t_nothing Nothing.\n# TYPE t_nothing gauge\n");
  EXPECT_EQ(test::parseExposition(registry.scrape()).error, "");
}

// A bad definition does not fail where it is made: family() and the series calls return as usual,
// and the error is reported by seal(). Callers can therefore define everything first and check
// once.
TEST(Registry, RefusesDefinitionsThatBreakTheFormat) {
  struct Case {
    const char* label;
    std::function<void(Registry&)> define;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty name", [](Registry& r) { r.family({.name = "", .help = "x", .type = Type::gauge}); }, "malformed name"},
      {"digit first", [](Registry& r) { r.family({.name = "1x", .help = "x", .type = Type::gauge}); },
       "malformed name"},
      {"dash", [](Registry& r) { r.family({.name = "a-b", .help = "x", .type = Type::gauge}); }, "malformed name"},
      {"counter without _total", [](Registry& r) { r.family({.name = "a", .help = "x", .type = Type::counter}); },
       "does not end in _total"},
      {"twice",
       [](Registry& r) {
         r.family({.name = "a", .help = "x", .type = Type::gauge});
         // The help text differs from the first definition, so it is the name alone that makes the
         // two collide.
         r.family({.name = "a", .help = "y", .type = Type::gauge});
       },
       "defined twice"},
      {"label with colon",
       [](Registry& r) { r.family({.name = "a", .help = "x", .type = Type::gauge, .labels = {"a:b"}}); },
       "malformed label name"},
      {"reserved label",
       [](Registry& r) { r.family({.name = "a", .help = "x", .type = Type::gauge, .labels = {"__x"}}); },
       "malformed label name"},
      {"repeated label",
       [](Registry& r) { r.family({.name = "a", .help = "x", .type = Type::gauge, .labels = {"k", "k"}}); },
       "given twice"},
      {"le on a histogram",
       [](Registry& r) {
         // Histograms write their bucket bounds under the label le, so a family label of that name
         // would appear twice on a bucket line.
         r.family({.name = "a", .help = "x", .type = Type::histogram, .labels = {"le"}, .bounds = {1}});
       },
       "has a label \"le\""},
      {"no buckets", [](Registry& r) { r.family({.name = "a", .help = "x", .type = Type::histogram}); },
       "has no buckets"},
      {"buckets out of order",
       [](Registry& r) { r.family({.name = "a", .help = "x", .type = Type::histogram, .bounds = {2, 2}}); },
       "out of order"},
      {"too few label values",
       [](Registry& r) { r.gauge(r.family({.name = "a", .help = "x", .type = Type::gauge, .labels = {"k"}})); },
       "0 label values for the 1 labels"},
      {"series twice",
       [](Registry& r) {
         // One family may hold many series, but each needs label values of its own. The second
         // gauge with the value "v" would write the same line twice.
         auto f = r.family({.name = "a", .help = "x", .type = Type::gauge, .labels = {"k"}});
         r.gauge(f, {"v"});
         r.gauge(f, {"v"});
       },
       "defined twice"},
      {"wrong type",
       [](Registry& r) { r.counter(r.family({.name = "a", .help = "x", .type = Type::gauge})); },
       "a counter series of the gauge a"},
      {"sampled histogram",
       [](Registry& r) {
         r.sampled(r.family({.name = "a", .help = "x", .type = Type::histogram, .bounds = {1}}), {}, [] { return 0; });
       },
       "sampled series of the histogram"},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case keeps an error from one definition out of the next.
    Registry registry(1);
    c.define(registry);
    auto sealed = registry.seal();
    // This has to be an ASSERT, since error() is read on the next line and exists only when
    // sealing failed.
    ASSERT_FALSE(sealed) << c.label;
    EXPECT_THAT(sealed.error().message, HasSubstr(c.message)) << c.label;
  }
  // An empty registry seals without error. Definitions made after that are refused: the handle
  // they give is inert, and a second seal() reports the failure even though the first one
  // succeeded.
  Registry late(1);
  ASSERT_TRUE(late.seal());
  Counter none = late.counter(late.family({.name = "late_total", .help = "x", .type = Type::counter}));
  none.add();  // counts nothing, and does not crash
  EXPECT_FALSE(late.seal());
}

// More threads than slots: the extra ones share one slot, and the sums are still exact. The
// gauge goes up on one set of threads and down on another.
TEST(Registry, SumsEveryThreadsCountsExactlyWithMoreThreadsThanSlots) {
  // The number of threads must stay even, so that as many raise the gauge as lower it, and above
  // the two slots given to the registry, so that some threads have to share.
  constexpr int kThreads = 6;
  constexpr int kAdds = 20000;
  Registry registry(2);
  const auto total = registry.family({.name = "t_total", .help = "x", .type = Type::counter});
  const auto level = registry.family({.name = "t_level", .help = "x", .type = Type::gauge});
  const auto sizes = registry.family({.name = "t_sizes", .help = "x", .type = Type::histogram, .bounds = {1, 2}});
  Counter counter = registry.counter(total);
  Gauge gauge = registry.gauge(level);
  Histogram histogram = registry.histogram(sizes);
  ASSERT_TRUE(registry.seal());

  // Atomic because the scraper thread reads it while the main thread writes it.
  std::atomic<bool> stop{false};
  // A failed ASSERT in here returns from the lambda and ends the scraping; the main thread still
  // joins the scraper as usual.
  std::thread scraper([&] {
    // Scrapes race with the additions: each must still parse, and the histogram's count must
    // equal its +Inf bucket.
    while (!stop.load()) {
      auto read = test::parseExposition(registry.scrape());
      ASSERT_EQ(read.error, "");
    }
  });
  {
    // The jthreads join at the end of this block, so all additions are finished before the scraper
    // is told to stop. Scrapes can thus overlap the additions for as long as these run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, because the loop changes it while earlier threads are still
      // reading their own number.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kAdds; ++i) {
          counter.add();
          gauge.add(t % 2 == 0 ? 1 : -1);
          histogram.observe(static_cast<std::uint64_t>(i % 3));
        }
      });
    }
  }
  stop = true;
  scraper.join();
  // With the adders and the scraper joined, nothing races with this scrape, so its totals can be
  // compared exactly.
  auto read = test::parseExposition(registry.scrape());
  ASSERT_EQ(read.error, "");
  const auto& e = read.exposition;
  EXPECT_EQ(e.value("t_total"), kThreads * kAdds);
  // Three threads add 1 and three subtract 1, 20000 times each, which cancels out only if no
  // update is lost.
  EXPECT_EQ(e.value("t_level"), 0);
  EXPECT_EQ(e.value("t_sizes_count"), kThreads * kAdds);
  // Each thread observes 0, 1, 2 in turn. 20000 holds 6666 full rounds worth 3 each, and the two
  // left over are 0 and 1, so a thread contributes 19998 + 1 = 19999 and six of them 119994.
  EXPECT_EQ(e.value("t_sizes_sum"), kThreads * (kAdds / 3 * 3 + (kAdds % 3 == 2 ? 1 : 0)));
  // The values 0 and 1 fall at or below the bound 1: two in each of the 6666 rounds plus both left
  // over make 13334 a thread, or 80004 in all.
  EXPECT_EQ(e.value("t_sizes_bucket", {{"le", "1"}}), kThreads * (2 * (kAdds / 3) + std::min(kAdds % 3, 2)));
}

TEST(Registry, ADisabledOneCountsNothing) {
  // The second argument turns counting off. Definitions, seal() and scrape() work as before, so
  // the series is still written, but stays at 0 after add(5).
  Registry registry(1, false);
  Counter counter = registry.counter(registry.family({.name = "t_total", .help = "x", .type = Type::counter}));
  ASSERT_TRUE(registry.seal());
  counter.add(5);
  EXPECT_EQ(registry.scrape(), "# HELP t_total x\n# TYPE t_total counter\nt_total 0\n");
  // Default handles count nothing either.
  Counter().add();
  Gauge().add(1);
  Histogram().observe(1);
}

TEST(Endpoint, ReadsAddressesAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    std::string endpoint;  // empty: refused
    // Part of the expected message, left empty for the addresses that are accepted.
    std::string why = "";
  };
  // The ports 1 and 65535 are the ends of the accepted range, and 0 and 65536 lie just outside it.
  // A longer number such as 123456 gets the "not a number" message instead of the range one.
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"[::1]:9464", "[::1]:9464"},
      {"[::]:65535", "[::]:65535"},
      {"", "", "empty"},
      {"9464", "", "no port"},
      {":9464", "", "no address"},
      {"127.0.0.1:", "", "not a number"},
      {"127.0.0.1:0", "", "between 1 and 65535"},
      {"127.0.0.1:65536", "", "between 1 and 65535"},
      {"127.0.0.1:123456", "", "not a number"},
      {"127.0.0.1:+80", "", "not a number"},
      {"127.0.0.1: 80", "", "not a number"},
      {"localhost:9464", "", "not an IP address"},
      {"1.2.3:9464", "", "not an IP address"},
      {"::1:9464", "", "must be in brackets"},
      {"[127.0.0.1]:9464", "", "brackets hold IPv6 only"},
      {"[::1:9464", "", "unclosed or empty bracket"},
      {"[]:9464", "", "unclosed or empty bracket"},
      {"127.0.0.1:9464\n", "", "not a number"},
  };
  for (const Case& c : cases) {
    auto parsed = parseAddress(c.text);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_THAT(parsed.error().message, HasSubstr(c.why)) << c.text;
      // Whatever the reason, a refusal names the setting to correct and shows a valid address of
      // either kind.
      EXPECT_THAT(parsed.error().message, HasSubstr("TAVO_METRICS_ADDRESS")) << c.text;
      EXPECT_THAT(parsed.error().message, HasSubstr("127.0.0.1:9464 or [::1]:9464")) << c.text;
      // The message stays on one line even for the case whose text ends in a line feed.
      EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    // to_string() gives an IPv6 address without brackets, so they are put back here to compare
    // with the text that was parsed.
    const std::string shown = parsed->address().is_v6()
                                  ? "[" + parsed->address().to_string() + "]:" + std::to_string(parsed->port())
                                  : parsed->address().to_string() + ":" + std::to_string(parsed->port());
    EXPECT_EQ(shown, c.endpoint);
  }
}

// The path is judged before the method: POST to /metrics is a 405, while POST to /other is a 404.
// Paths must match exactly, apart from a query, and methods are case-sensitive, so "get" is
// refused.
TEST(Endpoint, AnswersOnlyMetricsWithGetOrHead) {
  Registry registry(1);
  registry.counter(registry.family({.name = "t_total", .help = "x", .type = Type::counter}));
  ASSERT_TRUE(registry.seal());
  const http::Handler handler = scrapeHandler(registry);
  // One scrape serves as the expected body of every case, since nothing adds to the counter
  // between requests.
  const std::string body = registry.scrape();
  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200},   {"GET", "/metrics?x=1", 200}, {"HEAD", "/metrics", 200},
      {"POST", "/metrics", 405},  {"PUT", "/metrics", 405},     {"get", "/metrics", 405},
      {"DELETE", "/metrics", 405}, {"GET", "/metrics/", 404},   {"GET", "/", 404},
      {"GET", "/metrics/x", 404}, {"GET", "/Metrics", 404},     {"GET", "/healthz", 404},
      {"GET", "//metrics", 404},  {"POST", "/other", 404},
  };
  for (const Case& c : cases) {
    test::MemoryRequest request(c.method, c.target);
    request.header("Host", "h");
    const auto answer = test::record(handler, request);
    EXPECT_EQ(answer.fault, "") << c.method << " " << c.target;
    ASSERT_EQ(answer.status, c.status) << c.method << " " << c.target;
    // A 405 answer has to list the methods that would work.
    if (c.status == 405) {
      EXPECT_EQ(answer.header("Allow"), "GET, HEAD");
    }
    if (c.status != 200) continue;
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // HEAD announces the length that GET would send, although its own body is empty.
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(body.size())) << c.method;
    EXPECT_EQ(answer.body, c.method == "HEAD" ? "" : body);
  }
}

// Over the real response writer: each request's status, bytes (every byte the writer sent) and
// abort land on the innermost route that wrapped it.
TEST(HttpMetrics, CountsEachRequestOnceUnderTheInnermostRoute) {
  Registry registry(1);
  // The metrics object and both wraps come before seal(), after which the registry takes no new
  // definitions.
  HttpMetrics metrics(registry);
  // The end of the path selects the behaviour, so the same page can run under either route. A
  // request that sets no status is expected to count as 200.
  auto page = [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    if (r.path.ends_with("/abort")) abortRequest("test abort");
    // Three times the buffer limit cannot be held back in one buffer, so the byte count must also
    // cover what goes out in between.
    if (r.path.ends_with("/big")) {
      (void)co_await w.send(std::string(3 * http::ResponseWriter::kBufferLimit, 'x'));
      co_return;
    }
    // 799 is no usual status code and is expected under the shared status label "other" instead of
    // a series of its own.
    if (r.path.ends_with("/odd")) w.writeHeader(799);
    if (r.path == "/missing") w.writeHeader(404);
    w.write("page");
  };
  const http::Handler routed = metrics.wrap("/p/", page);
  // A request under /p passes through both wrappers, the outer one first. It must be counted once,
  // under "/p/", and leave no trace under "none", the label that kUnrouted stands for.
  const http::Handler outer = metrics.wrap(HttpMetrics::kUnrouted, [routed, page](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/p")) return routed(w, r);
    return page(w, r);
  });
  ASSERT_TRUE(registry.seal());

  struct Case {
    std::string method, target, route, status;
  };
  // An empty status marks a request that is aborted before it has an answer to count.
  const std::vector<Case> cases = {
      {"GET", "/p/a", "/p/", "200"},  {"HEAD", "/p/a", "/p/", "200"},     {"GET", "/p/big", "/p/", "200"},
      {"GET", "/p/odd", "/p/", "other"}, {"GET", "/missing", "none", "404"}, {"GET", "/x", "none", "200"},
      {"GET", "/p/abort", "/p/", ""},  {"GET", "/abort", "none", ""},
  };
  // The expected figures are gathered from what the recorder saw, separately from the metrics
  // under test.
  std::map<std::string, std::size_t> bytes;
  std::map<std::pair<std::string, std::string>, int> counts;
  std::map<std::string, int> aborts;
  for (const Case& c : cases) {
    test::MemoryRequest request(c.method, c.target);
    request.header("Host", "h");
    const auto answer = test::record(outer, request);
    EXPECT_EQ(answer.aborted(), c.status.empty()) << c.target;
    // raw counts toward the route for aborted requests as well, whatever was sent of them.
    bytes[c.route] += answer.raw.size();
    if (c.status.empty())
      ++aborts[c.route];
    else
      ++counts[{c.route, c.status}];
  }
  const auto read = test::parseExposition(registry.scrape());
  ASSERT_EQ(read.error, "");
  const auto& e = read.exposition;
  for (const auto& [key, n] : counts)
    EXPECT_EQ(e.value("tavo_http_requests_total", {{"route", key.first}, {"status", key.second}}), n)
        << key.first << " " << key.second;
  // Eight requests less the two aborted ones leave six. The sum over all series would also show a
  // request counted twice under different routes.
  EXPECT_EQ(e.sum("tavo_http_requests_total"), cases.size() - 2);
  for (const std::string route : {"/p/", "none"}) {
    EXPECT_EQ(e.value("tavo_http_response_bytes_total", {{"route", route}}), bytes[route]) << route;
    EXPECT_EQ(e.value("tavo_http_aborted_requests_total", {{"route", route}}), aborts[route]) << route;
    // Durations are recorded for the requests that have a status, so aborted ones do not appear in
    // this count.
    EXPECT_EQ(e.value("tavo_http_request_duration_seconds_count", {{"route", route}}),
              e.sum("tavo_http_requests_total", {{"route", route}}))
        << route;
  }
  // The comparisons above would also hold if the large answer had never been sent; this one shows
  // that it was.
  EXPECT_GT(bytes["/p/"], 3 * http::ResponseWriter::kBufferLimit);
}

}  // namespace
}  // namespace tavo::metrics
