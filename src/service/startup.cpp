#include "service/startup.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "html/cache.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "media/dimensions_cache.hpp"
#include "pg/database.hpp"
#include "redis/client.hpp"
#include "service/page_album_detail.hpp"
#include "service/page_album_list.hpp"
#include "service/page_batch.hpp"
#include "service/page_context.hpp"
#include "service/page_image_detail.hpp"
#include "service/page_image_list.hpp"
#include "service/page_index.hpp"
#include "service/page_upload.hpp"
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

// Two optional settings for operators; the defaults keep at most two idle connections and open
// as many as the load asks for. A value that is not a count stops start-up.
Expected<pg::PoolOptions> databasePoolOptions() {
  pg::PoolOptions options;
  auto idle = countFromEnv("TAVO_DATABASE_MAX_IDLE_CONNS");
  if (!idle) return idle.error();
  if (*idle) options.maxIdle = **idle;
  auto open = countFromEnv("TAVO_DATABASE_MAX_OPEN_CONNS");
  if (!open) return open.error();
  if (*open) options.maxOpen = **open;
  return options;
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

asio::awaitable<void> healthCheck(http::ResponseWriter& w, http::Request&) {
  w.write("OK");
  co_return;
}

}  // namespace

int runService(const ExtraRoutes& extraRoutes) {
  ignoreBrokenPipes();
  const Config config = NewConfigFromEnv();

  auto poolOptions = databasePoolOptions();
  if (!poolOptions) return fatal(poolOptions.error().message);
  auto database = pg::open(config.Database.Format, config.Database.Url, *poolOptions);
  if (!database) return fatal(database.error().message);

  auto trustedProxies = http::AddressSet::parse(config.TrustedProxies);
  if (!trustedProxies) return fatal("TAVO_TRUSTED_PROXIES: " + trustedProxies.error().message);

  http::IoPool loops(threadCount());

  // Nothing is dialled here: the first statement or command connects.
  redis::Client redis(loops.context(0).get_executor(), config.Redis.Address, config.Redis.Password);
  html::TemplateCache templates;
  media::DimensionsCache imageFiles;
  const html::Globals templateGlobals = service::templateGlobals(config);

  PageContext context;
  context.Config = &config;
  context.Database = &*database;
  context.Redis = &redis;
  context.Templates = &templates;
  context.TemplateGlobals = &templateGlobals;
  context.ImageFiles = &imageFiles;
  context.TrustedProxies = &*trustedProxies;
  context.Images = http::fileServer(config.TargetFolder, {.serveFolders = false});
  context.AssetServer = http::fileServer("assets", {.serveFolders = true});

  // The route table, in its order. Each handler holds its own copy of the context.
  const std::pair<const char*, http::Handler> routes[] = {
      {"/upload/", pageUpload(context)},
      {"/i/", http::stripPrefix("/i/", pageImageDetail(context))},
      {"/a/", http::stripPrefix("/a/", pageAlbumDetail(context))},
      {"/me/images/", pageImageList(context)},
      {"/assets/", http::stripPrefix("/assets/", context.AssetServer)},
      {"/", pageIndex(context)},
      {"/healthz", healthCheck},
      // Albums people make: their list and editors, and the list page's multi-select.
      {"/me/albums/", http::stripPrefix("/me/albums/", pageAlbumList(context))},
      {"/me/batch/", pageBatch(context)},
  };
  http::Router router;
  for (const auto& [pattern, handler] : routes)
    if (auto registered = router.handle(pattern, handler); !registered) return fatal(registered.error().message);
  if (extraRoutes) extraRoutes(router);

  auto server = http::Server::listen(
      loops, kPort, [&router](http::ResponseWriter& w, http::Request& r) { return router.serve(w, r); });
  if (!server) return fatal(server.error().message);
  (*server)->start();

  loops.run();
  return 0;
}

}  // namespace tavo::service
