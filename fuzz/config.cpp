// The configuration's JSON variables, TAVO_SIZES and TAVO_QUALITY, read by the core decoder that
// the service and the worker share: anything at all is taken without failing, text that is not
// JSON gives nothing, and an array of sizes gives one size per element.
//
// Input: the TAVO_SIZES text, a line feed, the TAVO_QUALITY text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "json/decode.hpp"
#include "support/check.hpp"

namespace {

using namespace tavo;
using fuzz::check;

// What the environment holds of a text: everything before its first NUL.
std::string asVariable(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t lineEnd = input.find('\n');
  const std::string sizes = asVariable(input.substr(0, lineEnd));
  const std::string quality = asVariable(lineEnd == std::string_view::npos ? std::string_view()
                                                                           : input.substr(lineEnd + 1));

  const core::Config config = core::configFrom([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TAVO_SIZES") return sizes;
    if (std::string_view(name) == "TAVO_QUALITY") return quality;
    return std::nullopt;
  });

  // Whatever the project's strict parser takes is JSON, however deep and whatever its strings hold.
  auto parsed = json::parseStrict(sizes);
  if (!parsed || !parsed->is_array())
    check(config.Sizes.empty(), "sizes that are not a JSON array give none");
  else
    check(config.Sizes.size() == parsed->as_array().size(), "one size per element");

  parsed = json::parseStrict(quality);
  if (!parsed || !parsed->is_object())
    check(config.Quality.CompressionQuality == 0 && config.Quality.SamplingFactors.empty(),
          "quality that is not a JSON object gives none");
  return 0;
}
