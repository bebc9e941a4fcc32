#include "http/request.hpp"

#include <fmt/format.h>

namespace tavo::http {

std::string Request::remoteAddress() const {
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), remote.port());
  return fmt::format("{}:{}", address.to_string(), remote.port());
}

}  // namespace tavo::http
