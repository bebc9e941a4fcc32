#pragma once
// Where the server is: "host:port" over TCP ("[::1]:6379" for IPv6), or a path beginning with "/"
// for a Unix-domain socket. The empty address is "localhost:6379".

#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace tavo::redis {

struct TcpAddress {
  std::string host;  // a name or an IP address, without brackets
  std::string port;  // decimal, 1 to 65535

  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};

struct UnixAddress {
  std::string path;

  friend bool operator==(const UnixAddress&, const UnixAddress&) = default;
};

using Address = std::variant<TcpAddress, UnixAddress>;

// Pure; fails with a message naming the address when it has no port or cannot be split.
Expected<Address> parseAddress(std::string_view text);

// The address as messages name it: "host:port", "[::1]:port" or the socket path.
std::string describe(const Address& address);

}  // namespace tavo::redis
