// Renders the image list page for a record of 100 images into a sink that discards its bytes,
// with the template cache and with it disabled (every render reads, parses and prepares the five
// files), in alternating rounds; prints the median renders per second of each and their ratio.
// A third kind of round only loads the set without the cache, to show what reading, parsing and
// preparing cost apart from the render. It reports and never fails.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include "base/time.hpp"
#include "html/cache.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;
using Clock = std::chrono::steady_clock;

// An odd count leaves a single middle value for median(). Seven passes of three 300 ms rounds make
// about 6.3 s of measuring.
constexpr int kRounds = 7;
constexpr auto kRoundTime = std::chrono::milliseconds(300);

// Each name is both the file written under the temporary folder and what an include refers to.
// image_list.html only fills the title and content blocks, so the page is rendered by naming
// _base.html.
const std::pair<const char*, const char*> kFiles[] = {
    {"_base.html",
     "<!DOCTYPE html>\n<html lang=\"en\">\n<head>{% include \"_header.html\" %}"
     "<title>{% block title %}tavo{% endblock %}</title></head>\n<body>\n{% include \"_navigation.html\" %}\n"
     "<main>{% block content %}{% endblock %}</main>\n{% include \"_footer.html\" %}\n</body>\n</html>\n"},
    {"_header.html",
     "<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
     "<link rel=\"stylesheet\" href=\"/assets/style.css\">\n<script src=\"/assets/app.js\" defer></script>\n"},
    {"_navigation.html",
     "<nav><a href=\"/\">tavo</a>\n{% if User.Name %}<span class=\"user\">{{ User.Name }}</span>\n"
     "<a href=\"/me/images/\">My images</a>{% if User.HasRole(\"admin\") %} <a href=\"/admin/\">Admin</a>{% endif %}"
     "{% endif %}</nav>\n"},
    {"_footer.html", "<footer><p>tavo image hosting</p></footer>\n"},
    {"image_list.html",
     "{% block title %}My images{% endblock %}\n"
     "{% block content %}\n<h1>My images ({{ Images | length }})</h1>\n<ul class=\"images\">\n"
     "{%- for img in Images %}\n  <li class=\"{% if loop.first %}first{% endif %}\">"
     "<a href=\"/i/{{ img.Id }}\"><img src=\"/{{ img.Id }}_thumb.jpg\" alt=\"{{ img.Title }}\"></a>\n"
     "    <span title=\"{{ img.Description }}\">{{ img.Title }}</span>\n"
     "    <time datetime=\"{{ img.CreatedAt }}\">{{ img.CreatedAt | date(\"%Y-%m-%d %H:%M\") }}</time></li>\n"
     "{%- else %}\n  <li>No images yet.</li>\n{%- endfor %}\n</ul>\n"
     "<script>var count = {{ Images | length }}, owner = {{ User.Name }};</script>\n{% endblock %}\n"},
};

// Titles carry & and angle brackets and descriptions carry quotes, so escaping has real work in
// every row. All images share one timestamp taken before the loop.
html::Value imageListData() {
  html::List images;
  Timestamp when = nowLocal();
  for (int i = 0; i < 100; ++i) {
    html::Record image;
    image.add("Id", "img" + std::to_string(100000 + i));
    image.add("Title", "Holiday photo #" + std::to_string(i) + " <beach & sun>");
    image.add("Description", "A day at the \"sea\", picture " + std::to_string(i));
    image.add("CreatedAt", when);
    image.add("OriginalName", "IMG_" + std::to_string(i) + ".jpg");
    image.add("MimeType", "image/jpeg");
    images.push_back(html::Value(std::move(image)));
  }
  html::Record user;
  user.add("Name", "ann");
  // The kind is tested before string() is called, and a wrong argument count or kind answers false
  // rather than an error. The navigation asks for "admin", so the Admin link is part of the
  // measured page.
  user.addMethod("HasRole", [](std::span<const html::Value> arguments) -> Expected<html::Value> {
    return html::Value(arguments.size() == 1 && arguments[0].kind() == html::Value::Kind::string &&
                       arguments[0].string() == "admin");
  });
  html::Record data;
  data.add("User", html::Value(std::move(user)));
  data.add("Images", html::Value(std::move(images)));
  return html::Value(std::move(data));
}

// Discards everything; asks for a flush every 4 KiB as the response writer does.
class NullSink final : public html::Sink {
 public:
  // Only the length is kept. Writes of 3000 and 1500 bytes bring pending_ to 4500, so wantsFlush()
  // turns true until flush() sets it back to 0.
  void write(std::string_view bytes) override { pending_ += bytes.size(); }
  bool wantsFlush() const override { return pending_ >= 4096; }
  boost::asio::awaitable<Expected<void>> flush() override {
    pending_ = 0;
    co_return Expected<void>();
  }

 private:
  std::size_t pending_ = 0;
};

// An empty failure means the round succeeded; only then does rendersPerSecond hold a result.
struct Round {
  double rendersPerSecond = 0;
  std::string failure;
};

// With `render` false a round only loads the set.
boost::asio::awaitable<Round> runRound(html::TemplateCache& cache, std::vector<std::string> paths, html::Value data,
                                       NullSink& sink, bool render) {
  // The paths and data are the coroutine's own copies, while cache and sink are references that
  // must outlive it; main() runs each round to its end before they go.
  Round round;
  long renders = 0;
  Clock::time_point start = Clock::now(), end = start + kRoundTime;
  Clock::time_point now = start;
  while (now < end) {
    // The load is repeated for each render, so a cached round also pays for the cache lookup.
    Expected<std::shared_ptr<const html::TemplateSet>> set = cache.load(paths, "_base.html");
    if (!set) {
      round.failure = set.error().message;
      co_return round;
    }
    // This reference keeps the set alive while the render is suspended, whatever the cache does
    // with its own.
    std::shared_ptr<const html::TemplateSet> held = *set;
    if (!render) {
      ++renders;
      now = Clock::now();
      continue;
    }
    Expected<void> rendered = co_await held->render("_base.html", data, sink);
    if (!rendered) {
      round.failure = rendered.error().message;
      co_return round;
    }
    ++renders;
    now = Clock::now();
  }
  // The last pass usually ends after the deadline, so the rate uses the time really spent: 600
  // renders finishing at 302 ms give about 1987 per second, not 2000.
  round.rendersPerSecond = static_cast<double>(renders) / std::chrono::duration<double>(now - start).count();
  co_return round;
}

// Sorts its own copy. Seven values give index 3, the true middle; an even count would give the
// upper of the two middle ones, and no values give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main() {
  // The process id keeps runs going on at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("tavo-render-bench-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::create_directories(dir / "templates", ignored);
  std::vector<std::string> paths;
  for (const auto& [name, text] : kFiles) {
    // The temporary stream closes at the end of the statement, so the text is on file before
    // anything loads it.
    std::ofstream(dir / "templates" / name, std::ios::binary) << text;
    paths.push_back((dir / "templates" / name).string());
  }
  // Let the files settle so the cache trusts them.
  std::this_thread::sleep_for(html::TemplateCache::kSettleTime * 2);

  html::Value data = imageListData();
  html::TemplateCache cached(true), uncached(false);
  std::size_t pageSize = 0;
  // This untimed load and render gives the page size and lets the cache fill before the first
  // round. An error here only leaves the size at 0; the rounds report their own.
  if (auto set = cached.load(paths, "_base.html")) {
    if (auto page = (*set)->renderToString("_base.html", data)) pageSize = page->size();
  }
  std::vector<double> withCache, withoutCache, loadOnly;
  NullSink sink;
  std::string failure;
  boost::asio::io_context io;
  for (int r = 0; r < kRounds && failure.empty(); ++r) {
    // Running all three kinds in each pass spreads a slow spell of the machine over them. A
    // failure stops further passes, but the current one still finishes.
    for (std::vector<double>* figures : {&withCache, &withoutCache, &loadOnly}) {
      html::TemplateCache& cache = figures == &withCache ? cached : uncached;
      // The address of the result vector selects the kind of round: loadOnly uses the uncached
      // cache with rendering off.
      boost::asio::co_spawn(io, runRound(cache, paths, data, sink, figures != &loadOnly),
                            [&, figures](std::exception_ptr error, Round round) {
                              if (error) {
                                failure = "exception";
                              } else if (!round.failure.empty()) {
                                failure = round.failure;
                              } else {
                                // The handler runs inside io.run() below, so the locals it
                                // captures by reference are still alive.
                                figures->push_back(round.rendersPerSecond);
                              }
                            });
      io.run();
      // Once run() has used up its work the context is stopped, and without a restart the next
      // run() would return at once with its round not run.
      io.restart();
    }
  }
  // Removal comes before the failure check, so both outcomes leave no folder behind.
  fs::remove_all(dir, ignored);
  if (!failure.empty()) {
    std::printf("render benchmark: failed: %s\n", failure.c_str());
    return 0;
  }
  double a = median(withCache), b = median(withoutCache), c = median(loadOnly);
  std::printf("image list page, 100 images, %zu bytes a page\n", pageSize);
  std::printf("  with cache:    %10.0f renders/s (median of %d rounds)\n", a, kRounds);
  std::printf("  without cache: %10.0f renders/s (median of %d rounds)\n", b, kRounds);
  std::printf("  ratio:         %10.2f\n", b > 0 ? a / b : 0.0);
  // Rates become microseconds per item: 2000 sets a second print as 500.0 us. A zero median prints
  // 0.0 instead of dividing by zero.
  std::printf("  read, parse and prepare alone: %.1f us a set; a cached render: %.1f us\n", c > 0 ? 1e6 / c : 0.0,
              a > 0 ? 1e6 / a : 0.0);
  return 0;
}
