// What the response writer makes of a handler's calls, as a client reads the bytes: the status,
// the framing (length, chunks or the close), the sniffed type, the fields added for it, and
// whether the connection could go on. Each handler runs in memory through the real writer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "http/handler.hpp"
#include "support/process.hpp"
#include "support/recorder.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
using test::MemoryRequest;
using test::record;
using test::Recording;

// More than the writer holds back, so the headers go out while the handler runs.
const std::string kStreamed(3 * ResponseWriter::kBufferLimit, 's');
// Both "hello" and the long run of 's' are expected to sniff to this type, so it serves the
// buffered and the streamed rows alike.
const std::string kText = "text/plain; charset=utf-8";

// Expected header values; nullopt means the header must be absent.
using HeaderExpectations = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One row of a table: a handler, the request it answers and what the client should read. Rows are
// filled by position, so one that changes a late field must spell out those before it: the
// HTTP/1.0 rows write reusable and "GET" before they reach the 10.
struct Case {
  const char* label;
  Handler handler;
  int status;
  // Only the fields listed here are compared. An empty list checks no header apart from the Date
  // that expectAnswer counts.
  HeaderExpectations expect;
  std::string body;
  bool reusable = true;
  std::string method = "GET";
  // Major and minor digit together, 11 or 10. HTTP/1.0 knows no chunked coding, so there a body of
  // unknown length can end only with the connection.
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> requestFields = {};
  std::string fault = "";  // what a careful client finds wrong with the bytes
};

// Shared by the writer's table and the SendFile table. The checks are EXPECT and not ASSERT, so
// one row reports all its mismatches and the rows after it still run.
void expectAnswer(const Case& c, const Recording& r) {
  SCOPED_TRACE(c.label);
  EXPECT_FALSE(r.aborted()) << r.abortMessage();
  EXPECT_EQ(r.fault, c.fault);
  EXPECT_EQ(r.status, c.status);
  // Both sides are optionals: nullopt matches an absent header only, while a header present with
  // an empty value would fail against it.
  for (const auto& [name, value] : c.expect) EXPECT_EQ(r.header(name), value) << name;
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.reusable, c.reusable);
  // Counted rather than compared, so that a Date from the handler joined by a second one from the
  // writer fails too.
  EXPECT_EQ(r.count("Date"), 1u);
}

// Builds a fresh request for the row, so nothing carries over between rows. Host is there because
// HTTP/1.1 requires it; the row's own fields follow. Only the handler, method, version and
// requestFields are read here, the expectations are left to expectAnswer.
Recording run(const Case& c) {
  MemoryRequest request(c.method, "/x");
  request.header("Host", "h").version(c.version);
  for (const auto& [name, value] : c.requestFields) request.header(name, value);
  return record(c.handler, request);
}

TEST(ResponseWriter, FramesTypesAndClosesAsTheTableSays) {
  const std::vector<Case> cases = {
      {"a small body gets its length and a sniffed type",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // Five bytes are still held when the handler returns, so the writer can count them and
         // needs neither chunks nor a close.
         w.write("hello");
         co_return;
       },
       200,
       {{"Content-Length", "5"},
        {"Content-Type", kText},
        {"Transfer-Encoding", std::nullopt},
        {"Connection", std::nullopt}},
       "hello"},
      {"markup is sniffed as HTML",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.write("<!DOCTYPE html><p>x</p>");
         co_return;
       },
       200,
       {{"Content-Type", "text/html; charset=utf-8"}},
       "<!DOCTYPE html><p>x</p>"},
      {"a type the handler set is kept",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // The body below looks like markup, so this row would turn to HTML if sniffing ran over a
         // type already set.
         w.header().set("Content-Type", "application/json");
         w.write("<p>");
         co_return;
       },
       200,
       {{"Content-Type", "application/json"}},
       "<p>"},
      {"no body: a zero length and no type",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // For a GET, a handler that returns without writing has settled the body as empty, so a
         // length of 0 is certain. The HEAD row that writes nothing expects the opposite.
         w.writeHeader(201);
         co_return;
       },
       201,
       {{"Content-Length", "0"}, {"Content-Type", std::nullopt}},
       ""},
      {"the first status counts",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.writeHeader(404);
         w.writeHeader(500);
         w.write("gone");
         co_return;
       },
       404,
       {},
       "gone"},
      {"a write without a status fixes 200",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // The write settles the status although its bytes are still held, so the 500 after it
         // comes too late.
         w.write("ok");
         w.writeHeader(500);
         co_return;
       },
       200,
       {},
       "ok"},
      {"fields set after the headers went out are not sent; the rest is chunked",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.header().set("X-Early", "1");
         (void)co_await w.send(kStreamed);
         // The send above is larger than the buffer and has already pushed the headers out, so
         // this changes a map whose fields were sent before. X-Early went with them, and "end"
         // follows as more chunked data.
         w.header().set("X-Late", "1");
         w.write("end");
       },
       200,
       {{"X-Early", "1"},
        {"X-Late", std::nullopt},
        {"Transfer-Encoding", "chunked"},
        {"Content-Length", std::nullopt},
        {"Content-Type", kText}},
       kStreamed + "end"},
      {"HTTP/1.0: a streamed body ends with the connection",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> { (void)co_await w.send(kStreamed); },
       200,
       {{"Transfer-Encoding", std::nullopt}, {"Content-Length", std::nullopt}, {"Connection", "close"}},
       kStreamed,
       false,
       "GET",
       10,
       {{"Connection", "keep-alive"}}},
      {"HEAD: the length of what was written, no body",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // The bytes are counted and sniffed as for a GET but not sent: the client sees
         // Content-Length 5 and an empty body.
         w.write("hello");
         co_return;
       },
       200,
       {{"Content-Length", "5"}, {"Content-Type", kText}},
       "",
       true,
       "HEAD"},
      {"HEAD that writes nothing: the length is unknown",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // A handler may skip the body on seeing HEAD, so writing nothing does not prove that a
         // GET would be empty. A length of 0 here could be a false statement, hence none is
         // expected.
         w.writeHeader(200);
         co_return;
       },
       200,
       {{"Content-Length", std::nullopt}},
       "",
       true,
       "HEAD"},
      {"204 drops the body and any length",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.writeHeader(204);
         // Fixing the status does not send the headers, so this field and the next still reach the
         // map. They must be dropped when the block is written, since a 204 may carry neither of
         // them.
         w.header().set("Content-Length", "5");
         w.header().set("Transfer-Encoding", "chunked");
         w.write("hello");
         co_return;
       },
       204,
       {{"Content-Length", std::nullopt}, {"Transfer-Encoding", std::nullopt}},
       ""},
      {"304 keeps the length it declares, without a body",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.writeHeader(304);
         // In a 304 the length describes what a GET would have returned, so 10 stays even though
         // the handler writes five bytes, and those five are dropped.
         w.header().set("Content-Length", "10");
         w.write("hello");
         co_return;
       },
       304,
       {{"Content-Length", "10"}, {"Content-Type", std::nullopt}},
       ""},
      {"a malformed length from the handler is replaced",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // Not a plain number, so it cannot frame the body; the writer puts its own count of 5 in
         // its place.
         w.header().set("Content-Length", "5x");
         w.write("hello");
         co_return;
       },
       200,
       {{"Content-Length", "5"}},
       "hello"},
      {"a body shorter than its declared length closes the connection",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // Ten bytes are promised and five written. On an open connection the client would take
         // the start of the next response for the missing five, so the connection must not be
         // reused and the reader reports a broken response.
         w.header().set("Content-Length", "10");
         w.write("hello");
         co_return;
       },
       200,
       {{"Content-Length", "10"}},
       "",
       false,
       "GET",
       11,
       {},
       "the response breaks off"},
      {"the client's close is answered with close",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.write("bye");
         co_return;
       },
       200,
       {{"Connection", "close"}},
       "bye",
       false,
       "GET",
       11,
       {{"Connection", "close"}}},
      {"the handler's close closes",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // The field is obeyed as well as sent: the request did not ask for a close, yet the
         // connection must not go on.
         w.header().set("Connection", "close");
         w.write("bye");
         co_return;
       },
       200,
       {{"Connection", "close"}},
       "bye",
       false},
      {"HTTP/1.0 with keep-alive says so and goes on",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // HTTP/1.0 closes unless both sides say keep-alive, so the answer has to name it. The
         // HTTP/1.1 row at the top expects no Connection field in the same situation.
         w.write("again");
         co_return;
       },
       200,
       {{"Connection", "keep-alive"}, {"Content-Length", "5"}},
       "again",
       true,
       "GET",
       10,
       {{"Connection", "keep-alive"}}},
      {"HTTP/1.0 without keep-alive closes",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         w.write("once");
         co_return;
       },
       200,
       {{"Connection", "close"}},
       "once",
       false,
       "GET",
       10},
      {"a Date the handler set is the only one",
       [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         // Checked twice over: the value must be the handler's, and expectAnswer's count of 1
         // rules out an added second Date.
         w.header().set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
         w.write("dated");
         co_return;
       },
       200,
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       "dated"},
  };
  for (const auto& c : cases) expectAnswer(c, run(c));
}

TEST(ResponseWriter, AnAbortSendsNothingThatWasStillHeld) {
  const Handler handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("X-Held", "1");
    w.write("partial");
    // The header and the seven bytes of "partial" are still in the buffer at this point, so the
    // abort can drop them and the client reads nothing at all.
    abortRequest("gave up");
    // Makes the lambda a coroutine. Without a co_return or co_await in its body it would be a
    // plain function that has to return an awaitable.
    co_return;
  };
  MemoryRequest request("GET", "/x");
  const Recording r = record(handler, request.header("Host", "h"));
  EXPECT_TRUE(r.aborted());
  EXPECT_EQ(r.abortMessage(), "gave up");
  EXPECT_EQ(r.raw, "");
  EXPECT_FALSE(r.reusable);
}

TEST(ResponseWriter, AnAbortAfterStreamingBreaksTheBodyOff) {
  const Handler handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (void)co_await w.send(kStreamed);
    // The headers and part of the body have left by now, so the 200 cannot be taken back. The
    // client can learn of the failure only because the chunked body lacks its last, empty chunk.
    abortRequest("gave up midway");
  };
  MemoryRequest request("GET", "/x");
  const Recording r = record(handler, request.header("Host", "h"));
  EXPECT_EQ(r.abortMessage(), "gave up midway");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.fault, "the response breaks off");
}

TEST(ResponseWriter, AHeaderThatWouldBreakTheBlockAbortsBeforeAnyByte) {
  // The header block is written on two paths, after the handler returns and in the middle of a
  // send. The check has to hold on both.
  for (bool streamed : {false, true}) {
    const Handler handler = [streamed](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      // Sent as it is, the CR LF would end X-Echo and make Set-Cookie a field of its own.
      w.header().set("X-Echo", "a\r\nSet-Cookie: x=1");
      if (streamed)
        (void)co_await w.send(kStreamed);
      else
        w.write("body");
    };
    MemoryRequest request("GET", "/x");
    const Recording r = record(handler, request.header("Host", "h"));
    EXPECT_TRUE(r.aborted()) << streamed;
    EXPECT_EQ(r.raw, "") << streamed;
  }
}

// The writer asks once, with the status that goes out, whether the status was given before the
// question was set, after it, or never, and whether the headers leave with the whole body or
// while the handler is still writing.
TEST(ResponseWriter, AsksBeforeTheHeadersWithTheFinalStatusOnce) {
  struct HookCase {
    const char* label;
    // Called from the handler after the hook is in place, so a status given in here is one the
    // writer did not know when the question was set.
    std::function<asio::awaitable<void>(ResponseWriter&)> answer;
    int status;
    std::string method = "GET";
  };
  const std::vector<HookCase> cases = {
      {"nothing written", [](ResponseWriter&) -> asio::awaitable<void> { co_return; }, 200},
      {"a small body",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.write("small");
         co_return;
       },
       200},
      {"a status given after the question",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.writeHeader(404);
         w.write("missing");
         co_return;
       },
       404},
      {"a status without a body",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.writeHeader(304);
         co_return;
       },
       304},
      {"a body streamed while the handler runs",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         // The first send makes the headers go out and asks the question. The second must not ask
         // again, or the list of statuses would hold 500 twice.
         w.writeHeader(500);
         (void)co_await w.send(kStreamed);
         (void)co_await w.send(kStreamed);
       },
       500},
      {"a flush before any body",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         // A flush sends the headers with no body behind them, so it has to ask first; the
         // repeated flush finds them gone.
         w.writeHeader(301);
         (void)co_await w.flush();
         (void)co_await w.flush();
       },
       301},
      {"HEAD", [](ResponseWriter&) -> asio::awaitable<void> { co_return; }, 200, "HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Shared between the test and the hook: the hook appends while the request runs, and the test
    // reads the list after record returns.
    auto asked = std::make_shared<std::vector<unsigned>>();
    const auto answer = c.answer;
    const Handler handler = [asked, answer](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      w.header().set("X-Before", "kept");
      // The hook gets the live header map, not a report of it: X-Status set in here must reach the
      // client beside the earlier X-Before.
      w.beforeHeaders([asked](unsigned status, Headers& header) {
        asked->push_back(status);
        header.set("X-Status", std::to_string(status));
      });
      co_await answer(w);
    };
    MemoryRequest request(c.method, "/x");
    const Recording r = record(handler, request.header("Host", "h"));
    EXPECT_FALSE(r.aborted()) << r.abortMessage();
    EXPECT_EQ(r.status, c.status);
    // One comparison checks both the count and the value. The braces build a list with the status
    // as its single element; parentheses would build that many zeros. The cast is needed because
    // braces refuse to narrow an int to unsigned.
    EXPECT_EQ(*asked, std::vector<unsigned>{static_cast<unsigned>(c.status)});
    EXPECT_EQ(r.header("X-Status"), std::to_string(c.status));
    EXPECT_EQ(r.header("X-Before"), "kept");
  }
}

// Holds a ten-byte file in which each digit equals its own offset, so a received slice shows where
// it was cut: offset 2 and length 5 give "23456".
class SendFile : public ::testing::Test {
 protected:
  SendFile() {
    test::writeFile(dir_.file("digits"), "0123456789");
    fd_ = ::open(dir_.file("digits").c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The destructor body runs before the members are destroyed, so the descriptor is closed while
  // dir_ still exists.
  ~SendFile() override { ::close(fd_); }

  // Sends bytes [offset, offset + length) of the file, with a Content-Length when `declared`.
  Handler sender(std::uint64_t offset, std::uint64_t length, bool declared) const {
    // Copied to a local so that the lambda captures the number. Naming fd_ inside it would capture
    // the fixture's this pointer instead.
    const int fd = fd_;
    return [=](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      if (declared) w.header().set("Content-Length", std::to_string(length));
      auto sent = co_await w.sendFile(fd, offset, length);
      // sendFile returns its error instead of throwing it; the abort carries the message to the
      // recording, where the test can read it.
      if (!sent) abortRequest(sent.error().message);
    };
  }

  test::TempDir dir_;
  int fd_ = -1;
};

// The slices cover the middle of the file, the whole of it and its tail: offset 5 with length 5
// ends exactly at the last byte and must still succeed.
TEST_F(SendFile, SendsTheSliceAfterTheHeadersFramedAsDeclaredOrChunked) {
  const std::vector<Case> cases = {
      {"a declared slice",
       sender(2, 5, true),
       200,
       {{"Content-Length", "5"}, {"Transfer-Encoding", std::nullopt}},
       "23456"},
      {"an undeclared file is one chunk",
       sender(0, 10, false),
       200,
       {{"Content-Length", std::nullopt}, {"Transfer-Encoding", "chunked"}},
       "0123456789"},
      {"HEAD sends the headers only", sender(2, 5, true), 200, {{"Content-Length", "5"}}, "", true, "HEAD"},
      {"HTTP/1.0: an undeclared file ends with the connection",
       sender(5, 5, false),
       200,
       {{"Connection", "close"}, {"Transfer-Encoding", std::nullopt}},
       "56789",
       false,
       "GET",
       10},
  };
  for (const auto& c : cases) expectAnswer(c, run(c));
}

TEST_F(SendFile, AFileShorterThanItsLengthFailsTheSend) {
  // Starting at offset 8, only the digits 8 and 9 are left of the five bytes asked for. The 200
  // and the empty body merely fill the row, as expectAnswer is not called on it.
  Case c{"past the end", sender(8, 5, true), 200, {}, ""};
  const Recording r = run(c);
  EXPECT_EQ(r.abortMessage(), "sendfile: file ended before its length");
}

}  // namespace
}  // namespace tavo::http
