/*
 * Picks the handler for a request from a flat list of patterns, and writes the answers that need
 * no handler: redirects, the 404 and plain-text errors. Registration fills the list. Serving first
 * settles whether the path needs a redirect, then looks for an exact pattern, then for a covering
 * one. Both lookups return pointers into the list, and serving keeps one while the handler runs,
 * so no route may be added once requests are served. The answer functions set their header fields
 * before writeHeader and send a body after it.
 */
#include "http/router.hpp"

#include "base/markup.hpp"
#include "http/path.hpp"
#include "http/status.hpp"

namespace tavo::http {
namespace asio = boost::asio;

namespace {

// Needs a non-empty pattern, which Router::handle ensures before it stores one.
bool isSubtree(std::string_view pattern) noexcept { return pattern.back() == '/'; }

std::string withQuery(std::string target, std::string_view query) {
  if (!query.empty()) {
    target.push_back('?');
    target.append(query);
  }
  return target;
}

// "scheme:" at the start, as a URL parser would see it: a letter, then letters, digits, "+-.".
bool hasScheme(std::string_view target) noexcept {
  if (target.empty()) return false;
  char first = target.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  // "mailto:x" returns true at its colon, "a/b:c" false at the slash, and "page" runs off the end
  // and counts as relative.
  for (char c : target) {
    if (c == ':') return true;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return false;
}

}  // namespace

Expected<void> Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') return Error{"http: invalid pattern \"" + pattern + "\""};
  if (exact(pattern)) return Error{"http: multiple registrations for " + pattern};
  // Must come before the push_back, which moves the pattern away.
  if (decorator_) handler = decorator_(pattern, std::move(handler));
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
  return {};
}

const Router::Route* Router::exact(std::string_view path) const noexcept {
  for (const Route& route : routes_)
    if (route.pattern == path) return &route;
  return nullptr;
}

const Router::Route* Router::longestSubtree(std::string_view path) const noexcept {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!isSubtree(route.pattern) || !path.starts_with(route.pattern)) continue;
    // Two covering patterns of equal length would be the same string, which handle refuses, so
    // there is never a tie. For "/img/a", "/img/" beats "/".
    if (!best || route.pattern.size() > best->pattern.size()) best = &route;
  }
  return best;
}

asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.writeHeader(400);
    co_return;
  }

  std::string path = r.method == "CONNECT" ? r.path : cleanRequestPath(r.path);
  // Tested before the cleaned-path redirect, so a request that needs both cleaning and a final "/"
  // gets one redirect, not two. It also comes before the subtree lookup: with "/" and "/x/"
  // registered, "/x" is redirected and does not fall to "/".
  if (!exact(path)) {
    std::string folder = path + "/";
    if (const Route* route = exact(folder); route && isSubtree(route->pattern)) {
      co_await redirect(w, r, withQuery(encodePath(folder), r.query), 301);
      co_return;
    }
  }
  if (path != r.path) {
    co_await redirect(w, r, withQuery(encodePath(path), r.query), 301);
    co_return;
  }

  const Route* route = exact(path);
  if (!route) route = longestSubtree(path);
  if (!route) {
    co_await notFound(w);
    co_return;
  }
  co_await route->handler(w, r);
}

Handler stripPrefix(std::string prefix, Handler next) {
  struct Stripper {
    std::string prefix;
    Handler next;

    asio::awaitable<void> operator()(ResponseWriter& w, Request& r) const {
      const bool pathHas = r.path.starts_with(prefix);
      const bool rawHas = r.rawPath.empty() || r.rawPath.starts_with(prefix);
      // Both forms are checked before either is cut, so a refused request keeps its paths
      // unchanged.
      if (!pathHas || !rawHas) {
        co_await notFound(w);
        co_return;
      }
      // Edits the caller's request in place: with prefix "/static", "/static/a.css" becomes
      // "/a.css" and stays so after `next` returns.
      r.path.erase(0, prefix.size());
      if (!r.rawPath.empty()) r.rawPath.erase(0, prefix.size());
      co_await next(w, r);
    }
  };
  auto stripper = std::make_shared<const Stripper>(Stripper{std::move(prefix), std::move(next)});
  // The shared state outlives every call: the coroutine runs on the Stripper, never on the lambda.
  return [stripper](ResponseWriter& w, Request& r) { return (*stripper)(w, r); };
}

asio::awaitable<Expected<void>> redirect(ResponseWriter& w, const Request& r, std::string target, unsigned status) {
  const bool hasHost = target.starts_with("//");
  if (!hasScheme(target) && !hasHost) {
    if (target.empty() || target.front() != '/') {
      // The path is decoded text; the target is a URL, so the folder goes in encoded.
      std::string_view current = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
      target.insert(0, encodePath(pathFolder(current)));
    }
    std::string query;
    // The query is set aside so that cleaning and the colon test see only the path.
    // "/docs/b/../c/?q=1" is split into "/docs/b/../c/" and "?q=1", cleaned to "/docs/c", given
    // its "/" back and rejoined as "/docs/c/?q=1".
    if (std::size_t mark = target.find('?'); mark != std::string::npos) {
      query = target.substr(mark);
      target.resize(mark);
    }
    const bool trailing = !target.empty() && target.back() == '/';
    target = cleanPath(target);
    if (trailing && target.back() != '/') target.push_back('/');
    // Cleaning may leave a first segment such as "https:evil.com" in front, which a browser
    // would follow as a URL of its own.
    const std::size_t colon = target.find(':');
    // With no "/" at all, find gives npos, which is larger than any colon position, so "a:b" is
    // covered too.
    if (colon != std::string::npos && target.find('/') > colon) target.insert(0, "./");
    target.append(query);
  }
  target = escapeTargetBytes(target);

  // Read before the type is set below, which would make it true. A handler that chose its own type
  // gets no link body.
  const bool hadType = w.header().has("Content-Type");
  w.header().set("Location", escapeLocation(target));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"";
    body.append(escapeMarkup(target)).append("\">").append(statusText(status)).append("</a>.\n\n");
    co_return co_await w.send(body);
  }
  co_return Expected<void>{};
}

asio::awaitable<Expected<void>> plainError(ResponseWriter& w, std::string_view text, unsigned status) {
  // A length set earlier for another body would not match this one.
  w.header().erase("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // `text` is only a view and is first read when the coroutine is awaited, so the caller's bytes
  // must last until then.
  std::string body(text);
  body.push_back('\n');
  co_return co_await w.send(body);
}

asio::awaitable<Expected<void>> notFound(ResponseWriter& w) { return plainError(w, "404 page not found", 404); }

}  // namespace tavo::http
