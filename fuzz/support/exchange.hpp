#pragma once
// One request through a handler the way the connection loop runs it, over a socket pair inside
// the process, and the answer read back from the other end and split into its parts. Fuzz
// targets use it to check what a client would see, not just what the handler set.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/body.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "support/check.hpp"

namespace tavo::fuzz {

// A request body held in memory, handed out in reads of at most `step` bytes (0: no limit).
class MemoryBody final : public http::BodyReader {
 public:
  explicit MemoryBody(std::string_view bytes = {}, std::size_t step = 0) : bytes_(bytes), step_(step) {}

  boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer buffer) override;

 private:
  std::string_view bytes_;
  std::size_t step_;
};

struct Answer {
  std::string raw;  // every byte the handler sent
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked when the answer was chunked
  // Why the bytes are not a well-formed HTTP/1.1 response; empty when they are.
  std::string malformed;
  std::exception_ptr thrown;  // what the handler threw, if it did

  // The first value of the field (names compared ignoring case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Runs `handler` on `request` as the connection loop would: a ResponseWriter on one end of a
// socket pair, then finish(), then the write side shut. `request.body` is set to an empty body
// when null. Blocks until the handler and the reader are done.
Answer exchange(const http::Handler& handler, http::Request& request);

// Aborts unless the answer is well-formed HTTP and the handler did not throw, printing what was
// wrong and the bytes sent.
void checkWellFormed(const Answer& answer);

// Runs a coroutine to its end on a loop of its own and returns its value; rethrows what it threw.
template <class T>
T complete(boost::asio::awaitable<T> work) {
  boost::asio::io_context loop;
  std::optional<T> value;
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(work), [&value, &thrown](std::exception_ptr e, T result) {
    thrown = e;
    if (!e) value.emplace(std::move(result));
  });
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*value);
}

}  // namespace tavo::fuzz
