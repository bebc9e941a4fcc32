#include "service/startup.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "html/cache.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "media/dimensions_cache.hpp"
#include "pg/database.hpp"
#include "redis/client.hpp"
#include "service/home.hpp"
#include "service/page_album_detail.hpp"
#include "service/page_album_list.hpp"
#include "service/page_batch.hpp"
#include "service/page_context.hpp"
#include "service/page_image_detail.hpp"
#include "service/page_image_list.hpp"
#include "service/page_index.hpp"
#include "service/page_upload.hpp"
#include "service/readiness.hpp"
#include "service/service_metrics.hpp"
#include "service/result_board.hpp"
#include "service/template_data.hpp"
#include "service/types.hpp"

namespace tavo::service {
namespace asio = boost::asio;

namespace {

constexpr unsigned short kPort = 8080;

int fatal(const std::string& message) {
  std::string text = fmt::format("tavo: fatal: {}\n", message);
  text += "tavo: the service did not start; nothing was served\n";
  log::error(text);
  return 2;
}

// As many threads as CPUs this process may run on, so taskset and container limits count.
unsigned threadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Two optional settings for operators. Unset, the pool keeps idle what the load has lately kept
// busy: at least the cap where there is one (an idle connection never costs a place the cap would
// not give anyway), else at least four per loop thread, and in either case as many as were in use
// at once within the last minute. Idle connections close after a minute, so a quiet instance
// holds next to nothing. A value that is not a count stops start-up.
Expected<pg::PoolOptions> databasePoolOptions(unsigned threads) {
  pg::PoolOptions options;
  options.maxIdleTime = std::chrono::minutes(1);
  auto open = countFromEnv("TAVO_DATABASE_MAX_OPEN_CONNS");
  if (!open) return open.error();
  if (*open) options.maxOpen = **open;
  auto idle = countFromEnv("TAVO_DATABASE_MAX_IDLE_CONNS");
  if (!idle) return idle.error();
  if (*idle) {
    options.maxIdle = **idle;
  } else {
    options.maxIdle = options.maxOpen != 0 ? options.maxOpen : std::size_t{4} * threads;
    options.idleFollowsUse = true;
  }
  return options;
}

constexpr std::chrono::seconds kDefaultShutdownGrace{30};

// TAVO_SHUTDOWN_GRACE: how long a drain may take. Decimal digits with an optional unit, "ms",
// "s", "m" or "h" ("45", "45s", "1500ms", "2m"); no unit means seconds, 0 means none. Unset or
// empty: 30 s. Anything else stops start-up.
Expected<std::chrono::milliseconds> shutdownGrace() {
  constexpr const char* kName = "TAVO_SHUTDOWN_GRACE";
  const std::string text = core::processEnvironment(kName).value_or("");
  if (text.empty()) return std::chrono::milliseconds(kDefaultShutdownGrace);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  const std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  std::optional<std::uint64_t> scale;
  if (ec == std::errc() && stop != text.data()) {
    if (unit.empty() || unit == "s")
      scale = 1000;
    else if (unit == "ms")
      scale = 1;
    else if (unit == "m")
      scale = 60'000;
    else if (unit == "h")
      scale = 3'600'000;
  }
  // A week at most: longer is a typing error, not a grace.
  constexpr std::uint64_t kLongest = 7ull * 24 * 3'600'000;
  if (!scale || value > kLongest / *scale)
    return Error{fmt::format("{}: {:?} is not a duration (digits with ms, s, m or h, at most a week)", kName, text)};
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(value * *scale));
}

// A client that leaves while its answer is being written must cost that connection alone. Sends
// through Asio carry MSG_NOSIGNAL, but sendfile(2) and write(2) (the log's) can take no such flag,
// and the default action of the SIGPIPE they raise ends the process; ignored, they fail with EPIPE
// like any other write. Set before the first thread and socket exist, so every thread inherits it.
void ignoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// SIGTERM and SIGINT drain the server: /readyz says 503 at once, the listener closes, idle
// connections close, and the process leaves once every request under way has been answered (exit
// status 0). At the grace's end, or at a second signal, whatever is still open is cut and the
// process leaves with status 1: a client that stalls mid-request or mid-response, or an upload
// whose result never comes, cannot hold a restart for longer than the grace.
class Shutdown {
 public:
  Shutdown(http::IoPool& loops, http::Server& server, Readiness& readiness, std::chrono::milliseconds grace)
      : loops_(loops),
        server_(server),
        readiness_(readiness),
        grace_(grace),
        signals_(loops.context(0), SIGTERM, SIGINT),
        timer_(loops.context(0)) {
    wait();
  }

  int status() const { return status_; }

 private:
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;
      if (draining_) {
        cut(fmt::format("tavo: {} while draining: closing {} connections now", signalName(number),
                        server_.connections()));
        return;
      }
      draining_ = true;
      readiness_.startDraining();
      log::error(fmt::format("tavo: {}: draining: no new connections; waiting up to {} ms for {} connections",
                             signalName(number), grace_.count(), server_.connections()));
      // Posted to the first loop, like the signals and the timer, so that `done` and `cut` never
      // run at once.
      server_.drain([this] { asio::post(loops_.context(0), [this] { finished(); }); });
      timer_.expires_after(grace_);
      timer_.async_wait([this](const boost::system::error_code& timerError) {
        if (timerError || over_) return;
        cut(fmt::format("tavo: shutdown grace of {} ms over: closing {} connections", grace_.count(),
                        server_.connections()));
      });
      wait();
    });
  }

  void finished() {
    if (over_) return;
    over_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    signals_.cancel(ignored);
    log::error("tavo: drained: every connection has ended");
    status_ = 0;
    loops_.stop();
  }

  // What is left may be anywhere in a request, with frames on every loop that use the clients
  // and the route table; ending the process here closes every socket at once without unwinding
  // any of them.
  [[noreturn]] void cut(const std::string& message) {
    log::error(message);
    std::_Exit(1);
  }

  static std::string_view signalName(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

  http::IoPool& loops_;
  http::Server& server_;
  Readiness& readiness_;
  const std::chrono::milliseconds grace_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  bool draining_ = false;
  bool over_ = false;
  int status_ = 0;
};

asio::awaitable<void> healthCheck(http::ResponseWriter& w, http::Request&) {
  w.write("OK");
  co_return;
}

}  // namespace

int runService(const ExtraRoutes& extraRoutes) {
  ignoreBrokenPipes();
  const Config config = NewConfigFromEnv();
  const unsigned threads = threadCount();

  auto poolOptions = databasePoolOptions(threads);
  if (!poolOptions) return fatal(poolOptions.error().message);
  auto database = pg::open(config.Database.Format, config.Database.Url, *poolOptions);
  if (!database) return fatal(database.error().message);

  auto trustedProxies = http::AddressSet::parse(config.TrustedProxies);
  if (!trustedProxies) return fatal("TAVO_TRUSTED_PROXIES: " + trustedProxies.error().message);
  const auto grace = shutdownGrace();
  if (!grace) return fatal(grace.error().message);
  auto resultSubscription = resultSubscriptionFromEnv();
  if (!resultSubscription) return fatal(resultSubscription.error().message);

  // Built before the loops and gone after them: coroutines still report as the loops end.
  auto metrics = ServiceMetrics::fromEnv(threads);
  if (!metrics) return fatal(metrics.error().message);
  http::IoPool loops(threads);

  // Nothing is dialled here: the first statement or command connects.
  redis::Client redis(loops.context(0).get_executor(), config.Redis.Address, config.Redis.Password,
                      (*metrics)->redisOptions());
  Readiness readiness(loops.context(0).get_executor(), *database, redis);
  html::TemplateCache templates;
  (*metrics)->watch(templates);
  (*metrics)->watch(*database);
  media::DimensionsCache imageFiles;
  std::optional<ResultBoard> results;
  if (*resultSubscription == ResultSubscription::shared)
    results.emplace(loops.context(0), redis, config.ResultChannel);
  const html::Globals templateGlobals = service::templateGlobals(config);

  PageContext context;
  context.Config = &config;
  context.Database = &*database;
  context.Redis = &redis;
  context.Templates = &templates;
  context.TemplateGlobals = &templateGlobals;
  context.ImageFiles = &imageFiles;
  context.TrustedProxies = &*trustedProxies;
  context.Results = results ? &*results : nullptr;
  context.Images = http::fileServer(config.TargetFolder, {.serveFolders = false, .keepFilesOpen = true});
  const ShippedFolders shipped = shippedFoldersOfProcess();
  context.TemplateFolder = shipped.Templates;
  context.AssetServer = http::fileServer(shipped.Assets, {.serveFolders = true, .keepFilesOpen = true});
  context.Uploads = (*metrics)->uploads();

  // The route table, in its order. Each handler holds its own copy of the context.
  const std::pair<const char*, http::Handler> routes[] = {
      {"/upload/", pageUpload(context)},
      {"/i/", http::stripPrefix("/i/", pageImageDetail(context))},
      {"/a/", http::stripPrefix("/a/", pageAlbumDetail(context))},
      {"/me/images/", pageImageList(context)},
      {"/assets/", http::stripPrefix("/assets/", context.AssetServer)},
      {"/", pageIndex(context)},
      {"/healthz", healthCheck},
      {"/readyz", readiness.handler()},
      // Albums people make: their list and editors, and the list page's multi-select.
      {"/me/albums/", http::stripPrefix("/me/albums/", pageAlbumList(context))},
      {"/me/batch/", pageBatch(context)},
  };
  http::Router router;
  router.decorate((*metrics)->routes());
  for (const auto& [pattern, handler] : routes)
    if (auto registered = router.handle(pattern, handler); !registered) return fatal(registered.error().message);
  if (extraRoutes) extraRoutes(router);

  http::Handler serve =
      (*metrics)->unrouted([&router](http::ResponseWriter& w, http::Request& r) { return router.serve(w, r); });
  // Listening before the service's port does: once that answers, so does the scrape.
  if (auto serving = (*metrics)->serve(loops); !serving) return fatal(serving.error().message);
  auto server = http::Server::listen(loops, kPort, std::move(serve));
  if (!server) return fatal(server.error().message);
  if (auto* observer = (*metrics)->connections()) (*server)->observe(*observer);
  (*server)->start();
  Shutdown shutdown(loops, **server, readiness, *grace);

  loops.run();
  return shutdown.status();
}

}  // namespace tavo::service
