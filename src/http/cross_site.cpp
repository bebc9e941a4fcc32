#include "http/cross_site.hpp"

#include "base/ascii.hpp"

namespace tavo::http {

bool isCrossSite(const Request& request) {
  if (ascii::iequals(request.headers.get("Sec-Fetch-Site"), "cross-site")) return true;
  const std::string* origin = request.headers.find("Origin");
  if (!origin) return false;
  // Compared as text, not read as a URL: whatever an Origin holds past its host but a path (a query,
  // user information) keeps it unlike the Host, where a URL parser's parts would let it pass.
  std::string_view host = *origin;
  std::size_t scheme = host.find("://");
  if (scheme == std::string_view::npos) return true;
  host.remove_prefix(scheme + 3);
  if (std::size_t slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  // Default ports are left out of Origin but may be spelled out in Host.
  std::string_view target = request.headers.get("Host");
  auto withoutDefaultPort = [](std::string_view value, std::string_view port) {
    return value.ends_with(port) ? value.substr(0, value.size() - port.size()) : value;
  };
  if (origin->starts_with("https://")) target = withoutDefaultPort(target, ":443");
  if (origin->starts_with("http://")) target = withoutDefaultPort(target, ":80");
  return !ascii::iequals(host, target);
}

}  // namespace tavo::http
