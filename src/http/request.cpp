/*
 * Gives the peer's endpoint as text, empties a request between uses, and spreads a target over the
 * request's path and query fields. splitTarget() reads the method and target, so both must be
 * filled first.
 */
#include "http/request.hpp"

#include <fmt/format.h>

#include "http/request_target.hpp"

namespace tavo::http {

std::string Request::remoteAddress() const {
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), remote.port());
  return fmt::format("{}:{}", address.to_string(), remote.port());
}

void Request::reset() noexcept {
  method.clear();
  target.clear();
  path.clear();
  rawPath.clear();
  query.clear();
  version = 11;
  headers.clear();
  contentLength.reset();
  remote = {};
  body = nullptr;
}

bool splitTarget(Request& request) {
  auto target = parseRequestTarget(request.target, request.method == "CONNECT");
  // Returns before any assignment, so a refused target leaves the request's other fields as they
  // were.
  if (!target) return false;
  request.path = std::move(target->path);
  request.rawPath = std::move(target->rawPath);
  request.query = std::move(target->query);
  if (!target->authority.empty()) request.headers.set("Host", target->authority);
  return true;
}

}  // namespace tavo::http
