// The router with the service's table: path cleaning, the choice of route, prefix stripping and
// the redirects, through the writer and back as a client reads them.
//
// Input: a request line without its line end, "METHOD TARGET" or "METHOD TARGET HTTP/1.0".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/path.hpp"
#include "http/request_target.hpp"
#include "http/router.hpp"
#include "support/check.hpp"
#include "support/recorder.hpp"
#include "support/well_formed.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavo;
using fuzz::check;

struct Route {
  std::string_view pattern;
  // When set, the handler is wrapped in stripPrefix with this same pattern as the prefix.
  bool strip;
};

// The service's table (see service/startup.cpp).
constexpr Route kRoutes[] = {
    {"/upload/", false}, {"/i/", true}, {"/a/", true},       {"/me/images/", false},
    {"/assets/", true},  {"/", false},  {"/healthz", false},
};

// What the last handler saw: the route, the path the router passed on and, after a strip, the
// path below the prefix.
struct Seen {
  // Stays null when no handler ran, which is how checkServed tells the router's own answers from a
  // handler's.
  const Route* route = nullptr;
  std::string routed;
  std::string routedRaw;
  std::string stripped;
  std::string strippedRaw;
};

// The innermost handler. It records the path that reaches it, so on a route without a strip it
// sees the same path as recordRouted.
http::Handler recordStripped(std::shared_ptr<Seen> seen) {
  return [seen](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    seen->stripped = r.path;
    seen->strippedRaw = r.rawPath;
    w.write("handled");
    co_return;
  };
}

// Wraps a route's handler and records before awaiting `next`, because a strip further in changes
// the path. Captures live in the closure and not in the coroutine frame, so the handler must
// outlive the awaitable it returns.
http::Handler recordRouted(std::shared_ptr<Seen> seen, const Route* route, http::Handler next) {
  return [seen, route, next](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    seen->route = route;
    seen->routed = r.path;
    seen->routedRaw = r.rawPath;
    co_await next(w, r);
  };
}

struct Table {
  // Shared by all the handlers in the table and reset by serve before each request, so it
  // describes one request at a time.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  http::Router router;

  Table() {
    for (const Route& route : kRoutes) {
      http::Handler inner = recordStripped(seen);
      // The strip goes between the two recorders: recordRouted outside sees the full path,
      // recordStripped inside sees what is left. The address of `route` stays valid because
      // kRoutes has static storage.
      if (route.strip) inner = http::stripPrefix(std::string(route.pattern), inner);
      check(bool(router.handle(std::string(route.pattern), recordRouted(seen, &route, inner))), "table");
    }
  }
};

bool isSubtree(std::string_view pattern) { return pattern.ends_with('/'); }

// A rooted path as cleanPath leaves it: no empty, "." or ".." element, no trailing "/".
bool isCleanRooted(std::string_view path) {
  // The root is the one clean path that ends in a slash, so it is accepted before the trailing
  // slash test.
  if (path == "/") return true;
  if (!path.starts_with('/') || path.ends_with('/')) return false;
  std::size_t i = 1;
  // For "/a/b" the elements start at 1 and 3, and the next start, 5, lies past the size of 4 and
  // ends the loop. In "/a//b" the element at 3 is empty and is refused.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = end + 1;
  }
  return true;
}

void checkPathFunctions(std::string_view path) {
  const std::string clean = http::cleanPath(path);
  check(http::cleanPath(clean) == clean, "cleanPath is idempotent");
  check(!clean.empty(), "cleanPath never gives the empty path");
  if (path.starts_with('/')) check(isCleanRooted(clean), "a cleaned rooted path is clean");

  const std::string request = http::cleanRequestPath(path);
  check(http::cleanRequestPath(request) == request, "cleanRequestPath is idempotent");
  // cleanRequestPath may keep a trailing slash, which isCleanRooted refuses, so "/a/" is tested as
  // "/a". The root itself must keep its slash.
  std::string_view withoutSlash = request;
  if (withoutSlash.size() > 1 && withoutSlash.ends_with('/')) withoutSlash.remove_suffix(1);
  check(isCleanRooted(withoutSlash), "a cleaned request path is clean but for its trailing slash");

  const std::string encoded = http::encodePath(path);
  auto decoded = http::percentDecode(encoded);
  check(decoded && *decoded == path, "encodePath is undone by percentDecode");
  // Only a rooted path is put through the target parser. The raw path must come back empty, so
  // encodePath's spelling needs no separate record.
  if (!path.empty() && path.front() == '/') {
    auto target = http::parseRequestTarget(encoded, false);
    check(target && target->path == path && target->rawPath.empty(), "an encoded path reads back as itself");
  }
}

// Compares what the recorders saw with the request as it was before routing, hence the copy made
// in serve.
void checkServed(const Table& table, const http::Request& request, const test::Recording& answer) {
  const Seen& seen = *table.seen;
  fuzz::checkWellFormed(answer);
  const bool connect = request.method == "CONNECT";

  if (request.target == "*") {
    check(answer.status == 400 && !seen.route, "\"*\" is answered 400");
    return;
  }
  switch (answer.status) {
    case 200: {
      check(seen.route != nullptr, "200 comes from a handler");
      const std::string_view pattern = seen.route->pattern;
      const std::string& path = seen.routed;
      check(path == request.path, "the handler sees the request's own path");
      // CONNECT is exempt: its path may reach a handler without being cleaned.
      if (!connect) check(http::cleanRequestPath(path) == path, "handlers only see clean paths");
      if (isSubtree(pattern)) {
        check(path.starts_with(pattern), "a subtree route covers the path");
      } else {
        check(path == pattern, "an exact route matches exactly");
      }
      // Works out the right route from the table alone. "/upload/x" begins with both "/upload/"
      // and "/", so the handler for "/" must not have run: its pattern is 1 character long against
      // 8.
      for (const Route& other : kRoutes) {
        if (&other == seen.route) continue;
        check(other.pattern != path, "an exact match wins");
        if (isSubtree(other.pattern) && path.starts_with(other.pattern))
          check(other.pattern.size() < pattern.size() || pattern == path, "the longest subtree wins");
      }
      if (seen.route->strip) {
        // "/i/x.png" leaves "x.png" without a leading slash. The pattern was found to be a prefix
        // above, so substr cannot throw.
        check(seen.stripped == path.substr(pattern.size()), "the prefix is removed from the path");
        // An empty raw path means there is no separate spelling to strip, so it is left unchecked.
        if (!seen.routedRaw.empty()) {
          check(seen.routedRaw.starts_with(pattern) && seen.strippedRaw == seen.routedRaw.substr(pattern.size()),
                "the prefix is removed from the spelling");
        }
      }
      break;
    }
    case 301: {
      check(!seen.route, "a redirect runs no handler");
      auto location = answer.header("Location");
      check(location.has_value(), "a redirect has a Location");
      // A Location starting "//" or "/\" would send the browser to another host.
      check(location->starts_with('/') && !location->starts_with("//") && !location->starts_with("/\\"),
            "a redirect stays on this host");
      // The checks below read the Location as an ordinary target, so a CONNECT answer stops here.
      if (connect) break;
      auto next = http::parseRequestTarget(*location, false);
      check(next.has_value(), "the Location is a request target");
      check(http::cleanRequestPath(next->path) == next->path, "a redirect names a clean path");
      break;
    }
    case 404:
      check(answer.body == "404 page not found\n", "the 404 body");
      // recordRouted runs before the strip, so a route may be on record although the strip refused
      // the path.
      if (seen.route) check(seen.route->strip, "only a strip answers 404 after routing");
      break;
    default: check(false, "the router answers 200, 301, 400 or 404");
  }
}

// Serves a copy, since a strip changes the request's path.
test::Recording serve(Table& table, const http::Request& request) {
  *table.seen = Seen{};
  const http::Router& router = table.router;
  http::Request copy = request;
  return test::record([&router](http::ResponseWriter& w, http::Request& r) { return router.serve(w, r); }, copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The table is built once; only the record of what was seen changes between inputs.
  static Table table;
  std::string_view line(reinterpret_cast<const char*>(data), size);

  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return 0;
  http::Request request;
  request.method.assign(line.substr(0, space));
  std::string_view target = line.substr(space + 1);
  if (target.ends_with(" HTTP/1.0")) {
    // " HTTP/1.0" is 9 characters long. With any other ending the text stays part of the target
    // and the request keeps its default version.
    target.remove_suffix(9);
    request.version = 10;
  }
  request.target.assign(target);

  auto parsed = http::parseRequestTarget(request.target, request.method == "CONNECT");
  if (!parsed) return 0;
  checkPathFunctions(parsed->path);
  // The fields are filled in by hand because no request parser runs here.
  request.path = parsed->path;
  request.rawPath = parsed->rawPath;
  request.query = parsed->query;
  // Methods are tokens; the server's parser takes no other.
  for (char c : request.method)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return 0;

  test::Recording answer = serve(table, request);
  checkServed(table, request, answer);

  // A redirect leads to an answer that is not another redirect.
  if (answer.status == 301 && request.method != "CONNECT") {
    http::Request again;
    again.method = request.method;
    again.version = request.version;
    again.target = *answer.header("Location");
    // Used below without a test because checkServed has already shown that this Location parses.
    // That check must therefore stay ahead of this block.
    auto next = http::parseRequestTarget(again.target, false);
    again.path = next->path;
    again.rawPath = next->rawPath;
    again.query = next->query;
    test::Recording followed = serve(table, again);
    checkServed(table, again, followed);
    check(followed.status != 301, "one redirect reaches a route");
  }
  return 0;
}
