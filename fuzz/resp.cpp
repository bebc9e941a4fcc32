// RESP replies: the reader fed the bytes whole, in chunks and a byte at a time must give the same
// replies and fail at the same point; each reply is classified as a subscription would.
//
// Input: the bytes a server sent.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "redis/protocol.hpp"
#include "redis/push.hpp"
#include "support/check.hpp"

namespace {

using namespace tavo;
using fuzz::check;

struct Outcome {
  std::vector<redis::Reply> replies;
  bool failed = false;

  bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view bytes, std::size_t step) {
  redis::ReplyReader reader;
  Outcome outcome;
  while (!bytes.empty() && !outcome.failed) {
    std::size_t n = std::min(step, bytes.size());
    if (!reader.feed(bytes.data(), n)) {
      outcome.failed = true;
      break;
    }
    bytes.remove_prefix(n);
    for (;;) {
      auto reply = reader.next();
      if (!reply) {
        check(!reply.error().message.empty(), "a failure says why");
        outcome.failed = true;
        break;
      }
      if (!*reply) break;
      outcome.replies.push_back(std::move(**reply));
    }
  }
  return outcome;
}

void checkReply(const redis::Reply& reply) {
  check(!redis::kindName(reply.kind).empty(), "every kind has a name");
  if (reply.kind != redis::Reply::Kind::array) check(reply.elements.empty(), "only arrays have elements");
  for (const redis::Reply& element : reply.elements) checkReply(element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome whole = read(bytes, bytes.size() + 1);
  std::size_t step = size % 13 + 2;
  check(read(bytes, step) == whole, "chunks give the replies of the whole stream");
  check(read(bytes, 1) == whole, "single bytes give the replies of the whole stream");

  for (const redis::Reply& reply : whole.replies) {
    checkReply(reply);
    const redis::Push push = redis::classifyPush(reply);
    // An error reply's text is the server's own, possibly empty; every other failure says why.
    if (push.kind == redis::Push::Kind::failure) {
      if (reply.kind == redis::Reply::Kind::error)
        check(push.text == reply.text, "an error reply's text is passed on");
      else
        check(!push.text.empty(), "a failure says why");
    }
    if (push.kind == redis::Push::Kind::message)
      check(reply.kind == redis::Reply::Kind::array && !reply.elements.empty(), "a message is an array");
  }
  return 0;
}
