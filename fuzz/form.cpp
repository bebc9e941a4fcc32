// URL-encoded forms: parseUrlEncoded, the same text read as a request body by readForm, and the
// parsed fields written out again, which must parse to the same fields.
//
// Input: the form text.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "http/form.hpp"
#include "http/request.hpp"
#include "support/check.hpp"
#include "support/memory_request.hpp"
#include "support/run_task.hpp"

namespace {

using namespace tavo;
using fuzz::check;

// Every byte but the unreserved ones as %XX, so nothing in it can be read as "&", "=" or "+".
std::string encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

bool same(const http::FormValues& a, const http::FormValues& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, values] : a) {
    const auto* other = b.all(name);
    if (!other || *other != values) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = http::parseUrlEncoded(text);

  http::Request request;
  request.method = "POST";
  request.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.contentLength = size;
  test::MemoryBody body(std::string(text), size % 7 + 1);
  request.body = &body;
  auto read = test::runTask(http::readForm(request));
  check(bool(read) == bool(parsed), "readForm and parseUrlEncoded agree on failure");
  if (!parsed) return 0;
  check(same(*read, *parsed), "readForm gives parseUrlEncoded's fields");

  std::string written;
  std::size_t count = 0;
  for (const auto& [name, values] : *parsed) {
    check(!values.empty(), "a name has a value");
    check(parsed->get(name) == values.front(), "get gives the first value");
    for (const std::string& value : values) {
      if (!written.empty()) written.push_back('&');
      written.append(encode(name)).append("=").append(encode(value));
      ++count;
    }
  }
  auto again = http::parseUrlEncoded(written);
  check(again && same(*again, *parsed), "written fields parse to themselves");

  // A pair is at most every "&"-separated piece: empty pieces are skipped, none is invented.
  std::size_t pieces = 1;
  for (char c : text) pieces += c == '&';
  check(count <= pieces, "no more values than pairs");
  return 0;
}
