#pragma once
// What a reply read on a subscription's connection means. Pure, so a fuzzer can drive it with
// whatever the reply parser makes of arbitrary bytes.

#include <string>

#include "redis/reply.hpp"

namespace tavo::redis {

struct Push {
  enum class Kind {
    message,  // a published message; text is its payload
    skip,     // a subscribe/unsubscribe confirmation or a PING reply
    failure,  // an error reply or anything else; text is the message to report
  };

  Kind kind = Kind::failure;
  std::string text;

  friend bool operator==(const Push&, const Push&) = default;
};

// Takes the reply by value so a payload is moved out, not copied.
Push classifyPush(Reply reply);

}  // namespace tavo::redis
