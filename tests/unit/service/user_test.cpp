// The caller from the identity headers, and the trusted-proxy rule in front of them.

#include <gtest/gtest.h>

#include "service/util.hpp"

namespace tavo::service {
namespace {

// Headers are added in the order given, repeats included, so a test can send one name twice.
// `peer` must be a literal IP address, since make_address throws on anything else.
http::Request requestFrom(const char* peer, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request request;
  request.remote = {boost::asio::ip::make_address(peer), 40000};
  for (auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

const http::AddressSet& defaultProxies() {
  static const http::AddressSet set = http::AddressSet::parse("127.0.0.1/8,::1/128").value();
  return set;
}

// Header names match in any letter case, and of the two subject headers the first one wins.
TEST(ParseUser, ReadsTheFourHeaders) {
  auto user = parseUser(requestFrom("127.0.0.1", {{"x-auth-subject", "u1"},
                                                  {"X-Auth-Subject", "second"},
                                                  {"X-AUTH-USERNAME", "Ann"},
                                                  {"X-Auth-Email", "ann@example.org"},
                                                  {"X-Auth-Roles", "admin, editor,,Viewer,"}}),
                        defaultProxies());
  EXPECT_EQ(user.Id, "u1");
  EXPECT_EQ(user.Name, "Ann");
  EXPECT_EQ(user.Email, "ann@example.org");
  // Roles are split at each comma with nothing trimmed or dropped: four commas give five roles,
  // two of them empty.
  EXPECT_EQ(user.Roles, (std::vector<std::string>{"admin", " editor", "", "Viewer", ""}));
  EXPECT_TRUE(user.HasRole("admin"));
  EXPECT_FALSE(user.HasRole("editor"));  // the blank after the comma stays with the role
  EXPECT_TRUE(user.HasRole(" editor"));
  EXPECT_FALSE(user.HasRole("viewer"));  // letter case counts
  EXPECT_TRUE(user.HasRole(""));
}

TEST(ParseUser, WithoutHeadersIsTheEmptyCallerWithOneEmptyRole) {
  auto user = parseUser(requestFrom("127.0.0.1", {}), defaultProxies());
  EXPECT_EQ(user.Id, "");
  // Splitting an absent header's empty value still yields one element, so the list has size 1, not
  // 0.
  EXPECT_EQ(user.Roles, std::vector<std::string>{""});
  EXPECT_TRUE(user.HasRole(""));
  EXPECT_FALSE(user.HasRole("admin"));
}

TEST(ParseUser, HonoursHeadersOnlyFromTrustedPeers) {
  const std::vector<std::pair<const char*, bool>> peers = {
      {"127.0.0.1", true}, {"127.9.8.7", true}, {"::1", true},         {"::ffff:127.0.0.1", true},
      {"10.0.0.5", false}, {"::2", false},      {"192.168.1.1", false}};
  for (auto [peer, trusted] : peers) {
    auto user = parseUser(requestFrom(peer, {{"X-Auth-Subject", "u1"}, {"X-Auth-Roles", "admin"}}), defaultProxies());
    // An untrusted peer is no error: its headers are ignored and the caller comes out empty.
    EXPECT_EQ(user.Id, trusted ? "u1" : "") << peer;
    EXPECT_EQ(user.HasRole("admin"), trusted) << peer;
  }
}

TEST(AddressSet, ParsesAddressesAndRanges) {
  // Blanks around an entry are accepted, and an address without a prefix matches only itself.
  auto set = http::AddressSet::parse(" 10.0.0.0/8 , 192.168.1.7,2001:db8::/32");
  ASSERT_TRUE(set);
  using boost::asio::ip::make_address;
  EXPECT_TRUE(set->contains(make_address("10.255.0.1")));
  EXPECT_TRUE(set->contains(make_address("192.168.1.7")));
  EXPECT_FALSE(set->contains(make_address("192.168.1.8")));
  EXPECT_TRUE(set->contains(make_address("2001:db8:1::5")));
  // db8 and db9 differ in the last of the 32 prefix bits.
  EXPECT_FALSE(set->contains(make_address("2001:db9::5")));
  // An empty list parses, but an empty entry between commas, as below, fails the whole list.
  EXPECT_TRUE(http::AddressSet::parse("")->contains(make_address("127.0.0.1")) == false);
  for (const char* bad : {"10.0.0.0/33", "::/129", "nonsense", "10.0.0.1/", "10.0.0.1/x", "1.2.3.4,,5.6.7.8"})
    EXPECT_FALSE(http::AddressSet::parse(bad)) << bad;
}

}  // namespace
}  // namespace tavo::service
