#include "http/request_target.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/ascii.hpp"
#include "http/path.hpp"

namespace tavo::http {
namespace {

bool hasControlByte(std::string_view text) noexcept {
  for (const unsigned char c : ascii::bytesOf(text))
    if (c < 0x21 || c == 0x7f) return true;
  return false;
}

std::optional<RequestTarget> fromPathAndQuery(std::string_view encodedPath, std::string_view query) {
  auto path = percentDecode(encodedPath);
  if (!path) return std::nullopt;
  RequestTarget target;
  target.path = std::move(*path);
  if (encodePath(target.path) != encodedPath) target.rawPath.assign(encodedPath);
  target.query.assign(query);
  return target;
}

}  // namespace

bool isValidAuthority(std::string_view authority) {
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty()) return false;
  // The grammar takes any run of digits as a port; Boost.URL wraps large ones around.
  std::string_view port = parsed->port();
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

std::optional<std::string> percentDecode(std::string_view text) {
  auto encoded = boost::urls::make_pct_string_view(text);
  if (!encoded) return std::nullopt;
  return encoded->decode();
}

std::optional<RequestTarget> parseRequestTarget(std::string_view target, bool isConnect) {
  if (target.empty() || hasControlByte(target)) return std::nullopt;
  if (target == "*") return RequestTarget{};
  if (isConnect && target.front() != '/') return RequestTarget{};  // authority-form: no path
  if (target.front() == '/') {
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return fromPathAndQuery(target, {});
    return fromPathAndQuery(target.substr(0, mark), target.substr(mark + 1));
  }
  // Absolute-form: only a URI this server could be the origin of, naming a host the way a Host
  // field must.
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url || !url->has_authority()) return std::nullopt;
  const std::string_view scheme = url->scheme();
  if (!boost::urls::grammar::ci_is_equal(scheme, "http") && !boost::urls::grammar::ci_is_equal(scheme, "https"))
    return std::nullopt;
  const std::string_view authority = url->encoded_authority();
  if (!isValidAuthority(authority)) return std::nullopt;
  // After an authority the path is empty or starts with "/" (RFC 3986 path-abempty); Boost.URL
  // also takes "http://h:x/p" as host "h", an empty port and the path "x/p".
  std::string_view path = url->encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  if (path.empty()) path = "/";
  auto parsed = fromPathAndQuery(path, url->has_query() ? std::string_view(url->encoded_query()) : std::string_view());
  if (parsed) parsed->authority.assign(authority);
  return parsed;
}

}  // namespace tavo::http
