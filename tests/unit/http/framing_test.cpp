// Request framing, over real sockets to an in-process server: what decides where a request's body
// ends and the next request starts, and what a request may bring along with it. Each refused
// header gets one answer and the connection closes, so bytes that followed it are never read as a
// request; trailers never become header fields; chunk lines and trailer sections are bounded; a
// handler knows the declared length before it reads, and a form declared too large is refused
// before the client is asked for it.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "http/form.hpp"
#include "http/handler.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"
#include "support/http_client.hpp"
#include "support/local_server.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
using test::Connection;
using test::LocalServer;

// Reads the whole body, then answers with what the handler saw: the path, query, Host, every
// header field name and the body, or the body reader's failure.
asio::awaitable<void> echo(ResponseWriter& w, Request& r) {
  const test::BodyRead body = co_await test::readBody(r);
  if (body.failure) {
    w.write("error=" + body.failure->message);
    co_return;
  }
  std::string names;
  for (const auto& [name, value] : r.headers) names += name + ",";
  w.write("path=" + r.path + " query=" + r.query + " host=" + std::string(r.headers.get("Host")) + " fields=" + names +
          " body=" + body.bytes);
}

// A request the body of which, if it were taken for no body, would read as a second request.
const std::string kHidden = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";

struct Refused {
  const char* label;
  std::string head;  // the request line and header fields, without the blank line
  std::string statusLine;
};

TEST(Framing, HeadersThatCannotFrameTheBodyAreRefusedAndTheConnectionCloses) {
  LocalServer server(echo);
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  const std::vector<Refused> cases{
      {"gzip alone", post + "Transfer-Encoding: gzip", bad},
      {"identity", post + "Transfer-Encoding: identity", bad},
      {"chunked, then gzip", post + "Transfer-Encoding: chunked, gzip", bad},
      {"chunked twice in a list", post + "Transfer-Encoding: chunked, chunked", bad},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1", bad},
      {"an empty coding", post + "Transfer-Encoding: ", bad},
      {"only empty elements", post + "Transfer-Encoding: , ,", bad},
      {"gzip in a second field after chunked", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", bad},
      {"chunked in a second field after gzip, and a length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 34\r\nTransfer-Encoding: chunked", bad},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked", bad},
      {"gzip on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip", bad},
      {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 34", bad},
      {"a length and chunked", post + "Content-Length: 34\r\nTransfer-Encoding: chunked", bad},
      {"gzip and a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 34", bad},
      {"a length and gzip", post + "Content-Length: 34\r\nTransfer-Encoding: gzip", bad},
      {"two lengths that differ", post + "Content-Length: 34\r\nContent-Length: 0", bad},
      {"a list of lengths that differ", post + "Content-Length: 34, 0", bad},
      {"lengths equal only as numbers", post + "Content-Length: 34, 034", bad},
      {"two fields equal only as numbers", post + "Content-Length: 34\r\nContent-Length: 0034", bad},
      {"a length that is not a number", post + "Content-Length: 3a", bad},
      {"a gzip body framed by chunks", post + "Transfer-Encoding: gzip, chunked", "HTTP/1.1 501 Not Implemented"},
      {"an unknown coding before chunked", post + "Transfer-Encoding: x-unknown\r\nTransfer-Encoding: chunked",
       "HTTP/1.1 501 Not Implemented"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: h\r\nHost: h", "HTTP/1.1 400 Bad Request: too many Host headers"},
      {"two Host fields on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b",
       "HTTP/1.1 400 Bad Request: too many Host headers"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    Connection conn(server.port());
    // As a chunked body, as a body of its declared length, and as a request: whichever way a
    // peer in front might read it, the hidden request is never answered.
    conn.send(row.head + "\r\n\r\n" + "22\r\n" + kHidden + "\r\n0\r\n\r\n" + kHidden);
    auto response = conn.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, row.statusLine);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_EQ(conn.readAll(), "") << "a second answer";
    EXPECT_TRUE(conn.closedByPeer());
  }
  std::cout << "  " << cases.size() << " refused headers\n";
}

// A request the server serves, and what the handler makes of its body.
struct Served {
  const char* label;
  std::string request;
  std::string body;
};

TEST(Framing, SoundFramingStillServesTheBodyAndTheNextRequest) {
  LocalServer server(echo);
  const std::vector<Served> cases{
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"chunked in capitals", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "abc"},
      {"chunked among empty list elements",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , chunked ,\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"a length given twice alike", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "abc"},
      {"a list of one length twice", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc", "abc"},
      {"HTTP/1.0 with a length", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc", "abc"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    Connection conn(server.port());
    conn.send(row.request + "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto response = conn.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.ends_with(" body=" + row.body)) << response->body;
    auto next = conn.read();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->body.starts_with("path=/next ")) << next->body;
  }
}

TEST(Framing, HostMustBeOneValidAuthority) {
  LocalServer server(echo);
  struct Case {
    std::string host;
    bool valid;
  };
  const std::vector<Case> cases{
      {"h", true},
      {"example.com", true},
      {"example.com:8080", true},
      {"EXAMPLE.com:0", true},
      {"h:65535", true},
      {"h:", true},  // an empty port is the default one
      {"127.0.0.1:80", true},
      {"[::1]:8080", true},
      {"[v1.x]", true},
      {"a%20b", true},
      {"a-b_c~d!$&'()*+,;=", true},
      {"", true},  // what a target without an authority has
      {"a b", false},
      {"user@h", false},
      {"@h", false},
      {"h/x", false},
      {"h?x", false},
      {"h#x", false},
      {"h:abc", false},
      {"h:65536", false},
      {"h:000080", false},
      {"h:80:80", false},
      {":80", false},
      {"[::1", false},
      {"[zz]", false},
      {"::1", false},
      {"a%2", false},
      {"h\\x", false},
      {"h\"", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(isValidAuthority(row.host), row.valid && !row.host.empty());
    Connection conn(server.port());
    conn.send("GET /p HTTP/1.1\r\nHost: " + row.host + "\r\n\r\n" + kHidden);
    auto response = conn.read();
    ASSERT_TRUE(response);
    if (row.valid) {
      EXPECT_EQ(response->status, 200);
      EXPECT_TRUE(response->body.starts_with("path=/p query= host=" + row.host + " ")) << response->body;
    } else {
      EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request: malformed Host header");
      EXPECT_EQ(conn.readAll(), "") << "a second answer";
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

TEST(Framing, AnAbsoluteFormTargetIsAnsweredAsItsOriginForm) {
  LocalServer server(echo);
  struct Case {
    std::string target;
    std::string expected;  // the start of the echo; empty: refused with 400
  };
  // Host says "other"; the authority of an absolute-form target is the one that counts.
  const std::vector<Case> cases{
      {"/p?q=1", "path=/p query=q=1 host=other "},
      {"http://example.com/p?q=1", "path=/p query=q=1 host=example.com "},
      {"HTTP://example.com:8080/a%20b", "path=/a b query= host=example.com:8080 "},
      {"https://[::1]/p", "path=/p query= host=[::1] "},
      {"http://example.com", "path=/ query= host=example.com "},
      {"http://example.com?x", "path=/ query=x host=example.com "},
      {"http://user@example.com/p", ""},
      {"http://user:pass@example.com/p", ""},
      {"http://example.com:99999/p", ""},
      {"http://example.com:x/p", ""},
      {"http://example.com:8080x/p", ""},
      {"http:///p", ""},
      {"http://:80/p", ""},
      {"http:/p", ""},
      {"ftp://example.com/p", ""},
      {"mailto:a@example.com", ""},
      {"http://exa%zzmple.com/p", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.target);
    Connection conn(server.port());
    conn.send("GET " + row.target + " HTTP/1.1\r\nHost: other\r\n\r\n" + kHidden);
    auto response = conn.read();
    ASSERT_TRUE(response);
    if (!row.expected.empty()) {
      EXPECT_EQ(response->status, 200);
      EXPECT_TRUE(response->body.starts_with(row.expected)) << response->body;
    } else {
      EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(conn.readAll(), "") << "a second answer";
    }
  }
}

TEST(Framing, TrailerFieldsNeverBecomeHeaderFields) {
  LocalServer server(echo);
  Connection conn(server.port());
  conn.send(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Sent: 1\r\n\r\n"
      "3;ext=1\r\nabc\r\n0\r\nX-Auth-Subject: intruder\r\nHost: elsewhere\r\nConnection: close\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  auto response = conn.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "path=/ query= host=h fields=Host,Transfer-Encoding,X-Sent, body=abc");
  auto next = conn.read();
  ASSERT_TRUE(next) << "the connection carries on after a trailer";
  EXPECT_TRUE(next->body.starts_with("path=/next ")) << next->body;
}

// What a body reader reports, and whether the server then took another request on the connection.
struct Bounded {
  const char* label;
  std::string chunks;
  std::string answer;  // the echo's answer
  bool carriesOn;
};

TEST(Framing, ChunkLinesAndTrailerSectionsAreBounded) {
  LocalServer server(echo);
  const std::string line4096 = "3;" + std::string(4094, 'e');  // a chunk line of 4,096 bytes
  const std::string trailer = "X-T: " + std::string(1024 * 1024 + 4096 - 9, 't') +
                              "\r\n";  // the limit, with the last CRLF
  const std::vector<Bounded> cases{
      {"a line at the limit", line4096 + "\r\nabc\r\n0\r\n\r\n", "", true},
      {"a line one byte over", line4096 + "e\r\nabc\r\n0\r\n\r\n", "error=chunk line too long", false},
      {"a later line over", "3\r\nabc\r\n" + line4096 + "e\r\nabc\r\n0\r\n\r\n", "error=chunk line too long", false},
      {"the last line over", "3\r\nabc\r\n0" + line4096.substr(1) + "e\r\n\r\n", "error=chunk line too long", false},
      {"a size of 5,000 digits", std::string(4999, '0') + "3\r\nabc\r\n0\r\n\r\n", "error=chunk line too long", false},
      {"an extension that never ends", "3;" + std::string(8 << 20, 'e'), "error=chunk line too long", false},
      {"a trailer section at the limit", "3\r\nabc\r\n0\r\n" + trailer + "\r\n", "", true},
      {"a trailer section one byte over", "3\r\nabc\r\n0\r\n" + trailer + "X\r\n", "error=trailer section too large",
       false},
      {"a trailer that never ends", "3\r\nabc\r\n0\r\nX-T: " + std::string(8 << 20, 't'),
       "error=trailer section too large", false},
      {"trailer fields that never end",
       "3\r\nabc\r\n0\r\n" +
           [] {
             std::string fields;
             while (fields.size() < (4 << 20)) fields += "X-T: t\r\n";
             return fields;
           }(),
       "error=trailer section too large", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    Connection conn(server.port());
    conn.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + row.chunks +
              (row.carriesOn ? "GET /next HTTP/1.1\r\nHost: h\r\n\r\n" : ""));
    auto response = conn.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    if (row.carriesOn) {
      EXPECT_EQ(response->body, "path=/ query= host=h fields=Host,Transfer-Encoding, body=abc");
      auto next = conn.read();
      ASSERT_TRUE(next);
      EXPECT_TRUE(next->body.starts_with("path=/next ")) << next->body;
    } else {
      EXPECT_EQ(response->body, row.answer);
      EXPECT_EQ(response->header("Connection"), "close");
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

// Beast's parser fed a chunked request split at every byte offset, as the connection loop feeds
// it: whenever it waits for a chunk line, the input it has not consumed starts at that line (after
// the CRLF of the chunk before), which is what the bounds on chunk lines measure; the trailer's
// fields reach no header.
TEST(Framing, TheParserWaitsForChunkLinesAtTheirStartAtEverySplit) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::string> lines = {"5;a=b", "3", "0;last"};
  const std::string message = head + lines[0] + "\r\nhello\r\n" + lines[1] + "\r\nabc\r\n" + lines[2] +
                              "\r\nX-T: 1\r\nContent-Type: x\r\n\r\n";
  // Where each line starts, and where the parser may stand waiting for it: at the line itself
  // before any chunk, at the CRLF before it after one.
  const std::vector<std::size_t> waits = {head.size(), message.find("\r\n" + lines[1]),
                                          message.find("\r\n" + lines[2])};

  for (std::size_t split = 1; split < message.size(); ++split) {
    SCOPED_TRACE(split);
    Request request;
    RequestParser parser(request);
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    std::string input;
    std::size_t consumed = 0;
    std::string body;
    char room[64];
    for (const std::string_view piece :
         {std::string_view(message).substr(0, split), std::string_view(message).substr(split)}) {
      input.append(piece);
      while (!input.empty() && !parser.is_done()) {
        parser.setBodyBuffer(room, sizeof room);
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(input), ec);
        body.append(room, sizeof room - parser.room());
        input.erase(0, used);
        consumed += used;
        if (ec == boost::beast::http::error::need_buffer) ec = {};
        if (ec == boost::beast::http::error::need_more || (!ec && used == 0)) break;
        ASSERT_FALSE(ec) << ec.message();
      }
      if (parser.awaitingChunkLine()) {
        bool atAWait = false;
        for (std::size_t i = 0; i < waits.size(); ++i)
          atAWait = atAWait || (consumed == waits[i] && parser.afterChunkData() == (i > 0));
        EXPECT_TRUE(atAWait) << "waiting at " << consumed;
      }
    }
    ASSERT_TRUE(parser.is_done());
    EXPECT_EQ(body, "helloabc");
    EXPECT_EQ(consumed, message.size());
    EXPECT_EQ(request.headers.get("Content-Type"), "");
    EXPECT_FALSE(request.headers.has("X-T"));
    EXPECT_EQ(parser.framingFault(), 0u);
  }
}

// A trailer section that arrives whole is measured by the parser: up to the limit it is read
// (and dropped), one byte more fails the parse, and the parser says why.
TEST(Framing, TheParserBoundsATrailerSectionThatArrivesWhole) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  const std::string section = "X-A: 1\r\nX-Bc: 22\r\n\r\n";  // 20 bytes
  for (const std::size_t limit : {section.size(), section.size() - 1}) {
    SCOPED_TRACE(limit);
    Request request;
    RequestParser parser(request);
    parser.body_limit(boost::none);
    parser.trailerLimit(limit);
    char room[16];
    parser.setBodyBuffer(room, sizeof room);
    std::string input = head + section;
    boost::beast::error_code ec;
    while (!input.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(input), ec);
      input.erase(0, used);
      if (ec || used == 0) break;
    }
    if (limit == section.size()) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(parser.is_done());
      EXPECT_FALSE(parser.trailerTooLarge());
    } else {
      EXPECT_EQ(ec, boost::beast::http::error::header_limit);
      EXPECT_TRUE(parser.trailerTooLarge());
    }
    EXPECT_FALSE(request.headers.has("X-A"));
    EXPECT_EQ(std::string(room, 3), "abc");
  }
}

// ---- what a handler learns of the body ----

// Answers "<declared length before any read>/<bytes read>".
asio::awaitable<void> reportLength(ResponseWriter& w, Request& r) {
  std::string declared = r.contentLength ? std::to_string(*r.contentLength) : "none";
  const test::BodyRead body = co_await test::readBody(r);
  w.write(declared + "/" + std::to_string(body.bytes.size()));
}

TEST(Server, TheDeclaredLengthIsKnownBeforeTheBodyIsRead) {
  LocalServer server(reportLength);
  const std::string large(300000, 'x');
  const std::vector<Served> cases{
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "none/0"},
      {"a length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "5/5"},
      {"a length larger than one read", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + large,
       "300000/300000"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "none/5"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    Connection conn(server.port());
    conn.send(row.request);
    auto response = conn.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, row.body);
  }
}

// A form declared too large is refused from its header: the client that asked before sending it
// is never told to go on.
TEST(Server, AFormDeclaredTooLargeIsRefusedUnsent) {
  LocalServer server([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto form = co_await readForm(r);
    w.write(form ? "read" : form.error().message);
  });
  Connection conn(server.port());
  conn.send(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 10485761\r\nExpect: 100-continue\r\n\r\n");
  auto response = conn.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "http: POST too large");
}

}  // namespace
}  // namespace tavo::http
