// The router's choices and answers, each request run in memory through the real response writer
// and read back as a client reads the bytes.

#include <gtest/gtest.h>

#include "base/markup.hpp"
#include "http/path.hpp"
#include "http/router.hpp"
#include "support/recorder.hpp"
#include "support/url_resolve.hpp"

namespace tavo::http {
namespace {

namespace asio = boost::asio;
using test::MemoryRequest;
using test::plainLocationBytes;
using test::record;
using test::Recording;
using test::resolvedOrigin;

// Answers with the handler's name and the path it was given.
Handler named(std::string name) {
  // The name is captured by value, since the handler runs long after named has returned.
  return [name](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.header().set("X-Handler", name);
    // Shows what stripPrefix left over, so the tests can tell a stripped path from a whole one.
    w.header().set("X-Path", r.path);
    w.write("handled");
    co_return;
  };
}

// A pattern with a trailing slash covers everything below it, one without matches only itself:
// "/healthz/" therefore goes to the index. The EXPECT_TRUE around each call catches a refused
// pattern here, before it shows up as a puzzling 404 later.
std::shared_ptr<Router> serviceTable() {
  auto router = std::make_shared<Router>();
  EXPECT_TRUE(router->handle("/upload/", named("upload")));
  // The prefix goes with both its slashes, so "/i/Qm3x_w" reaches the handler as "Qm3x_w" without
  // a leading slash, and "/i/" as an empty path.
  EXPECT_TRUE(router->handle("/i/", stripPrefix("/i/", named("image"))));
  EXPECT_TRUE(router->handle("/a/", stripPrefix("/a/", named("album"))));
  EXPECT_TRUE(router->handle("/me/images/", named("list")));
  EXPECT_TRUE(router->handle("/assets/", stripPrefix("/assets/", named("assets"))));
  // Takes what no longer pattern claims. It is registered before "/healthz" and still loses to it,
  // so the order of registration does not decide.
  EXPECT_TRUE(router->handle("/", named("index")));
  EXPECT_TRUE(router->handle("/healthz", named("health")));
  return router;
}

struct Case {
  std::string method;
  // The target as it stands on the request line, so it may hold a query, dot segments, percent
  // escapes or a full URL.
  std::string target;
  int status;
  std::string handlerOrLocation;  // the handler for 200, the Location for 301
  std::string path = "";          // the path the handler saw
};

// The lambda holds a share of the router, so the table lives as long as the handler made from it.
// It passes on serve's awaitable and is no coroutine itself.
Handler served(std::shared_ptr<Router> router) {
  return [router](ResponseWriter& w, Request& r) { return router->serve(w, r); };
}

// Cleaning and the missing slash are settled in one redirect: "/me//images" goes straight to
// "/me/images/". The query survives it, as in "/upload?x=1&y". Escapes below a prefix are decoded
// for the handler, so "%51m3x_w" arrives as "Qm3x_w", but an escape inside the prefix, as in
// "/%69/Qm3x_w", ends in a 404.
TEST(Router, ChoosesRedirectsAndStripsAsTheTableSays) {
  const Handler router = served(serviceTable());
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "health", "/healthz"},
      {"GET", "/healthz/", 200, "index", "/healthz/"},
      {"POST", "/healthz", 200, "health", "/healthz"},
      {"GET", "/me/images", 301, "/me/images/"},
      {"GET", "/me/images/anything/below", 200, "list", "/me/images/anything/below"},
      {"GET", "/upload?x=1&y", 301, "/upload/?x=1&y"},
      {"GET", "/i", 301, "/i/"},
      {"GET", "/a", 301, "/a/"},
      {"GET", "/assets", 301, "/assets/"},
      {"GET", "/i/Qm3x_w", 200, "image", "Qm3x_w"},
      {"GET", "/i/", 200, "image", ""},
      {"GET", "/i/x/abc", 200, "image", "x/abc"},
      {"GET", "/i//Qm3x_w", 301, "/i/Qm3x_w"},
      {"GET", "/a/../i/Qm3x_w", 301, "/i/Qm3x_w"},
      {"GET", "/i/./x?q=1", 301, "/i/x?q=1"},
      {"GET", "/x/..", 301, "/"},
      {"GET", "/../..", 301, "/"},
      {"GET", "/me/images/..", 301, "/me"},
      {"GET", "/me//images", 301, "/me/images/"},
      {"GET", "/a/b%2Fc", 200, "album", "b/c"},
      {"GET", "/i/caf%C3%A9", 200, "image", "caf\xC3\xA9"},
      {"GET", "/Qm3x_w.png", 200, "index", "/Qm3x_w.png"},
      {"GET", "/assets/css/site.css", 200, "assets", "css/site.css"},
      {"GET", "/%69/Qm3x_w", 404, ""},
      {"GET", "/i/%51m3x_w", 200, "image", "Qm3x_w"},
      {"GET", "http://example.com/healthz", 200, "health", "/healthz"},
      {"GET", "/caf\xC3\xA9//x", 301, "/caf%C3%A9/x"},
  };
  for (const auto& c : cases) {
    MemoryRequest request(c.method, c.target);
    request.header("Host", "h");
    const Recording r = record(router, request);
    EXPECT_EQ(r.fault, "") << c.target;
    // Redirects and 404s are complete answers too, so the connection must be able to go on after
    // each row.
    EXPECT_TRUE(r.reusable) << c.target;
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.header("X-Handler"), c.handlerOrLocation) << c.target;
      EXPECT_EQ(r.header("X-Path"), c.path) << c.target;
    } else if (c.status == 301) {
      EXPECT_EQ(r.header("Location"), c.handlerOrLocation) << c.target;
      EXPECT_FALSE(r.header("X-Handler")) << "a redirect never runs the handler: " << c.target;
    } else {
      // This text is the router's own: the handlers in the table all write "handled", so a match
      // also shows that none of them answered.
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The asterisk is no path, so there is nothing to clean, redirect or look up, not even for the "/"
// pattern.
TEST(Router, AnswersAsteriskWith400AndCloseOnHttp11) {
  const Handler router = served(serviceTable());
  // An HTTP/1.1 connection stays open by default, so the close expected there is a decision made
  // for this answer.
  for (unsigned version : {11u, 10u}) {
    MemoryRequest request("OPTIONS", "*");
    request.header("Host", "h").version(version);
    const Recording r = record(router, request);
    EXPECT_EQ(r.fault, "") << version;
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Connection"), "close") << version;  // 1.0 closes anyway
    EXPECT_FALSE(r.reusable) << version;
  }
}

TEST(Router, RejectsDuplicateAndMalformedPatterns) {
  Router router;
  EXPECT_TRUE(router.handle("/x/", named("x")));
  // The same pattern with another handler is refused, not replaced. The two calls below fail
  // because a pattern has to start with a slash, which the empty one lacks as well.
  EXPECT_FALSE(router.handle("/x/", named("again")));
  EXPECT_FALSE(router.handle("", named("empty")));
  EXPECT_FALSE(router.handle("x", named("relative")));
}

// Redirects to the target, as a handler does from the path it was given.
Handler redirector(std::string target) {
  // 302 is the status whose phrase is "Found", which is why that word is the link text in the
  // expected bodies.
  return [target](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await redirect(w, r, target, 302); };
}

struct RedirectCase {
  std::string method;
  std::string path;    // the request's path as the handler sees it
  std::string target;  // what the handler redirects to
  std::string location;
  // nullopt demands that the header be absent: POST and DELETE get neither a type nor a link body,
  // while HEAD keeps the type and drops the body.
  std::optional<std::string> contentType;
  std::string body;
};

// A relative target is resolved against the folder of the handler's path: "d" from "/a/b/c" gives
// "/a/b/d", and "x/abc" from "x/abc" gives "x/x/abc". A target with a scheme is left alone,
// "x/../y" included. The Location escapes non-ASCII bytes, whereas the link keeps them and escapes
// markup.
TEST(Redirect, ResolvesCleansEscapesAndWritesTheLinkBody) {
  const std::vector<RedirectCase> cases = {
      {"GET", "/me/x", "/me/images", "/me/images", "text/html; charset=utf-8", "<a href=\"/me/images\">Found</a>.\n\n"},
      {"GET", "/a/b/c", "d", "/a/b/d", "text/html; charset=utf-8", "<a href=\"/a/b/d\">Found</a>.\n\n"},
      {"GET", "abc", "abc", "abc", "text/html; charset=utf-8", "<a href=\"abc\">Found</a>.\n\n"},
      {"GET", "x/abc", "x/abc", "x/x/abc", "text/html; charset=utf-8", "<a href=\"x/x/abc\">Found</a>.\n\n"},
      {"GET", "/a/", "../b/?q=<1>&r", "/b/?q=<1>&r", "text/html; charset=utf-8",
       "<a href=\"/b/?q=&lt;1&gt;&amp;r\">Found</a>.\n\n"},
      {"GET", "/", "/caf\xC3\xA9", "/caf%C3%A9", "text/html; charset=utf-8", "<a href=\"/caf\xC3\xA9\">Found</a>.\n\n"},
      {"GET", "/", "http://other.example/x/../y", "http://other.example/x/../y", "text/html; charset=utf-8",
       "<a href=\"http://other.example/x/../y\">Found</a>.\n\n"},
      {"HEAD", "/", "/me/images", "/me/images", "text/html; charset=utf-8", ""},
      {"POST", "/", "/me/images", "/me/images", std::nullopt, ""},
      {"DELETE", "/", "/me/images", "/me/images", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    MemoryRequest request(c.method, "/whatever");
    // Only the path is replaced, as stripPrefix would do it. The request target stays "/whatever",
    // so resolving against that instead would show up as a wrong Location.
    request.header("Host", "h").request().path = c.path;
    const Recording r = record(redirector(c.target), request);
    EXPECT_EQ(r.fault, "") << c.target;
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// Targets a careless or hostile caller could hand over: each Location must keep to printable
// ASCII and stay on the page's own host, whatever the bytes were.
struct HostileRedirect {
  std::string label;
  std::string path;    // the request's path as the handler sees it
  std::string target;  // handed over as it is, or made with relativeReference(path) when empty
  std::string location;
  std::string href = "";  // the link of the GET body; empty: the same as the Location
  // Where a browser would end up. Just the two rows whose target names other.example itself expect
  // another origin.
  std::string origin = "http://h";
};

TEST(Redirect, NoRequestByteReachesTheLocationRaw) {
  // The escaped form of a folder that holds CR LF, a Set-Cookie line and a script tag. Its colon
  // stays, and ahead of the first slash it would read as a scheme, so the row using it expects
  // "./" in front. The folder appears twice there because the reference already contains it and is
  // then resolved against it again.
  const std::string cookie = "%0D%0ASet-Cookie:%20x=1%0D%0A%0D%0A%3Cscript%3E";
  const std::vector<HostileRedirect> cases = {
      {"CR LF", "/", "/a\r\nSet-Cookie: x=1", "/a%0D%0ASet-Cookie:%20x=1"},
      {"NUL", "/", std::string("/a\0b", 4), "/a%00b"},
      {"tab and DEL", "/", "/a\tb\x7f", "/a%09b%7F"},
      {"backslashes after the folder", "/", "\\\\evil.com/x", "/%5C%5Cevil.com/x"},
      {"backslashes alone", "abc", "\\\\evil.com", "%5C%5Cevil.com"},
      {"slash and backslash", "/", "/\\evil.com", "/%5Cevil.com"},
      {"tabs a browser drops", "abc", "\t/\t/evil.com", "%09/%09/evil.com"},
      {"a scheme left by cleaning", "abc", "./https:evil.com/x", "./https:evil.com/x"},
      {"a scheme from the folder", "x:y/abc", "abc", "./x:y/abc"},
      {"space and non-ASCII", "/", "/caf\xC3\xA9 x", "/caf%C3%A9%20x", "/caf\xC3\xA9%20x"},
      {"an absolute target", "/", "http://other.example/a b\r\n", "http://other.example/a%20b%0D%0A", "",
       "http://other.example"},
      {"a network-path target", "/", "//other.example/x", "//other.example/x", "", "http://other.example"},
      {"the query", "/", "/me?a=\r\n&b=\\", "/me?a=%0D%0A&b=%5C"},
      {"a percent sign in the folder", "a%b/abc", "abc", "a%25b/abc"},
      // What the image page does with the path it was given.
      {"a plain id", "abc", "", "abc"},
      {"an id below a folder", "x/abc", "", "x/x/abc"},
      {"a scheme as the folder", "https:evil.com/abc", "", "./https:evil.com/https:evil.com/abc"},
      {"backslashes as the folder", "\\\\evil.com/abc", "", "%5C%5Cevil.com/%5C%5Cevil.com/abc"},
      {"a tab as the folder", "\t/abc", "", "%09/%09/abc"},
      {"headers as the folder", "\r\nSet-Cookie: x=1\r\n\r\n<script>/abc", "", "./" + cookie + "/" + cookie + "/abc"},
      {"query and fragment marks", "a?b#c/abc", "", "a%3Fb%23c/a%3Fb%23c/abc"},
      {"non-ASCII as the folder", "caf\xC3\xA9/abc", "", "caf%C3%A9/caf%C3%A9/abc"},
      {"javascript as the folder", "javascript:alert(1)/abc", "",
       "./javascript:alert%281%29/javascript:alert%281%29/abc"},
      {"a rooted path", "//evil.com/abc", "", "/evil.com/evil.com/abc"},
  };
  for (const auto& c : cases) {
    // An empty target selects the second way of making one, so this table cannot express a
    // redirect to an empty string.
    const std::string target = c.target.empty() ? relativeReference(c.path) : c.target;
    MemoryRequest request("GET", "/whatever");
    request.header("Host", "h").request().path = c.path;
    const Recording r = record(redirector(target), request);
    EXPECT_EQ(r.fault, "") << c.label;
    EXPECT_EQ(r.status, 302) << c.label;
    // The exact number catches a smuggled header under whatever name, which checks of single
    // fields would miss.
    EXPECT_EQ(r.headers.size(), 4u) << c.label << ": Location, Content-Type, Content-Length and Date only";
    EXPECT_EQ(r.header("Location"), c.location) << c.label;
    const std::string location = r.header("Location").value_or("");
    EXPECT_TRUE(plainLocationBytes(location)) << c.label << ": " << location;
    // Resolves the Location as a browser would from the page's own URL. The path is encoded first,
    // so that its raw bytes do not change the base the Location is measured against.
    EXPECT_EQ(resolvedOrigin("http://h/i/" + encodePath(c.path), location), c.origin) << c.label << ": " << location;
    // Needed where the two differ: the link keeps the UTF-8 bytes of "caf\xC3\xA9" that the
    // Location writes as %C3%A9.
    const std::string href = c.href.empty() ? c.location : c.href;
    EXPECT_EQ(r.body, "<a href=\"" + escapeMarkup(href) + "\">Found</a>.\n\n") << c.label;
  }
}

TEST(RedirectEncoder, EscapesWhatWouldBreakAHeaderOrNameAnotherHost) {
  // The two encoders part only at bytes above ASCII, which escapeLocation escapes and
  // escapeTargetBytes keeps. An existing "%41" passes through both, so what is already escaped is
  // not escaped twice. The control-byte row gives its length of 8 because a C string would end at
  // the leading NUL.
  const std::vector<std::tuple<std::string, std::string, std::string>> bytes = {
      // target, escapeTargetBytes, escapeLocation
      {"/plain/a-b_c.d~e?q=1&r=%41#f", "/plain/a-b_c.d~e?q=1&r=%41#f", "/plain/a-b_c.d~e?q=1&r=%41#f"},
      {std::string("\0\x01\t\n\r\x1f \x7f", 8), "%00%01%09%0A%0D%1F%20%7F", "%00%01%09%0A%0D%1F%20%7F"},
      {"\\\\evil.com", "%5C%5Cevil.com", "%5C%5Cevil.com"},
      {"caf\xC3\xA9\xff", "caf\xC3\xA9\xff", "caf%C3%A9%FF"},
      {"<\"'>{|}^`", "<\"'>{|}^`", "<\"'>{|}^`"},
  };
  for (const auto& [target, inTarget, inLocation] : bytes) {
    EXPECT_EQ(escapeTargetBytes(target), inTarget) << target;
    EXPECT_EQ(escapeLocation(target), inLocation) << target;
  }
  // Here the input is a path and not a finished target, so "?", "#" and "%" are data and get
  // escaped. "./" goes in front when the first segment holds a colon or the path starts with a
  // slash: "a:b" would read as a scheme and "//evil.com" as a host. In "a/b:c" the colon comes
  // after a slash and needs no guard.
  const std::vector<std::pair<std::string, std::string>> references = {
      {"abc", "abc"},
      {"x/abc", "x/abc"},
      {"a:b", "./a:b"},
      {"a/b:c", "a/b:c"},
      {"https:evil.com/x", "./https:evil.com/x"},
      {"/rooted", ".//rooted"},
      {"//evil.com", ".///evil.com"},
      {"\\\\evil.com", "%5C%5Cevil.com"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"", ""},
  };
  for (const auto& [path, reference] : references) EXPECT_EQ(relativeReference(path), reference) << path;
}

}  // namespace
}  // namespace tavo::http
