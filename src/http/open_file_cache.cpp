#include "http/open_file_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <list>
#include <unordered_map>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/system_call.hpp"
#include "http/http_date.hpp"

namespace tavo::http {
namespace {

// A file not asked for in this long is closed: by the sweep that runs every second while the
// thread keeps any, or at a look-up. A file in demand stays; one asked for now and then is opened
// again now and then, and a deleted file's space is not held for long.
constexpr std::time_t kIdleSeconds = 2;

bool sameTime(const timespec& a, const timespec& b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The same file, as it was: a change of its bytes moves its change time, a rename onto its
// path brings another inode, a truncation another size.
bool unchanged(const struct stat& kept, const struct stat& now) noexcept {
  return kept.st_dev == now.st_dev && kept.st_ino == now.st_ino && kept.st_size == now.st_size &&
         sameTime(kept.st_mtim, now.st_mtim) && sameTime(kept.st_ctim, now.st_ctim);
}

std::time_t coarseNow() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

// Each thread keeps at most a 64th of the descriptor limit, between 4 and 128 files: the
// connections and uploads need the rest.
std::size_t capacity() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 128;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 64), 4, 128);
}

class Cache {
 public:
  OpenFileResult open(const std::string& path, int flags, const boost::asio::any_io_executor& executor, bool keepOpen) {
    const std::time_t now = coarseNow();
    expireOne(now);
    OpenFileResult result;
    if (retryOnInterrupt([&] { return ::stat(path.c_str(), &result.info); }) != 0) {
      result.error = errno;
      drop(path);
      return result;
    }
    if (!S_ISREG(result.info.st_mode)) {
      drop(path);
      return result;
    }
    if (!keepOpen) {
      if (auto opened = openNew(path, flags, result)) {
        result.file = std::move(opened);
        result.info = result.file->info;
      }
      return result;
    }
    auto found = index_.find(path);
    if (found != index_.end() && unchanged(found->second->file->info, result.info)) {
      order_.splice(order_.begin(), order_, found->second);
      found->second->lastUsed = now;
      result.file = found->second->file;
    } else {
      drop(path);
      auto opened = openNew(path, flags, result);
      if (!opened) return result;
      result.file = std::move(opened);
      result.info = result.file->info;
      keep(path, result.file, now);
      if (!sweeping_) {
        sweeping_ = true;
        boost::asio::co_spawn(executor, sweep(), boost::asio::detached);
      }
    }
    return result;
  }

  std::size_t size() const noexcept { return order_.size(); }

  // Closes every file idle for kIdleSeconds; true when none is left.
  bool closeIdle(std::time_t now) {
    while (!order_.empty() && now - order_.back().lastUsed >= kIdleSeconds) {
      const std::string path = order_.back().path;
      drop(path);
    }
    if (order_.empty()) sweeping_ = false;
    return order_.empty();
  }

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<KeptFile> file;
    std::time_t lastUsed = 0;
  };
  using Order = std::list<Entry>;

  // Opened and checked by the descriptor itself: what the path named a moment ago may be gone.
  static std::shared_ptr<KeptFile> openNew(const std::string& path, int flags, OpenFileResult& result) {
    FileDescriptor fd(::open(path.c_str(), flags));
    if (!fd) {
      result.error = errno;
      return nullptr;
    }
    auto file = std::make_shared<KeptFile>();
    if (::fstat(fd.get(), &file->info) != 0) {
      result.error = errno;
      return nullptr;
    }
    if (!S_ISREG(file->info.st_mode)) {
      result.info = file->info;  // replaced by a folder since the stat: the caller decides
      return nullptr;
    }
    file->fd = std::move(fd);
    if (file->info.st_mtim.tv_sec != 0) file->lastModified = formatHttpDate(file->info.st_mtim.tv_sec);
    return file;
  }

  void keep(const std::string& path, std::shared_ptr<KeptFile> file, std::time_t now) {
    if (capacity_ == 0) capacity_ = capacity();
    while (order_.size() >= capacity_) drop(order_.back().path);
    order_.push_front(Entry{path, std::move(file), now});
    index_.emplace(order_.front().path, order_.begin());
  }

  void drop(const std::string& path) {
    auto found = index_.find(path);
    if (found == index_.end()) return;
    auto entry = found->second;
    index_.erase(found);
    order_.erase(entry);
  }

  void expireOne(std::time_t now) {
    if (!order_.empty() && now - order_.back().lastUsed >= kIdleSeconds) {
      const std::string path = order_.back().path;
      drop(path);
    }
  }

  // Runs on the thread's loop while the cache holds files, and ends once it holds none, so an
  // idle loop has nothing pending for it.
  static boost::asio::awaitable<void> sweep();

  bool sweeping_ = false;
  Order order_;  // the most recently used first
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys view their entry's path
  std::size_t capacity_ = 0;
};

Cache& threadCache() {
  thread_local Cache cache;
  return cache;
}

boost::asio::awaitable<void> Cache::sweep() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || threadCache().closeIdle(coarseNow())) co_return;
  }
}

}  // namespace

OpenFileResult openRegularFile(const std::string& path, int flags, const boost::asio::any_io_executor& executor,
                               bool keepOpen) {
  return threadCache().open(path, flags, executor, keepOpen);
}

std::size_t openFilesKept() noexcept { return threadCache().size(); }

}  // namespace tavo::http
