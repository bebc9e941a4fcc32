// The content sniffer: a type from the known set, decided by the first 512 bytes alone, the same
// through both overloads, and "application/octet-stream" only for bytes that hold binary data.
//
// Input: the bytes to sniff.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/sniff.hpp"
#include "support/check.hpp"
#include "support/sniffed_types.hpp"

namespace {

using namespace tavo;
using fuzz::check;

bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> bytes(data, size);
  const std::string_view type = http::sniffContentType(bytes);
  check(
      std::find(std::begin(test::kSniffedTypes), std::end(test::kSniffedTypes), type) != std::end(test::kSniffedTypes),
      "a known type");
  check(http::sniffContentType(std::string_view(reinterpret_cast<const char*>(data), size)) == type,
        "both overloads agree");
  const auto head = bytes.first(std::min(size, http::kSniffLength));
  check(http::sniffContentType(head) == type, "bytes past the first 512 change nothing");
  if (type == "application/octet-stream")
    check(std::any_of(head.begin(), head.end(), isBinaryDataByte), "octet-stream only for binary data");
  return 0;
}
