#pragma once
// RESP2 on the wire: commands encoded and replies parsed by hiredis, which never touches a socket
// here. Both types own their hiredis objects and free them on every path.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/error.hpp"
#include "redis/reply.hpp"

struct redisReader;

namespace tavo::redis {

namespace detail {
struct ReplyFunctions;
}  // namespace detail

// One command as RESP bytes: an array of bulk strings, so every argument is binary-safe.
class EncodedCommand {
 public:
  // Fails for an empty argument list.
  static Expected<EncodedCommand> encode(const std::vector<std::string>& args);

  boost::asio::const_buffer buffer() const noexcept { return {bytes_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* bytes) const noexcept;
  };

  EncodedCommand(char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  std::unique_ptr<char, Free> bytes_;
  std::size_t size_ = 0;
};

// Incremental reply parser: feed bytes as they arrive, then take every complete reply.
// After a protocol error, or a reply beyond the bounds, the reader is spent: it lets go of what it
// buffered and every later call fails with the same message, so its stream must be abandoned.
class ReplyReader {
 public:
  // An array announcing more elements fails the stream: hiredis reserves room for every element
  // as soon as the count arrives, so "*300000000\r\n" alone would take 2.4 GB.
  static constexpr int kMaxArrayElements = 1 << 20;
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  // `maxStringBytes` bounds each bulk string and each line (status, error, integer, length) of a
  // reply: a longer one fails the stream. A bulk string fails as soon as its announced length is
  // read, before any of its bytes are buffered; a line fails once more than that many bytes of it
  // are buffered without its end.
  // Throws std::bad_alloc when hiredis cannot allocate.
  explicit ReplyReader(std::size_t maxStringBytes = kUnbounded);

  Expected<void> feed(const char* bytes, std::size_t size);

  // The next complete reply, or nothing until more bytes arrive.
  Expected<std::optional<Reply>> next();

 private:
  // Spends the reader: frees hiredis' buffer and partial reply, and keeps the message.
  Error fail(Error error);

  struct Free {
    void operator()(redisReader* reader) const noexcept;
    void operator()(detail::ReplyFunctions* functions) const noexcept;
  };

  // Declared before the reader, which calls into them until it is freed.
  std::unique_ptr<detail::ReplyFunctions, Free> functions_;
  std::unique_ptr<redisReader, Free> reader_;  // null once spent
  std::optional<Error> failure_;               // why it is spent
};

}  // namespace tavo::redis
