// The upload endpoint against the real binary, a real PostgreSQL and a real Redis, with the
// processing backend played by a thread of the test that takes tasks off the queue and publishes
// results by a rule of each test. Every test has a schema, a queue and a channel of its own, so
// no test sees another's rows or messages.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/tavo_server.hpp"
#include "support/upload_fixture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Kept apart from kMultipart because the bodies need the bare string too. It must not occur inside
// any part's content, or the part would end early.
const std::string kBoundary = "tavo-test-7c3f9a";
// Built from kBoundary, so it has to stay below it: namespace-scope objects of one source file are
// initialized in the order they are defined.
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=" + kBoundary;
// The form of four bytes in unpadded base64url. Six characters hold 36 bits and four bytes fill
// 32, so the last character carries two real bits and four zero bits. That leaves the values 0,
// 16, 32 and 48, which are A, Q, g and w.
const std::string kIdPattern = "[A-Za-z0-9_-]{5}[AQgw]";

// The standard fixes the output of mt19937 for a given seed, so equal size and seed give equal
// bytes on every run and a failure can be repeated. Each byte is the low eight bits of one draw.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// One part of a form, written out by multipartBody. An absent filename and an empty one are
// different inputs: the first leaves the parameter out, the second writes filename="".
struct Part {
  std::string name;
  std::optional<std::string> filename;  // absent: a plain field
  std::string content;
  std::string type = "application/octet-stream";
};

// Writes each part as a delimiter line, its headers, a blank line and the content, followed by the
// CRLF that belongs to the next delimiter. Nothing is escaped, so a name or file name with a
// double quote would break the header.
std::string multipartBody(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\nContent-Type: " + part.type + "\r\n\r\n" + part.content + "\r\n";
  }
  // The last delimiter has two more hyphens, which mark the end of the body. With no parts the
  // body is this line alone.
  return body + "--" + kBoundary + "--\r\n";
}

// The common case: a single part under the field name "file", declared with Part's default type.
std::string fileForm(const std::string& filename, const std::string& content) {
  return multipartBody({{"file", filename, content}});
}

// The whole request, for tests that keep the connection open while the upload waits.
std::string postText(const std::string& body, const std::vector<std::string>& headers = {kMultipart},
                     const std::string& target = "/upload/") {
  std::string text = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  // A caller's header list replaces the default one and is not added to it, so a test that wants
  // one more header has to name kMultipart again.
  for (const auto& line : headers) text += line + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The service's own log lines, each checked for its form and its Unix time, which is cut off:
// "Created task Qm3x_w".
std::vector<std::string> uploadLog(TavoServer& server, std::time_t from) {
  // The id group may match nothing: a result without an id is logged as "Returned task  at
  // 1700000000", with two spaces, and comes out as "Returned task ". Static, so that the pattern
  // is compiled once.
  static const std::regex line("(Created|Submitted|Returned) task (.*) at ([0-9]+)");
  const std::string text = server.process().stdoutText();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text that ends in a line break is taken as a line. After the loop start points behind the
  // last break, so anything left over shows up in the check below. The step to the next line also
  // runs after a continue.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string entry = text.substr(start, end - start);
    std::smatch match;
    if (!std::regex_match(entry, match, line)) {
      ADD_FAILURE() << "unexpected log line: " << entry;
      continue;
    }
    // Both bounds are whole seconds, as in the log, so a line written in the same second as from
    // still passes. The caller has to take from before it sends the request.
    const std::time_t at = std::stoll(match[3]);
    EXPECT_GE(at, from) << entry;
    EXPECT_LE(at, std::time(nullptr)) << entry;
    lines.push_back(match[1].str() + " task " + match[2].str());
  }
  EXPECT_EQ(start, text.size()) << "the last line has no line break: " << text.substr(start);
  return lines;
}

// Counts the lines that begin with prefix and, unlike uploadLog, checks nothing else about them,
// so tests can poll it while the server is still writing. A prefix that ends in " at " pins the
// whole id: "Returned task other at " does not count a longer id that starts with "other".
std::size_t countLines(TavoServer& server, const std::string& prefix) {
  const std::string text = server.process().stdoutText();
  std::size_t n = 0;
  // A match counts only at the start of the text or right behind a line break. The search goes on
  // one character further, so no later match is passed over.
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

// The base fixture gets a name for the test group and extra environment for the server. POSIX time
// zone strings count westward offsets as positive, so TST-5:30 gives the +05:30 that the first
// test expects in CreatedAt.
class UploadTest : public UploadFixture {
 protected:
  // Five and a half hours east, so the offset in the task message cannot be UTC by accident.
  UploadTest() : UploadFixture("upload", {{"TZ", "TST-5:30"}}) {}

  // Asks repeatedly, because the server may drop its subscription a moment after the client has
  // read the reply.
  bool subscriptionsReleased() {
    return eventually([&] { return redis_.subscribers(channel_) == 0; });
  }
};

// Drops what is finer than a microsecond, whereas PostgreSQL rounds the text it reads. A CreatedAt
// of .1234567 is read as .123457, while an end time of .1234568 becomes .123456 here. The range
// check therefore widens both ends by one microsecond.
long long microseconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

TEST_F(UploadTest, StoresRecordsQueuesAndAnswersWithItsOwnResult) {
  // Results for others come first, and null, which belongs to nobody; the backend's extra key is
  // not passed on.
  Backend backend(testRedis(), queueKey(), channel_,
                  answer({R"({"id":"other","success":true,"errors":[]})", "null",
                          R"({"id":"{id}","success":true,"errors":[],"extra":{"k":1}})"}));
  TavoServer server = start();
  const std::string content = pngBytes(100 * 1024, 1);
  // Both clocks are read before the request: this one bounds CreatedAt, the one in seconds bounds
  // the times in the log.
  const auto before = std::chrono::system_clock::now();
  const std::time_t beforeSeconds = std::time(nullptr);
  // The declared type is not used; the stored bytes decide.
  auto response = request("POST", "/upload/", {kMultipart, "X-Auth-Subject: user-42", "X-Auth-Username: alice"},
                          multipartBody({{"file", "photos/2021/holiday.png", content, "image/gif"}}));
  const auto after = std::chrono::system_clock::now();

  // No wait is needed here. The reply depends on a result that the backend publishes only after it
  // has taken the task.
  auto tasks = backend.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const std::string& task = tasks[0];
  const auto message = boost::json::parse(task).as_object();
  // A parsed boost::json object keeps its members in the order of the text, so this compares the
  // order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : message) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "Title", "Description", "CreatedAt", "OriginalName", "mime_type"}));
  const std::string id = jsonField(task, "id");
  const std::string createdAt = jsonField(task, "CreatedAt");
  // Asserted, since the id is pasted into the SQL and the expected texts below. A malformed one
  // would only cause confusing failures further down.
  ASSERT_THAT(id, MatchesRegex(kIdPattern));
  EXPECT_THAT(createdAt, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})?\\+05:30"));
  // Taken during the request; the database reads the text (to the microsecond) for the check.
  EXPECT_EQ(
      schema_.run(fmt::format("SELECT '{}'::timestamptz BETWEEN to_timestamp({} / 1e6) AND to_timestamp({} / 1e6)",
                              createdAt, microseconds(before) - 1, microseconds(after) + 1)),
      "t");
  // Compares the exact text, spacing included. The folders of the sent name are gone:
  // "photos/2021/holiday.png" is queued as "holiday.png".
  EXPECT_EQ(task, R"({"id":")" + id + R"(","Title":"","Description":"","CreatedAt":")" + createdAt +
                      R"(","OriginalName":"holiday.png","mime_type":"image/png"})");

  expectJsonReply(response, R"({"id":")" + id + R"(","success":true,"errors":[]})");

  // concat_ws writes booleans as t or f and skips nulls, so a null owner or type would shorten the
  // text and fail the comparison. Title and description are null in the row although the task
  // carries them as empty strings.
  EXPECT_EQ(schema_.run("SELECT concat_ws('|', owner, title IS NULL, description IS NULL, created_at = updated_at, "
                        "created_at = '" +
                        createdAt + "'::timestamptz, original_name, type) FROM " + schema_.name() +
                        ".images WHERE id = '" + id + "'"),
            "user-42|t|t|t|t|holiday.png|image/png");
  EXPECT_EQ(rowCount(), 1);
  EXPECT_EQ(sourceFiles(), std::set<std::string>{id});
  EXPECT_EQ(sourceFile(id), content);

  // The waiting upload logs each result it receives, not only its own, in the order of
  // publication. The null payload counts as a result with an empty id, hence the entry that ends
  // in a space.
  EXPECT_EQ(uploadLog(server, beforeSeconds),
            (std::vector<std::string>{"Created task " + id, "Submitted task " + id, "Returned task other",
                                      "Returned task ", "Returned task " + id}));
  EXPECT_EQ(redis_.listLength(queueKey()), 0);
  EXPECT_TRUE(subscriptionsReleased());
}

TEST_F(UploadTest, SendsTheMatchingResultBackAsDecoded) {
  // The texts in published go out in order, with {id} standing for the id of the task at hand. The
  // reply is the one the client should get, with the same placeholder.
  struct Case {
    std::vector<std::string> published;
    std::string reply;
  };
  // The cases cover a failure passed on, a missing errors key answered as null, key names matched
  // without regard to letter case, and a repeated key. The list is declared before the backend,
  // whose rule refers to it, so it outlives the backend.
  const std::vector<Case> cases = {
      {{R"({"id":"{id}","success":false,"errors":["cannot decode image"]})"},
       R"({"id":"{id}","success":false,"errors":["cannot decode image"]})"},
      {{R"({"id":"{id}","success":false})"}, R"({"id":"{id}","success":false,"errors":null})"},
      {{R"({"ID":"{id}","SUCCESS":true,"Errors":["a","b"]})"}, R"({"id":"{id}","success":true,"errors":["a","b"]})"},
      // Of two spellings of one key the later counts: the first names another upload.
      {{R"({"id":"{id}","success":true,"errors":[],"Id":"other"})", R"({"success":true,"id":"{id}","errors":null})"},
       R"({"id":"{id}","success":true,"errors":null})"},
  };
  // Each upload's file name says which case the backend plays.
  Backend backend(testRedis(), queueKey(), channel_, [&](const std::string& task) {
    // The test sends the index as the file name, and it comes back as OriginalName. at() throws if
    // the name is no valid index.
    const std::size_t index = std::stoul(jsonField(task, "OriginalName"));
    return answer(cases.at(index).published)(task);
  });
  TavoServer server = start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto response = request("POST", "/upload/", {kMultipart}, fileForm(std::to_string(i), pngBytes(2000, 7)));
    // Asserted before the list is indexed. One server and one backend serve all cases, so the
    // tasks add up: case 0 leaves one, case 3 leaves four.
    ASSERT_EQ(backend.tasks().size(), i + 1) << "case " << i;
    const std::string id = jsonField(backend.tasks()[i], "id");
    std::string expected = cases[i].reply;
    // Replaces the four characters of the placeholder. Each reply has exactly one, so a single
    // replacement is enough.
    expected.replace(expected.find("{id}"), 4, id);
    expectJsonReply(response, expected, "case " + std::to_string(i));
  }
}

TEST_F(UploadTest, MatchesIdsWithLetterCaseCounting) {
  // The id in swapped letter case is another id; a digit-only id has no other spelling, and then
  // the two results are the same text anyway.
  Backend backend(testRedis(), queueKey(), channel_, [](const std::string& task) {
    std::string id = jsonField(task, "id"), swapped = id;
    // In ASCII the two cases of a letter differ only in bit 0x20: Q is 0x51 and q is 0x71. Digits,
    // '-' and '_' are left as they are.
    for (char& c : swapped) c = ascii::isAlpha(c) ? static_cast<char>(c ^ 0x20) : c;
    // The swapped id is published first. A comparison that ignored case would end the wait there
    // and answer with the wrong spelling, which the check of the reply would catch.
    return std::vector<std::string>{R"({"id":")" + swapped + R"(","success":true,"errors":[]})",
                                    R"({"id":")" + id + R"(","success":true,"errors":[]})"};
  });
  TavoServer server = start();
  auto response = request("POST", "/upload/", {kMultipart}, fileForm("a.png", pngBytes(500, 2)));
  ASSERT_TRUE(backend.waitForTasks(1));
  const std::string id = jsonField(backend.tasks()[0], "id");
  expectJsonReply(response, R"({"id":")" + id + R"(","success":true,"errors":[]})");
}

TEST_F(UploadTest, AnswersEveryFormItCannotUseWithOneErrorReply) {
  // The target has a default, since only the case of the undecodable query needs another one.
  struct Case {
    std::string label;
    std::vector<std::string> headers;
    std::string body;
    std::string message;
    std::string target = "/upload/";
  };
  const std::string png = pngBytes(1000, 3);
  const std::string valid = fileForm("a.png", png);
  const std::string notMultipart = "request Content-Type isn't multipart/form-data";
  const std::string noFile = "http: no such file";
  std::string lfFramed = valid;
  // Searches from the start each time until no CRLF is left, so a pair that a replacement creates,
  // as from "\r\r\n", is replaced too.
  for (std::size_t at; (at = lfFramed.find("\r\n")) != std::string::npos;) lfFramed.replace(at, 2, "\n");
  // Each case is wrong in one respect. Cutting eight characters removes "3f9a--" and the CRLF, so
  // the body stops inside its last delimiter. The oversized field holds 44,040,193 bytes, one more
  // than 42 MiB. The query case has a valid body, so its error can come only from "%zz", where two
  // hex digits belong.
  const std::vector<Case> cases = {
      {"no Content-Type", {}, valid, notMultipart},
      {"plain text", {"Content-Type: text/plain"}, valid, notMultipart},
      {"url-encoded", {"Content-Type: application/x-www-form-urlencoded"}, "file=a.png", notMultipart},
      {"multipart/mixed", {"Content-Type: multipart/mixed; boundary=" + kBoundary}, valid, notMultipart},
      {"no boundary", {"Content-Type: multipart/form-data"}, valid, "no multipart boundary param in Content-Type"},
      {"other parts only",
       {kMultipart},
       multipartBody({{"title", std::nullopt, "a title"}, {"upload", "a.png", png}}),
       noFile},
      {"file without a file name", {kMultipart}, multipartBody({{"file", std::nullopt, png}}), noFile},
      {"file with an empty file name", {kMultipart}, multipartBody({{"file", "", png}}), noFile},
      {"no closing boundary", {kMultipart}, valid.substr(0, valid.size() - 8), "multipart: unexpected end of body"},
      {"bare line feeds", {kMultipart}, lfFramed, "multipart: malformed boundary line"},
      {"undecodable query", {kMultipart}, valid, "form: invalid percent escape in URL-encoded text", "/upload/?a=%zz"},
      {"fields past 42 MiB",
       {kMultipart},
       multipartBody({{"title", std::nullopt, std::string((42 << 20) + 1, 'x')}}),
       "multipart: message too large"},
  };
  // One server takes all the cases, so the check after the loop covers every one of them, and a
  // form that broke the server would fail those after it.
  TavoServer server = start();
  for (const auto& c : cases) {
    auto response = request("POST", c.target, c.headers, c.body);
    expectJsonReply(response, errorReply(c.message), c.label);
  }
  expectNothingStored(server);
  EXPECT_TRUE(subscriptionsReleased());
}

TEST_F(UploadTest, AnEmptyFileFailsWithEofAndLeavesItsEmptySourceFile) {
  TavoServer server = start();
  auto response = request("POST", "/upload/", {kMultipart}, fileForm("empty.png", ""));
  expectJsonReply(response, errorReply("EOF"));
  const auto files = sourceFiles();
  // The source file is made before the content turns out to be empty, and it stays. The row, the
  // push and the log lines come later and are never reached.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(*files.begin(), MatchesRegex(kIdPattern));
  EXPECT_EQ(sourceFile(*files.begin()), "");
  EXPECT_EQ(rowCount(), 0);
  // No backend runs in this test, so an empty queue means that nothing was pushed, not that a task
  // was taken off it.
  EXPECT_EQ(redis_.listLength(queueKey()), 0);
  EXPECT_EQ(server.process().stdoutText(), "");
}

TEST_F(UploadTest, EveryOtherMethodShowsTheUploadPage) {
  TavoServer server = start();
  const std::string form = fileForm("a.png", pngBytes(1000, 4));
  // Method names are case-sensitive in HTTP, so "post" and "Post" are not POST and must not
  // upload.
  for (const std::string method : {"GET", "HEAD", "post", "PUT", "Post"}) {
    const bool head = method == "HEAD";
    // The methods other than GET and HEAD carry a complete, valid form. If one of them were
    // treated as an upload, something would be stored and the check at the end would fail.
    const std::string body = method == "GET" || head ? "" : form;
    auto response = request(method, "/upload/", {kMultipart, "X-Auth-Username: alice"}, body);
    ASSERT_TRUE(response) << method;
    EXPECT_EQ(response->status, 200) << method;
    EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8") << method;
    // HEAD is answered with the same status and Content-Type as GET but without the body.
    if (head) {
      EXPECT_EQ(response->body, "");
    } else {
      EXPECT_THAT(response->body, ::testing::HasSubstr("action=\"/upload/\"")) << method;
      EXPECT_THAT(response->body, ::testing::HasSubstr("data-uploads hidden")) << method << ": Results is empty";
    }
  }
  expectNothingStored(server);
}

TEST_F(UploadTest, StoresOnlyTheFirstFilePartNamedFile) {
  Backend backend(testRedis(), queueKey(), channel_, answer({kSuccess}));
  TavoServer server = start();
  const std::string first = pngBytes(3000, 5);
  // The GIF signature gives this file another detected type than the first, so a wrong choice
  // shows in mime_type as well as in the name and the content.
  const std::string second = "GIF89a" + randomBytes(3000, 6);
  auto response = request("POST", "/upload/", {kMultipart},
                          multipartBody({{"file", std::nullopt, "a field named file"},
                                         {"other", "other.png", pngBytes(100, 7)},
                                         {"file", "first.png", first},
                                         {"file", "second.gif", second}}));
  // The plain field named "file" comes first but has no file name, and the next part has another
  // field name. Neither may be chosen, nor stop the search for the right part.
  ASSERT_EQ(backend.tasks().size(), 1u);
  const std::string id = jsonField(backend.tasks()[0], "id");
  expectJsonReply(response, R"({"id":")" + id + R"(","success":true,"errors":[]})");
  EXPECT_EQ(jsonField(backend.tasks()[0], "OriginalName"), "first.png");
  EXPECT_EQ(jsonField(backend.tasks()[0], "mime_type"), "image/png");
  EXPECT_EQ(sourceFiles(), std::set<std::string>{id});
  EXPECT_EQ(sourceFile(id), first);
  EXPECT_EQ(rowCount(), 1);
}

TEST_F(UploadTest, ALargeFilePassesThroughATemporaryFileAndIsStoredWhole) {
  Backend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
  TavoServer server = start();
  // 40 MiB is 41,943,040 bytes. The 42 MiB that a form's plain fields are held to in the test
  // above is not reached here.
  const std::string content = pngBytes(40 << 20, 8);
  // As curl sends a large file: the body only once the server asks for it.
  const std::string text = postText(fileForm("big.png", content), {kMultipart, "Expect: 100-continue"});
  // The four characters of the blank line belong to the header, so the first send ends exactly
  // where the body begins.
  const std::size_t headerEnd = text.find("\r\n\r\n") + 4;
  Connection client;
  client.send(text.substr(0, headerEnd));
  // Has to be read before the body goes out. Otherwise the interim reply would still be waiting
  // when the test reads the final one.
  auto interim = client.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.send(text.substr(headerEnd));
  ASSERT_TRUE(backend.waitForTasks(1));
  const std::string id = jsonField(backend.tasks()[0], "id");
  // While the upload waits, the part's content sits in TMPDIR, already unlinked.
  const auto during = descriptorsInto(server.process().pid(), tmp_);
  // Without this the loop below would pass on an empty list. The suffix it looks for is what Linux
  // shows for an open descriptor whose file has been unlinked.
  ASSERT_FALSE(during.empty());
  for (const auto& target : during) EXPECT_THAT(target, ::testing::EndsWith(" (deleted)"));

  // Published by the test itself, and only after the descriptors were listed, because this result
  // ends the request and with it the temporary file.
  redis_.publish(channel_, R"({"id":")" + id + R"(","success":true,"errors":[]})");
  expectJsonReply(client.read(), R"({"id":")" + id + R"(","success":true,"errors":[]})");
  EXPECT_EQ(sourceFiles(), std::set<std::string>{id});
  // Compared inside EXPECT_TRUE so that a failure does not print two 40 MiB strings.
  EXPECT_TRUE(sourceFile(id) == content) << "the stored file differs from the upload";
  // The reply can arrive before the server has closed the descriptor, hence the repeated look.
  EXPECT_TRUE(eventually([&] { return descriptorsInto(server.process().pid(), tmp_).empty(); }));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(UploadTest, AResultForAnotherIdKeepsTheUploadWaiting) {
  Backend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
  TavoServer server = start();
  const std::time_t from = std::time(nullptr);
  Connection client;
  client.send(postText(fileForm("a.png", pngBytes(1000, 9))));
  ASSERT_TRUE(backend.waitForTasks(1));
  const std::string id = jsonField(backend.tasks()[0], "id");

  // Redis keeps no published message for later subscribers. This one arrives only because the
  // upload subscribes before it pushes the task that the test has just waited for.
  redis_.publish(channel_, R"({"id":"other","success":true,"errors":[]})");
  // Waiting for the log line proves that the foreign result has been handled, and not answered,
  // before the right one is sent.
  ASSERT_TRUE(eventually([&] { return countLines(server, "Returned task other at ") == 1; }));
  // Only its own result answers it: the reply is this one, not the other's.
  const std::string own = R"({"id":")" + id + R"(","success":false,"errors":["late"]})";
  redis_.publish(channel_, own);
  expectJsonReply(client.read(), own);
  EXPECT_EQ(uploadLog(server, from), (std::vector<std::string>{"Created task " + id, "Submitted task " + id,
                                                               "Returned task other", "Returned task " + id}));
}

TEST_F(UploadTest, TheWaitOutlivesTheClient) {
  Backend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
  TavoServer server = start();
  const std::time_t from = std::time(nullptr);
  {
    // The connection lives only in this block. It goes away after the task was taken, so the
    // upload is already past its push when the client leaves.
    Connection client;
    client.send(postText(fileForm("a.png", pngBytes(1000, 16))));
    ASSERT_TRUE(backend.waitForTasks(1));
  }
  const std::string id = jsonField(backend.tasks()[0], "id");
  // Gone client or not, the upload still takes results, and only its own ends the wait.
  redis_.publish(channel_, R"({"id":"other","success":true,"errors":[]})");
  ASSERT_TRUE(eventually([&] { return countLines(server, "Returned task other at ") == 1; }));
  // Still subscribed after a foreign result: neither that nor the lost client has ended the wait.
  EXPECT_EQ(redis_.subscribers(channel_), 1);
  redis_.publish(channel_, R"({"id":")" + id + R"(","success":true,"errors":[]})");
  // There is no reply to read, so the released subscription is the sign that the upload has
  // finished. The log is read only after that.
  EXPECT_TRUE(subscriptionsReleased());
  EXPECT_EQ(uploadLog(server, from), (std::vector<std::string>{"Created task " + id, "Submitted task " + id,
                                                               "Returned task other", "Returned task " + id}));
  EXPECT_EQ(rowCount(), 1);
  EXPECT_EQ(sourceFiles(), std::set<std::string>{id});
}

TEST_F(UploadTest, AnUndecodablePayloadEndsEveryWaitingUpload) {
  Backend backend(testRedis(), queueKey(), channel_, ProcessingBackend::silent);
  TavoServer server = start();
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"not json", "json: syntax error"},
      {"[]", "json: cannot decode array into the result object"},
  };
  // The backend's list grows over both rounds, so the number to wait for is 3 in the first and 6
  // in the second.
  std::size_t taken = 0;
  for (const auto& [payload, message] : payloads) {
    std::vector<std::unique_ptr<Connection>> clients;
    for (unsigned i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Connection>());
      clients.back()->send(postText(fileForm("a.png", pngBytes(1000, 10 + i))));
    }
    taken += 3;
    ASSERT_TRUE(backend.waitForTasks(taken)) << payload;
    // All three must be subscribed before anything is published, since a later subscriber would
    // miss the message and wait on.
    ASSERT_TRUE(eventually([&] { return redis_.subscribers(channel_) == 3; })) << payload;
    // null belongs to nobody: every waiting upload logs it and goes on waiting.
    const std::size_t returned = countLines(server, "Returned task  at ");
    redis_.publish(channel_, "null");
    ASSERT_TRUE(eventually([&] { return countLines(server, "Returned task  at ") == returned + 3; })) << payload;
    redis_.publish(channel_, payload);
    // One message ends all three waits, and each client gets the same error, since a payload that
    // cannot be decoded names no upload.
    for (auto& client : clients) expectJsonReply(client->read(), errorReply(message), payload);
    EXPECT_TRUE(subscriptionsReleased()) << payload;
  }
  // The failures come after storing and queuing, so the rows and files of both rounds stay: two
  // rounds of three.
  EXPECT_EQ(rowCount(), 6);
  EXPECT_EQ(sourceFiles().size(), 6u);
  EXPECT_EQ(countLines(server, "Created task "), 6u);
  EXPECT_EQ(countLines(server, "Submitted task "), 6u);
  EXPECT_EQ(countLines(server, "Returned task "), 6u);  // the nulls only
}

TEST_F(UploadTest, RedisThatCannotBeReachedGetsTheErrorReply) {
  const int port = unusedPort();
  // Only the server is given the dead address. The fixture's own Redis session is a separate one.
  TavoServer server = start({{"TAVO_REDIS_ADDRESS", "127.0.0.1:" + std::to_string(port)}});
  const std::string content = pngBytes(1000, 11);
  const std::time_t from = std::time(nullptr);
  auto response = request("POST", "/upload/", {kMultipart}, fileForm("a.png", content));
  expectJsonReply(response, errorReply(fmt::format("redis: connecting to 127.0.0.1:{}: Connection refused", port)));
  // The push is the step that fails: the file and the row stay, as the failure table has it.
  const auto files = sourceFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string id = *files.begin();
  EXPECT_EQ(sourceFile(id), content);
  EXPECT_EQ(rowCount(), 1);
  // The missing "Submitted" line places the failure between the insert and the push.
  EXPECT_EQ(uploadLog(server, from), std::vector<std::string>{"Created task " + id});
}

TEST_F(UploadTest, ASourceFolderThatIsNotThereGetsTheFileSystemsMessage) {
  const std::string missing = scratch_.file("missing");
  TavoServer server = start({{"TAVO_SOURCE_FOLDER", missing}});
  auto response = request("POST", "/upload/", {kMultipart}, fileForm("a.png", pngBytes(1000, 17)));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The message contains the path with a fresh id that the test cannot know. The fixed text before
  // and after is compared, and what remains between them must have the form of an id.
  const std::string before = R"([{"id":"","success":false,"errors":["open )" + missing + "/";
  const std::string after = R"(: no such file or directory"]}])";
  ASSERT_TRUE(response->body.starts_with(before) && response->body.ends_with(after)) << response->body;
  EXPECT_THAT(response->body.substr(before.size(), response->body.size() - before.size() - after.size()),
              MatchesRegex(kIdPattern));
  // The server reports the missing folder and does not create it.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(rowCount(), 0);
  EXPECT_EQ(redis_.listLength(queueKey()), 0);
  EXPECT_EQ(server.process().stdoutText(), "");
}

TEST_F(UploadTest, AFailedInsertAbortsWithoutAReplyAndKeepsTheSourceFile) {
  const std::string emptySchema = uniqueName("no_tables");
  schema_.run("CREATE SCHEMA " + emptySchema);
  // Two ways for the insert to fail: a database that answers but finds no images table in the
  // search path, and one that cannot be reached at all.
  const std::vector<std::pair<std::string, std::string>> databases = {
      {"no images table", withSearchPath(requiredEnv("TAVO_TEST_DATABASE_URL"), emptySchema)},
      {"no server", fmt::format("postgresql://postgres@127.0.0.1:{}/tavo", unusedPort())},
  };
  for (const auto& [label, url] : databases) {
    TavoServer server = start({{"TAVO_DATABASE_URL", url}});
    const std::string content = pngBytes(1000, 12);
    Connection client;
    client.send(postText(fileForm("a.png", content)));
    // An empty result from read means that no response came. The next check adds that the server
    // closed the connection, so the client is not left waiting.
    EXPECT_FALSE(client.read().has_value()) << label << ": the request must end without a response";
    EXPECT_TRUE(client.closedByPeer()) << label;
    const auto files = sourceFiles();
    ASSERT_EQ(files.size(), 1u) << label;
    EXPECT_EQ(sourceFile(*files.begin()), content) << label;
    // The source folder is shared by both rounds, so the file is removed to let the next round
    // again expect exactly one.
    fs::remove(source_ + "/" + *files.begin());
    EXPECT_EQ(redis_.listLength(queueKey()), 0) << label;
    EXPECT_EQ(server.process().stdoutText(), "") << label;
    EXPECT_NE(server.process().stderrText(), "") << label << ": the abort is logged";
    EXPECT_TRUE(subscriptionsReleased()) << label;
    // The process goes on serving.
    auto page = request("GET", "/upload/");
    ASSERT_TRUE(page) << label;
    EXPECT_EQ(page->status, 200) << label;
  }
  EXPECT_EQ(rowCount(), 0);
  // Without CASCADE, PostgreSQL drops a schema only when it is empty, so this also relies on the
  // server having created nothing in it.
  schema_.run("DROP SCHEMA " + emptySchema);
}

TEST_F(UploadTest, AuthenticatesEveryRedisConnectionWithThePassword) {
  // A Redis of its own that wants a password.
  RedisServer redisServer("s3cret");
  const std::string address = redisServer.address();
  RedisSession redis(address, "s3cret");
  // The backend has to use the same Redis as the server, or it would never see the tasks.
  Backend backend(address, queueKey(), channel_, answer({kSuccess}), "s3cret");

  struct Case {
    std::optional<std::string> password;
    std::optional<std::string> failure;  // the error reply's text; none for success
  };
  // The two failures carry Redis's own error text, passed on unchanged. A wrong password is
  // refused at authentication, while a missing one shows only when a command is sent.
  const std::vector<Case> cases = {
      {"s3cret", std::nullopt},
      {"wrong", "WRONGPASS invalid username-password pair or user is disabled."},
      {std::nullopt, "NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    const std::string label = c.password.value_or("no password");
    std::map<std::string, std::string> env = {{"TAVO_REDIS_ADDRESS", address}};
    // With no password the variable is not set at all, which is a different case from setting it
    // to a wrong value.
    if (c.password) env["TAVO_REDIS_PASSWORD"] = *c.password;
    TavoServer server = start(env);
    // The backend is shared by all the cases, so each compares with the count before its own
    // request. Only the first may add a task.
    const std::size_t before = backend.tasks().size();
    auto response = request("POST", "/upload/", {kMultipart}, fileForm("a.png", pngBytes(1000, 13)));
    if (c.failure) {
      expectJsonReply(response, errorReply(*c.failure), label);
      EXPECT_EQ(backend.tasks().size(), before) << label;
    } else {
      ASSERT_EQ(backend.tasks().size(), before + 1) << label;
      const std::string id = jsonField(backend.tasks().back(), "id");
      expectJsonReply(response, R"({"id":")" + id + R"(","success":true,"errors":[]})", label);
    }
    // Asks the Redis of this test. subscriptionsReleased would ask the fixture's shared one, where
    // this server never subscribes.
    EXPECT_TRUE(eventually([&] { return redis.subscribers(channel_) == 0; })) << label;
  }
}

TEST_F(UploadTest, ACrossSitePostIsForbiddenAndStoresNothing) {
  Backend backend(testRedis(), queueKey(), channel_, answer({kSuccess}));
  TavoServer server = start();
  const std::string form = fileForm("a.png", pngBytes(1000, 14));
  // Sec-Fetch-Site: cross-site decides even beside an Origin that is accepted further down. A
  // different port is a different origin, and "localhost.evil.example" would get through a
  // comparison of the host's beginning only. "null" is what browsers send for an origin they do
  // not disclose.
  const std::vector<std::vector<std::string>> forbidden = {
      {"Sec-Fetch-Site: cross-site"},
      {"Sec-Fetch-Site: cross-site", "Origin: http://localhost"},
      {"Origin: http://evil.example"},
      {"Origin: http://localhost:8081"},
      {"Origin: https://localhost.evil.example"},
      {"Origin: null"},
  };
  for (const auto& headers : forbidden) {
    std::vector<std::string> all = headers;
    all.push_back(kMultipart);
    auto response = request("POST", "/upload/", all, form);
    ASSERT_TRUE(response) << headers[0];
    EXPECT_EQ(response->status, 403) << headers[0];
    EXPECT_EQ(response->body, "Forbidden") << headers[0];
  }
  // Has to come before the allowed uploads, which do store files and rows.
  expectNothingStored(server);

  // The same site, and clients that send neither header, may upload.
  const std::vector<std::vector<std::string>> allowed = {
      {"Sec-Fetch-Site: same-origin", "Origin: http://localhost"},
      {"Sec-Fetch-Site: none"},
      {"Origin: http://LOCALHOST"},
      {},
  };
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    std::vector<std::string> all = allowed[i];
    // Also gives the case without headers an entry, so that all[0] exists as its label.
    all.push_back(kMultipart);
    auto response = request("POST", "/upload/", all, form);
    ASSERT_EQ(backend.tasks().size(), i + 1) << all[0];
    const std::string id = jsonField(backend.tasks()[i], "id");
    expectJsonReply(response, R"({"id":")" + id + R"(","success":true,"errors":[]})", all[0]);
  }
}

TEST_F(UploadTest, IdentityHeadersCountOnlyFromTrustedPeers) {
  Backend backend(testRedis(), queueKey(), channel_, answer({kSuccess}));
  // This range is reserved for documentation, so the test's client does not connect from it and
  // its identity header must be ignored.
  TavoServer server = start({{"TAVO_TRUSTED_PROXIES", "192.0.2.0/24"}});
  auto response = request("POST", "/upload/", {kMultipart, "X-Auth-Subject: user-42"},
                          fileForm("a.png", pngBytes(900, 15)));
  ASSERT_EQ(backend.tasks().size(), 1u);
  const std::string id = jsonField(backend.tasks()[0], "id");
  expectJsonReply(response, R"({"id":")" + id + R"(","success":true,"errors":[]})");
  // The brackets make an empty owner visible. In SQL, joining with null gives null, so "[]" shows
  // that the owner is an empty string. The upload itself is still accepted.
  EXPECT_EQ(schema_.run("SELECT '[' || owner || ']' FROM " + schema_.name() + ".images WHERE id = '" + id + "'"), "[]");
}

}  // namespace
}  // namespace tavo::test
