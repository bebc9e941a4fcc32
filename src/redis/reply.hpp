#pragma once
// One RESP2 reply as an owned value, detached from the parser that produced it.

#include <string>
#include <string_view>
#include <vector>

namespace tavo::redis {

struct Reply {
  enum class Kind { nil, integer, string, status, error, array };

  Kind kind = Kind::nil;
  long long integer = 0;        // Kind::integer
  std::string text;             // Kind::string (bulk bytes), Kind::status, Kind::error
  std::vector<Reply> elements;  // Kind::array

  bool isString(std::string_view expected) const noexcept { return kind == Kind::string && text == expected; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

Reply nilReply();
Reply integerReply(long long value);
Reply stringReply(std::string bytes);
Reply statusReply(std::string text);
Reply errorReply(std::string message);
Reply arrayReply(std::vector<Reply> elements);

// "nil", "integer", "string", "status", "error", "array": for messages about unexpected replies.
std::string_view kindName(Reply::Kind kind) noexcept;

}  // namespace tavo::redis
