// The upload endpoint against forms built to hurt it: thousands of parts, a large declared length
// held open, Content-Disposition lines it cannot read, file names that are not text, fields that
// leave no room for the file, and an id whose row outlived its source file. The real binary, a
// real PostgreSQL and a real Redis, with the processing backend played by a thread of the test.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBoundary = "tavo-limits-51d2e8";
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=" + kBoundary;

// One part with the Content-Disposition value as given.
std::string rawPart(const std::string& disposition, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
}

std::string filePart(const std::string& name, const std::string& filename, const std::string& content) {
  return rawPart("form-data; name=\"" + name + "\"; filename=\"" + filename + "\"", content);
}

std::string fieldPart(const std::string& name, const std::string& value) {
  return rawPart("form-data; name=\"" + name + "\"", value);
}

const std::string kClose = "--" + kBoundary + "--\r\n";

// The request's head, declaring `length` bytes of body whatever follows it.
std::string postHead(std::uint64_t length) {
  return "POST /upload/ HTTP/1.1\r\nHost: localhost\r\n" + kMultipart +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The ids one upload may draw in all, after a taken name or a taken key.
constexpr int kIdDraws = 5;

void expectHealthy(const std::string& label) {
  auto health = request("GET", "/healthz");
  ASSERT_TRUE(health) << label << ": /healthz did not answer";
  EXPECT_EQ(health->status, 200) << label;
}

class UploadLimitsTest : public UploadFixture {
 protected:
  UploadLimitsTest() : UploadFixture("limits") {}

  // One cell of the images table, for the id.
  std::optional<std::string> column(const std::string& id, const std::string& expression) {
    return schema_.run("SELECT " + expression + " FROM " + schema_.name() + ".images WHERE id = '" + id + "'");
  }

  // The upload that the backend's task number `task` came from: its reply names the task's id, and
  // its bytes are stored under that id alone, with its row.
  void expectStored(Backend& backend, std::size_t task, const std::optional<HttpResponse>& response,
                    const std::string& content, const std::string& originalName, const std::string& label) {
    ASSERT_EQ(backend.tasks().size(), task + 1) << label;
    const std::string id = jsonField(backend.tasks()[task], "id");
    expectJsonReply(response, successReply(id), label);
    EXPECT_EQ(jsonField(backend.tasks()[task], "OriginalName"), originalName) << label;
    EXPECT_EQ(column(id, "original_name"), originalName) << label;
    EXPECT_EQ(sourceFiles(), std::set<std::string>{id}) << label;
    EXPECT_TRUE(sourceFile(id) == content) << label << ": the stored file is not the file part";
    EXPECT_EQ(schema_.imageRows(), 1) << label;
  }

  // Back to no file, no row and no task, for the next case of a table.
  void clear() {
    for (const auto& name : sourceFiles()) fs::remove(source_ + "/" + name);
    schema_.run("DELETE FROM images");
    redis_.command({"DEL", queueKey()});
  }
};

// The form of the report: 999 tiny file parts behind the real one, each of which the service used
// to give a temporary file of its own because the declared length said it could grow past the
// memory budget. With the body complete but the declared length far from used, the upload waits
// for its result, and the form with it.
TEST_F(UploadLimitsTest, ThousandsOfFilePartsHoldOneTemporaryFileAtMost) {
  Backend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
  TavoServer server = start();
  const pid_t pid = server.process().pid();
  expectHealthy("before");
  const DescriptorCensus before = takeCensus(pid);

  const std::string content = pngBytes(5000, 1);
  std::string body = filePart("file", "first.png", content);
  for (int i = 0; i < 999; ++i) body += filePart(i % 2 ? "file" : "extra", "tiny.png", "x");
  body += kClose;
  // An epilogue of 40 MiB declared and never sent.
  Connection client;
  client.send(postHead(body.size() + (40u << 20)) + body);
  ASSERT_TRUE(backend.waitForTasks(1));
  const std::string id = jsonField(backend.tasks()[0], "id");

  // The upload waits with its form: at most the kept part in a temporary file.
  EXPECT_LE(descriptorsInto(pid, tmp_).size(), 1u);
  const DescriptorCensus during = takeCensus(pid);
  EXPECT_LE(during.files, before.files + 1) << during.listing;
  expectHealthy("while the upload waits");

  redis_.publish(channel_, successReply(id));
  expectJsonReply(client.read(), successReply(id));
  EXPECT_EQ(jsonField(backend.tasks()[0], "OriginalName"), "first.png");
  EXPECT_EQ(sourceFiles(), std::set<std::string>{id});
  EXPECT_TRUE(sourceFile(id) == content);
}

// The request of the report itself: 19,900 tiny file parts, 1.3 MB, with a declared length far
// beyond it, from a client that stays. Part 1,001 ends it with the error reply; the service holds
// no temporary file and goes on answering everyone.
TEST_F(UploadLimitsTest, NineteenThousandNineHundredPartsGetTheErrorReplyAndHoldNothing) {
  TavoServer server = start();
  const pid_t pid = server.process().pid();
  expectHealthy("before");
  const DescriptorCensus before = takeCensus(pid);

  std::string body;
  for (int i = 0; i < 19900; ++i) body += filePart("file", "tiny.png", "x");
  ASSERT_GT(body.size(), 1'300'000u);
  Connection client;
  // The service stops reading at part 1,001: the rest goes from a thread of its own, so that a
  // full socket buffer never keeps this one from reading the answer.
  std::jthread sender([&client, text = postHead(body.size() + (100u << 20)) + body] { client.send(text); });
  expectJsonReply(client.read(), errorReply("multipart: too many parts"));

  EXPECT_EQ(descriptorsInto(pid, tmp_), std::vector<std::string>{});
  const DescriptorCensus during = takeCensus(pid);
  EXPECT_LE(during.files, before.files) << during.listing;
  expectHealthy("after the reply, the client still there");
  sender.join();
  expectNothingStored(server, "", "19,900 parts");
}

TEST_F(UploadLimitsTest, AThousandPartsAreReadOneMoreGetsTheErrorReply) {
  Backend backend(testRedis(), queueKey(), channel_, answer({kSuccess}));
  TavoServer server = start();
  const std::string content = pngBytes(2000, 2);
  auto form = [&](int fields, int nameless, bool fileFirst) {
    std::string parts;
    for (int i = 0; i < fields; ++i) parts += fieldPart("f" + std::to_string(i), "v");
    for (int i = 0; i < nameless; ++i) parts += "--" + kBoundary + "\r\n\r\nv\r\n";
    const std::string file = filePart("file", "a.png", content);
    return (fileFirst ? file + parts : parts + file) + kClose;
  };
  struct Case {
    std::string label;
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the file and 999 fields", form(999, 0, true), true},
      {"999 fields and the file", form(999, 0, false), true},
      {"the file and 1,000 fields", form(1000, 0, true), false},
      {"1,000 fields and the file", form(1000, 0, false), false},
      {"the file, 500 fields and 500 parts without a disposition", form(500, 500, true), false},
  };
  for (const auto& c : cases) {
    const std::size_t tasks = backend.tasks().size();
    const std::string log = server.process().stdoutText();
    auto response = request("POST", "/upload/", {kMultipart}, c.body);
    if (c.accepted) {
      expectStored(backend, tasks, response, content, "a.png", c.label);
    } else {
      expectJsonReply(response, errorReply("multipart: too many parts"), c.label);
      EXPECT_EQ(backend.tasks().size(), tasks) << c.label;
      expectNothingStored(server, log, c.label);
    }
    clear();
  }
}

// Other parts are ignored, whatever their Content-Disposition holds; only the part that would be
// the file can fail the upload for its own.
TEST_F(UploadLimitsTest, ADispositionFailsTheUploadOnlyOnTheFilePart) {
  Backend backend(testRedis(), queueKey(), channel_, answer({kSuccess}));
  TavoServer server = start();
  const std::string content = pngBytes(3000, 3);
  const std::string file = filePart("file", "a.png", content);
  struct Case {
    std::string label;
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no form-data type, before the file", rawPart("name=file;filename=\"y\"", "odd") + file, true},
      {"no form-data type, after the file", file + rawPart("name=file;filename=\"y\"", "odd"), true},
      {"another part, unterminated", rawPart("form-data; name=\"other\"; filename=\"b", "x") + file, true},
      {"a second file part, unterminated", file + rawPart("form-data; name=\"file\"; filename=\"b", "x"), true},
      {"another type with the file's name", rawPart("attachment; name=file; filename=\"b", "x") + file, true},
      {"the file part, unterminated", rawPart("form-data; name=\"file\"; filename=\"b", "x") + file, false},
      {"the file part, a parameter twice", rawPart("form-data; name=file; filename=b; filename=c", "x") + file, false},
  };
  for (const auto& c : cases) {
    const std::size_t tasks = backend.tasks().size();
    const std::string log = server.process().stdoutText();
    auto response = request("POST", "/upload/", {kMultipart}, c.body + kClose);
    if (c.accepted) {
      expectStored(backend, tasks, response, content, "a.png", c.label);
    } else {
      expectJsonReply(response, errorReply("multipart: malformed Content-Disposition"), c.label);
      expectNothingStored(server, log, c.label);
    }
    clear();
  }
}

// The 42 MiB count the fields together with the file content that the 32 MiB keep in memory, in
// whichever order they come; a file past the 32 MiB goes through a temporary file and counts no
// more.
TEST_F(UploadLimitsTest, TheWholeBudgetCountsTheFileKeptInMemory) {
  Backend backend(testRedis(), queueKey(), channel_, answer({kSuccess}));
  TavoServer server = start();
  constexpr std::size_t kFileBudget = 32u << 20;
  const std::string field = fieldPart("title", std::string((10u << 20) + 1, 't'));
  const std::string whole = pngBytes(kFileBudget, 4);
  const std::string over = pngBytes(kFileBudget + 1, 5);
  struct Case {
    std::string label;
    std::string body;
    const std::string* stored;  // the file's content when accepted, else nullptr
  };
  const std::vector<Case> cases = {
      {"fields, then a file of the whole file budget", field + filePart("file", "a.png", whole), nullptr},
      {"a file of the whole file budget, then fields", filePart("file", "a.png", whole) + field, nullptr},
      {"fields, then a file past the file budget", field + filePart("file", "a.png", over), &over},
      {"a file of the whole file budget, then a small field",
       filePart("file", "a.png", whole) + fieldPart("title", std::string(1024, 't')), &whole},
  };
  for (const auto& c : cases) {
    const std::size_t tasks = backend.tasks().size();
    const std::string log = server.process().stdoutText();
    auto response = request("POST", "/upload/", {kMultipart}, c.body + kClose);
    if (c.stored) {
      expectStored(backend, tasks, response, *c.stored, "a.png", c.label);
    } else {
      expectJsonReply(response, errorReply("multipart: message too large"), c.label);
      expectNothingStored(server, log, c.label);
    }
    clear();
  }
  EXPECT_TRUE(eventually([&] { return descriptorsInto(server.process().pid(), tmp_).empty(); }));
}

// A name that is no text cannot become a row: it is refused with the error reply before the file
// is written, so no source file is left without its row.
TEST_F(UploadLimitsTest, AFileNameThatIsNotTextIsRefusedBeforeAnythingIsStored) {
  Backend backend(testRedis(), queueKey(), channel_, answer({kSuccess}));
  TavoServer server = start();
  const std::string content = pngBytes(3000, 6);
  const std::string notUtf8 = "multipart: file name is not valid UTF-8";
  const std::string nul = "multipart: file name holds a NUL byte";
  const std::string good = filePart("file", "a.png", content);
  struct Case {
    std::string label;
    std::string body;
    std::string failure;            // empty when accepted
    std::string originalName = {};  // when accepted
  };
  const std::vector<Case> cases = {
      {"filename* with a stray byte", rawPart("form-data; name=\"file\"; filename*=UTF-8''a%ff.png", content), notUtf8},
      {"filename* with a NUL", rawPart("form-data; name=\"file\"; filename*=UTF-8''a%00.png", content), nul},
      {"filename* with a surrogate",
       rawPart("form-data; name=\"file\"; filename=\"a.png\"; filename*=UTF-8''%ED%A0%80.png", content), notUtf8},
      {"Latin-1 filename", rawPart("form-data; name=\"file\"; filename=\"caf\xe9.png\"", content), notUtf8},
      {"filename with a NUL",
       rawPart("form-data; name=\"file\"; filename=\"a" + std::string(1, '\0') + ".png\"", content), nul},
      {"filename* in UTF-8", rawPart("form-data; name=\"file\"; filename*=UTF-8''%E2%82%AC.png", content), "",
       "\xE2\x82\xAC.png"},
      {"a bad name on another part", filePart("other", "caf\xe9.png", "x") + good, "", "a.png"},
      {"a bad name on a second file part", good + filePart("file", "caf\xe9.png", "x"), "", "a.png"},
  };
  for (const auto& c : cases) {
    const std::size_t tasks = backend.tasks().size();
    const std::string log = server.process().stdoutText();
    auto response = request("POST", "/upload/", {kMultipart}, c.body + kClose);
    if (c.failure.empty()) {
      expectStored(backend, tasks, response, content, c.originalName, c.label);
    } else {
      expectJsonReply(response, errorReply(c.failure), c.label);
      expectNothingStored(server, log, c.label);
    }
    clear();
  }
  const std::string aborts = server.process().stderrText();
  EXPECT_TRUE(aborts.empty()) << "an upload was aborted: " << aborts.substr(0, 300);
}

// Counts the sessions of the test database that wait for a lock while running the statement.
int waitingOnALock(CatalogueSchema& schema, const std::string& statementPattern) {
  return std::stoi(schema
                       .run("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                            "wait_event_type = 'Lock' AND query LIKE '" +
                            statementPattern + "'")
                       .value_or("-1"));
}

// An id whose row is there but whose source file is gone. The service finds the name free, writes
// the file, and only its insert meets the row. The test makes that happen with the real database:
// a session of its own holds the table against inserts, so that the service's insert waits; the
// id is then the one file in the folder, and the test plants a row of it before letting the insert
// go. The service must remove what it wrote and draw again, within its five draws in all.
TEST_F(UploadLimitsTest, AnIdWhoseRowOutlivedItsSourceFileIsDrawnAgain) {
  Backend backend(testRedis(), queueKey(), channel_, answer({kSuccess}));
  TavoServer server = start();
  const std::string content = pngBytes(4000, 7);
  const std::string lock = "SET lock_timeout = '60s'; BEGIN; LOCK TABLE images IN EXCLUSIVE MODE";
  for (int rounds : {1, 5}) {
    const std::string label = std::to_string(rounds) + " taken";
    const std::size_t tasks = backend.tasks().size();
    const std::string log = server.process().stdoutText();
    auto gate = std::make_unique<SqlSession>(schema_.url());
    gate->run(lock);
    Connection client;
    client.send(postHead(filePart("file", "a.png", content).size() + kClose.size()) +
                filePart("file", "a.png", content) + kClose);

    std::set<std::string> planted;
    for (int round = 1; round <= rounds; ++round) {
      std::string drawn;
      ASSERT_TRUE(eventually([&] {
        const auto files = sourceFiles();
        if (files.size() != 1 || planted.contains(*files.begin())) return false;
        drawn = *files.begin();
        return waitingOnALock(schema_, "INSERT INTO images%") == 1;
      })) << label
          << ", round " << round << ": the service's insert never waited";
      EXPECT_EQ(sourceFile(drawn), content) << label;
      // The next round's gate queues behind the service's insert, so that the insert after it
      // waits again; the gate's own session ends its wait when the test fails before it.
      std::unique_ptr<SqlSession> next;
      std::jthread queued;
      if (round < rounds) {
        next = std::make_unique<SqlSession>(schema_.url());
        queued = std::jthread([session = next.get(), &lock] {
          try {
            session->run(lock);
          } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what();
          }
        });
        ASSERT_TRUE(eventually([&] { return waitingOnALock(schema_, "SET lock_timeout%") == 1; })) << label;
      }
      gate->run("INSERT INTO images (id, owner, original_name, type) VALUES ('" + drawn +
                "', 'planted', 'planted.png', 'image/png'); COMMIT");
      planted.insert(drawn);
      if (next) {
        queued.join();
        gate = std::move(next);
      }
    }

    if (rounds < kIdDraws) {
      ASSERT_TRUE(backend.waitForTasks(tasks + 1)) << label;
      const std::string id = jsonField(backend.tasks()[tasks], "id");
      expectJsonReply(client.read(), successReply(id), label);
      EXPECT_FALSE(planted.contains(id)) << label;
      EXPECT_EQ(sourceFiles(), std::set<std::string>{id}) << label << ": the bytes written under a taken id stay";
      EXPECT_TRUE(sourceFile(id) == content) << label;
      EXPECT_EQ(column(id, "owner || '|' || original_name"), "|a.png") << label;
      EXPECT_EQ(server.process().stdoutText().substr(log.size()).find("Created task " + id + " at "), 0u) << label;
    } else {
      // Every draw met a row: the upload gives up as on any failed insert, with no reply, but
      // leaves no file behind.
      EXPECT_FALSE(client.read().has_value()) << label << ": the request must end without a response";
      EXPECT_TRUE(client.closedByPeer()) << label;
      EXPECT_TRUE(eventually([&] { return sourceFiles().empty(); })) << label;
      EXPECT_EQ(backend.tasks().size(), tasks) << label;
      EXPECT_EQ(server.process().stdoutText(), log) << label;
      EXPECT_NE(server.process().stderrText(), "") << label << ": the abort is logged";
    }
    // The planted rows are as they were.
    for (const auto& id : planted)
      EXPECT_EQ(column(id, "owner || '|' || original_name"), "planted|planted.png") << label;
    EXPECT_EQ(schema_.imageRows(), rounds + (rounds < kIdDraws ? 1 : 0)) << label;
    clear();
  }
  expectHealthy("after the uploads");
}

}  // namespace
}  // namespace tavo::test
