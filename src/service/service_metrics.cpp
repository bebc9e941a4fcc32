/*
 * Defines the service's metric families, hands out the hooks that feed them, and opens the
 * listener that serves them. The address read from the environment decides everything: without one
 * the object still exists and its methods can still be called, but the Redis and template hooks
 * are left unset and nothing listens. Counters and gauges are pushed to by handles copied into
 * callbacks, while the database figures are pulled from the pool at scrape time. Every family and
 * sampled series has to be defined before serve(), which seals the registry and then starts the
 * endpoint.
 */
#include "service/service_metrics.hpp"

#include <string>

#include "core/config.hpp"
#include "html/cache.hpp"
#include "pg/database.hpp"

namespace tavo::service {

namespace {

using metrics::Type;

constexpr const char* kAddressVariable = "TAVO_METRICS_ADDRESS";

}  // namespace

Expected<std::unique_ptr<ServiceMetrics>> ServiceMetrics::fromEnv(std::size_t threads) {
  // An unset variable and an empty one both end as "", so address stays empty and metrics are off.
  // Only a non-empty text is parsed, and a parse error is returned before anything is built.
  const std::string text = core::processEnvironment(kAddressVariable).value_or("");
  std::optional<boost::asio::ip::tcp::endpoint> address;
  if (!text.empty()) {
    auto parsed = metrics::parseAddress(text);
    if (!parsed) return parsed.error();
    address = *parsed;
  }
  // The constructor is private, so std::make_unique could not call it; the new expression here
  // can.
  return std::unique_ptr<ServiceMetrics>(new ServiceMetrics(address, threads));
}

// registry_ is declared before http_ in the class and so is built first, which http_ needs because
// its constructor takes the registry.
ServiceMetrics::ServiceMetrics(std::optional<boost::asio::ip::tcp::endpoint> address, std::size_t threads)
    : address_(address), registry_(threads, address.has_value()), http_(registry_) {
  auto& r = registry_;
  uploads_.waiting = r.gauge(r.family({.name = "tavo_uploads_waiting",
                                       .help = "Uploads whose task is queued and that wait for its result.",
                                       .type = Type::gauge}));
  uploads_.received = r.counter(r.family({.name = "tavo_upload_results_received_total",
                                          .help = "Result messages read by waiting uploads; each upload waiting "
                                                  "reads every result published.",
                                          .type = Type::counter}));
  uploads_.matched = r.counter(r.family({.name = "tavo_upload_results_matched_total",
                                         .help = "Result messages that were the result of the upload reading them, "
                                                 "each ending that upload's wait.",
                                         .type = Type::counter}));
  redisConnections_ = r.gauge(r.family({.name = "tavo_redis_connections",
                                        .help = "Redis connections open: the command pool's, busy or idle, and "
                                                "one per upload waiting on its subscription.",
                                        .type = Type::gauge}));
  templateHits_ = r.counter(r.family({.name = "tavo_template_cache_hits_total",
                                      .help = "Page renders that reused a prepared template set.",
                                      .type = Type::counter}));
  templateReloads_ = r.counter(r.family({.name = "tavo_template_cache_reloads_total",
                                         .help = "Page renders that read and prepared their template files anew "
                                                 "(first use, a change, files not settled yet).",
                                         .type = Type::counter}));
  // For the four database families only the id is kept, with no counter or gauge handle:
  // watch(database) later attaches a callback to each that supplies the value.
  databaseOpen_ = r.family({.name = "tavo_database_connections_open",
                            .help = "Database connections in use, idle or being opened.",
                            .type = Type::gauge});
  databaseIdle_ = r.family({.name = "tavo_database_connections_idle",
                            .help = "Database connections kept idle for reuse.",
                            .type = Type::gauge});
  databaseWaits_ = r.family({.name = "tavo_database_waits_total",
                             .help = "Statements that queued for a connection because the pool was at its cap.",
                             .type = Type::counter});
  databaseConnects_ = r.family({.name = "tavo_database_connects_total",
                                .help = "Database connections the pool began to open, whether or not they opened.",
                                .type = Type::counter});
}

redis::Options ServiceMetrics::redisOptions() const {
  redis::Options options;
  if (!enabled()) return options;
  // The callback holds its own copy of the gauge handle, not this. The change is signed, so one
  // gauge follows connections both opening and closing.
  options.connectionsChanged = [gauge = redisConnections_](std::int64_t change) { gauge.add(change); };
  return options;
}

void ServiceMetrics::watch(html::TemplateCache& templates) const {
  if (!enabled()) return;
  // Every event other than a hit counts as a reload.
  templates.observe([hits = templateHits_, reloads = templateReloads_](html::TemplateCache::Event event) {
    (event == html::TemplateCache::Event::hit ? hits : reloads).add();
  });
}

void ServiceMetrics::watch(const pg::Database& database) {
  // Read under the pool's lock at each scrape; the statements never see these.
  auto sample = [&](metrics::Registry::FamilyId family, auto field) {
    // Each callback keeps its own copy of database and calls poolStats() itself, so the four
    // values of one scrape come from four separate readings and may differ by a moment.
    registry_.sampled(family, {}, [database, field] { return static_cast<std::int64_t>(field(database.poolStats())); });
  };
  sample(databaseOpen_, [](const pg::PoolStats& s) { return s.open; });
  sample(databaseIdle_, [](const pg::PoolStats& s) { return s.idle; });
  sample(databaseWaits_, [](const pg::PoolStats& s) { return s.waits; });
  sample(databaseConnects_, [](const pg::PoolStats& s) { return s.connects; });
}

Expected<void> ServiceMetrics::serve(http::IoPool& loops) {
  // Sealing comes before the address test, so an error it reports stops start-up even when no
  // address is set.
  if (auto sealed = registry_.seal(); !sealed) return sealed.error();
  if (!address_) return {};
  auto endpoint = metrics::Endpoint::listen(loops, *address_, registry_);
  if (!endpoint) return endpoint.error();
  // The member takes ownership before start(), so the endpoint lives on after this call returns.
  endpoint_ = std::move(*endpoint);
  endpoint_->start();
  return {};
}

}  // namespace tavo::service
