// Result messages from the processing backend: decodeResult on any payload, and what it decodes
// written back as JSON, which must decode to the same result.
//
// Input: the payload.

#include <cstdint>
#include <string_view>

#include "core/queue.hpp"
#include "json/decode.hpp"
#include "json/encoder.hpp"
#include "support/check.hpp"

namespace {

using namespace tavo;
using fuzz::check;

bool same(const core::Result& a, const core::Result& b) {
  return a.Id == b.Id && a.Success == b.Success && a.Errors == b.Errors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto result = core::decodeResult(payload);
  if (!json::parseStrict(payload)) check(!result, "only JSON decodes");
  if (!result) {
    check(!result.error().message.empty(), "a failure says why");
    return 0;
  }
  auto written = json::toJson(*result);
  check(bool(written), "a decoded result can be written");
  check(core::encodeResult(*result) == *written, "the backend writes a result as the service does");
  auto again = core::decodeResult(*written);
  check(again && same(*again, *result), "a written result decodes to itself");
  return 0;
}
