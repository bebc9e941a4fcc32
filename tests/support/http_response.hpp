#pragma once
// An HTTP/1.1 response as tests read it, and the one reader of response bytes that every test
// client, the in-memory recorder and the fuzz targets share. Free of GoogleTest.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::test {

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // de-chunked
  bool chunked = false;

  // First value of the header (case-insensitive), nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
  std::size_t count(const std::string& name) const;
};

// What the bytes at the front of a stream make of one response.
struct ResponseRead {
  enum class State {
    Complete,    // `size` bytes hold the whole response
    Incomplete,  // more bytes are needed (or, for a body that runs to the close, the end)
    Malformed,   // the framing cannot be followed
  };
  State state = State::Incomplete;
  HttpResponse response;  // as far as it was read: the status line at least, once there is one
  std::size_t size = 0;
  bool delimitedByClose = false;  // the body had neither a length nor chunks
  // The first thing in the bytes that a well-formed response would not hold, read past where
  // that is possible (a status line not of HTTP/1.1, a header line without ": ", a control byte
  // in a value, a Transfer-Encoding other than chunked or beside a length); empty when none.
  std::string fault;
};

// Reads the response at the front of `bytes`. `head`: it answers a HEAD request, so no body
// follows whatever its header says. `ended`: nothing follows `bytes`, so a body without length
// or chunks ends with them. A 1xx response ends at its header.
ResponseRead readResponse(std::string_view bytes, bool head, bool ended);

// Whether the two are the same text apart from ASCII letter case, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tavo::test
