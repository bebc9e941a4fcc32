/*
 * Turns address text into either a TCP host and port or a Unix socket path, and turns the result
 * back into text for messages. The first character picks the form: none, "/", "[" or anything
 * else. Both TCP forms then pass the same host and port checks. Nothing is resolved or opened
 * here, so a host that does not exist still parses.
 */
#include "redis/address.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavo::redis {

namespace {

bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // At most five digits reach this sum, so it cannot pass 99999 or overflow. "65536" gets this far
  // and fails the range test.
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

Error badAddress(std::string_view text, std::string_view why) {
  return makeError(fmt::format("redis: address \"{}\": {}", text, why));
}

}  // namespace

Expected<Address> parseAddress(std::string_view text) {
  if (text.empty()) return Address{TcpAddress{"localhost", "6379"}};
  if (text.front() == '/') return Address{UnixAddress{std::string(text)}};

  std::string_view host;
  std::string_view rest;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return badAddress(text, "missing \"]\"");
    // For "[::1]:6379", `close` is 4: the host is the three characters "::1" and `rest` is
    // ":6379".
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (rest.empty()) return badAddress(text, "missing port");
    if (rest.front() != ':') return badAddress(text, "expected \":\" after \"]\"");
    rest.remove_prefix(1);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return badAddress(text, "missing port");
    if (text.find(':', colon + 1) != std::string_view::npos) {
      return badAddress(text, "too many colons (write an IPv6 address in brackets)");
    }
    host = text.substr(0, colon);
    rest = text.substr(colon + 1);
  }
  // Catches what the split lets through, such as "[[::1]:6379", whose host would be "[::1".
  if (host.find_first_of("[]") != std::string_view::npos) return badAddress(text, "misplaced bracket");
  if (!isPort(rest)) return badAddress(text, "the port must be a number from 1 to 65535");
  // ":6379" names this machine, as it does for most network tools.
  return Address{TcpAddress{host.empty() ? std::string("localhost") : std::string(host), std::string(rest)}};
}

std::string describe(const Address& address) {
  if (const auto* local = std::get_if<UnixAddress>(&address)) return local->path;
  const auto& tcp = std::get<TcpAddress>(address);
  // parseAddress() lets a colon into a host only from the bracketed form, so the brackets are put
  // back.
  if (tcp.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", tcp.host, tcp.port);
  return fmt::format("{}:{}", tcp.host, tcp.port);
}

}  // namespace tavo::redis
