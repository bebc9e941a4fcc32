// The connection loop as a handler sees it, over real sockets.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "http/form.hpp"
#include "http/handler.hpp"
#include "support/http_client.hpp"
#include "support/local_server.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
using test::Connection;
using test::LocalServer;

// Answers "<declared length before any read>/<bytes read>".
asio::awaitable<void> reportLength(ResponseWriter& w, Request& r) {
  std::string declared = r.contentLength ? std::to_string(*r.contentLength) : "none";
  const test::BodyRead body = co_await test::readBody(r);
  w.write(declared + "/" + std::to_string(body.bytes.size()));
}

TEST(Server, TheDeclaredLengthIsKnownBeforeTheBodyIsRead) {
  LocalServer server(reportLength);
  const std::string large(300000, 'x');
  struct Case {
    const char* label;
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases{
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
    EXPECT_EQ(response->body, row.expected);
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
  conn.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 10485761\r\nExpect: 100-continue\r\n\r\n");
  auto response = conn.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "http: POST too large");
}

}  // namespace
}  // namespace tavo::http
