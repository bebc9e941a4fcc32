/*
 * Turns an address string into a bound listener and serves a registry's metrics text on it over
 * HTTP. Endpoint::listen does the socket setup that can fail before an Endpoint exists; start then
 * spawns the accept loop on the acceptor's own executor. Each accepted socket goes to a loop
 * picked from the pool, where http::serveConnection runs it with one handler shared by all
 * connections.
 */
#include "metrics/endpoint.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"

namespace tavo::metrics {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kExample = "an IP address and a port, such as 127.0.0.1:9464 or [::1]:9464";

Error malformed(std::string_view text, std::string_view why) {
  return Error{fmt::format("TAVO_METRICS_ADDRESS \"{}\": {}; expected {}", log::escape(text), why, kExample)};
}

// The path is judged before the method, so a POST to another path gets 404, not 405.
asio::awaitable<void> serveScrape(const Registry& registry, http::ResponseWriter& w, http::Request& r) {
  if (r.path != "/metrics") {
    (void)co_await http::notFound(w);
    co_return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    (void)co_await http::plainError(w, "405 method not allowed", 405);
    co_return;
  }
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  // Written whole, so the answer carries its length and HEAD gets the same header as GET.
  w.write(registry.scrape());
}

// Accepts until the acceptor closes. A failed accept (out of descriptors, most often) waits a
// moment before the next: the listener stays readable while connections queue, and retrying at
// once would spin. The scrape endpoint logs each failure; scrapers come seldom.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, http::IoPool& loops, std::shared_ptr<const http::Handler> handler) {
  asio::steady_timer pause(acceptor.get_executor());
  while (true) {
    // The new socket belongs to the loop that next() picks, though the accept is awaited here;
    // as_tuple returns a failure as ec instead of throwing it.
    auto [ec, socket] = co_await acceptor.async_accept(loops.next(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A pending accept ends with this code when its acceptor is closed, so it is not logged.
      if (ec == asio::error::operation_aborted) co_return;
      log::error(fmt::format("metrics: accept error: {}", ec.message()));
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto executor = socket.get_executor();
    // The handler is copied because later connections need it too. An exception that ends one
    // connection arrives here and is logged, leaving the accept loop running.
    asio::co_spawn(executor, http::serveConnection(std::move(socket), handler), [](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::error(fmt::format("metrics: connection failed: {}", e.what()));
      } catch (...) {
        log::error("metrics: connection failed");
      }
    });
  }
}

}  // namespace

Expected<tcp::endpoint> parseAddress(std::string_view text) {
  if (text.empty()) return malformed(text, "empty");
  // The last colon splits the text, so those of an IPv6 address stay in the host: [::1]:9464 gives
  // [::1] and 9464.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return malformed(text, "no port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  const bool bracketed = host.starts_with('[');
  if (bracketed) {
    if (!host.ends_with(']') || host.size() < 3) return malformed(text, "an unclosed or empty bracket");
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return malformed(text, "no address");
  // At most five digits, so stoul can neither overflow nor throw; 99999 passes here and is refused
  // by the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return malformed(text, "the port is not a number");
  const unsigned long number = std::stoul(std::string(port));
  if (number == 0 || number > 65535) return malformed(text, "the port is not between 1 and 65535");

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return malformed(text, "not an IP address");
  if (address.is_v6() != bracketed)
    return malformed(text, address.is_v6() ? "an IPv6 address must be in brackets" : "brackets hold IPv6 only");
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

http::Handler scrapeHandler(const Registry& registry) {
  return [&registry](http::ResponseWriter& w, http::Request& r) { return serveScrape(registry, w, r); };
}

Endpoint::Endpoint(http::IoPool& loops, tcp::acceptor acceptor, const Registry& registry)
    : loops_(loops),
      acceptor_(std::move(acceptor)),
      handler_(std::make_shared<const http::Handler>(scrapeHandler(registry))) {}

Expected<std::unique_ptr<Endpoint>> Endpoint::listen(http::IoPool& loops, const tcp::endpoint& at,
                                                     const Registry& registry) {
  tcp::acceptor acceptor(loops.context(0));
  boost::system::error_code ec;
  // Each step runs only while ec is clear, so the first failure is the one reported. Both options
  // must be set before bind.
  acceptor.open(at.protocol(), ec);
  // [::] means IPv6 only here: the operator names the family along with the address.
  if (!ec && at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string shown = at.protocol() == tcp::v6() ? fmt::format("[{}]:{}", at.address().to_string(), at.port())
                                                         : fmt::format("{}:{}", at.address().to_string(), at.port());
    return Error{fmt::format("metrics: listen tcp {}: {}", shown, ec.message())};
  }
  return std::unique_ptr<Endpoint>(new Endpoint(loops, std::move(acceptor), registry));
}

// Call it once: a second call would put another loop on the same acceptor. The loop borrows the
// acceptor and the pool by reference, so the Endpoint has to stay alive while it accepts.
void Endpoint::start() {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(acceptor_, loops_, handler_), asio::detached);
}

// Asks the socket itself, so a listener bound to port 0 reports the port the system chose; on
// failure the result is a default endpoint.
tcp::endpoint Endpoint::address() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

}  // namespace tavo::metrics
