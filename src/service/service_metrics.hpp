#pragma once
// The service's metrics: what the HTTP side, the upload endpoint, the database pool, the Redis
// client and the template cache count, served on the listener TAVO_METRICS_ADDRESS names.
//
// Unset (or empty), metrics are off: nothing listens, and every hook handed out counts nothing
// (the routes are not even wrapped). Start-up builds this first and seals it last, after the
// route table, and it must outlive the event loops, whose coroutines still report as they end.

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/connection.hpp"
#include "http/handler.hpp"
#include "http/io_pool.hpp"
#include "http/router.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/http_metrics.hpp"
#include "metrics/registry.hpp"
#include "redis/options.hpp"
#include "service/upload_metrics.hpp"

namespace tavo::pg {
class Database;
}
namespace tavo::html {
class TemplateCache;
}

namespace tavo::service {

class ServiceMetrics {
 public:
  // Reads TAVO_METRICS_ADDRESS; a malformed address fails with a message naming it. `threads`:
  // the event loops, each of which gets cells of its own.
  static Expected<std::unique_ptr<ServiceMetrics>> fromEnv(std::size_t threads);

  bool enabled() const noexcept { return address_.has_value(); }

  // Hooks to hand the parts being built; each counts nothing when metrics are off.
  UploadMetrics uploads() const { return uploads_; }
  redis::Options redisOptions() const;
  void watch(html::TemplateCache& templates) const;
  void watch(const pg::Database& database);
  http::Router::Decorator routes() { return http_.decorator(); }
  // The whole router, whose own answers count as unrouted.
  http::Handler unrouted(http::Handler router) { return http_.wrap(metrics::HttpMetrics::kUnrouted, std::move(router)); }
  // Null when metrics are off.
  http::ConnectionObserver* connections() noexcept { return enabled() ? &http_ : nullptr; }

  // Ends the definitions and starts listening; does nothing when metrics are off. Fails when a
  // definition was faulty or the address cannot be bound.
  Expected<void> serve(http::IoPool& loops);

  const metrics::Registry& registry() const noexcept { return registry_; }

 private:
  ServiceMetrics(std::optional<boost::asio::ip::tcp::endpoint> address, std::size_t threads);

  std::optional<boost::asio::ip::tcp::endpoint> address_;
  metrics::Registry registry_;
  metrics::HttpMetrics http_;
  UploadMetrics uploads_;
  metrics::Gauge redisConnections_;
  metrics::Counter templateHits_;
  metrics::Counter templateReloads_;
  metrics::Registry::FamilyId databaseOpen_;
  metrics::Registry::FamilyId databaseIdle_;
  metrics::Registry::FamilyId databaseWaits_;
  metrics::Registry::FamilyId databaseConnects_;
  std::unique_ptr<metrics::Endpoint> endpoint_;
};

}  // namespace tavo::service
