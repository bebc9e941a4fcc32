/*
 * Builds replies by value, each setting its kind and at most the one field that goes with it. The
 * other fields keep their defaults, so two replies built from the same kind and content compare
 * equal.
 */
#include "redis/reply.hpp"

#include <utility>

namespace tavo::redis {

Reply nilReply() { return Reply{}; }

Reply integerReply(long long value) {
  Reply reply;
  reply.kind = Reply::Kind::integer;
  reply.integer = value;
  return reply;
}

namespace {

Reply textReply(Reply::Kind kind, std::string text) {
  Reply reply;
  reply.kind = kind;
  reply.text = std::move(text);
  return reply;
}

}  // namespace

Reply stringReply(std::string bytes) { return textReply(Reply::Kind::string, std::move(bytes)); }
Reply statusReply(std::string text) { return textReply(Reply::Kind::status, std::move(text)); }
Reply errorReply(std::string message) { return textReply(Reply::Kind::error, std::move(message)); }

Reply arrayReply(std::vector<Reply> elements) {
  Reply reply;
  reply.kind = Reply::Kind::array;
  reply.elements = std::move(elements);
  return reply;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view kindName(Reply::Kind kind) noexcept {
  switch (kind) {
    case Reply::Kind::nil: return "nil";
    case Reply::Kind::integer: return "integer";
    case Reply::Kind::string: return "string";
    case Reply::Kind::status: return "status";
    case Reply::Kind::error: return "error";
    case Reply::Kind::array: return "array";
  }
  // Reached only by a value outside the enumerators; with no default above, a compiler can warn
  // about a new kind left unnamed.
  return "unknown";
}

}  // namespace tavo::redis
