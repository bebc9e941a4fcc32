#include "service/util.hpp"

namespace tavo::service {
namespace {

std::vector<std::string> splitRoles(std::string_view header) {
  std::vector<std::string> roles;
  while (true) {
    std::size_t comma = header.find(',');
    roles.emplace_back(header.substr(0, comma));
    if (comma == std::string_view::npos) return roles;
    header.remove_prefix(comma + 1);
  }
}

}  // namespace

boost::asio::awaitable<tavo::Result<void>> writeJson(http::ResponseWriter& w, tavo::Result<std::string> text) {
  if (!text) co_return text.error();
  w.header().add("Content-Type", "application/json");
  co_return co_await w.send(*text);
}

boost::asio::awaitable<tavo::Result<void>> returnError(http::ResponseWriter& w, unsigned status,
                                                       std::string_view message) {
  w.writeHeader(status);
  return w.send(message);
}

UserInfo parseUser(const http::Request& request, const http::AddressSet& trusted) {
  UserInfo user;
  if (!trusted.contains(request.remote.address())) {
    user.Roles.emplace_back();
    return user;
  }
  user.Id = request.headers.get("X-Auth-Subject");
  user.Name = request.headers.get("X-Auth-Username");
  user.Email = request.headers.get("X-Auth-Email");
  user.Roles = splitRoles(request.headers.get("X-Auth-Roles"));
  return user;
}

}  // namespace tavo::service
