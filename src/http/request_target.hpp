#pragma once
// Splits a request target into the decoded path, its spelling and the query.

#include <optional>
#include <string>
#include <string_view>

namespace tavo::http {

struct RequestTarget {
  std::string path;     // percent-decoded
  std::string rawPath;  // the spelling, kept only when it differs from encodePath(path)
  std::string query;    // undecoded, without "?"
};

// Accepts origin-form ("/a?b"), absolute-form ("http://h/a?b"), "*" (empty path) and, for
// CONNECT, authority-form. Fails on bad percent-escapes and control bytes.
std::optional<RequestTarget> parseRequestTarget(std::string_view target, bool isConnect);

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tavo::http
