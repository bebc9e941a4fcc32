/*
 * Sorts one reply read on a subscribed connection into a message, something to skip, or a failure
 * to report, keeping no state between calls. The reply's kind decides first, and an array is then
 * judged by its first element.
 */
#include "redis/push.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavo::redis {

namespace {

Push unexpected(const Reply& reply) {
  return Push{Push::Kind::failure, fmt::format("redis: unexpected {} reply on a subscription", kindName(reply.kind))};
}

bool isConfirmation(const Reply& head) {
  constexpr std::array<std::string_view, 4> kinds{"subscribe", "unsubscribe", "psubscribe", "punsubscribe"};
  for (auto kind : kinds) {
    if (head.isString(kind)) return true;
  }
  return false;
}

}  // namespace

Push classifyPush(Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::error: return Push{Push::Kind::failure, std::move(reply.text)};
    case Reply::Kind::status:
      // A PING answered outside subscribed mode comes back as a status; inside it, the answer is
      // the pong array handled below.
      if (reply.text == "PONG") return Push{Push::Kind::skip, {}};
      return unexpected(reply);
    case Reply::Kind::array: break;
    default: return unexpected(reply);
  }

  auto& elements = reply.elements;
  if (elements.empty()) return unexpected(reply);
  const Reply& head = elements.front();
  if (head.isString("message")) {
    if (elements.size() != 3 || elements[2].kind != Reply::Kind::string) {
      return Push{Push::Kind::failure, "redis: malformed message on a subscription"};
    }
    return Push{Push::Kind::message, std::move(elements[2].text)};
  }
  // A confirmation is the command, the channel and a count; any other size ends as an unexpected
  // reply.
  if (isConfirmation(head) && elements.size() == 3) return Push{Push::Kind::skip, {}};
  if (head.isString("pong")) return Push{Push::Kind::skip, {}};
  return unexpected(reply);
}

}  // namespace tavo::redis
