#pragma once
// Splits a request target into the decoded path, its spelling and the query, and checks the
// authority that a Host field or an absolute-form target names.

#include <optional>
#include <string>
#include <string_view>

namespace tavo::http {

struct RequestTarget {
  std::string path;       // percent-decoded
  std::string rawPath;    // the spelling, kept only when it differs from encodePath(path)
  std::string query;      // undecoded, without "?"
  std::string authority;  // absolute-form only: "host[:port]" as the target spells it
};

// Accepts origin-form ("/a?b"), absolute-form ("http://h/a?b"), "*" (empty path) and, for
// CONNECT, authority-form. Fails on bad percent-escapes and control bytes, and on an absolute-form
// target that is not an http or https URI with a valid authority. An absolute-form target with an
// empty path reads as "/", as its origin-form would be written.
std::optional<RequestTarget> parseRequestTarget(std::string_view target, bool isConnect);

// Whether `authority` is "host[:port]" as RFC 3986 writes them: a registered name, an IPv4
// address or a bracketed IP literal, not empty, and a port of at most 65535. User information
// ("user@host") is refused: a request never carries it.
bool isValidAuthority(std::string_view authority);

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tavo::http
