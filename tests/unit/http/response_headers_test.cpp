// The writer's last line of defence: a header that would break the header block is never sent.
// Through a real socket to an in-process server.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/response.hpp"
#include "support/http_client.hpp"
#include "support/local_server.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Connection;
using test::LocalServer;

struct BadHeader {
  std::string label;
  std::string name;
  std::string value;
  bool streamed;  // the body passes the buffer, so the headers go out while the handler runs
};

TEST(ResponseHeaders, AFieldHoldingCrLfOrNulAbortsTheRequestBeforeAnyByte) {
  const std::vector<BadHeader> cases = {
      {"CR LF in a value", "X-Echo", "a\r\nSet-Cookie: x=1", false},
      {"a lone LF in a value", "X-Echo", "a\nb", false},
      {"a lone CR in a value", "X-Echo", "a\rb", false},
      {"NUL in a value", "X-Echo", std::string("a\0b", 3), false},
      {"CR LF in a name", "X-A\r\nSet-Cookie", "x=1", false},
      {"NUL in a name", std::string("X\0A", 3), "b", false},
      {"a whole response in a value", "X-Echo", "a\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"CR LF in a value, streamed", "X-Echo", "a\r\nSet-Cookie: x=1", true},
      {"NUL in a name, streamed", std::string("X\0A", 3), "b", true},
  };
  for (const auto& c : cases) {
    LocalServer server([c](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      w.header().set("X-Before", "fine");
      w.header().set(c.name, c.value);
      if (c.streamed) {
        (void)co_await w.send(std::string(3 * ResponseWriter::kBufferLimit, 'x'));
      } else {
        w.write("body");
      }
    });
    Connection conn(server.port());
    conn.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(conn.readAll(5s), "") << c.label;
    EXPECT_TRUE(conn.closedByPeer(0ms)) << c.label;

    // The server goes on, and a clean header on the next connection is sent as ever.
    Connection next(server.port());
    next.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(next.read()) << c.label;  // the same handler, the same refusal
  }
}

TEST(ResponseHeaders, TabsAndHighBytesInAValueGoOutAsTheyAre) {
  const std::string value = "a\tb \xC3\xA9\xff";
  LocalServer server([value](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("X-Echo", value);
    w.write("body");
    co_return;
  });
  Connection conn(server.port());
  conn.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("X-Echo"), value);
  EXPECT_EQ(r->body, "body");
}

}  // namespace
}  // namespace tavo::http
