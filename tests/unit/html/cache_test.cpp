// The template cache against real files: every kind of change is seen by the next load.

#include "html/cache.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tavo::html {
namespace {

namespace fs = std::filesystem;

class TemplateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavo-html-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    write("_base.html", "<p>{% block content %}{% endblock %}</p>{% include \"_footer.html\" %}");
    write("_footer.html", "<footer>1</footer>");
    write("page.html", "{% block content %}aaa{% endblock %}");
    paths_ = {path("_base.html"), path("_footer.html"), path("page.html")};
  }

  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_ / "page.html", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }

  // Lets the files age past the window in which the cache does not trust them.
  static void settle() { std::this_thread::sleep_for(TemplateCache::kSettleTime + std::chrono::milliseconds(50)); }

  static std::string render(const std::shared_ptr<const TemplateSet>& set) {
    return set->renderToString("_base.html", Value()).value();
  }

  Expected<std::shared_ptr<const TemplateSet>> load(TemplateCache& cache) const {
    return cache.load(paths_, "_base.html");
  }

  // A settled set that the cache serves from memory: the same set twice. The window runs from
  // the cache's first sight of the files, so it reads them once before the wait.
  std::shared_ptr<const TemplateSet> cachedSet(TemplateCache& cache) const {
    EXPECT_TRUE(load(cache));
    settle();
    auto first = load(cache).value();
    auto second = load(cache).value();
    EXPECT_EQ(first, second) << "a settled set is reused";
    EXPECT_EQ(render(first), "<p>aaa</p><footer>1</footer>");
    return first;
  }

  fs::path dir_;
  std::vector<std::string> paths_;
};

TEST_F(TemplateCacheTest, EditInPlaceIsSeen) {
  TemplateCache cache;
  auto before = cachedSet(cache);
  write("page.html", "{% block content %}bbb{% endblock %}");  // same size, same inode
  auto after = load(cache).value();
  EXPECT_NE(after, before);
  EXPECT_EQ(render(after), "<p>bbb</p><footer>1</footer>");
}

TEST_F(TemplateCacheTest, ReplacementByRenameIsSeen) {
  TemplateCache cache;
  auto before = cachedSet(cache);
  write("page.new", "{% block content %}ccc{% endblock %}");
  fs::rename(dir_ / "page.new", dir_ / "page.html");
  EXPECT_EQ(render(load(cache).value()), "<p>ccc</p><footer>1</footer>");
}

TEST_F(TemplateCacheTest, ChmodMakingAFileUnreadableIsSeen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  TemplateCache cache;
  auto before = cachedSet(cache);
  fs::permissions(dir_ / "page.html", fs::perms::none);
  Expected<std::shared_ptr<const TemplateSet>> after = load(cache);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "open " + path("page.html") + ": permission denied");
}

TEST_F(TemplateCacheTest, DeletionIsSeen) {
  TemplateCache cache;
  auto before = cachedSet(cache);
  fs::remove(dir_ / "_footer.html");
  Expected<std::shared_ptr<const TemplateSet>> after = load(cache);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "open " + path("_footer.html") + ": no such file or directory");
  // And a restored file is read again.
  write("_footer.html", "<footer>2</footer>");
  EXPECT_EQ(render(load(cache).value()), "<p>aaa</p><footer>2</footer>");
}

TEST_F(TemplateCacheTest, FirstFailingFileEndsTheLoad) {
  TemplateCache cache;
  fs::remove(dir_ / "_footer.html");
  fs::remove(dir_ / "page.html");
  fs::create_directory(dir_ / "page.html");
  Expected<std::shared_ptr<const TemplateSet>> set = load(cache);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "open " + path("_footer.html") + ": no such file or directory");

  write("_footer.html", "{% endfor %}");
  set = load(cache);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, path("_footer.html") + ":1: unexpected endfor");

  write("_footer.html", "<footer>");
  set = load(cache);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "read " + path("page.html") + ": is a directory");
}

TEST_F(TemplateCacheTest, EscapingFailureIsReturned) {
  TemplateCache cache;
  write("_footer.html", "<a href=\"x\"");
  Expected<std::shared_ptr<const TemplateSet>> set = load(cache);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message,
              ::testing::StartsWith(path("_footer.html") + ":1: template \"_footer.html\" ends inside a tag"));
}

TEST_F(TemplateCacheTest, FreshFilesAreReadAgainUntilTheySettle) {
  TemplateCache cache;
  auto first = load(cache).value();
  auto second = load(cache).value();
  EXPECT_NE(first, second);
  EXPECT_EQ(render(second), "<p>aaa</p><footer>1</footer>");
}

// The window is the cache's own time since it first read the files, whatever the files' times say
// against the wall clock: a file server's clock may run ahead of this machine's or behind it. A
// set is read anew until the window has passed (so an edit made meanwhile is seen, even one that
// puts the old time back), and served from memory after it.
TEST_F(TemplateCacheTest, SettleWindowIgnoresFileTimes) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* label;
    std::chrono::seconds offset;  // of every file's modification time from now
  };
  const Case cases[] = {
      {"ten years behind", -hours(24 * 3650)}, {"an hour behind", -hours(1)},
      {"a second behind", -seconds(1)},        {"now", seconds(0)},
      {"a second ahead", seconds(1)},          {"an hour ahead", hours(1)},
      {"ten years ahead", hours(24 * 3650)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write("page.html", "{% block content %}aaa{% endblock %}");
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    const timespec when{now.tv_sec + c.offset.count(), now.tv_nsec};
    const timespec times[2] = {when, when};
    for (const std::string& file : paths_) ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    TemplateCache cache;
    auto first = load(cache).value();
    EXPECT_EQ(render(first), "<p>aaa</p><footer>1</footer>");
    // Within the window: an edit of the same size that puts the old time back is still seen.
    write("page.html", "{% block content %}bbb{% endblock %}");
    ASSERT_EQ(::utimensat(AT_FDCWD, path("page.html").c_str(), times, 0), 0);
    auto edited = load(cache).value();
    EXPECT_NE(edited, first);
    EXPECT_EQ(render(edited), "<p>bbb</p><footer>1</footer>");
    // Past the window, the files unchanged: read once more, then served from memory.
    settle();
    auto settled = load(cache).value();
    EXPECT_EQ(load(cache).value(), settled) << "a set unchanged for a whole window is kept";
    EXPECT_EQ(render(settled), "<p>bbb</p><footer>1</footer>");
  }
}

TEST_F(TemplateCacheTest, DisabledCacheReadsEveryTime) {
  TemplateCache cache(false);
  settle();
  auto first = load(cache).value();
  auto second = load(cache).value();
  EXPECT_NE(first, second);
  EXPECT_EQ(render(second), "<p>aaa</p><footer>1</footer>");
}

TEST_F(TemplateCacheTest, SetsOfDifferentFilesAreKeptApart) {
  write("other.html", "{% block content %}zzz{% endblock %}");
  std::vector<std::string> otherPaths = {path("_base.html"), path("_footer.html"), path("other.html")};
  TemplateCache cache;
  ASSERT_TRUE(load(cache));
  ASSERT_TRUE(cache.load(otherPaths, "_base.html"));
  settle();
  auto page = load(cache).value();
  auto other = cache.load(otherPaths, "_base.html").value();
  EXPECT_EQ(render(page), "<p>aaa</p><footer>1</footer>");
  EXPECT_EQ(render(other), "<p>zzz</p><footer>1</footer>");
  EXPECT_EQ(load(cache).value(), page);
  EXPECT_EQ(cache.load(otherPaths, "_base.html").value(), other);
}

TEST_F(TemplateCacheTest, SharedByManyThreads) {
  TemplateCache cache;
  settle();
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, &cache, &failures] {
      for (int i = 0; i < 200; ++i) {
        Expected<std::shared_ptr<const TemplateSet>> set = load(cache);
        if (!set || (*set)->renderToString("_base.html", Value()).value() != "<p>aaa</p><footer>1</footer>") ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavo::html
