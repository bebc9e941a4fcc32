// Storing one upload: fresh ids, the copy into a new source file, the sniffed type, the path in
// the source folder and the client's file name reduced to its base name. Real files in a
// temporary folder throughout.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/page_upload.hpp"
#include "support/process.hpp"

namespace tavo::service {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::MatchesRegex;

const std::string kIdPattern = "[A-Za-z0-9_-]{5}[AQgw]";

// A 1x1 grey PNG, complete and valid: signature, IHDR, IDAT, IEND.
const std::string kSmallPng(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x00\x00\x00\x00\x3a\x7e\x9b\x55"
    "\x00\x00\x00\x0aIDAT\x78\xda\x63\x60\x00\x00\x00\x02\x00\x01\xe5\x27\xde\xfc"
    "\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    67);

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

std::string repeatText(std::size_t size) {
  const std::string_view line = "The quick brown fox jumps over the lazy dog.\n";
  std::string text;
  while (text.size() < size) text += line;
  text.resize(size);
  return text;
}

// Hands out its content in pieces of at most `piece` bytes, and fails once `failAt` bytes were
// given, the way a client that goes away mid-upload makes the part's stream fail.
class PieceStream : public http::FileStream {
 public:
  PieceStream(std::string content, std::size_t piece, std::optional<std::size_t> failAt = std::nullopt)
      : content_(std::move(content)), piece_(piece), failAt_(failAt) {}

  tavo::Expected<std::size_t> read(std::span<char> buffer) override {
    std::size_t end = failAt_ ? std::min(*failAt_, content_.size()) : content_.size();
    if (failAt_ && offset_ >= end) return Error{"unexpected EOF"};
    std::size_t n = std::min({buffer.size(), piece_, end - offset_});
    std::copy_n(content_.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }

 private:
  std::string content_;
  std::size_t piece_;
  std::optional<std::size_t> failAt_;
  std::size_t offset_ = 0;
};

// createImage reads only the part's file name; the content comes through the stream.
http::FileHeader partNamed(std::string filename) { return http::FileHeader(std::move(filename), {}, nullptr); }

Config inFolder(std::string folder) {
  Config config;
  config.SourceFolder = std::move(folder);
  return config;
}

// The working directory and the umask belong to the whole process: each test that changes one
// puts it back, on every path.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }

 private:
  fs::path previous_;
};

class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Regular files below `root`, relative to it; links are listed, never followed.
std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && !entry.is_symlink()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

TEST(UploadStorage, BaseNameKeepsTheLastSlashSeparatedElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photos/2021/holiday.png", "holiday.png"},
      {"holiday.png/", "holiday.png"},
      {"holiday.png", "holiday.png"},
      {"holiday.png///", "holiday.png"},
      {"/holiday.png", "holiday.png"},
      {"a//b//", "b"},
      {"///", "/"},
      {"/", "/"},
      {"C:\\pics\\a.png", "C:\\pics\\a.png"},
      {"photos\\2021/a b.png", "a b.png"},
      {"photos/..", ".."},
      {"x", "x"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(baseName(name), expected) << name;
}

TEST(UploadStorage, SniffsTheFileThroughAZeroFilled512ByteBuffer) {
  TempDir dir;
  std::string textWithNulBeyond = repeatText(600);
  textWithNulBeyond[530] = '\0';
  struct Case {
    std::string name;
    std::string content;
    std::string type;
  };
  const std::vector<Case> cases = {
      // The zeros after a short text fill the buffer and count as binary.
      {"text10", "0123456789", "application/octet-stream"},
      {"text511", repeatText(511), "application/octet-stream"},
      {"text512", repeatText(512), "text/plain; charset=utf-8"},
      {"text600", repeatText(600), "text/plain; charset=utf-8"},
      // Only the first 512 bytes are looked at.
      {"nul-after-512", textWithNulBeyond, "text/plain; charset=utf-8"},
      {"png67", kSmallPng, "image/png"},
      {"png5mb", kSmallPng.substr(0, 8) + randomBytes(5'000'000, 1), "image/png"},
      {"gif", "GIF89a\x01\x00\x01\x00", "image/gif"},
      {"html", "<html><body>hello</body></html>", "text/html; charset=utf-8"},
      {"binary", randomBytes(4096, 2).replace(0, 1, "\x01"), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    writeFile(path, c.content);
    auto type = detectMimeType(path);
    ASSERT_TRUE(type) << c.name << ": " << type.error().message;
    EXPECT_EQ(*type, c.type) << c.name;
    EXPECT_EQ(readFile(path), c.content) << c.name << " must stay as it was";
  }
}

TEST(UploadStorage, SniffingFailsWithTheFileSystemsMessageOrEof) {
  TempDir dir;
  writeFile(dir.file("empty"), "");
  fs::create_directory(dir.file("folder"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("empty"), "EOF"},
      {dir.file("missing"), "open " + dir.file("missing") + ": no such file or directory"},
      {dir.file("folder"), "read " + dir.file("folder") + ": is a directory"},
  };
  for (const auto& [path, message] : cases) {
    auto type = detectMimeType(path);
    ASSERT_FALSE(type) << path;
    EXPECT_EQ(type.error().message, message);
  }
  EXPECT_TRUE(fs::exists(dir.file("empty")));
}

TEST(UploadStorage, WriteBodyCopiesTheWholeStreamInPieces) {
  TempDir dir;
  const std::string content = randomBytes(3 * 64 * 1024 + 17, 3);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
    const std::string path = dir.file("copy" + std::to_string(piece));
    PieceStream stream(content, piece);
    auto written = writeBody(stream, path);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(readFile(path), content) << "pieces of " << piece;
    // Still usable by its owner: writeBody read it to its end and left it open.
    std::array<char, 8> more;
    EXPECT_EQ(stream.read(more).value(), 0u);
  }
}

TEST(UploadStorage, WriteBodyNeverReplacesWhatIsThere) {
  TempDir dir;
  writeFile(dir.file("taken"), "an earlier upload");
  // A link is a name that is taken too: its target must not come into being.
  fs::create_symlink(dir.file("link-target"), dir.file("link"));
  for (const std::string name : {"taken", "link"}) {
    PieceStream stream("new bytes", 64);
    auto written = writeBody(stream, dir.file(name));
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().message, "open " + dir.file(name) + ": file exists");
  }
  EXPECT_EQ(readFile(dir.file("taken")), "an earlier upload");
  EXPECT_FALSE(fs::exists(dir.file("link-target")));
}

TEST(UploadStorage, WriteBodyReportsWhereItStopped) {
  TempDir dir;
  // A folder that is not there: nothing is created.
  PieceStream stream("bytes", 64);
  auto written = writeBody(stream, dir.file("missing/x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + dir.file("missing/x") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir.file("missing")));

  // A stream that breaks: its own message, and what came before it stays in the file.
  const std::string content = repeatText(1000);
  PieceStream broken(content, 30, 100);
  written = writeBody(broken, dir.file("partial"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "unexpected EOF");
  EXPECT_EQ(readFile(dir.file("partial")), content.substr(0, 100));
}

TEST(UploadStorage, SourceFilesGetMode0666NarrowedByTheUmask) {
  TempDir dir;
  const std::vector<std::pair<mode_t, mode_t>> cases = {{0, 0666}, {022, 0644}, {027, 0640}, {0777, 0}};
  for (const auto& [mask, mode] : cases) {
    const std::string path = dir.file("mode" + std::to_string(mask));
    {
      Umask umask(mask);
      PieceStream stream("x", 1);
      ASSERT_TRUE(writeBody(stream, path));
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << "umask " << std::oct << mask;
  }
}

TEST(UploadStorage, CreateImageJoinsTheSourceFolderLexically) {
  TempDir root;
  const fs::path work = fs::path(root.path()) / "work";
  for (const char* folder : {"work/src", "work/a/c", "work/elsewhere/deep", "work/elsewhere/c", "up", "absolute"})
    fs::create_directories(fs::path(root.path()) / folder);
  // Resolved through the file system, a/b/../c would land in elsewhere/c; lexically it is a/c.
  fs::create_directory_symlink(work / "elsewhere/deep", work / "a/b");

  struct Case {
    std::string sourceFolder;
    std::string expectedFolder;  // relative to the working directory
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"src/", "src/"},
      {"src//", "src/"},
      {".", ""},
      {"./src/./", "src/"},
      {"src/..", ""},
      {"a//b/../c", "a/c/"},
      {"../up", "../up/"},
      {root.file("absolute"), root.file("absolute") + "/"},
      {root.path() + "//absolute/", root.file("absolute") + "/"},
  };
  WorkingDirectory inWork(work);
  std::set<std::string> expectedFiles;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string content = "upload " + std::to_string(i) + " " + repeatText(600);
    PieceStream stream(content, 4096);
    auto image = createImage(inFolder(c.sourceFolder), stream, partNamed("holiday.png"));
    ASSERT_TRUE(image) << c.sourceFolder << ": " << image.error().message;
    EXPECT_EQ(readFile(c.expectedFolder + image->Id), content) << c.sourceFolder;
    expectedFiles.insert(fs::relative(fs::absolute(c.expectedFolder + image->Id), root.path()).string());
    // Nothing anywhere else: every file under the root is one of those expected so far.
    EXPECT_EQ(filesBelow(root.path()), expectedFiles) << c.sourceFolder;
  }
}

std::chrono::nanoseconds sinceEpoch(const Timestamp& time) {
  return time.seconds.time_since_epoch() + std::chrono::nanoseconds(time.nanoseconds);
}

TEST(UploadStorage, CreateImageFillsTheRecordFromTheFileAndThePart) {
  TempDir dir;
  const Timestamp before = nowLocal();
  PieceStream stream(kSmallPng, 10);
  auto image = createImage(inFolder(dir.path()), stream, partNamed("photos/2021/holiday.png"));
  const Timestamp after = nowLocal();
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_THAT(image->Id, MatchesRegex(kIdPattern));
  EXPECT_EQ(image->Title, "");
  EXPECT_EQ(image->Description, "");
  EXPECT_EQ(image->OriginalName, "holiday.png");
  EXPECT_EQ(image->MimeType, "image/png");
  EXPECT_GE(sinceEpoch(image->CreatedAt), sinceEpoch(before));
  EXPECT_LE(sinceEpoch(image->CreatedAt), sinceEpoch(after));
  EXPECT_EQ(image->CreatedAt.offsetSeconds, after.offsetSeconds);  // the local zone
  EXPECT_EQ(readFile(dir.file(image->Id)), kSmallPng);
  EXPECT_EQ(filesBelow(dir.path()), std::set<std::string>{image->Id});

  // The client's name is never part of the path, whatever it holds.
  PieceStream text(repeatText(600), 4096);
  auto other = createImage(inFolder(dir.path()), text, partNamed("../../etc/passwd"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->OriginalName, "passwd");
  EXPECT_EQ(other->MimeType, "text/plain; charset=utf-8");
  EXPECT_NE(other->Id, image->Id);
  EXPECT_EQ(filesBelow(dir.path()), (std::set<std::string>{image->Id, other->Id}));
}

TEST(UploadStorage, CreateImageFailuresLeaveWhatTheStepLeft) {
  TempDir dir;
  // An empty upload: the empty source file stays and sniffing it fails.
  PieceStream empty("", 10);
  auto image = createImage(inFolder(dir.path()), empty, partNamed("empty.png"));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "EOF");
  auto files = filesBelow(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(*files.begin(), MatchesRegex(kIdPattern));
  EXPECT_EQ(readFile(dir.file(*files.begin())), "");

  // A stream that breaks: its message, and the partial file stays.
  const std::string content = kSmallPng + repeatText(1000);
  PieceStream broken(content, 50, 300);
  fs::create_directory(dir.file("partial"));
  image = createImage(inFolder(dir.file("partial")), broken, partNamed("a.png"));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "unexpected EOF");
  files = filesBelow(dir.file("partial"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(dir.file("partial/" + *files.begin())), content.substr(0, 300));

  // A source folder that is not there: the file system's message, with the path tried.
  PieceStream stream(kSmallPng, 10);
  image = createImage(inFolder(dir.file("missing")), stream, partNamed("a.png"));
  ASSERT_FALSE(image);
  EXPECT_THAT(image.error().message,
              MatchesRegex("open " + dir.file("missing") + "/" + kIdPattern + ": no such file or directory"));
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// The upload's retries after a taken key draw from the same budget as those after a taken name:
// each stored id uses one draw, and a failure other than a taken name draws no more.
TEST(UploadStorage, CreateImageDrawsFromTheBudgetItIsGiven) {
  TempDir dir;
  int drawsLeft = 3;
  std::set<std::string> ids;
  for (int expectedLeft : {2, 1, 0}) {
    PieceStream stream(kSmallPng, 10);
    auto image = createImage(inFolder(dir.path()), stream, partNamed("a.png"), drawsLeft);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(drawsLeft, expectedLeft);
    ids.insert(image->Id);
  }
  EXPECT_EQ(filesBelow(dir.path()), ids);

  drawsLeft = kIdDraws;
  PieceStream stream(kSmallPng, 10);
  auto image = createImage(inFolder(dir.file("missing")), stream, partNamed("a.png"), drawsLeft);
  ASSERT_FALSE(image);
  EXPECT_EQ(drawsLeft, kIdDraws - 1);
}

}  // namespace
}  // namespace tavo::service
