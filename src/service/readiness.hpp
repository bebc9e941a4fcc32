#pragma once
// Whether this instance should be given requests: "/readyz" for the proxy in front. Ready while
// PostgreSQL and Redis each answer one cheap round trip, and while the instance is not draining.
// "/healthz" is a different question (is the process serving at all) and stays as it is.
//
// Checks run at most once a second, whoever asks and however many ask at once: every caller reads
// the last verdict while it is younger than a second, and callers that come while a check runs
// wait for that check. All of that state lives on one loop, so it needs no lock; callers on other
// loops hop to it and back.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/handler.hpp"
#include "pg/database.hpp"
#include "redis/client.hpp"

namespace tavo::service {

class Readiness {
 public:
  // Each round trip gets this long before it counts as a failure.
  static constexpr std::chrono::milliseconds kCheckTimeLimit{2000};
  // A verdict is reused for this long, from the start of the check that gave it.
  static constexpr std::chrono::milliseconds kCheckInterval{1000};

  // The checks run on `home`, whose loop must outlive every check; the database and the client
  // must outlive the object.
  Readiness(boost::asio::any_io_executor home, pg::Database database, redis::Client& redis);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // From now on every answer is 503 "draining", without a check. Safe from any thread.
  void startDraining() noexcept { draining_.store(true, std::memory_order_relaxed); }

  // The "/readyz" handler: 200 "OK", or 503 with one line per reason ("draining", or the failing
  // dependency's message). Any method, like the health check; never cached.
  http::Handler handler();

 private:
  struct Verdict {
    std::string failures;  // empty: ready
  };

  // The writer and the request outlive the call, as every handler's do.
  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r);
  // On home_.
  boost::asio::awaitable<Verdict> current();
  boost::asio::awaitable<Verdict> check();

  boost::asio::any_io_executor home_;
  pg::Database database_;
  redis::Client& redis_;
  std::atomic<bool> draining_{false};

  // Touched on home_ only.
  std::optional<Verdict> last_;
  std::chrono::steady_clock::time_point lastStarted_{};
  bool checking_ = false;
  boost::asio::steady_timer checked_;  // cancelled when a check ends, waking who waited for it
};

}  // namespace tavo::service
