/*
 * Counts requests and connections in a registry. The constructor registers the metric families;
 * wrap then makes one route's series ahead of its requests and returns a handler that leaves a
 * report with the response writer, to be run when the response is done. Those handlers point into
 * routes_, so this object must outlive them and routes_ must not move its elements as it grows.
 */
#include "metrics/http_metrics.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace tavo::metrics {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Built on the first call and kept from then on. The list is in microseconds, ascending: 500
// becomes 500,000 ns, or 0.0005 s, and the last bound is 300 s.
const std::vector<std::uint64_t>& HttpMetrics::latencyBoundsNanoseconds() {
  static const std::vector<std::uint64_t> bounds = [] {
    constexpr std::uint64_t kMicrosecond = 1000;
    std::vector<std::uint64_t> in;
    for (std::uint64_t us : {500ull, 1'000ull, 2'500ull, 5'000ull, 10'000ull, 25'000ull, 50'000ull, 100'000ull,
                             250'000ull, 500'000ull, 1'000'000ull, 2'500'000ull, 5'000'000ull, 10'000'000ull,
                             30'000'000ull, 60'000'000ull, 300'000'000ull})
      in.push_back(us * kMicrosecond);
    return in;
  }();
  return bounds;
}

HttpMetrics::HttpMetrics(Registry& registry)
    : registry_(registry),
      requests_(registry.family({.name = "tavo_http_requests_total",
                                 .help = "Requests answered, by the route that served them and the status sent.",
                                 .type = Type::counter,
                                 .labels = {"route", "status"},
                                 .sparse = true})),
      duration_(registry.family({.name = "tavo_http_request_duration_seconds",
                                 .help = "Time from handing a request to its route until its response was "
                                         "complete, for requests answered.",
                                 .type = Type::histogram,
                                 .labels = {"route"},
                                 .bounds = latencyBoundsNanoseconds(),
                                 .scale = 1e9})),
      bytes_(registry.family({.name = "tavo_http_response_bytes_total",
                              .help = "Response bytes sent (status lines, header fields, bodies and chunk framing), "
                                      "by route.",
                              .type = Type::counter,
                              .labels = {"route"}})),
      aborted_(registry.family({.name = "tavo_http_aborted_requests_total",
                                .help = "Requests aborted by a failure in their handler, their connection closed "
                                        "without a complete response, by route.",
                                .type = Type::counter,
                                .labels = {"route"}})),
      open_(registry.gauge(registry.family({.name = "tavo_http_connections_open",
                                            .help = "Client connections open on the service's port.",
                                            .type = Type::gauge}))),
      accepted_(registry.counter(registry.family({.name = "tavo_http_connections_total",
                                                  .help = "Client connections accepted on the service's port.",
                                                  .type = Type::counter}))) {}

// The registry is asked here, not per request, so switching it later would not change a handler
// already returned.
http::Handler HttpMetrics::wrap(const std::string& route, http::Handler next) {
  // Off, a route costs nothing: not even its series are made.
  if (!registry_.enabled()) return next;
  Route& counted = routes_.emplace_back();
  counted.statuses.reserve(kStatusCount + 1);
  // Slot i holds status kFirstStatus + i, so a report finds its counter by subtraction; the extra
  // slot at kStatusCount takes any other status.
  for (unsigned i = 0; i < kStatusCount; ++i)
    counted.statuses.push_back(registry_.counter(requests_, {route, std::to_string(kFirstStatus + i)}));
  counted.statuses.push_back(registry_.counter(requests_, {route, "other"}));
  counted.latency = registry_.histogram(duration_, {route});
  counted.bytes = registry_.counter(bytes_, {route});
  counted.aborted = registry_.counter(aborted_, {route});

  const Route* figures = &counted;
  return [figures, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Two words: the report fits in the function's own storage, so no request allocates for it.
    w.whenDone([figures, start = Clock::now()](const http::ResponseWriter::Outcome& outcome) {
      // Bytes count even for an aborted response, which gets no status and no latency.
      figures->bytes.add(outcome.bytes);
      if (outcome.aborted) {
        figures->aborted.add();
        return;
      }
      const unsigned status = outcome.status;
      // The lower bound is tested too, as a smaller status would wrap round in the unsigned
      // subtraction.
      const bool known = status >= kFirstStatus && status < kFirstStatus + kStatusCount;
      figures->statuses[known ? status - kFirstStatus : kStatusCount].add();
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      // A negative count would turn into a huge unsigned one, so it is recorded as 0.
      figures->latency.observe(took > 0 ? static_cast<std::uint64_t>(took) : 0);
    });
    // Called after whenDone, so the clock is already running when the handler starts.
    return next(w, r);
  };
}

// The route label is the pattern, not the path requested, so the number of series grows with the
// routes and not with the traffic. The decorator keeps a pointer to this object.
http::Router::Decorator HttpMetrics::decorator() {
  return [this](const std::string& pattern, http::Handler handler) { return wrap(pattern, std::move(handler)); };
}

// Each call needs one matching closed, or the gauge drifts; the total only rises.
void HttpMetrics::opened() noexcept {
  open_.add(1);
  accepted_.add();
}

void HttpMetrics::closed() noexcept { open_.add(-1); }

}  // namespace tavo::metrics
