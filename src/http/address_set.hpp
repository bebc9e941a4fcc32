#pragma once
// A set of IP addresses and CIDR ranges, IPv4 and IPv6, such as the proxies whose headers are
// trusted. IPv4-mapped IPv6 addresses match their IPv4 entries. Immutable once parsed; safe to
// share between threads.

#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"

namespace tavo::http {

class AddressSet {
 public:
  // Comma-separated entries: "127.0.0.1", "10.0.0.0/8", "::1/128", blanks around entries allowed.
  // Fails naming the first entry that does not parse. The empty text is the empty set.
  static Expected<AddressSet> parse(std::string_view list);

  bool contains(const boost::asio::ip::address& address) const noexcept;

 private:
  struct Range {
    boost::asio::ip::address_v6::bytes_type network{};  // IPv4 held as IPv4-mapped IPv6
    unsigned prefix = 0;                                // in IPv6 bits
  };
  std::vector<Range> ranges_;
};

}  // namespace tavo::http
