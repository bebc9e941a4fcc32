/*
 * Parses a comma-separated list of addresses and ranges and tests addresses against it. Both sides
 * are brought to the same 16-byte IPv6 form, so a single prefix comparison serves both families.
 * parse() either returns the whole set or fails at the first bad entry.
 */
#include "http/address_set.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "http/field_syntax.hpp"

namespace tavo::http {
namespace ip = boost::asio::ip;

namespace {

ip::address_v6::bytes_type asV6Bytes(const ip::address& address) {
  if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

// Compares whole bytes first, then the leading bits of the next one. For 108 bits that is 13 bytes
// and the mask 0xF0.
bool samePrefix(const ip::address_v6::bytes_type& a, const ip::address_v6::bytes_type& b, unsigned bits) {
  std::size_t whole = bits / 8;
  for (std::size_t i = 0; i < whole; ++i)
    if (a[i] != b[i]) return false;
  unsigned rest = bits % 8;
  // Needed for 128 bits, where a[whole] would be past the end.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Expected<AddressSet> AddressSet::parse(std::string_view list) {
  AddressSet set;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = trimOws(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto bad = [&] { return Error{"invalid trusted proxy entry \"" + std::string(entry) + "\""}; };
    if (entry.empty()) return bad();

    std::string_view host = entry;
    std::optional<unsigned> bits;
    if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      host = entry.substr(0, slash);
      std::string_view digits = entry.substr(slash + 1);
      unsigned value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The end check refuses trailing text such as "8x"; the error code covers numbers too large
      // for unsigned.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return bad();
      bits = value;
    }
    boost::system::error_code ec;
    ip::address address = ip::make_address(std::string(host), ec);
    if (ec) return bad();
    unsigned limit = address.is_v4() ? 32 : 128;
    // Checked in the entry's own family, before the shift by 96, so a stored prefix never exceeds
    // 128.
    if (bits && *bits > limit) return bad();
    unsigned prefix = bits.value_or(limit);
    set.ranges_.push_back(Range{asV6Bytes(address), address.is_v4() ? prefix + 96 : prefix});
  }
  return set;
}

bool AddressSet::contains(const ip::address& address) const noexcept {
  auto bytes = asV6Bytes(address);
  for (const Range& range : ranges_)
    if (samePrefix(bytes, range.network, range.prefix)) return true;
  return false;
}

}  // namespace tavo::http
