#pragma once
// Path-prefix routing. A pattern ending in "/" covers that path and everything below it; any
// other pattern covers only itself. An exact match wins, then the longest covering subtree.
// The table is built at start-up and read concurrently afterwards.
//
// Before choosing, the path is cleaned (except for CONNECT): a request for a path whose cleaned
// form differs, or for "/x" where only "/x/" is registered, is answered 301 with the query kept.
// A target of "*" is answered 400.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace tavo::http {

class Router {
 public:
  // Fails on an empty pattern, one without a leading "/", or one already registered.
  Expected<void> handle(std::string pattern, Handler handler);

  // Given each handler registered from now on with its pattern, returns what serves the route
  // instead: for instrumentation that has to know which route served a request.
  using Decorator = std::function<Handler(const std::string& pattern, Handler handler)>;
  void decorate(Decorator decorator) { decorator_ = std::move(decorator); }

  // Serves one request. The router must outlive the returned coroutine.
  boost::asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };

  const Route* exact(std::string_view path) const noexcept;
  const Route* longestSubtree(std::string_view path) const noexcept;

  std::vector<Route> routes_;
  Decorator decorator_;
};

// Removes `prefix` from the request's decoded path, and from its spelling where that differs,
// before calling `next`; a path that does not begin with it in both forms gets the 404 answer.
Handler stripPrefix(std::string prefix, Handler next);

// Redirects to `target`, a URL reference, with the status: a relative target is resolved against
// the folder of the request's path, then cleaned (keeping a trailing "/" and any query), and gets
// "./" in front when its first segment holds a ":". Control bytes, space and "\" are
// percent-encoded in every target, and the Location header has non-ASCII bytes encoded as well,
// so no request byte reaches the header raw. A handler redirecting to a path it was given passes
// relativeReference of it, never the path itself. GET and HEAD answers are typed as HTML; GET
// carries a one-line link body.
boost::asio::awaitable<Expected<void>> redirect(ResponseWriter& w, const Request& r, std::string target,
                                                unsigned status);

// A plain-text error answer: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the text followed by a line feed.
boost::asio::awaitable<Expected<void>> plainError(ResponseWriter& w, std::string_view text, unsigned status);

// The 404 answer with the body "404 page not found".
boost::asio::awaitable<Expected<void>> notFound(ResponseWriter& w);

}  // namespace tavo::http
