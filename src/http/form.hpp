#pragma once
// Form fields of a request: application/x-www-form-urlencoded text and the high-level reader that
// takes the fields from a request body, URL-encoded or multipart.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tavo::http {

struct Request;

// Field names mapped to their values in the order they were sent. Names are case-sensitive.
// Not thread-safe for writes; concurrent reads are fine.
class FormValues {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value sent for the name, or the empty text when it was not sent. The view lives as
  // long as this object is not changed.
  std::string_view get(std::string_view name) const noexcept;
  // Every value sent for the name, or nullptr when it was not sent.
  const std::vector<std::string>* all(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return all(name) != nullptr; }

  void add(std::string name, std::string value);

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }  // distinct names
  Map::const_iterator begin() const noexcept { return entries_.begin(); }
  Map::const_iterator end() const noexcept { return entries_.end(); }

 private:
  Map entries_;
};

// Parses "a=1&b=x+y&c=%2F": pairs separated by "&" (empty pairs skipped), "+" is a space, %XX is a
// byte; a pair without "=" has the empty value; ";" is an ordinary character. An escape that is
// not "%" and two hex digits fails the whole text.
Expected<FormValues> parseUrlEncoded(std::string_view text);

struct FormLimits {
  // A URL-encoded body longer than this fails with "http: POST too large".
  std::uint64_t maxUrlEncodedBytes = 10485760;
};

// The form fields of the request's body; the query string is never read.
// - POST, PUT, PATCH (exact letter case) with Content-Type application/x-www-form-urlencoded
//   (parameters ignored): the body, up to limits.maxUrlEncodedBytes.
// - multipart/form-data, any method: the non-file fields of readMultipartForm (multipart.hpp)
//   with its default memory limits and no cap on the number of parts; file parts are read,
//   counted and dropped, never stored.
// - anything else: no fields, and no failure.
// A failure (oversized or malformed body, broken connection) is meant to be taken as "no fields".
// `request` is owned by the connection loop and outlives the handler that awaits this.
boost::asio::awaitable<Expected<FormValues>> readForm(Request& request, FormLimits limits = {});

}  // namespace tavo::http
