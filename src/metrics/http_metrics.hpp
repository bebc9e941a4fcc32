#pragma once
// What an HTTP server's operators watch, counted per route: requests by status, their latency,
// the bytes sent and the requests aborted; and the connections open and accepted.
//
// A route is labelled by its pattern, never by the path asked for, so a scraper sees as many
// series as the route table has entries whatever clients send. Requests the router answers itself
// (no route matches, a path to clean, the target "*") are labelled kUnrouted.
//
// Thread-safety: routes are added at start-up, before the registry is sealed; the handlers and
// the observer are then used from every loop, each counting into its own thread's cells.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "metrics/registry.hpp"

namespace tavo::metrics {

class HttpMetrics final : public http::ConnectionObserver {
 public:
  static constexpr const char* kUnrouted = "none";
  // Upper bounds of the latency buckets, in seconds as shown: from half a millisecond, for pages
  // served from memory, to five minutes, for uploads that wait on their processing.
  static const std::vector<std::uint64_t>& latencyBoundsNanoseconds();

  // Defines the families in the registry, which outlives this object.
  explicit HttpMetrics(Registry& registry);
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // `next`, counted under the route label `route`. The innermost wrapper a request passes
  // through is the one its figures go to, so the whole router can be wrapped as kUnrouted and
  // each of its routes under its own pattern.
  http::Handler wrap(const std::string& route, http::Handler next);
  // wrap() for every route a router registers from now on.
  http::Router::Decorator decorator();

  void opened() noexcept override;
  void closed() noexcept override;

 private:
  // Every status code from 100 to 599 has a series; anything else counts as "other".
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kStatusCount = 500;

  struct Route {
    std::vector<Counter> statuses;  // kStatusCount codes, then "other"
    Histogram latency;
    Counter bytes;
    Counter aborted;
  };

  Registry& registry_;
  Registry::FamilyId requests_;
  Registry::FamilyId duration_;
  Registry::FamilyId bytes_;
  Registry::FamilyId aborted_;
  Gauge open_;
  Counter accepted_;
  std::deque<Route> routes_;  // a deque: handlers point into it while more routes are added
};

}  // namespace tavo::metrics
